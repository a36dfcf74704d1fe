#include "link/PosixSerialLink.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "link/LinkConstants.h"
#include "link/PortLock.h"
#include "package/Package.h"

namespace {

using std::chrono::nanoseconds;

// Milliseconds to wait in the kernel so that the wait ends just past `limit`, given that
// `elapsed` of it has gone. Rounding up keeps a wait from ending a fraction of a millisecond
// early and the caller from polling again and again in that last millisecond.
int WaitMillis(nanoseconds limit, nanoseconds elapsed) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    return static_cast<int>(duration_cast<milliseconds>(limit - elapsed).count()) + 1;
}

nanoseconds Elapsed(const QElapsedTimer& timer) {
    return nanoseconds{timer.nsecsElapsed()};
}

// Errors that an open port reports in the ordinary course: a wait that ran out, and the modem
// lines that a pseudo-terminal does not have. Every other error of an open port means that the
// device can no longer be used: it is gone (adapter pulled, far end hung up) or broken.
bool MeansDeviceLost(QSerialPort::SerialPortError error) {
    switch (error) {
        case QSerialPort::NoError:
        case QSerialPort::TimeoutError:
        case QSerialPort::UnsupportedOperationError:
            return false;
        default:
            return true;
    }
}

// The system's own words for a problem, as a phrase within a sentence: "Input/output error" reads
// as "input/output error".
std::string Phrase(const QString& text, const char* fallback) {
    QString phrase = text.trimmed();
    if (phrase.isEmpty()) {
        return fallback;
    }
    if (phrase.size() > 1 && phrase[0].isUpper() && phrase[1].isLower()) {
        phrase[0] = phrase[0].toLower();
    }
    return phrase.toStdString();
}

// Why a device that was open has gone, in the system's words. The port's own account names the
// kind of failure but not always its cause (it may carry the text of an earlier, harmless
// failure), so the device is asked once more: a read on a device that has gone fails with the
// cause, or finds the line hung up.
std::string LostReason(qintptr handle, const QString& portText) {
    const int fd = static_cast<int>(handle);
    if (fd >= 0) {
        pollfd state{fd, POLLIN, 0};
        ::poll(&state, 1, 0);
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return Phrase(QString::fromLocal8Bit(std::strerror(errno)), "the device has gone");
        }
        if (got == 0 || (state.revents & POLLHUP) != 0) {
            return "the device hung up (adapter unplugged?)";
        }
    }
    return Phrase(portText, "the device has gone");
}

// Where the device lives in the file system: a bare port name lives under /dev.
QString SystemLocation(const QString& device) {
    return device.startsWith('/') ? device : "/dev/" + device;
}

// Whether this program may read and write the device, as far as its file's permissions go.
bool Permitted(const QString& device) {
    const QByteArray path = SystemLocation(device).toLocal8Bit();
    return ::access(path.constData(), R_OK | W_OK) == 0 || errno != EACCES;
}

// Why the device did not open. The port reports a missing device on its own; it reports a device
// held by another program (its lock file, or the device opened for exclusive use) and a device
// this user may not open alike, so the device's permissions tell those two apart.
// The port's own lock file is another program's.
const std::string InUseElsewhere = "in use by another program (close it, or choose another port)";

std::string OpenProblem(const QString& device, QSerialPort::SerialPortError error,
                        const QString& errorString) {
    switch (error) {
        case QSerialPort::DeviceNotFoundError:
            return "no such device (check the port name, and that the adapter is plugged in)";
        case QSerialPort::PermissionError:
            if (!Permitted(device)) {
#ifdef Q_OS_LINUX
                return "permission denied (on Linux, join the dialout group)";
#else
                return "permission denied";
#endif
            }
            if (const auto lock = serial::FindPortLock(device);
                lock && lock->form == serial::PortLock::Form::Process && !lock->holderAlive) {
                return "held by the stale lock file " +
                       package::EscapeControlBytes(lock->file.toStdString()) + " of process " +
                       std::to_string(lock->pid) +
                       ", which has ended; this account cannot remove it (have an administrator "
                       "remove it)";
            }
            return InUseElsewhere;
        default:
            return Phrase(errorString, "the device cannot be opened");
    }
}

}  // namespace

PosixSerialLink::PosixSerialLink(QString device, std::string refusal)
    : QueuedSerialLink(std::move(device), std::move(refusal)),
      port_(std::make_unique<QSerialPort>()) {
    // The port reports a lost device from inside its own reading, which may be running from the
    // event loop with no receive of ours around it; it is not safe to close the port from there.
    // The link stops at once and the port is closed as soon as control is back in our hands: at
    // the end of the receive or send that saw the loss, or else from the event loop.
    QObject::connect(port_.get(), &QSerialPort::errorOccurred, port_.get(),
                     [this](QSerialPort::SerialPortError error) {
                         if (Lost() || !port_->isOpen() || !MeansDeviceLost(error)) {
                             return;
                         }
                         MarkLost(LostReason(port_->handle(), port_->errorString()));
                         QMetaObject::invokeMethod(
                             port_.get(), [this] { CloseLostPort(); }, Qt::QueuedConnection);
                     });
}

PosixSerialLink::~PosixSerialLink() {
    Flush();
    QObject::disconnect(port_.get(), nullptr, nullptr, nullptr);
    if (port_->isOpen()) {
        lowLatency_.Restore(static_cast<int>(port_->handle()));
    }
    port_->close();
}

// Besides the reasons of every system: a name that the system would not get as it was given, and
// one too long for it. Without these its answer about some other path would stand in for the
// reason (a name too long for the lock file reads as a port in use).
std::string PosixSerialLink::NameProblem() const {
    if (std::string problem = QueuedSerialLink::NameProblem(); !problem.empty()) {
        return problem;
    }
    const QString& device = Name();
    // Decoding the name as UTF-8 turned a byte that is no UTF-8 into this character: the name
    // that reaches the system would not be the one that was given.
    if (device.contains(QChar::ReplacementCharacter)) {
        return "the port name holds a byte that is not UTF-8 text, which the serial port cannot "
               "open (give the device a name of UTF-8 text, such as a symbolic link)";
    }
    struct stat info {};
    const QByteArray path = SystemLocation(device).toLocal8Bit();
    if (::stat(path.constData(), &info) != 0 && errno == ENAMETOOLONG) {
        return "the port name is longer than the system allows";
    }
    return {};
}

bool PosixSerialLink::DeviceOpen() const {
    return port_->isOpen();
}

bool PosixSerialLink::OpenDevice() {
    // The lock file is named after the path: /dev/serial/by-id/... and the /dev/ttyUSB0 it
    // points at must lock the same device, or two copies could talk to one box.
    const QString resolved = QFileInfo(Name()).canonicalFilePath();
    port_->setPortName(resolved.isEmpty() ? Name() : resolved);
    port_->setBaudRate(serial::BaudRate);
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
    // A lock file that the port's own locking would wait on or read for good, or would take
    // from another program that is still running, keeps the port shut, and the problem names it.
    if (const auto lock = serial::FindPortLock(Name()); lock && lock->InTheWay()) {
        SetProblem(lock->Problem(), lock->form == serial::PortLock::Form::Process);
        return false;
    }
    // The port's lock file keeps a second program (or a second link) off the device.
    if (!port_->open(QIODevice::ReadWrite)) {
        const std::string problem = OpenProblem(Name(), port_->error(), port_->errorString());
        SetProblem(problem, problem == InUseElsewhere);
        port_->clearError();
        return false;
    }
    // The box's adapter may want DTR and RTS raised before it talks. A device without modem
    // lines (a pseudo-terminal) refuses these, which is no reason to call the link closed.
    port_->setDataTerminalReady(true);
    port_->setRequestToSend(true);
    if (Lost()) {
        CloseLostPort();
        return false;
    }
    // The box's reply to each block is a few bytes: an adapter that holds them until its timer
    // runs out would add that time to every block.
    lowLatency_.Request(static_cast<int>(port_->handle()));
    SetLatency(serial::PortLatency(Name()));
    port_->clear(QSerialPort::AllDirections);
    port_->clearError();
    return true;
}

bool PosixSerialLink::HandOver(std::string queued, std::string_view more) {
    const std::string_view first = queued;
    // Whatever the device does not take at once queues in the port, in order, behind anything
    // already queued there.
    const qint64 taken = port_->bytesToWrite() == 0 ? WriteDirect(first, more) : 0;
    const auto queue = [this, taken](std::string_view bytes, qint64 before) {
        const qint64 skip = std::clamp<qint64>(taken - before, 0, std::ssize(bytes));
        if (skip < std::ssize(bytes)) {
            port_->write(bytes.data() + skip, std::ssize(bytes) - skip);
        }
    };
    queue(first, 0);
    queue(more, std::ssize(first));
    return AwaitAccepted();
}

qint64 PosixSerialLink::WriteDirect(std::string_view first, std::string_view second) {
    // The port's own writing arms a write notifier and disarms it again, and each of those
    // wakes the event loop: system calls that a block frame does not need while the device has
    // room. So bytes go straight to the device as long as it takes them; what it leaves, and
    // any error, is handed to the port, which reports a lost device as usual.
    const iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                            {const_cast<char*>(second.data()), second.size()}};
    for (;;) {
        const ssize_t n = ::writev(static_cast<int>(port_->handle()), parts, 2);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

PosixSerialLink::DirectRead PosixSerialLink::ReadDirect(std::uint8_t* buffer, int n, int waitMs) {
    // The box's reply to a block arrives byte by byte. For each byte, the port's own waiting
    // fetches whatever the device holds into a buffer of its own, announces it and copies it out
    // again, three times a block. Read straight from the device, as many bytes as are wanted
    // and no more, after a plain wait on the device, a byte costs two system calls.
    const int fd = static_cast<int>(port_->handle());
    pollfd state{fd, POLLIN, 0};
    const int ready = ::poll(&state, 1, waitMs);
    if (ready < 0) {
        return {errno == EINTR ? DirectRead::Waited : DirectRead::Unusual, 0};
    }
    if (ready == 0) {
        return {DirectRead::Waited, 0};
    }
    if ((state.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return {DirectRead::Unusual, 0};
    }
    const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(n));
    if (got > 0) {
        return {DirectRead::Bytes, static_cast<int>(got)};
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return {DirectRead::Waited, 0};
    }
    return {DirectRead::Unusual, 0};
}

bool PosixSerialLink::AwaitAccepted() {
    // The limit runs from the last time the device took bytes, so a slow device that keeps
    // taking them is waited for as long as it needs. Bytes it has not taken when the limit
    // passes stay queued, in order, and go out if it takes them later; they are never thrown
    // away, since that could also throw away bytes already accepted but not yet on the line.
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    qint64 left = port_->bytesToWrite();
    while (left > 0) {
        const nanoseconds elapsed = Elapsed(sinceProgress);
        if (elapsed > serial::SendLimit) {
            return false;
        }
        port_->clearError();
        port_->waitForBytesWritten(std::min(WaitMillis(serial::SendLimit, elapsed),
                                            static_cast<int>(serial::SendPollStep.count())));
        if (Lost()) {
            CloseLostPort();
            return false;
        }
        const qint64 now = port_->bytesToWrite();
        if (now < left) {
            left = now;
            sinceProgress.restart();
        }
    }
    return true;
}

int PosixSerialLink::Receive(std::uint8_t* buffer, int n) {
    int count = 0;
    QElapsedTimer sinceByte;
    sinceByte.start();
    while (count < n) {
        // What the port fetched earlier (from the event loop) came first, and is taken first.
        const qint64 waiting = port_->bytesAvailable();
        if (waiting > 0) {
            const qint64 wanted = std::min<qint64>(waiting, n - count);
            const qint64 got = port_->read(reinterpret_cast<char*>(buffer + count), wanted);
            if (got > 0) {
                count += static_cast<int>(got);
                sinceByte.restart();
                continue;
            }
        }
        const nanoseconds elapsed = Elapsed(sinceByte);
        if (elapsed > serial::ReceiveWindow) {
            break;
        }
        const int waitMs = WaitMillis(serial::ReceiveWindow, elapsed);
        const DirectRead direct = ReadDirect(buffer + count, n - count, waitMs);
        if (direct.bytes > 0) {
            count += direct.bytes;
            sinceByte.restart();
            continue;
        }
        if (direct.outcome == DirectRead::Waited) {
            continue;
        }
        // The device reported something other than bytes or a quiet line: the port looks
        // at it itself, and tells a device that has gone from one that has not.
        port_->clearError();
        port_->waitForReadyRead(waitMs);
        if (Lost()) {
            CloseLostPort();
            break;
        }
    }
    return count;
}

void PosixSerialLink::GiveWayToOutput() {
    if (!port_->isOpen() || Lost()) {
        return;
    }
    // A wait on the device that reads nothing: the thread sleeps, so that the worker carrying
    // the bytes just handed over can run on its processor, and wakes at once should the box
    // answer meanwhile.
    pollfd state{static_cast<int>(port_->handle()), POLLIN, 0};
    ::poll(&state, 1, static_cast<int>(serial::GiveWayTime.count()));
}

void PosixSerialLink::DiscardInput() {
    // Throws away both what the port has already fetched and what still waits in the kernel.
    port_->clear(QSerialPort::Input);
    if (Lost()) {
        CloseLostPort();
    }
}

void PosixSerialLink::CloseLostPort() {
    CloseAsLost("the device has gone");
}

void PosixSerialLink::CloseDevice() {
    if (port_->isOpen()) {
        lowLatency_.Restore(static_cast<int>(port_->handle()));
        port_->close();
    }
}
