#pragma once

#include <exception>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "package/Package.h"

// The transcript: everything the log, a notice or an error box shows, one line each, as it
// happens. The window and the console both write it through these, so that a script reads the
// same lines whichever of them ran.

inline constexpr std::string_view NoticePrefix = "notice: ";
inline constexpr std::string_view ErrorBoxPrefix = "error: ";

// One line of the transcript: log lines as they stand, notices and error boxes after their
// prefix.
void TranscribeLine(std::ostream& transcript, std::string_view prefix, std::string_view text);

// The error box's text for an error's message: a full stop is added when the message's last
// character sorts above the full stop.
std::string ErrorBoxText(std::string_view message);

// Runs one of the upgrade's handlers and hands the message of an error it raises to `showErrorBox`:
// a package's error whole, as its text stood, any other error's message. Every front end catches
// at its handlers' boundary through this, so that no exception crosses an event loop and the
// error boxes say the same in the window and on the console.
template <class Handler, class ShowErrorBox>
void CatchAtHandlerBoundary(Handler&& handler, ShowErrorBox&& showErrorBox) {
    try {
        handler();
    } catch (const package::PackageError& error) {
        showErrorBox(error.Text());
    } catch (const std::exception& error) {
        showErrorBox(error.what());
    } catch (...) {
        showErrorBox("Unexpected error");
    }
}

// Standard output as the transcript's stream. Each line goes to the descriptor whole, once it is
// complete; the lines that one text completes go in one write. A reader that has gone (a pipe into `head` that has closed) or any other failure to
// write ends the writing quietly: the upgrade goes on, and the exit status still tells its
// outcome.
class TranscriptOutput final : public std::streambuf {
public:
    explicit TranscriptOutput(int descriptor) : descriptor_(descriptor) {}

    // True once a write has failed; nothing more is written then.
    bool Stopped() const { return stopped_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

private:
    void Take(std::string_view text);
    void Write(std::string_view line);

    int descriptor_;
    std::string line_;
    bool stopped_ = false;
};
