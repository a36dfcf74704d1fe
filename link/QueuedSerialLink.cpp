/*
 * Holds the logic shared by serial links. Bytes put one at a time collect in a queue, which is
 * handed over in one go when it fills, on PutText, before each receive and on each drain tick. The
 * device work itself is left to the subclass's OpenDevice, HandOver, Receive, DiscardInput and
 * CloseDevice. Once the lost flag is set, every operation returns at once and OpenLink never opens
 * again.
 */
#include "link/QueuedSerialLink.h"

#include <QTimer>
#include <utility>

#include "link/LinkConstants.h"

QueuedSerialLink::QueuedSerialLink(QString name, std::string refusal)
    : name_(std::move(name)),
      refusal_(std::move(refusal)),
      drainTimer_(std::make_unique<QTimer>()) {
    drainTimer_->setInterval(serial::DrainPeriod);
    // The timer is the connection's context, so the connection ends when the timer is destroyed.
    QObject::connect(drainTimer_.get(), &QTimer::timeout, drainTimer_.get(), [this] { Drain(); });
}

QueuedSerialLink::~QueuedSerialLink() = default;

bool QueuedSerialLink::IsOpen() const {
    return DeviceOpen() && !lost_;
}

std::string QueuedSerialLink::NameProblem() const {
    if (name_.isEmpty()) {
        return "the port name is empty";
    }
    if (name_.trimmed().isEmpty()) {
        return "the port name is blank";
    }
    for (const QChar c : name_) {
        if (c.category() == QChar::Other_Control) {
            return "the port name holds a line break or another control character";
        }
    }
    return {};
}

bool QueuedSerialLink::OpenLink() {
    if (IsOpen()) {
        return true;
    }
    if (lost_) {
        return false;
    }
    // A refusal given at construction wins over the name's own checks. Each attempt replaces
    // problem_, so an earlier problem does not linger.
    problem_ = refusal_.empty() ? NameProblem() : refusal_;
    if (!problem_.empty()) {
        return false;
    }
    if (!OpenDevice()) {
        return false;
    }
    // The drain timer runs only while the device is open; CloseAsLost stops it.
    drainTimer_->start();
    return true;
}

bool QueuedSerialLink::PutByte(std::uint8_t b) {
    if (!IsOpen()) {
        return false;
    }
    pending_.push_back(static_cast<char>(b));
    if (std::ssize(pending_) >= serial::QueueSize) {
        return Flush();
    }
    return true;
}

bool QueuedSerialLink::PutText(std::string_view text) {
    if (!IsOpen()) {
        return false;
    }
    return Flush(text);
}

bool QueuedSerialLink::Flush(std::string_view more) {
    if (!IsOpen()) {
        pending_.clear();
        return false;
    }
    if (pending_.empty() && more.empty()) {
        return true;
    }
    // Clearing after the move leaves pending_ empty, since a moved-from string's contents are
    // unspecified.
    std::string queued = std::move(pending_);
    pending_.clear();
    return HandOver(std::move(queued), more);
}

int QueuedSerialLink::GetBytes(std::uint8_t* buffer, int n) {
    if (buffer == nullptr || n <= 0) {
        return 0;
    }
    // Whatever was put before this receive is what the box answers: it must be on its way first.
    Flush();
    if (!IsOpen()) {
        return 0;
    }
    receiving_ = true;
    const int count = Receive(buffer, n);
    receiving_ = false;
    return count;
}

void QueuedSerialLink::HoldDrain(bool held) {
    drainHeld_ = held;
}

std::string QueuedSerialLink::PortName() const {
    return name_.toStdString();
}

std::string QueuedSerialLink::Problem() const {
    return problem_;
}

void QueuedSerialLink::Drain() {
    // While a receive runs or the drain is held, input is not thrown away.
    if (receiving_ || drainHeld_) {
        // Bytes put since the last receive still go out on time.
        Flush();
        return;
    }
    DrainNow();
}

void QueuedSerialLink::DrainNow() {
    if (!IsOpen()) {
        return;
    }
    Flush();
    // The flush may find the device lost, so openness is checked again before input is discarded.
    if (!IsOpen()) {
        return;
    }
    DiscardInput();
}

void QueuedSerialLink::MarkLost(std::string reason) {
    lost_ = true;
    problem_ = std::move(reason);
}

void QueuedSerialLink::CloseAsLost(std::string reason) {
    lost_ = true;
    // A reason already set by MarkLost is kept, since MarkLost always overwrites.
    if (problem_.empty()) {
        problem_ = std::move(reason);
    }
    drainTimer_->stop();
    pending_.clear();
    CloseDevice();
}
