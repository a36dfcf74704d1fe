#pragma once

#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/LowLatency.h"
#include "link/QueuedSerialLink.h"

class QSerialPort;

// The serial link over a real serial device (or one end of a pseudo-terminal pair).
//
// It waits on the device itself for the receive window and the send limit; the queue of bytes put
// one by one and the drain are the queued link's.
//
// Once the device has gone (the adapter pulled, the far end of a pseudo-terminal closed) the port
// is closed, and from then on every operation returns at once, exactly as when it never opened.
class PosixSerialLink final : public QueuedSerialLink {
public:
    // Names the device to open: a path such as "/dev/ttyS0", or a port name such as "COM1". A
    // non-empty refusal is why the name given cannot be used (known to whoever read it, e.g. a
    // setting that is a list): the link then never opens, and that is its problem.
    explicit PosixSerialLink(QString device, std::string refusal = {});
    ~PosixSerialLink() override;

    void GiveWayToOutput() override;

private:
    std::string NameProblem() const override;
    bool OpenDevice() override;
    bool DeviceOpen() const override;
    bool HandOver(std::string queued, std::string_view more) override;
    int Receive(std::uint8_t* buffer, int n) override;
    void DiscardInput() override;
    void CloseDevice() override;

    // Hands `first`, then `second`, to the device without the port's queue, as far as the
    // device takes them at once; returns how many bytes it took.
    qint64 WriteDirect(std::string_view first, std::string_view second);

    // Reads up to `n` bytes straight from the device, or, when it has none, waits up to `waitMs`
    // for some to arrive. Anything else the device reports (a hang-up, an error) is left for the
    // port to find, which tells a device that has gone from one that has not.
    struct DirectRead {
        enum Outcome { Bytes, Waited, Unusual } outcome;
        int bytes;
    };
    DirectRead ReadDirect(std::uint8_t* buffer, int n, int waitMs);

    // Waits until the device has accepted everything handed to it, giving up once the send limit
    // passes without it accepting a byte.
    bool AwaitAccepted();

    // Closes the port for good once its device has gone.
    void CloseLostPort();

    std::unique_ptr<QSerialPort> port_;
    serial::LowLatency lowLatency_;
};
