// The station's line per finished box on standard output: what came from the box is escaped, so
// that a box can neither split the line, nor rewrite the screen or the terminal's title, nor cut
// the line short.

#include <gtest/gtest.h>

#include <QJsonObject>

#include "station/Station.h"

namespace {

using namespace station;

// Each row's box differs only in its model, so its expected line differs from the others only
// where the model is shown.
FinishedBox BoxWithModel(const QString& model) {
    FinishedBox box;
    box.port = "/dev/ttyUSB0";
    box.box = QJsonObject{
        {"model", model}, {"hardware", "01.02"}, {"software", "01.05"}, {"oui", "001A2B"}};
    box.outcome = RunOutcome::Refused;
    box.detail = "Invalid MODEL";
    box.seconds = 1.5;
    return box;
}

TEST(BoxLine, WhatCameFromTheBoxIsEscaped) {
    struct Row {
        const char* what;
        QString model;
        const char* shown;
    };
    // Control bytes are shown as \x and two lowercase hex digits, the C1 control U+009B included,
    // while letters beyond ASCII stay as UTF-8; the NUL row passes its length, 8, so the NUL stays
    // in the QString, and splits its literal so the digits after \0 are not read into an octal
    // escape.
    const Row rows[] = {
        {"plain", "NLX-1000", "NLX-1000"},
        {"a line feed", "NLX\n1000", "NLX\\x0a1000"},
        {"a carriage return", "NLX\r1000", "NLX\\x0d1000"},
        {"the terminal's title", "\x1b]0;ok\x07NLX", "\\x1b]0;ok\\x07NLX"},
        {"a NUL",
         QString::fromLatin1("NLX\0"
                             "1000",
                             8),
         "NLX\\x001000"},
        {"a C1 control",
         QString::fromUtf8("NLX\xc2\x9b"
                           "2J"),
         "NLX\\x9b2J"},
        {"text beyond ASCII", QString::fromUtf8("NLX-\xc3\xa9t\xc3\xa9"), "NLX-\xc3\xa9t\xc3\xa9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const QString line = BoxLine(BoxWithModel(row.model));
        EXPECT_EQ(line.toStdString(),
                  std::string("/dev/ttyUSB0  ") + row.shown +
                      " hw 01.02 sw 01.05 oui 001A2B  refused: Invalid MODEL  1.50 s\n");
        // The one line feed is the terminator, so an escaped model cannot split the line.
        EXPECT_EQ(line.count('\n'), 1);
    }
}

// With only the oui reported, the model, hardware and software each show as a dash; unlike a
// refusal, an already-current box shows no detail, and seconds keep two decimals.
TEST(BoxLine, AnAlreadyCurrentBoxNeedsNoNoticeAndAFieldNotReadIsADash) {
    FinishedBox box;
    box.port = "/dev/ttyUSB1";
    box.box = QJsonObject{{"oui", "001A2B"}};
    box.outcome = RunOutcome::AlreadyCurrent;
    box.detail = "This STB software version is final !!";
    box.seconds = 12.5;
    EXPECT_EQ(BoxLine(box).toStdString(),
              "/dev/ttyUSB1  - hw - sw - oui 001A2B  already current  12.50 s\n");
}

}  // namespace
