// A record line as the database takes it, without a server: which lines are runs, the run's id,
// and the copied columns.

#include <gtest/gtest.h>

#include <algorithm>

#include "records/RunLine.h"

namespace {

using records::LineKind;
using records::ReadRunLine;

records::Parameter ColumnOf(const records::RunLine& line, const std::string& name) {
    const auto& names = records::RunColumns();
    const auto at = std::find(names.begin(), names.end(), name);
    EXPECT_NE(at, names.end()) << name;
    return at == names.end() ? std::nullopt
                             : line.columns[static_cast<std::size_t>(at - names.begin())];
}

TEST(RunLine, WhatIsARun) {
    struct Case {
        const char* line;
        LineKind kind;
    };
    const Case cases[] = {
        {R"({"outcome":"upgraded"})", LineKind::Run},
        {R"({"station":{"total":{}}})", LineKind::Summary},
        // A run that names its station is still a run.
        {R"({"outcome":"failed","station":"x"})", LineKind::Run},
        {R"({"outcome":7})", LineKind::Broken},
        {R"({"outcome":"upgraded","run":"not-a-uuid"})", LineKind::Broken},
        {R"({"outcome":"upgraded","run":12})", LineKind::Broken},
        {R"({"outcome":"upgraded")", LineKind::Broken},
        {"", LineKind::Broken},
        {"\"upgraded\"", LineKind::Broken},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadRunLine(c.line).kind, c.kind) << c.line;
    }
}

TEST(RunLine, TheRunsIdIsTheLinesOrOneMadeFromItsBytes) {
    // Written in capitals or in braces, it is the same id.
    EXPECT_EQ(
        ReadRunLine(R"({"outcome":"upgraded","run":"{0F8E2C1A-1B2C-4D5E-8F90-A1B2C3D4E5F6}"})").run,
        "0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6");
    const char* older = R"({"outcome":"refused","port":"COM3","start":"2025-01-02T03:04:05.006Z"})";
    const std::string id = ReadRunLine(older).run;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '5') << "a name-based id";
    EXPECT_EQ(ReadRunLine(older).run, id) << "the same line, the same id";
    EXPECT_NE(
        ReadRunLine(R"({"outcome":"refused","port":"COM4","start":"2025-01-02T03:04:05.006Z"})")
            .run,
        id);
}

TEST(RunLine, ColumnsTakeOnlyWhatTheyCanHold) {
    const records::RunLine line = ReadRunLine(
        R"({"outcome":"upgraded","start":"2025-01-02T04:04:05.006+01:00","end":"yesterday",)"
        R"("port":3,"box":{"model":"NLX-1000"},"package":{"sha256":"ab12"},"stationName":"b7"})");
    ASSERT_EQ(line.kind, LineKind::Run);
    EXPECT_EQ(ColumnOf(line, "started_at"), "2025-01-02T03:04:05.006Z") << "in UTC";
    EXPECT_EQ(ColumnOf(line, "ended_at"), std::nullopt) << "a time changed by hand is left out";
    EXPECT_EQ(ColumnOf(line, "port"), std::nullopt) << "not a text";
    EXPECT_EQ(ColumnOf(line, "box_model"), "NLX-1000");
    EXPECT_EQ(ColumnOf(line, "box_oui"), std::nullopt);
    EXPECT_EQ(ColumnOf(line, "image_sha256"), "ab12");
    EXPECT_EQ(ColumnOf(line, "station_name"), "b7");
    EXPECT_EQ(line.original, std::nullopt) << "jsonb holds it as written";
}

TEST(RunLine, TextThatJsonbCannotHoldIsKeptAsWritten) {
    // A NUL, and half of a surrogate pair, in a value and in a key.
    const std::string text =
        R"({"outcome":"failed","box":{"model":"A\u0000B"},"lastLogLine":"x\ud800y","k\u0000":1})";
    const records::RunLine line = ReadRunLine(text);
    ASSERT_EQ(line.kind, LineKind::Run);
    EXPECT_EQ(line.original, text);
    EXPECT_EQ(line.record.find("\\u0000"), std::string::npos) << line.record;
    EXPECT_EQ(line.record.find("\\ud800"), std::string::npos) << line.record;
    EXPECT_NE(line.record.find("A\xEF\xBF\xBD"
                               "B"),
              std::string::npos)
        << line.record;
    EXPECT_EQ(ColumnOf(line, "box_model"),
              "A\xEF\xBF\xBD"
              "B");
}

}  // namespace
