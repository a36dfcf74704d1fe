#include "link/Win32SerialLink.h"

#include <windows.h>

#include <QTimer>
#include <algorithm>
#include <utility>

#include "link/LinkConstants.h"

namespace {

// The system's own words for an error code, as a phrase within a sentence: "The device is not
// connected." reads as "the device is not connected".
std::string SystemPhrase(DWORD error, const char* fallback) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString phrase = length > 0 ? QString::fromWCharArray(text, static_cast<int>(length)) : "";
    LocalFree(text);
    phrase = phrase.trimmed();
    while (phrase.endsWith('.')) {
        phrase.chop(1);
    }
    if (phrase.isEmpty()) {
        return fallback;
    }
    if (phrase.size() > 1 && phrase[0].isUpper() && phrase[1].isLower()) {
        phrase[0] = phrase[0].toLower();
    }
    return phrase.toStdString();
}

// Why the port did not open, in words a technician acts on. Windows lets one program at a time
// have a COM port; the port's driver refuses the next one either as a sharing violation or as
// access denied, so the words for access denied name both causes.
std::string OpenProblem(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return "no such port (check its name in Device Manager, and that the adapter is "
                   "plugged in)";
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return "in use by another program (close it, or choose another port)";
        case ERROR_ACCESS_DENIED:
            return "access denied (another program may have the port open: close it, or choose "
                   "another port)";
        default:
            return SystemPhrase(error, "the port cannot be opened");
    }
}

// The system's name of a COM port. Ports above COM9 are reachable only through the device
// namespace, and the lower ones are reachable through it as well.
std::wstring DevicePath(const QString& port) {
    const QString path = port.startsWith(QLatin1String("\\\\.\\")) ? port : "\\\\.\\" + port;
    return path.toStdWString();
}

// Why a port name cannot name a port at all, before the system is asked: its answer about some
// other name would stand in for the reason. Empty when the name may be tried.
std::string NameProblem(const QString& port) {
    if (port.isEmpty()) {
        return "the port name is empty";
    }
    if (port.trimmed().isEmpty()) {
        return "the port name is blank";
    }
    for (const QChar c : port) {
        if (c.category() == QChar::Other_Control) {
            return "the port name holds a line break or another control character";
        }
    }
    return {};
}

// The name of the lock that one link at a time holds for a port, the same for every way of
// writing the port's name ("COM5", "com5", "\\.\COM5"), and for every session of the machine.
std::wstring LockName(const QString& port) {
    QString name = port.toUpper();
    if (name.startsWith(QLatin1String("\\\\.\\"))) {
        name.remove(0, 4);
    }
    return (QStringLiteral("Global\\stb-downloader-port-") + name.replace('\\', '/'))
        .toStdWString();
}

}  // namespace

Win32SerialLink::Win32SerialLink(QString port, std::string refusal)
    : port_(std::move(port)),
      refusal_(std::move(refusal)),
      handle_(INVALID_HANDLE_VALUE),
      drainTimer_(std::make_unique<QTimer>()) {
    drainTimer_->setInterval(serial::DrainPeriod);
    QObject::connect(drainTimer_.get(), &QTimer::timeout, drainTimer_.get(), [this] { Drain(); });
}

Win32SerialLink::~Win32SerialLink() {
    Flush();
    drainTimer_->stop();
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
    if (lock_ != nullptr) {
        CloseHandle(lock_);
    }
}

bool Win32SerialLink::IsOpen() const {
    return handle_ != INVALID_HANDLE_VALUE && !lost_;
}

bool Win32SerialLink::OpenLink() {
    if (IsOpen()) {
        return true;
    }
    if (lost_) {
        return false;
    }
    problem_ = refusal_.empty() ? NameProblem(port_) : refusal_;
    if (!problem_.empty()) {
        return false;
    }
    // Windows gives a COM port to one program at a time. The lock says the same among copies of
    // this tool also where a port's driver lets a second program in (a port that leads to a
    // pseudo-terminal under Wine does), and it tells a copy that finds the port taken why.
    HANDLE lock = CreateMutexW(nullptr, FALSE, LockName(port_).c_str());
    if (lock == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        problem_ =
            lock == nullptr ? OpenProblem(GetLastError()) : OpenProblem(ERROR_SHARING_VIOLATION);
        if (lock != nullptr) {
            CloseHandle(lock);
        }
        return false;
    }
    // No sharing: the system keeps every other program off the port while this link has it.
    HANDLE handle = CreateFileW(DevicePath(port_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        problem_ = OpenProblem(GetLastError());
        CloseHandle(lock);
        return false;
    }

    DCB line{};
    line.DCBlength = sizeof line;
    // Raw bytes at 115200 8N1, no flow control. The box's adapter may want DTR and RTS raised
    // before it talks.
    const bool configured = GetCommState(handle, &line) && [&] {
        line.BaudRate = serial::BaudRate;
        line.ByteSize = 8;
        line.Parity = NOPARITY;
        line.StopBits = ONESTOPBIT;
        line.fBinary = TRUE;
        line.fParity = FALSE;
        line.fOutxCtsFlow = FALSE;
        line.fOutxDsrFlow = FALSE;
        line.fDtrControl = DTR_CONTROL_ENABLE;
        line.fRtsControl = RTS_CONTROL_ENABLE;
        line.fDsrSensitivity = FALSE;
        line.fOutX = FALSE;
        line.fInX = FALSE;
        line.fErrorChar = FALSE;
        line.fNull = FALSE;
        line.fAbortOnError = FALSE;
        return SetCommState(handle, &line) != 0;
    }();
    // A read ends once it has all it asked for, or after one receive window; a write ends once
    // the port has taken all its bytes, or after the send limit. (The setting "return at once
    // with whatever has arrived" is not kept the same way by every system that runs Windows
    // programs, so the link never relies on it: see GetBytes.)
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(serial::ReceiveWindow.count());
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(serial::SendLimit.count());
    if (!configured || !SetupComm(handle, serial::QueueSize, serial::QueueSize) ||
        !SetCommTimeouts(handle, &timeouts)) {
        problem_ = "the port does not take the line settings: " +
                   SystemPhrase(GetLastError(), "unknown reason");
        CloseHandle(handle);
        CloseHandle(lock);
        return false;
    }
    // Whatever the port received before it was ours is nobody's answer.
    PurgeComm(handle, PURGE_RXCLEAR);
    handle_ = handle;
    lock_ = lock;
    problem_.clear();
    drainTimer_->start();
    return true;
}

bool Win32SerialLink::PutByte(std::uint8_t b) {
    if (!IsOpen()) {
        return false;
    }
    pending_.push_back(static_cast<char>(b));
    if (std::ssize(pending_) >= serial::QueueSize) {
        return Flush();
    }
    return true;
}

bool Win32SerialLink::PutText(std::string_view text) {
    if (!IsOpen()) {
        return false;
    }
    return Flush(text);
}

bool Win32SerialLink::Flush(std::string_view more) {
    if (!IsOpen()) {
        pending_.clear();
        return false;
    }
    if (pending_.empty() && more.empty()) {
        return true;
    }
    std::string bytes = std::move(pending_);
    pending_.clear();
    bytes.append(more);
    return Write(bytes);
}

bool Win32SerialLink::Write(std::string_view bytes) {
    // Bytes go in pieces the line sends well within the send limit (2048 bytes take 178 ms at
    // 115200 baud), so that each write's limit is a limit on a pause, not on a long send. A write
    // that ends by its timeout having taken some bytes was progress: the limit starts again for
    // the rest. A write that takes nothing within the limit gives up. Bytes already handed over
    // are never taken back: they may be on the line.
    while (!bytes.empty()) {
        const auto piece = std::min<std::size_t>(bytes.size(), serial::QueueSize);
        DWORD written = 0;
        if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(piece), &written, nullptr)) {
            Lose(GetLastError());
            return false;
        }
        if (written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

int Win32SerialLink::GetBytes(std::uint8_t* buffer, int n) {
    if (buffer == nullptr || n <= 0) {
        return 0;
    }
    // Whatever was put before this receive is what the box answers: it must be on its way first.
    Flush();
    if (!IsOpen()) {
        return 0;
    }
    receiving_ = true;
    // Bytes already waiting are taken at once; otherwise one byte is awaited for one window. So
    // the window starts afresh with each byte, and a receive ends one window after its last one.
    // A port whose device has gone no longer reports its state.
    int count = 0;
    while (count < n) {
        DWORD errors = 0;
        COMSTAT state{};
        if (!ClearCommError(handle_, &errors, &state)) {
            Lose(GetLastError());
            break;
        }
        const DWORD wanted = std::clamp<DWORD>(state.cbInQue, 1, static_cast<DWORD>(n - count));
        DWORD got = 0;
        if (!ReadFile(handle_, buffer + count, wanted, &got, nullptr)) {
            Lose(GetLastError());
            break;
        }
        if (got == 0) {
            break;
        }
        count += static_cast<int>(got);
    }
    receiving_ = false;
    return count;
}

void Win32SerialLink::HoldDrain(bool held) {
    drainHeld_ = held;
}

std::string Win32SerialLink::PortName() const {
    return port_.toStdString();
}

std::string Win32SerialLink::Problem() const {
    return problem_;
}

void Win32SerialLink::Drain() {
    if (receiving_ || drainHeld_) {
        // Bytes put since the last receive still go out on time.
        Flush();
        return;
    }
    DrainNow();
}

void Win32SerialLink::DrainNow() {
    if (!IsOpen()) {
        return;
    }
    Flush();
    if (!IsOpen()) {
        return;
    }
    DWORD errors = 0;
    if (!ClearCommError(handle_, &errors, nullptr)) {
        Lose(GetLastError());
        return;
    }
    // Input only: output handed over may still be on its way to the box.
    PurgeComm(handle_, PURGE_RXCLEAR);
}

void Win32SerialLink::Lose(unsigned long error) {
    lost_ = true;
    if (problem_.empty()) {
        problem_ =
            "the device has gone (adapter unplugged?): " + SystemPhrase(error, "no reason given");
    }
    drainTimer_->stop();
    pending_.clear();
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    CloseHandle(lock_);
    lock_ = nullptr;
}
