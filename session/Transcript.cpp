#include "session/Transcript.h"

#include <cerrno>

#include "package/Package.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

void TranscribeLine(std::ostream& transcript, std::string_view prefix, std::string_view text) {
    // A control byte (from the package or the box) would drive the terminal or break the line.
    transcript << prefix << package::EscapeControlBytes(text) << '\n' << std::flush;
}

std::string ErrorBoxText(std::string_view message) {
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') {
        text += '.';
    }
    return text;
}

TranscriptOutput::int_type TranscriptOutput::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char byte = traits_type::to_char_type(c);
        Take(std::string_view(&byte, 1));
    }
    return traits_type::not_eof(c);
}

std::streamsize TranscriptOutput::xsputn(const char* text, std::streamsize count) {
    Take(std::string_view(text, static_cast<std::size_t>(count)));
    return count;
}

void TranscriptOutput::Take(std::string_view text) {
    // The lines that the text completes go in one write: a reader that it wakes finds them all.
    const std::size_t end = text.rfind('\n');
    if (end == std::string_view::npos) {
        line_.append(text);
        return;
    }
    line_.append(text.substr(0, end + 1));
    Write(line_);
    line_.assign(text.substr(end + 1));
}

void TranscriptOutput::Write(std::string_view line) {
    while (!stopped_ && !line.empty()) {
#ifdef _WIN32
        const auto written = ::_write(descriptor_, line.data(), static_cast<unsigned>(line.size()));
#else
        const ssize_t written = ::write(descriptor_, line.data(), line.size());
#endif
        if (written > 0) {
            line.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            // EPIPE when the reader has gone (SIGPIPE is ignored), or a full disk, or a closed
            // descriptor: the transcript ends here, the run does not.
            stopped_ = true;
        }
    }
}
