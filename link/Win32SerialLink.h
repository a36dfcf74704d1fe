#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/QueuedSerialLink.h"

// The serial link over a Windows COM port, through the system's own serial calls.
//
// The port's read and write timeouts give the link's waits directly: a receive takes what has
// arrived and otherwise awaits one byte for up to one receive window, so the window restarts with
// each byte; a write gives up once the send limit passes without the port taking a byte. The drain
// is the queued link's, as on other systems.
//
// The port is opened for this program alone: a second program that opens the same port is
// refused by the system, and a second link by the port's lock, also when it names the port
// another way. Once the device has gone (the adapter pulled) every
// operation returns at once, exactly as when it never opened.
class Win32SerialLink final : public QueuedSerialLink {
public:
    // Names the port as the technician does: "COM1", "COM10"; "\\.\COM10" is taken as well. A
    // non-empty refusal is why the name given cannot be used (known to whoever read it, e.g. a
    // setting that is a list): the link then never opens, and that is its problem.
    explicit Win32SerialLink(QString port, std::string refusal = {});
    ~Win32SerialLink() override;

private:
    bool OpenDevice() override;
    bool DeviceOpen() const override;
    bool HandOver(std::string queued, std::string_view more) override;
    int Receive(std::uint8_t* buffer, int n) override;
    void DiscardInput() override;
    void CloseDevice() override;

    bool Write(std::string_view bytes);

    // Marks the device as gone, with the system's reason, and closes the port for good.
    void CloseAsLostOnError(unsigned long error);

    void* handle_;          // the port's HANDLE; INVALID_HANDLE_VALUE while closed
    void* lock_ = nullptr;  // the port's lock while the link has the port
};
