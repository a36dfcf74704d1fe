#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The serial link to the box, as the upgrade logic sees it.
//
// Every receive is synchronous: it holds its caller until the wanted bytes have arrived or the
// receive window has passed without a new byte. A read that times out leaves the caller's
// variables as they were; the upgrade logic relies on that and inspects its variables rather
// than the results.
//
// Between receives, whenever the event loop runs, the link drains: unsolicited input is read
// and thrown away, so that a stale answer never passes for a fresh one.
class SerialLink {
public:
    virtual ~SerialLink() = default;

    // Opens the device and applies the link settings; true when it is open. While the link is
    // closed, or once its device has gone, every operation returns at once.
    virtual bool OpenLink() = 0;

    // Hands one byte, or the bytes of a text, to the device; true if all were accepted.
    virtual bool PutByte(std::uint8_t b) = 0;
    virtual bool PutText(std::string_view text) = 0;

    // Receives up to n bytes into buffer and returns how many arrived. Positions beyond the
    // count are left untouched.
    virtual int GetBytes(std::uint8_t* buffer, int n) = 0;

    // While held, the drain leaves received bytes queued, also when the event loop runs. For a
    // stretch of the conversation in which the window is kept alive between receives.
    virtual void HoldDrain(bool held) = 0;

    // Throws away at once what has come in unasked, as the drain does when it runs, held or not.
    // For a stretch that hands bytes over and then holds the drain while the window is kept
    // alive: what the hold keeps is then only what the box sent after the hand-over.
    virtual void DrainNow() = 0;

    // Right after a hand-over, before this thread turns to other work: gives the system a moment
    // to carry the bytes towards the line. A pseudo-terminal's bytes reach its far end only once
    // a kernel worker has run, and a thread that goes straight on to paint a window can keep that
    // worker from running while the line stands idle. Returns as soon as input arrives, and
    // reads nothing. A link whose device takes the bytes within the hand-over does nothing.
    virtual void GiveWayToOutput() {}

    // The port as the technician names it, e.g. "/dev/ttyUSB0" or "COM1".
    virtual std::string PortName() const = 0;

    // Why the link cannot be used, in words a technician understands: why the port did not
    // open, or why its device went away once open ("input/output error"). Empty while the link
    // is fine, and while it has not been opened yet.
    virtual std::string Problem() const = 0;

    // Whether the port did not open because another program has it: a box may be connected to
    // it, and still be talking to that program.
    virtual bool HeldElsewhere() const { return false; }

    // One byte into b; on false, b keeps the value it had.
    bool GetByte(std::uint8_t& b) { return GetBytes(&b, 1) == 1; }
};

// While alive, the link's drain leaves received bytes queued (SerialLink::HoldDrain), also when
// the event loop runs; the hold ends with the object, however the stretch is left.
class DrainHold {
public:
    explicit DrainHold(SerialLink& link) : link_(link) { link_.HoldDrain(true); }
    ~DrainHold() { link_.HoldDrain(false); }
    DrainHold(const DrainHold&) = delete;
    DrainHold& operator=(const DrainHold&) = delete;

private:
    SerialLink& link_;
};
