#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/SerialLink.h"

class QTimer;

// The serial link over a Windows COM port, through the system's own serial calls.
//
// The port's read and write timeouts give the link's waits directly: a receive takes what has
// arrived and otherwise awaits one byte for up to one receive window, so the window restarts with
// each byte; a write gives up once the send limit passes without the port taking a byte. The drain
// is a timer of the Qt event loop, as on other systems, and the upgrade logic's own sends and
// receives hold that thread while they wait, so the drain and a receive never run at the same time.
//
// The port is opened for this program alone: a second program that opens the same port is
// refused by the system, and a second link by the port's lock, also when it names the port
// another way. Once the device has gone (the adapter pulled) every
// operation returns at once, exactly as when it never opened.
class Win32SerialLink final : public SerialLink {
public:
    // Names the port as the technician does: "COM1", "COM10"; "\\.\COM10" is taken as well. A
    // non-empty refusal is why the name given cannot be used (known to whoever read it, e.g. a
    // setting that is a list): the link then never opens, and that is its problem.
    explicit Win32SerialLink(QString port, std::string refusal = {});
    ~Win32SerialLink() override;

    Win32SerialLink(const Win32SerialLink&) = delete;
    Win32SerialLink& operator=(const Win32SerialLink&) = delete;

    bool OpenLink() override;
    bool PutByte(std::uint8_t b) override;
    bool PutText(std::string_view text) override;
    int GetBytes(std::uint8_t* buffer, int n) override;
    void HoldDrain(bool held) override;
    void DrainNow() override;
    std::string PortName() const override;
    std::string Problem() const override;

private:
    bool IsOpen() const;

    // Hands the queued bytes, then `more`, to the port. Bytes put one by one wait in the queue so
    // that a block frame costs one write, not one per byte; the queue is emptied before every
    // receive, whenever it fills, and whenever the drain runs, so bytes reach the port in the
    // order they were put and always before the reply to them is awaited.
    bool Flush(std::string_view more = {});
    bool Write(std::string_view bytes);

    void Drain();

    // Marks the device as gone, with the system's reason, and closes the port for good.
    void Lose(unsigned long error);

    QString port_;
    std::string refusal_;
    void* handle_;          // the port's HANDLE; INVALID_HANDLE_VALUE while closed
    void* lock_ = nullptr;  // the port's lock while the link has the port
    std::unique_ptr<QTimer> drainTimer_;
    std::string pending_;
    bool receiving_ = false;
    bool drainHeld_ = false;
    bool lost_ = false;
    std::string problem_;
};
