/*
 * Runs one stb-sim serving several paced lines for a station bench. The constructor starts it with
 * --lines and reads one device name per line from its output; NextEnd then reads the lines it
 * prints as each box ends, and Finish waits for the process and checks each line's saved image.
 * Every line saves to its own file, the shared saved path with ".K" appended for line K.
 */
#include "bench/BenchLines.h"

#include <cstdio>
#include <sstream>

#include "tests/support/PackageFiles.h"

BenchLines::BenchLines(const std::string& sim, const std::filesystem::path& work,
                       const std::string& name, int lines)
    : lines_(lines),
      saved_(work / (name + "-received.bin")),
      log_(work / (name + "-stb-sim.log")),
      started_(std::chrono::steady_clock::now()) {
    process_ = std::make_unique<support::ChildProcess>(
        std::vector<std::string>{sim, "--lines", std::to_string(lines), "--line-rate",
                                 "--reply-delay-ms", "0", "--flash-step-ms", "0", "--once",
                                 "--save-image", saved_.string()},
        support::ChildProcess::Setup{
            .workDir = {}, .stderrPath = log_.string(), .environment = {}, .realTime = true});
    // An empty or missing name within 10 s clears devices_, so the object holds either every
    // line's device or none.
    while (static_cast<int>(devices_.size()) < lines) {
        const auto device = process_->ReadLine(std::chrono::seconds(10));
        if (!device || device->empty()) {
            std::fprintf(stderr, "station_bench: %s --lines %d did not start (see %s)\n",
                         sim.c_str(), lines, log_.c_str());
            devices_.clear();
            return;
        }
        devices_.push_back(*device);
    }
}

std::optional<BenchLines::BoxEnd> BenchLines::NextEnd(std::chrono::milliseconds limit) {
    // Output that is not a well-formed line report for a line from 1 to lines_ is skipped; the
    // limit applies to each read, so skipped lines can stretch the total wait.
    while (const auto text = process_->ReadLine(limit)) {
        // line K done|stopped box-us T late-us L client-us C turns N
        std::istringstream in(*text);
        std::string word;
        std::string how;
        int line = 0;
        if (!(in >> word >> line >> how) || word != "line" || line < 1 || line > lines_) {
            continue;
        }
        BoxEnd end{line - 1, how == "done", 0};
        std::string name;
        long long value = 0;
        // Unknown names are read past; a figure that does not appear keeps its initial value.
        while (in >> name >> value) {
            if (name == "box-us") {
                end.seconds = static_cast<double>(value) / 1e6;
            } else if (name == "late-us") {
                end.lateSeconds = static_cast<double>(value) / 1e6;
            } else if (name == "client-us") {
                end.clientSeconds = static_cast<double>(value) / 1e6;
            } else if (name == "turns") {
                end.turns = static_cast<int>(value);
            }
        }
        return end;
    }
    return std::nullopt;
}

BenchLines::End BenchLines::Finish(const std::string& rom) {
    End end{};
    end.status = process_->Wait();
    // Wall time runs from construction to the process's end.
    end.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    end.cpuSeconds = support::CpuSeconds(process_->Usage());
    end.realTime = process_->RealTime();
    const std::string sent = support::SentPart(rom);
    // Line K's file is its saved path with ".K" appended, and its verdict goes to intact[K-1].
    for (int i = 1; i <= lines_; ++i) {
        end.intact.push_back(support::ReadBytes(saved_.string() + "." + std::to_string(i)) == sent);
    }
    return end;
}
