// A whole upgrade, timed: the real upgrade handlers (FormCreate, Timer1Timer ... UploadFile) over
// the real serial link, in this process, against the stb-sim program as a child process on the
// pseudo-terminal pair it opens, from a package folder with a rom.bin of the chosen size.
//
// Runs:
//   unpaced  stb-sim --fast: an instant line; shows what the tool itself costs per MiB.
//   paced    stb-sim --line-rate: both directions at 115200 baud 8N1; the tool's wall time is
//            set against the time the bytes of the same upgrade need on that line, and against
//            the same upgrade done right after by bare system calls on the raw device, which
//            shows what the machine (the pseudo-terminal, the scheduler) adds by itself.
// The box thinks for no time at all in both runs (no reply delay, flash steps of no length), so
// that all the time that is not the line's is the tool's. stb-sim runs at real-time priority
// where the system permits it, so that other programs on the machine do not make the line late;
// the tool runs at normal priority, as it would on a technician's computer.
//
// "The tool" in these runs is this process: the handlers, the link and a display that does what
// the window does cheaply (its PumpEvents runs the Qt event loop, which drives the link's drain).
// Its peak memory is then measured once more on the real stb-downloader program with its window,
// upgrading an unpaced stb-sim.
//
// Figures are printed next to their targets; nothing is asserted.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/LinkConstants.h"
#include "link/QtSerialLink.h"
#include "package/PackageConstants.h"
#include "upgrade/OperatorDisplay.h"
#include "upgrade/UpgradeConstants.h"
#include "upgrade/Upgrader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int DefaultRomKib = 4096;
constexpr int BitsPerByte = 10;  // 8N1: start bit, 8 data bits, stop bit
constexpr double Mebi = 1024.0 * 1024.0;
constexpr double Mega = 1e6;
// stb-sim's priority when it may run in real time (SCHED_FIFO, 1 to 99).
constexpr int RealTimePriority = 50;

// The box's side of the conversation, in bytes, as far as the upgrade constants do not name it.
constexpr int AcknowledgementLead = 2;  // the two bytes before "ACK"
constexpr int IdentityVersionBytes = 4;
constexpr int TotalChecksumBytes = 1;
constexpr int CountBytes = 2;
constexpr int ReportBytes = 2 + 18 + 4 + 19 + 4 + 3 + 21;  // leads and texts of the four reports

// The package the simulated box takes: its identity, and a software version above its own.
constexpr std::string_view Descriptor = "001A2B\r\nNLX-1000\r\n01.02\r\n01.06\r\n";
const char* const UpgradeOkNotice = "Software Upgrade OK !!!!";

// Targets.
constexpr double PacedShareTarget = 99.5;  // per cent of the line's limit
constexpr double CpuShareTarget = 1.0;     // per cent of wall time, paced
constexpr double UnpacedTarget = 10.0;     // MB/s
constexpr double RssTarget = 60.0;         // MB

struct Options {
    int romKib = DefaultRomKib;
    bool fast = true;
    bool paced = true;
    bool downloader = true;
    bool keep = false;  // keep the work folder: package, logs, what the box received
    std::string sim = STB_SIM_PATH;
    std::string downloaderPath = STB_DOWNLOADER_PATH;
};

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double CpuSeconds(const rusage& usage) {
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

rusage SelfUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

// A child program with its standard output on a pipe.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& workDir,
          const std::string& stderrPath, const std::vector<std::string>& extraEnvironment,
          bool realTime = false) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!workDir.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        }
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment(extraEnvironment);
        for (char** e = environ; *e != nullptr; ++e) {
            environment.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // A child that plays hardware may run at real-time priority, so that other programs on
        // the machine cannot make the line late; where that is not permitted it runs as usual.
        bool spawned = false;
        if (realTime) {
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            sched_param priority{};
            priority.sched_priority = RealTimePriority;
            posix_spawnattr_setschedpolicy(&attributes, SCHED_FIFO);
            posix_spawnattr_setschedparam(&attributes, &priority);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
            spawned =
                posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0;
            posix_spawnattr_destroy(&attributes);
            realTime_ = spawned;
        }
        if (!spawned &&
            posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = fdopen(out[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Wait();
        }
        if (out_ != nullptr) {
            fclose(out_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    bool RealTime() const { return realTime_; }

    // The next line of its standard output, without the line end; nothing once it has ended.
    std::optional<std::string> ReadLine() {
        if (out_ == nullptr) {
            return std::nullopt;
        }
        char line[4096];
        if (std::fgets(line, sizeof line, out_) == nullptr) {
            return std::nullopt;
        }
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    // Waits for it to end; its exit status (-1 when it did not exit by itself) and its usage.
    int Wait() {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        while (wait4(pid_, &status, 0, &usage_) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Terminate() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
        }
    }
    const rusage& Usage() const { return usage_; }

private:
    pid_t pid_ = -1;
    bool realTime_ = false;
    FILE* out_ = nullptr;
    rusage usage_{};
};

class BenchDisplay : public OperatorDisplay {
public:
    void AddLogLine(const std::string& text) override { log.push_back(text); }
    void SetSizeLabel(const std::string& text) override { sizeLabel = text; }
    void SetDownloadProgress(int percent) override { downloadPercent = percent; }
    void SetFlashProgress(int percent) override { flashPercent = percent; }
    void SetAnimation(bool on) override { animation = on; }
    void ShowNotice(const std::string& text) override { notices.push_back(text); }
    void CloseWindow() override { closed = true; }
    void PumpEvents() override { QCoreApplication::processEvents(); }

    std::vector<std::string> log;
    std::vector<std::string> notices;
    std::string sizeLabel;
    int downloadPercent = 0;
    int flashPercent = 0;
    bool animation = false;
    bool closed = false;
};

class BenchTick : public TickTimer {
public:
    void SetInterval(int milliseconds) override { interval = milliseconds; }
    int Interval() const override { return interval; }
    int interval = 0;
};

// The bytes an upgrade of this many blocks puts on the line, both directions together.
std::int64_t LineBytes(std::int64_t blocks) {
    using namespace upgrade;
    const std::int64_t toolToBox = 1 + static_cast<std::int64_t>(NormalGreeting.size()) +
                                   static_cast<std::int64_t>(UpgradeStart.size()) + CountBytes +
                                   blocks * (package::BlockSize + 1) + TotalChecksumBytes;
    const std::int64_t boxToTool =
        AcknowledgementLead + static_cast<std::int64_t>(Acknowledgement.size()) + OuiLength +
        IdentityGapLength + ModelLength + IdentityVersionBytes + blocks * FrameReplyLength +
        blocks / BlocksPerSyncDigit + ReportBytes +
        (blocks + BlocksPerFlashStep - 1) / BlocksPerFlashStep;
    return toolToBox + boxToTool;
}

double LineSeconds(std::int64_t bytes) {
    return static_cast<double>(bytes) * BitsPerByte / serial::BaudRate;
}

std::vector<char> RomImage(int bytes) {
    // The demo's pattern: no two neighbouring blocks alike, every byte value present.
    std::vector<char> rom(static_cast<std::size_t>(bytes));
    for (int i = 0; i < bytes; ++i) {
        rom[static_cast<std::size_t>(i)] =
            static_cast<char>((i * 7 + i / package::BlockSize) & 0xFF);
    }
    return rom;
}

bool WritePackage(const fs::path& folder, int romBytes) {
    std::ofstream descriptor(folder / package::DescriptorFileName, std::ios::binary);
    descriptor << Descriptor;
    const std::vector<char> rom = RomImage(romBytes);
    std::ofstream image(folder / package::ImageFileName, std::ios::binary);
    image.write(rom.data(), static_cast<std::streamsize>(rom.size()));
    return static_cast<bool>(descriptor) && static_cast<bool>(image);
}

// Whether the box stored exactly the image after the head area, padded with zeros to a block.
bool BoxGotImage(const fs::path& saved, int romBytes) {
    std::ifstream in(saved, std::ios::binary);
    const std::vector<char> received{std::istreambuf_iterator<char>(in), {}};
    const std::vector<char> rom = RomImage(romBytes);
    std::vector<char> expected(rom.begin() + package::HeadAreaSize, rom.end());
    expected.resize(
        (expected.size() + package::BlockSize - 1) / package::BlockSize * package::BlockSize, '\0');
    return received == expected;
}

struct RunFigures {
    bool ok = false;
    double wallSeconds = 0;
    double toolCpuSeconds = 0;
    double simCpuSeconds = 0;
    bool simRealTime = false;
    std::int64_t imageBytes = 0;
    std::int64_t blocks = 0;
};

// The machine's load average over the last minute, as a reminder that other programs share it.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

// One whole upgrade by the handlers in this process against a fresh stb-sim.
RunFigures RunUpgrade(const Options& options, const fs::path& work, bool paced) {
    RunFigures figures;
    const std::string name = paced ? "paced" : "unpaced";
    const fs::path saved = work / (name + "-received.bin");
    const fs::path simLog = work / (name + "-stb-sim.log");
    Child sim({options.sim, paced ? "--line-rate" : "--fast", "--reply-delay-ms", "0",
               "--flash-step-ms", "0", "--once", "--save-image", saved.string()},
              {}, simLog.string(), {}, paced);
    const std::optional<std::string> device = sim.ReadLine();
    if (sim.Pid() <= 0 || !device || device->empty()) {
        std::fprintf(stderr, "transfer_bench: %s did not start (see %s)\n", options.sim.c_str(),
                     simLog.c_str());
        return figures;
    }

    figures.simRealTime = sim.RealTime();
    BenchDisplay display;
    BenchTick tick;
    {
        QtSerialLink link{QString::fromStdString(*device)};
        upgrade::Upgrader upgrader(link, display, tick, work / "package", U"");
        upgrader.FormCreate();

        const rusage before = SelfUsage();
        const auto start = std::chrono::steady_clock::now();
        // The box answers the first greeting; a few more are allowed for a slow start of it.
        constexpr int MaxGreetings = 5;
        for (int i = 0; i < MaxGreetings && tick.Interval() > 0 && !display.closed; ++i) {
            upgrader.Timer1Timer();
            QCoreApplication::processEvents();
        }
        const auto stop = std::chrono::steady_clock::now();
        const rusage after = SelfUsage();

        figures.wallSeconds = std::chrono::duration<double>(stop - start).count();
        figures.toolCpuSeconds = CpuSeconds(after) - CpuSeconds(before);
        figures.blocks = upgrader.State().BlockCount;
        figures.imageBytes = static_cast<std::int64_t>(upgrader.State().BlockCount) * package::BlockSize;
    }
    const int simStatus = sim.Wait();
    figures.simCpuSeconds = CpuSeconds(sim.Usage());

    const bool confirmed = display.notices.size() == 1 && display.notices[0] == UpgradeOkNotice;
    const bool intact = BoxGotImage(saved, options.romKib * 1024);
    figures.ok = confirmed && simStatus == 0 && intact;
    if (!figures.ok) {
        std::fprintf(stderr,
                     "transfer_bench: %s run failed: notice '%s', stb-sim status %d, image %s "
                     "(see %s)\n",
                     name.c_str(), display.notices.empty() ? "" : display.notices.back().c_str(),
                     simStatus, intact ? "intact" : "not as sent", simLog.c_str());
    }
    return figures;
}

// The same conversation with nothing but system calls on the raw device: no event loop, no
// receive windows between bytes, no display. Against the same paced box it shows what this
// machine lets any tool reach, so that the tool's own share of the time above the line's limit
// can be told from the machine's.
class BareLine {
public:
    explicit BareLine(const std::string& device) : fd_(open(device.c_str(), O_RDWR | O_NOCTTY)) {
        termios settings{};
        if (fd_ >= 0 && tcgetattr(fd_, &settings) == 0) {
            cfmakeraw(&settings);
            cfsetspeed(&settings, B115200);
            tcsetattr(fd_, TCSANOW, &settings);
        }
    }
    ~BareLine() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    BareLine(const BareLine&) = delete;
    BareLine& operator=(const BareLine&) = delete;

    bool Write(const std::uint8_t* bytes, std::size_t count) {
        while (count > 0) {
            const ssize_t n = write(fd_, bytes, count);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Write(std::string_view text) {
        return Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    // Exactly count bytes, each awaited no longer than waitMs; false when one does not come.
    bool Read(std::uint8_t* bytes, std::size_t count, int waitMs) {
        while (count > 0) {
            pollfd state{fd_, POLLIN, 0};
            if (poll(&state, 1, waitMs) <= 0) {
                return false;
            }
            const ssize_t n = read(fd_, bytes, count);
            if (n <= 0) {
                return false;
            }
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Skip(std::size_t count, int waitMs) {
        std::vector<std::uint8_t> bytes(count);
        return Read(bytes.data(), count, waitMs);
    }

private:
    int fd_;
};

// A normal upgrade of the package's image by BareLine against a fresh paced stb-sim.
RunFigures RunBare(const Options& options, const fs::path& work) {
    using namespace upgrade;
    RunFigures figures;
    const fs::path saved = work / "bare-received.bin";
    const fs::path simLog = work / "bare-stb-sim.log";
    Child sim({options.sim, "--line-rate", "--reply-delay-ms", "0", "--flash-step-ms", "0",
               "--once", "--save-image", saved.string()},
              {}, simLog.string(), {}, true);
    const std::optional<std::string> device = sim.ReadLine();
    if (sim.Pid() <= 0 || !device || device->empty()) {
        std::fprintf(stderr, "transfer_bench: %s did not start (see %s)\n", options.sim.c_str(),
                     simLog.c_str());
        return figures;
    }
    const std::vector<char> rom = RomImage(options.romKib * 1024);
    const std::int64_t blocks =
        (static_cast<std::int64_t>(rom.size()) - package::HeadAreaSize + package::BlockSize - 1) /
        package::BlockSize;
    constexpr int Window = static_cast<int>(serial::ReceiveWindow.count());
    bool ok = false;
    {
        BareLine line(*device);
        const auto start = std::chrono::steady_clock::now();
        std::array<std::uint8_t, 5> answer{};
        bool acknowledged = false;
        for (int greeting = 0; greeting < 5 && !acknowledged; ++greeting) {
            line.Write(&GreetingLead, 1);
            line.Write(NormalGreeting);
            acknowledged = line.Read(answer.data(), answer.size(), Window) &&
                           std::string_view(reinterpret_cast<const char*>(answer.data()) + 2, 3) ==
                               Acknowledgement;
        }
        ok = acknowledged &&
             line.Skip(OuiLength + IdentityGapLength + ModelLength + IdentityVersionBytes, Window);
        const std::uint8_t counts[] = {static_cast<std::uint8_t>(blocks & 0xFF),
                                       static_cast<std::uint8_t>(blocks >> 8)};
        ok = ok && line.Write(UpgradeStart) && line.Write(counts, CountBytes);
        std::array<std::uint8_t, package::BlockSize + 1> frame{};
        std::uint8_t total = 0;
        for (std::int64_t block = 0; ok && block < blocks; ++block) {
            std::uint8_t sum = 0;
            for (int i = 0; i < package::BlockSize; ++i) {
                const std::size_t at = static_cast<std::size_t>(package::HeadAreaSize +
                                                                block * package::BlockSize + i);
                frame[static_cast<std::size_t>(i)] =
                    at < rom.size() ? static_cast<std::uint8_t>(rom[at]) : 0;
                sum = static_cast<std::uint8_t>(sum + frame[static_cast<std::size_t>(i)]);
            }
            frame[package::BlockSize] = sum;
            total = static_cast<std::uint8_t>(total + sum);
            ok = line.Write(frame.data(), frame.size()) && line.Skip(FrameReplyLength, Window) &&
                 ((block + 1) % BlocksPerSyncDigit != 0 || line.Skip(1, Window));
        }
        const std::size_t flashSteps =
            static_cast<std::size_t>((blocks + BlocksPerFlashStep - 1) / BlocksPerFlashStep);
        ok = ok && line.Write(&total, TotalChecksumBytes) &&
             line.Skip(ReportBytes + flashSteps, FlashByteWaitMs);
        figures.wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const int simStatus = sim.Wait();
    figures.blocks = blocks;
    figures.imageBytes = blocks * package::BlockSize;
    figures.simRealTime = sim.RealTime();
    figures.ok = ok && simStatus == 0 && BoxGotImage(saved, options.romKib * 1024);
    if (!figures.ok) {
        std::fprintf(stderr, "transfer_bench: the bare run failed (see %s)\n", simLog.c_str());
    }
    return figures;
}

struct DownloaderFigures {
    bool ok = false;
    double peakRssMb = 0;
    double cpuSeconds = 0;
    std::string platform;
};

// The real program with its window upgrades an unpaced stb-sim; its peak resident memory is
// taken once the upgrade has been confirmed, while its final notice is up.
DownloaderFigures RunDownloader(const Options& options, const fs::path& work) {
    DownloaderFigures figures;
    const fs::path simLog = work / "downloader-stb-sim.log";
    Child sim({options.sim, "--fast", "--reply-delay-ms", "0", "--flash-step-ms", "0"}, {},
              simLog.string(), {});
    const std::optional<std::string> device = sim.ReadLine();
    if (sim.Pid() <= 0 || !device || device->empty()) {
        std::fprintf(stderr, "transfer_bench: %s did not start\n", options.sim.c_str());
        return figures;
    }

    // Its own settings folders, so that no setting of this machine's user changes the run.
    std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + (work / "config").string(),
                                            "XDG_CONFIG_DIRS=" + (work / "xdg").string()};
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') {
        figures.platform = platform;
    } else if (display != nullptr && *display != '\0') {
        figures.platform = std::string("xcb on ") + display;
    } else {
        environment.emplace_back("QT_QPA_PLATFORM=offscreen");
        figures.platform = "offscreen";
    }
    const fs::path log = work / "downloader.log";
    Child downloader({options.downloaderPath, "--port", *device}, (work / "package").string(),
                     log.string(), environment);
    if (downloader.Pid() <= 0) {
        std::fprintf(stderr, "transfer_bench: %s did not start\n", options.downloaderPath.c_str());
        return figures;
    }
    const std::string awaited = std::string("notice: ") + UpgradeOkNotice;
    while (const auto line = downloader.ReadLine()) {
        if (*line == awaited) {
            figures.ok = true;
            break;
        }
    }
    // The notice waits for a technician: the program is ended instead, and its usage taken.
    downloader.Terminate();
    downloader.Wait();
    figures.peakRssMb = static_cast<double>(downloader.Usage().ru_maxrss) * 1024 / Mega;
    figures.cpuSeconds = CpuSeconds(downloader.Usage());
    if (!figures.ok) {
        std::fprintf(stderr,
                     "transfer_bench: stb-downloader did not confirm the upgrade (see %s)\n",
                     log.c_str());
    }
    return figures;
}

[[noreturn]] void Usage(int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "Usage: transfer_bench [--rom-kib N] [--only fast|paced|downloader] [--keep]\n"
                 "                      [--sim PATH] [--downloader PATH]\n"
                 "Times whole upgrades against stb-sim and prints the figures next to their\n"
                 "targets. --rom-kib sets the size of rom.bin (default %d, more than 64);\n"
                 "the two paced runs of the default take about 12 minutes. --keep keeps the work\n"
                 "folder (package, logs, the image the box received) and names it.\n",
                 DefaultRomKib);
    std::exit(status);
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(2);
            }
            return argv[++i];
        };
        if (arg == "--help") {
            Usage(0);
        } else if (arg == "--rom-kib") {
            options.romKib = std::atoi(value().c_str());
            const int maxKib = package::MaxBlockCount;  // a KiB per block, the head area aside
            if (options.romKib <= package::HeadAreaSize / 1024 || options.romKib > maxKib) {
                Usage(2);
            }
        } else if (arg == "--only") {
            const std::string which = value();
            options.fast = which == "fast";
            options.paced = which == "paced";
            options.downloader = which == "downloader";
            if (!options.fast && !options.paced && !options.downloader) {
                Usage(2);
            }
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--sim") {
            options.sim = value();
        } else if (arg == "--downloader") {
            options.downloaderPath = value();
        } else {
            Usage(2);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    QCoreApplication app(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir temp;
    temp.setAutoRemove(!options.keep);
    const fs::path work = temp.path().toStdString();
    fs::create_directories(work / "package");
    if (!temp.isValid() || !WritePackage(work / "package", options.romKib * 1024)) {
        std::fprintf(stderr, "transfer_bench: cannot write the package\n");
        return 1;
    }
    const std::int64_t blocks =
        (options.romKib * 1024 - package::HeadAreaSize + package::BlockSize - 1) /
        package::BlockSize;
    std::printf("package: rom.bin of %d KiB, image sent %lld bytes in %lld blocks of %d\n",
                options.romKib, static_cast<long long>(blocks * package::BlockSize),
                static_cast<long long>(blocks), package::BlockSize);
    if (options.fast || options.paced) {
        std::printf(
            "the tool: this process running the upgrade handlers over the serial link;\n"
            "the box: stb-sim answering without delay, flash steps of 0 ms\n");
    }
    if (options.keep) {
        std::printf("work folder: %s\n", work.c_str());
    }
    bool allOk = true;

    if (options.fast) {
        const std::string load = LoadAverage();
        const RunFigures f = RunUpgrade(options, work, false);
        allOk = allOk && f.ok;
        if (f.ok) {
            const double mbPerS = static_cast<double>(f.imageBytes) / Mega / f.wallSeconds;
            const double cpuPerMib = f.toolCpuSeconds / (static_cast<double>(f.imageBytes) / Mebi);
            std::printf("\nunpaced (stb-sim --fast), load average before %s\n", load.c_str());
            std::printf("  wall time                 %8.3f s\n", f.wallSeconds);
            std::printf("  image sent                %8.2f MB/s    target >= %.0f MB/s: %s\n",
                        mbPerS, UnpacedTarget, Verdict(mbPerS >= UnpacedTarget));
            std::printf("  tool CPU                  %8.3f s, %.4f s per MiB\n", f.toolCpuSeconds,
                        cpuPerMib);
            std::printf(
                "  stb-sim CPU               %8.3f s, %s\n", f.simCpuSeconds,
                f.simRealTime ? "at real-time priority (SCHED_FIFO)" : "at normal priority");
        }
    }

    if (options.paced) {
        const std::string load = LoadAverage();
        const RunFigures f = RunUpgrade(options, work, true);
        allOk = allOk && f.ok;
        if (f.ok) {
            const std::int64_t bytes = LineBytes(f.blocks);
            const double limit = LineSeconds(bytes);
            const double share = 100 * limit / f.wallSeconds;
            const double cpuShare = 100 * f.toolCpuSeconds / f.wallSeconds;
            const double perBlockMs =
                1000 * (f.wallSeconds - limit) / static_cast<double>(f.blocks);
            std::printf(
                "\npaced (stb-sim --line-rate, %d baud 8N1, %d bit times a byte), load "
                "average before %s\n",
                serial::BaudRate, BitsPerByte, load.c_str());
            std::printf("  wall time                 %8.3f s\n", f.wallSeconds);
            std::printf(
                "  protocol limit            %8.3f s    %lld bytes on the line, both "
                "directions; box think time 0\n",
                limit, static_cast<long long>(bytes));
            std::printf("  limit / wall              %8.2f %%     target >= %.1f %%: %s\n", share,
                        PacedShareTarget, Verdict(share >= PacedShareTarget));
            std::printf("  time above the limit      %8.3f ms per block\n", perBlockMs);
            std::printf(
                "  tool CPU                  %8.3f s = %.3f %% of wall    target <= %.0f "
                "%%: %s\n",
                f.toolCpuSeconds, cpuShare, CpuShareTarget, Verdict(cpuShare <= CpuShareTarget));
            std::printf(
                "  stb-sim CPU               %8.3f s, %s\n", f.simCpuSeconds,
                f.simRealTime ? "at real-time priority (SCHED_FIFO)" : "at normal priority");

            // The same upgrade once more, right after, by bare system calls: what the machine
            // itself adds to the line's time, against which the tool's share is set.
            const RunFigures bare = RunBare(options, work);
            allOk = allOk && bare.ok;
            if (bare.ok) {
                const double bareShare = 100 * limit / bare.wallSeconds;
                const double bareMs =
                    1000 * (bare.wallSeconds - limit) / static_cast<double>(bare.blocks);
                std::printf(
                    "\nthe same upgrade by bare system calls on the raw device, right after\n");
                std::printf("  wall time                 %8.3f s\n", bare.wallSeconds);
                std::printf("  limit / wall              %8.2f %%\n", bareShare);
                std::printf("  time above the limit      %8.3f ms per block\n", bareMs);
                std::printf(
                    "  the tool's own time above the bare run: %.3f ms per block; tool / "
                    "bare wall x%.4f\n",
                    perBlockMs - bareMs, f.wallSeconds / bare.wallSeconds);
            }
        }
    }

    const double benchRssMb = static_cast<double>(SelfUsage().ru_maxrss) * 1024 / Mega;
    if (options.fast || options.paced) {
        std::printf("\npeak RSS of this process (handlers, link, no window): %.1f MB\n",
                    benchRssMb);
    }

    if (options.downloader) {
        const DownloaderFigures f = RunDownloader(options, work);
        allOk = allOk && f.ok;
        if (f.ok) {
            std::printf("\nstb-downloader with its window (platform %s), unpaced upgrade\n",
                        f.platform.c_str());
            std::printf("  peak RSS                  %8.1f MB     target <= %.0f MB: %s\n",
                        f.peakRssMb, RssTarget, Verdict(f.peakRssMb <= RssTarget));
            std::printf("  CPU, start-up included    %8.3f s\n", f.cpuSeconds);
        }
    }
    return allOk ? 0 : 1;
}
