#include "link/Win32SerialLink.h"

#include <windows.h>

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
// Whether the port did not open because another program has it.
bool TakenByAnother(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_BUSY || error == ERROR_ACCESS_DENIED;
}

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
    : QueuedSerialLink(std::move(port), std::move(refusal)), handle_(INVALID_HANDLE_VALUE) {}

Win32SerialLink::~Win32SerialLink() {
    Flush();
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
    if (lock_ != nullptr) {
        CloseHandle(lock_);
    }
}

bool Win32SerialLink::DeviceOpen() const {
    return handle_ != INVALID_HANDLE_VALUE;
}

bool Win32SerialLink::OpenDevice() {
    // Windows gives a COM port to one program at a time. The lock says the same among copies of
    // this tool also where a port's driver lets a second program in (a port that leads to a
    // pseudo-terminal under Wine does), and it tells a copy that finds the port taken why.
    HANDLE lock = CreateMutexW(nullptr, FALSE, LockName(Name()).c_str());
    if (lock == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        const DWORD error = lock == nullptr ? GetLastError() : ERROR_SHARING_VIOLATION;
        SetProblem(OpenProblem(error), TakenByAnother(error));
        if (lock != nullptr) {
            CloseHandle(lock);
        }
        return false;
    }
    // No sharing: the system keeps every other program off the port while this link has it.
    HANDLE handle = CreateFileW(DevicePath(Name()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        SetProblem(OpenProblem(error), TakenByAnother(error));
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
    // programs, so the link never relies on it: see Receive.)
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(serial::ReceiveWindow.count());
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(serial::SendLimit.count());
    if (!configured || !SetupComm(handle, serial::QueueSize, serial::QueueSize) ||
        !SetCommTimeouts(handle, &timeouts)) {
        SetProblem("the port does not take the line settings: " +
                   SystemPhrase(GetLastError(), "unknown reason"));
        CloseHandle(handle);
        CloseHandle(lock);
        return false;
    }
    // Whatever the port received before it was ours is nobody's answer.
    PurgeComm(handle, PURGE_RXCLEAR);
    handle_ = handle;
    lock_ = lock;
    // No system call lowers an adapter's latency timer through its port; what it is set to is
    // left for the technician to hear about.
    SetLatency(serial::PortLatency(Name()));
    return true;
}

bool Win32SerialLink::HandOver(std::string queued, std::string_view more) {
    queued.append(more);
    return Write(queued);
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
            CloseAsLostOnError(GetLastError());
            return false;
        }
        if (written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

int Win32SerialLink::Receive(std::uint8_t* buffer, int n) {
    // Bytes already waiting are taken at once; otherwise one byte is awaited for one window. So
    // the window starts afresh with each byte, and a receive ends one window after its last one.
    //
    // A port whose device has gone no longer reports its state, and may still hold bytes that
    // arrived before: they are read all the same, and the loss counts only once a read finds
    // nothing more. A receive that delivers bytes never reports the loss with them, so that its
    // caller takes them for what they are; the next one meets it.
    int count = 0;
    while (count < n) {
        DWORD errors = 0;
        COMSTAT state{};
        const bool reported = ClearCommError(handle_, &errors, &state) != 0;
        const DWORD reportError = reported ? ERROR_SUCCESS : GetLastError();
        const DWORD wanted =
            reported ? std::clamp<DWORD>(state.cbInQue, 1, static_cast<DWORD>(n - count)) : 1;
        DWORD got = 0;
        const bool read = ReadFile(handle_, buffer + count, wanted, &got, nullptr) != 0;
        const DWORD readError = read ? ERROR_SUCCESS : GetLastError();
        if (got > 0) {
            count += static_cast<int>(got);
            continue;
        }
        if ((!read || !reported) && count == 0) {
            CloseAsLostOnError(!read ? readError : reportError);
        }
        break;
    }
    return count;
}

void Win32SerialLink::DiscardInput() {
    DWORD errors = 0;
    if (!ClearCommError(handle_, &errors, nullptr)) {
        CloseAsLostOnError(GetLastError());
        return;
    }
    // Input only: output handed over may still be on its way to the box.
    PurgeComm(handle_, PURGE_RXCLEAR);
}

void Win32SerialLink::CloseAsLostOnError(unsigned long error) {
    CloseAsLost("the device has gone (adapter unplugged?): " +
                SystemPhrase(error, "no reason given"));
}

void Win32SerialLink::CloseDevice() {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    CloseHandle(lock_);
    lock_ = nullptr;
}
