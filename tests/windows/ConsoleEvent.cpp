// console-event: gives a copy of the program a console's event, as Windows does when the
// technician presses Ctrl-C or Ctrl-Break in its console or closes that console.
//
//   console-event EVENT HOW LOCK PROGRAM [ARGUMENT]...
//
// Starts PROGRAM, with this program's standard handles, and waits until it holds the mutex LOCK
// (a port's lock: the port is open), then gives it EVENT ("c", "break" or "close") one of two
// ways (HOW):
//   console   through the console, as a key does: this program makes a console of its own, the
//             program attaches to it, and the event goes to every process on it;
//   dispatch  as the system hands a console's event to a process: its dispatcher of console
//             events (CtrlRoutine) runs on a new thread of that process and calls the handlers
//             the process has set. The console's closing reaches a process only this way.
// Exits with PROGRAM's exit status; 90 and up when it could not do its part.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// This program stays on the console while the event goes to every process on it.
BOOL WINAPI Ignore(DWORD) {
    return TRUE;
}

std::wstring Quoted(const wchar_t* argument) {
    std::wstring quoted = L"\"";
    for (const wchar_t* c = argument; *c != L'\0'; ++c) {
        if (*c == L'"') {
            quoted += L'\\';
        }
        quoted += *c;
    }
    return quoted + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        std::fputs(
            "usage: console-event c|break|close console|dispatch LOCK PROGRAM [ARGUMENT]...\n",
            stderr);
        return 90;
    }
    const std::wstring name = argv[1];
    const DWORD event = name == L"c"       ? CTRL_C_EVENT
                        : name == L"break" ? CTRL_BREAK_EVENT
                                           : CTRL_CLOSE_EVENT;
    const bool throughConsole = std::wstring(argv[2]) == L"console";
    const wchar_t* lock = argv[3];

    // Taken before a console of this program's own would stand in for them.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    if (throughConsole) {
        // The program attaches to its parent's console (see WindowsConsole.cpp).
        // A console of its own, on which only this program and the program are.
        FreeConsole();
        if (!AllocConsole()) {
            std::fprintf(stderr, "console-event: no console (%lu)\n", GetLastError());
            return 91;
        }
        SetConsoleCtrlHandler(Ignore, TRUE);
    }

    std::wstring command;
    for (int i = 4; i < argc; ++i) {
        command += (i > 4 ? L" " : L"") + Quoted(argv[i]);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(argv[4], command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "console-event: cannot start the program (%lu)\n", GetLastError());
        return 92;
    }

    // The port's lock is there once the program has opened the port.
    bool locked = false;
    for (int i = 0; i < 300 && !locked; ++i) {
        if (HANDLE held = OpenMutexW(SYNCHRONIZE, FALSE, lock)) {
            CloseHandle(held);
            locked = true;
        } else if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            break;
        }
    }
    if (!locked) {
        std::fprintf(stderr, "console-event: the program never held %ls\n", lock);
        TerminateProcess(process.hProcess, 93);
        return 93;
    }

    bool given = false;
    if (throughConsole) {
        given = GenerateConsoleCtrlEvent(event, 0) != 0;
    } else {
        // The address of a system library's function is the same in every process.
        const auto dispatcher = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
        HANDLE thread =
            dispatcher == nullptr
                ? nullptr
                : CreateRemoteThread(process.hProcess, nullptr, 0, dispatcher,
                                     reinterpret_cast<void*>(std::uintptr_t{event}), 0, nullptr);
        if (thread != nullptr) {
            CloseHandle(thread);
            given = true;
        }
    }
    if (!given) {
        std::fprintf(stderr, "console-event: the event was not given (%lu)\n", GetLastError());
        TerminateProcess(process.hProcess, 94);
        return 94;
    }

    if (WaitForSingleObject(process.hProcess, 20000) != WAIT_OBJECT_0) {
        std::fputs("console-event: the program did not end\n", stderr);
        TerminateProcess(process.hProcess, 95);
        return 95;
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
