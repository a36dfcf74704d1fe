#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/SerialLink.h"

class QSerialPort;
class QTimer;

// The serial link over a real serial device (or one end of a pseudo-terminal pair).
//
// It owns all of the link's waiting: the receive window, the send limit and the drain. The drain
// is a timer of the Qt event loop, so it must live on a thread whose event loop runs between the
// upgrade logic's handlers; the upgrade logic's own sends and receives hold that thread while
// they wait, so the drain and a receive never run at the same time.
//
// Once the device has gone (the adapter pulled, the far end of a pseudo-terminal closed) the port
// is closed, and from then on every operation returns at once, exactly as when it never opened.
class QtSerialLink final : public SerialLink {
public:
    // Names the device to open: a path such as "/dev/ttyS0", or a port name such as "COM1". A
    // non-empty refusal is why the name given cannot be used (known to whoever read it, e.g. a
    // setting that is a list): the link then never opens, and that is its problem.
    explicit QtSerialLink(QString device, std::string refusal = {});
    ~QtSerialLink() override;

    QtSerialLink(const QtSerialLink&) = delete;
    QtSerialLink& operator=(const QtSerialLink&) = delete;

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

    // Hands the queued bytes, then `more`, to the device. The queue exists so that a block frame
    // sent byte by byte costs one hand-over, not one per byte; it is emptied before every receive,
    // whenever it fills, and whenever the drain runs, so bytes reach the device in the order they
    // were put and always before the reply to them is awaited.
    bool Flush(std::string_view more = {});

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

    void Drain();

    // Closes the port for good once its device has gone.
    void ClosePort();

    QString device_;
    std::string refusal_;
    std::unique_ptr<QSerialPort> port_;
    std::unique_ptr<QTimer> drainTimer_;
    QByteArray pending_;
    bool receiving_ = false;
    bool drainHeld_ = false;
    bool deviceLost_ = false;
    std::string problem_;
};
