#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "link/SerialLink.h"
#include "package/Package.h"

// The link as the window hands it to the upgrade: every operation goes to the real link, and a
// port that does not open is also explained on the given stream (standard error), one line with
// the port's name and the reason, for whoever started the program from a terminal. The window's
// own notice stays as the upgrade words it.
class ReportingLink final : public SerialLink {
public:
    ReportingLink(SerialLink& link, std::string_view programName, std::ostream& problems)
        : link_(link), programName_(programName), problems_(problems) {}

    bool OpenLink() override {
        const bool opened = link_.OpenLink();
        if (!opened) {
            const std::string problem = link_.Problem();
            // A control byte in the name would break the line or drive the terminal.
            problems_ << programName_ << ": cannot open "
                      << package::EscapeControlBytes(link_.PortName()) << ": "
                      << (problem.empty() ? std::string("not opened") : problem) << '\n'
                      << std::flush;
        }
        return opened;
    }
    bool PutByte(std::uint8_t b) override { return link_.PutByte(b); }
    bool PutText(std::string_view text) override { return link_.PutText(text); }
    int GetBytes(std::uint8_t* buffer, int n) override { return link_.GetBytes(buffer, n); }
    void HoldDrain(bool held) override { link_.HoldDrain(held); }
    void DrainNow() override { link_.DrainNow(); }
    std::string PortName() const override { return link_.PortName(); }
    std::string Problem() const override { return link_.Problem(); }

private:
    SerialLink& link_;
    std::string programName_;
    std::ostream& problems_;
};
