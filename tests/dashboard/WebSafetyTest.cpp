// What keeps the live view safe to leave running, rule by rule: the names it answers to, where
// it listens, spreadsheet cells that cannot run, JSON that cannot close a script.

#include "dashboard/WebSafety.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using dashboard::CsvCell;
using dashboard::HostNamesUs;
using dashboard::InertJson;
using dashboard::Listen;
using dashboard::ParseListen;

TEST(HostCheck, AnswersOnlyNamesOfItsOwn) {
    const Listen loopback{"127.0.0.1", 8080};
    const Listen everywhere{"0.0.0.0", 8080};
    const Listen web{"0.0.0.0", 80};
    const std::vector<std::string> names{"bench-pc", "Line3.example"};
    struct Case {
        const char* host;
        const Listen& listen;
        bool served;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", loopback, true},
        {"localhost:8080", loopback, true},
        {"LocalHost.:8080", loopback, true},
        {"[::1]:8080", loopback, true},
        {"192.168.1.20:8080", everywhere, true},
        {"bench-pc:8080", everywhere, true},
        {"line3.EXAMPLE:8080", everywhere, true},
        {"line3.example", web, true},
        // A name that a page of another site had pointed at this machine (DNS rebinding).
        {"attacker.example:8080", loopback, false},
        {"127.0.0.1.attacker.example:8080", loopback, false},
        {"localhost.attacker.example:8080", loopback, false},
        {"bench-pc.attacker.example:8080", everywhere, false},
        {"1.2.3:8080", loopback, false},
        {"999.1.1.1:8080", loopback, false},
        // Another port, or none where one is needed.
        {"127.0.0.1:8081", loopback, false},
        {"localhost", loopback, false},
        {"localhost:80", loopback, false},
        {"localhost:", loopback, false},
        {"localhost:8080x", loopback, false},
        {"", loopback, false},
        {"::1:8080", loopback, false},
        {"[::1", loopback, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostNamesUs(c.host, c.listen, names), c.served) << "Host: " << c.host;
    }
}

TEST(HostCheck, ListenAddressReadsAsTheManualSays) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:9000", true, "::1", 9000},
        {"localhost:0", true, "localhost", 0},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":8080", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"::1:8080", false, "", 0},
    };
    for (const Case& c : cases) {
        Listen listen;
        EXPECT_EQ(ParseListen(c.text, listen), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(listen.host, c.host) << c.text;
            EXPECT_EQ(listen.port, c.port) << c.text;
        }
    }
}

TEST(Csv, FormulaCellsBecomeTextAndQuotingHolds) {
    const std::pair<std::string, std::string> cases[] = {
        {"NLX-1000", "NLX-1000"},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+1", "'+1+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"1=1", "1=1"},
        {"", ""},
    };
    for (const auto& [text, cell] : cases) {
        EXPECT_EQ(CsvCell(text), cell) << text;
    }
}

TEST(InertJson, ReadsBackAsTheSameTextAndCannotEndAScript) {
    const QString model = "</script><b>x</b>&amp;";
    const std::string json =
        QJsonDocument(QJsonObject{{"model", model}}).toJson(QJsonDocument::Compact).toStdString();
    const std::string inert = InertJson(json);
    EXPECT_EQ(inert.find_first_of("<>&"), std::string::npos) << inert;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(inert))
                  .object()
                  .value("model")
                  .toString(),
              model);
}
