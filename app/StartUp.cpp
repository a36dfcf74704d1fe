#include "app/StartUp.h"

#include <QApplication>
#include <QIcon>
#include <QString>
#include <cstdio>
#include <string>

#include "app/Settings.h"
#include "session/Interruption.h"
#include "session/Program.h"

#ifdef Q_OS_WIN
#include "app/WindowsConsole.h"
#endif

namespace {

// The sizes of the program's icon built into it; the window system picks the one it needs.
constexpr int IconSizes[] = {16, 32, 48, 64, 128, 256};

// On an X11 display, Qt hands each repaint to the display server through shared memory, and
// before it paints over pixels the server may still be reading, it waits for the server to catch
// up: a round trip for every paint. The window repaints a few small controls for every block
// sent, so the round trips cost more than the copying they save; without shared memory the
// pixels travel in the request itself and no paint waits. A setting of the user's own stands.
void PreferPutImageOnX11() {
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) {
        qputenv("QT_XCB_NO_MITSHM", "1");
    }
}

// Qt's own event loop in place of the GLib one it uses where GLib is present. The program needs
// GLib's loop for nothing (no GTK dialogs, no GLib-based plug-ins), and each block sent runs the
// loop once, where Qt's own loop costs less. A QT_NO_GLIB of the user's own stands.
void PreferQtsOwnEventLoop() {
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
        qputenv("QT_NO_GLIB", "1");
    }
}

}  // namespace

CommandLine BeginProgram(int argc, char* argv[]) {
    interruption::Install();
#ifdef Q_OS_WIN
    ConnectParentConsole();
#endif
    PinSystemSettingsFolder();
    return ReadCommandLine(ProgramArguments(argc, argv));
}

int EndStatus(int status) {
    const int signal = interruption::Signal();
    return signal != 0 ? interruption::ExitStatus(signal) : status;
}

bool OpenRecordFile(const CommandLine& line, const std::filesystem::path& folder,
                    std::unique_ptr<RecordFile>& file) {
    if (!line.RecordFile) {
        return true;
    }
    std::string problem;
    file = RecordFile::Open(*line.RecordFile, folder, problem);
    if (!file) {
        std::fprintf(stderr, "%s: %s\n", ProgramName, problem.c_str());
    }
    return file != nullptr;
}

QtApplication::QtApplication(char* programName, bool window) : argv_{programName, nullptr} {
    PreferQtsOwnEventLoop();
    if (window) {
        PreferPutImageOnX11();
        application_ = std::make_unique<QApplication>(argc_, argv_);
    } else {
        application_ = std::make_unique<QCoreApplication>(argc_, argv_);
    }
    QCoreApplication::setOrganizationName(OrganisationName);
    QCoreApplication::setApplicationName(ProgramName);
    QCoreApplication::setApplicationVersion(STB_VERSION);
    if (window) {
        QIcon icon;
        for (const int size : IconSizes) {
            icon.addFile(QStringLiteral(":/icons/%1x%1/stb-downloader.png").arg(size));
        }
        QApplication::setWindowIcon(icon);
    }
}

QtApplication::~QtApplication() = default;
