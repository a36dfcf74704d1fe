// window_bench: what the main window's work for one block costs in CPU, without any line or box.
//
// For each block the upgrade shows the bar's new value and the size label's new text, and lets
// the window paint them, with the animation's next frame, in one turn of the event loop. The
// window then sits idle while the line carries the next frame, about 89 ms at 115200 baud, and
// what the next turn finds in the processor's caches then is mostly other programs' data: the
// same work costs several times more than in a tight loop. This program times the window's turn
// for each block after an idle of either length, for more and more of the block's work, and
// prints the CPU per block and as a share of one core over a frame's line time.
//
// Nothing is asserted: the machine is shared, so the figures are compared within one run.

#include <time.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/ScriptedRun.h"
#include "window/MainWindow.h"

namespace {

using namespace std::chrono_literals;

constexpr int Blocks = 120;
constexpr int ImageBytes = Blocks * scripted::BlockSize;
// A frame of 1025 bytes and the box's three reply bytes, at 10 bits a byte.
constexpr double FrameSeconds = (scripted::BlockSize + 1 + 3) * 10.0 / 115200;

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

enum class Work { TurnOnly, Label, Block };

const char* Describe(Work work) {
    switch (work) {
        case Work::TurnOnly:
            return "the event loop's turn alone";
        case Work::Label:
            return "the size label's new text";
        case Work::Block:
            return "a block: label, bar, animation";
    }
    return "";
}

// CPU seconds per block of the window's turn, each after `idle`.
double PerBlock(MainWindow& window, Work work, std::chrono::microseconds idle) {
    window.Session().SetDownloadProgress(0);
    window.Session().SetAnimation(work == Work::Block);
    QCoreApplication::processEvents();
    double cpu = 0;
    for (int block = 1; block <= Blocks; ++block) {
        std::this_thread::sleep_for(idle);
        const double before = ProcessCpuSeconds();
        if (work != Work::TurnOnly) {
            const int sent = block * scripted::BlockSize;
            window.Session().SetSizeLabel("( " + std::to_string(sent) + " / " +
                                          std::to_string(ImageBytes) + " )");
        }
        if (work == Work::Block) {
            window.Session().SetDownloadProgress(block * 100 / Blocks);
        }
        window.Session().PumpEvents();
        cpu += ProcessCpuSeconds() - before;
    }
    window.Session().SetAnimation(false);
    return cpu / Blocks;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt's own event loop and no shared memory for the pictures, as stb-downloader chooses.
    for (const char* choice : {"QT_NO_GLIB", "QT_XCB_NO_MITSHM"}) {
        if (!qEnvironmentVariableIsSet(choice)) {
            qputenv(choice, "1");
        }
    }
    QApplication application(argc, argv);
    scripted::ScriptedLink link;
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, {}, U"", transcript));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "window_bench: the window was not shown\n");
        return 1;
    }
    const auto lineIdle = std::chrono::microseconds(static_cast<long>(FrameSeconds * 1e6));
    std::printf("window_bench: the window's turn for each of %d blocks, on %s\n", Blocks,
                QApplication::platformName().toLocal8Bit().constData());
    std::printf("  %-34s %18s %18s\n", "CPU of the window's turn", "after 1 ms idle",
                ("after " + std::to_string(lineIdle.count() / 1000) + " ms idle").c_str());
    for (const Work work : {Work::TurnOnly, Work::Label, Work::Block}) {
        const double warm = PerBlock(window, work, 1ms);
        const double cold = PerBlock(window, work, lineIdle);
        std::printf("  %-34s %9.3f ms/block %9.3f ms/block = %.2f %% of one core over the frame\n",
                    Describe(work), 1000 * warm, 1000 * cold, 100 * cold / FrameSeconds);
    }
    return 0;
}
