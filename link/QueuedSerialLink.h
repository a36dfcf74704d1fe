#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "link/AdapterLatency.h"
#include "link/SerialLink.h"

class QTimer;

// The serial link over a real device, as every system has it: the bytes put one by one wait in a
// queue and go to the device together, and between receives the drain throws unsolicited input
// away. What differs from system to system (opening the device, writing to it, reading from it
// within the receive windows, seeing that it has gone, closing it) is left to a form of this link
// for that system.
//
// The drain is a timer of the Qt event loop, so the link must live on a thread whose event loop
// runs between the upgrade logic's handlers; the upgrade logic's own sends and receives hold that
// thread while they wait, so the drain and a receive never run at the same time.
//
// Once the device has gone, the device is closed for good, and from then on every operation
// returns at once, exactly as when it never opened.
class QueuedSerialLink : public SerialLink {
public:
    ~QueuedSerialLink() override;

    QueuedSerialLink(const QueuedSerialLink&) = delete;
    QueuedSerialLink& operator=(const QueuedSerialLink&) = delete;

    bool OpenLink() final;
    bool PutByte(std::uint8_t b) final;
    bool PutText(std::string_view text) final;
    int GetBytes(std::uint8_t* buffer, int n) final;
    void HoldDrain(bool held) final;
    void DrainNow() final;
    std::string PortName() const final;
    std::string Problem() const final;
    bool HeldElsewhere() const final { return heldElsewhere_; }

    // The latency timer of the adapter behind the port, as far as the system tells it, once the
    // link has opened.
    const std::optional<serial::AdapterLatency>& Latency() const { return latency_; }

protected:
    // Names the port as the technician does. A non-empty refusal is why the name given cannot be
    // used (known to whoever read it, e.g. a setting that is a list): the link then never opens,
    // and that is its problem.
    QueuedSerialLink(QString name, std::string refusal);

    // The port as the technician names it.
    const QString& Name() const { return name_; }

    // Hands the queued bytes, then `more`, to the device. The queue exists so that a block frame
    // sent byte by byte costs one hand-over, not one per byte; it is emptied before every receive,
    // whenever it fills, and whenever the drain runs, so bytes reach the device in the order they
    // were put and always before the reply to them is awaited. A form of the link flushes once
    // more as it ends, so that no byte put is left behind.
    bool Flush(std::string_view more = {});

    // Whether the device has gone, though it may not be closed yet.
    bool Lost() const { return lost_; }

    // Why the device did not open, for a form of the link to say while it opens the device.
    // `heldElsewhere`: because another program has the port.
    void SetProblem(std::string problem, bool heldElsewhere = false) {
        problem_ = std::move(problem);
        heldElsewhere_ = heldElsewhere;
    }

    // What the system tells of the adapter's latency timer, for a form of the link that opened it.
    void SetLatency(std::optional<serial::AdapterLatency> latency) {
        latency_ = std::move(latency);
    }

    // For a form of the link that learns of a lost device where it cannot close it yet: the link
    // stops at once, with `reason` as its problem, and CloseAsLost must follow as soon as control
    // is back in the form's hands.
    void MarkLost(std::string reason);

    // The device has gone: the link stops for good, with `reason` as its problem unless one is
    // known already, throws away the bytes still queued and closes the device.
    void CloseAsLost(std::string reason);

    // Why the name cannot name a port at all, before the system is asked: its answer about some
    // other name would stand in for the reason. Empty when the name may be tried. A form of the
    // link may know more reasons of its system's, after these.
    virtual std::string NameProblem() const;

private:
    // Opens the device for this link and applies the line settings; true when it is open. When it
    // does not open, it says why with SetProblem, or the device has gone.
    virtual bool OpenDevice() = 0;

    // Whether the device is open, lost or not.
    virtual bool DeviceOpen() const = 0;

    // Hands `queued`, then `more`, to the device, waiting for it to take them as the send limit
    // allows; true if it took them all.
    virtual bool HandOver(std::string queued, std::string_view more) = 0;

    // Receives up to `n` bytes into `buffer`, each within a receive window of the one before it
    // (of the receive's start, for the first), and returns how many arrived.
    virtual int Receive(std::uint8_t* buffer, int n) = 0;

    // Throws away what has come in unasked; never output handed over, which may still be on its
    // way to the box.
    virtual void DiscardInput() = 0;

    // Closes the device once it has gone.
    virtual void CloseDevice() = 0;

    bool IsOpen() const;
    void Drain();

    QString name_;
    std::string refusal_;
    bool heldElsewhere_ = false;
    std::unique_ptr<QTimer> drainTimer_;
    std::string pending_;
    bool receiving_ = false;
    bool drainHeld_ = false;
    bool lost_ = false;
    std::string problem_;
    std::optional<serial::AdapterLatency> latency_;
};
