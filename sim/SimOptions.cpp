/*
 * Turns the command-line arguments into SimOptions. Each argument is matched by name, takes its
 * value either after '=' or from the next argument, and has its numbers range-checked by Number.
 * Pace settings are resolved only after the whole loop, so --fast, --line-rate and explicit delays
 * combine whatever their order. Every problem is thrown as SimUsageError, whose message names the
 * argument.
 */
#include "sim/SimOptions.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace sim {

namespace {

constexpr std::string_view Usage =
    R"(Usage: stb-sim [OPTION]...
Plays a set-top box on the box's end of a serial line, for the serial downloader.

Without --device it opens a pseudo-terminal pair and prints the path of the end the
downloader opens (e.g. /dev/pts/5) as the first line of standard output. It then answers
greetings, receives an image and reports on it in real time until it is interrupted
(SIGINT, SIGTERM), or with --once until the box has finished. Each stage of the box is
logged on standard error.

Line:
  --device PATH              use this serial device (set to raw 115200 8N1) instead of a
                             pseudo-terminal pair
  --once                     exit half a second after the box has finished or stopped:
                             status 0 when it has finished, 1 when it stopped on a fault
  --save-image FILE          at exit, write the image the box received into FILE
  --lines N                  play N boxes (1 to 64) on N pseudo-terminal pairs from one
                             process, printing their paths one a line; it sleeps between
                             the lines' events, and lets a moment the downloader sees wait
                             up to 50 microseconds, so that lines whose moments fall close
                             together share a wake-up; the time the system takes to wake it
                             comes on top (one line alone is kept to the microsecond, awake
                             before and after each answer). When a
                             box has finished or stopped, a line on standard output says so
                             and how long it took on the line, from its first answer's first
                             bit to its last byte's last bit:
                               line K done|stopped box-us T late-us L client-us C turns N
                             (at each of the downloader's N turns: L, how late the box's
                             latest byte went out, and C, from that byte to the
                             downloader's next bytes, in all; microseconds)
                             --save-image FILE writes line K's image then, into FILE.K;
                             --once exits half a second after the last box

Pace:
  --line-rate                pace both directions at 115200 baud, flash steps of 20 ms
                             (the default)
  --fast                     an instant line, 0.1 ms answers, flash steps of 1 ms
  --flash-step-ms N          time of one flash step (4 blocks), milliseconds
  --reply-delay-ms N         how long the box thinks before it answers, milliseconds
  --adapter-latency-ms N     pass the box's answers on as a USB serial adapter with a
                             latency timer of N ms does (1 to 255; FTDI's default is 16):
                             held until 62 bytes have gathered or the timer runs out

Identity:
  --oui HEX6                 manufacturer OUI, six hex digits (default 001A2B)
  --model TEXT               model text, sent as 8 characters padded with blanks
                             (default NLX-1000)
  --hw-version MAJOR.MINOR   hardware version (default 1.02)
  --sw-version MAJOR.MINOR   software version the box runs (default 1.05); MAJOR
                             and MINOR are numbers 0 to 255: 1.5 and 1.05 both mean
                             minor 5, shown by the downloader as 1.05
  --ignore-greetings N       miss the first N greetings, as while booting
  --no-supervisor            never answer a supervisor greeting

Faults:
  --error-replies BLOCK:COUNT  answer the frame of block BLOCK (from 0) COUNT times with
                             an error reply before accepting it; may be repeated
  --silent-from-block N      from block N on, answer no frame and send no report
  --silent-from-frame N      the same from the N-th frame on (from 0, resent frames
                             included)
  --wrong-sync N             send the N-th sync digit (from 1) wrong
  --bad-ram                  report a bad RAM image checksum, then stop
  --bad-flash-image          report a bad flash image checksum
  --flash-error STEP         send '!' for flash step STEP (from 1); may be repeated
  --flash-silent-from STEP   stop before flash step STEP (from 1)
  --shift-reports            send each report without its first letter and with a
                             trailing blank

  --help                     show this text and exit
)";

constexpr Micros MicrosPerMilli = 1000;

// The line's speed: 115200 baud, 8N1.
constexpr int LineBaud = 115200;
// Defaults that apply per pace. An explicit --reply-delay-ms or --flash-step-ms replaces them.
constexpr Micros LineReplyDelay = 500;
constexpr Micros LineFlashStep = 20 * MicrosPerMilli;
constexpr Micros FastReplyDelay = 100;
constexpr Micros FastFlashStep = 1 * MicrosPerMilli;
// Upper bound of --lines. The default of 0 keeps the single precise line.
constexpr int MaxLines = 64;

template <typename Int>
Int Number(std::string_view option, std::string_view text, Int low, Int high, int base = 10) {
    // The whole text must be a number inside [low, high]. "12x" stops at 'x' and is refused, a
    // value too large for Int is refused through ec, and so is empty text. The message prints the
    // bounds as numbers, even for std::uint8_t.
    Int value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        throw SimUsageError(std::string(option) + " wants a number from " + std::to_string(low) +
                            " to " + std::to_string(high) + ", not '" + std::string(text) + "'");
    }
    return value;
}

void Version(std::string_view option, std::string_view text, std::uint8_t& major,
             std::uint8_t& minor) {
    // The text is split at its first dot and each side must be a decimal from 0 to 255. Leading
    // zeros are accepted, so "1.05" and "1.5" both give minor 5. "1.2.3" fails on the minor part
    // "2.3".
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) {
        throw SimUsageError(std::string(option) + " wants MAJOR.MINOR, not '" + std::string(text) +
                            "'");
    }
    major = Number<std::uint8_t>(option, text.substr(0, dot), 0, 255);
    minor = Number<std::uint8_t>(option, text.substr(dot + 1), 0, 255);
}

std::array<std::uint8_t, 3> Oui(std::string_view option, std::string_view text) {
    // Exactly six characters are required, then each pair is read in base 16: "001A2B" gives
    // {0x00, 0x1A, 0x2B}. A "0x" prefix or a non-hex pair is refused by Number.
    if (text.size() != 6) {
        throw SimUsageError(std::string(option) + " wants six hex digits, not '" +
                            std::string(text) + "'");
    }
    std::array<std::uint8_t, 3> oui{};
    for (std::size_t i = 0; i < oui.size(); ++i) {
        oui[i] = Number<std::uint8_t>(option, text.substr(2 * i, 2), 0, 255, 16);
    }
    return oui;
}

}  // namespace

std::string_view SimUsage() {
    return Usage;
}

SimOptions ParseSimOptions(const std::vector<std::string>& args) {
    SimOptions options;
    BoxConfig& box = options.Box;
    // Pace choices are held here until after the loop, where they fill the box's timing.
    bool fast = false;
    std::optional<Micros> flashStep;
    std::optional<Micros> replyDelay;
    constexpr int MaxInt = std::numeric_limits<int>::max();

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only a "--name=value" argument is split, and at its first '=', so "--model=A=B" gives
        // the value "A=B". "-h=x" is not split and ends as an unknown option.
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Without an inline value this consumes the next argument and advances i, even when that
        // argument starts with "--": "--model --once" sets the model to "--once".
        const auto value = [&]() -> std::string {
            if (inlineValue) {
                return *inlineValue;
            }
            if (i + 1 >= args.size()) {
                throw SimUsageError(name + " wants a value");
            }
            return args[++i];
        };
        // Options that take no value refuse an inline one: "--once=1" is an error.
        const auto flag = [&] {
            if (inlineValue) {
                throw SimUsageError(name + " takes no value");
            }
        };

        if (name == "--help" || name == "-h") {
            flag();
            options.Help = true;
        } else if (name == "--device") {
            options.Device = value();
        } else if (name == "--once") {
            flag();
            options.Once = true;
        } else if (name == "--lines") {
            // Bounded 1 to MaxLines, so asking for 0 lines is refused rather than read as the
            // single-line mode.
            options.Lines = Number<int>(name, value(), 1, MaxLines);
        } else if (name == "--save-image") {
            options.SaveImage = value();
        } else if (name == "--line-rate") {
            flag();
            // Whichever of --line-rate and --fast comes last decides the pace.
            fast = false;
        } else if (name == "--fast") {
            flag();
            fast = true;
        } else if (name == "--flash-step-ms") {
            // The range is in milliseconds and the result in microseconds: 60'000 ms becomes
            // 60'000'000.
            flashStep = Number<Micros>(name, value(), 0, 60'000) * MicrosPerMilli;
        } else if (name == "--reply-delay-ms") {
            replyDelay = Number<Micros>(name, value(), 0, 60'000) * MicrosPerMilli;
        } else if (name == "--adapter-latency-ms") {
            // 1 to 255 ms, so asking for 0 is refused; the default of 0 means no adapter.
            options.AdapterTimer = Number<Micros>(name, value(), 1, 255) * MicrosPerMilli;
        } else if (name == "--oui") {
            box.Identity.Oui = Oui(name, value());
        } else if (name == "--model") {
            box.Identity.Model = value();
        } else if (name == "--hw-version") {
            Version(name, value(), box.Identity.HwMajor, box.Identity.HwMinor);
        } else if (name == "--sw-version") {
            Version(name, value(), box.Identity.SwMajor, box.Identity.SwMinor);
        } else if (name == "--ignore-greetings") {
            box.GreetingsIgnored = Number<int>(name, value(), 0, MaxInt);
        } else if (name == "--no-supervisor") {
            flag();
            box.AnswersSupervisor = false;
        } else if (name == "--error-replies") {
            // "BLOCK:COUNT" is split at the first colon, block 0 to 65535. Naming the same block
            // again replaces its earlier count.
            const std::string text = value();
            const auto colon = text.find(':');
            if (colon == std::string::npos) {
                throw SimUsageError(name + " wants BLOCK:COUNT, not '" + text + "'");
            }
            const int block = Number<int>(name, std::string_view(text).substr(0, colon), 0, 65535);
            box.ErrorReplies[block] =
                Number<int>(name, std::string_view(text).substr(colon + 1), 0, MaxInt);
        } else if (name == "--silent-from-block") {
            box.SilentFromBlock = Number<int>(name, value(), 0, 65535);
        } else if (name == "--silent-from-frame") {
            box.SilentFromFrame = Number<int>(name, value(), 0, MaxInt);
        } else if (name == "--wrong-sync") {
            box.WrongSyncDigit = Number<int>(name, value(), 1, MaxInt);
        } else if (name == "--bad-ram") {
            flag();
            box.BadRamImage = true;
        } else if (name == "--bad-flash-image") {
            flag();
            box.BadFlashImage = true;
        } else if (name == "--flash-error") {
            box.FlashErrorSteps.insert(Number<int>(name, value(), 1, MaxInt));
        } else if (name == "--flash-silent-from") {
            box.FlashSilentFromStep = Number<int>(name, value(), 1, MaxInt);
        } else if (name == "--shift-reports") {
            flag();
            box.ShiftReports = true;
        } else {
            // The message quotes the argument as given, including any inline value.
            throw SimUsageError("unknown option '" + args[i] + "'");
        }
    }

    // Checked after the loop, so the two options conflict in either order.
    if (options.Lines > 0 && !options.Device.empty()) {
        throw SimUsageError("--lines plays its boxes on pseudo-terminals, not on --device");
    }
    // A baud of 0 marks the instant line chosen by --fast.
    box.LineBaud = fast ? 0 : LineBaud;
    // Explicit values win whether they come before or after --fast or --line-rate.
    box.ReplyDelay = replyDelay.value_or(fast ? FastReplyDelay : LineReplyDelay);
    box.FlashStepTime = flashStep.value_or(fast ? FastFlashStep : LineFlashStep);
    return options;
}

}  // namespace sim
