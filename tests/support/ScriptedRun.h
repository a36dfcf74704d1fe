#pragma once

// What the tests of a run's front ends share (the window, the console, the session): a package
// folder on disk, a link that plays a box from a script, and a technician who answers every
// message box that comes up.

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "link/SerialLink.h"
#include "session/RunSession.h"
#include "tests/support/PackageFiles.h"
#include "tests/support/PackageFolder.h"

namespace scripted {

inline constexpr std::int64_t HeadArea = 65536;
inline constexpr int BlockSize = 1024;

// A package folder for box OUI 00 1A 2B, model NLX-1000, hardware 1.02, installing software
// 1.06; and a pattern rom.bin of the given length.
class PackageFolder : public support::PackageFolder {
public:
    explicit PackageFolder(std::int64_t imageBytes, bool withDescriptor = true) {
        if (withDescriptor) {
            WriteDescriptor(support::DemoDescriptor);
        }
        const std::string image = support::PatternImage(static_cast<std::size_t>(imageBytes));
        image_.assign(image.begin(), image.end());
        WriteImage(image);
    }

    // rom.bin as it was written.
    const std::vector<std::uint8_t>& Image() const { return image_; }

private:
    std::vector<std::uint8_t> image_;
};

// A box that says exactly what its script says, in order, whatever it is sent. A cue runs when
// the tool reads the script's byte at its position.
class ScriptedLink : public SerialLink {
public:
    bool opens = true;
    std::string script;
    std::vector<std::uint8_t> sent;

    void At(std::size_t position, std::function<void()> cue) { cues[position] = std::move(cue); }

    bool OpenLink() override {
        opened = true;
        open = opens;
        return open;
    }
    bool PutByte(std::uint8_t b) override {
        if (open) {
            sent.push_back(b);
        }
        return open;
    }
    bool PutText(std::string_view text) override {
        for (const char c : text) {
            PutByte(static_cast<std::uint8_t>(c));
        }
        return open;
    }
    int GetBytes(std::uint8_t* buffer, int n) override {
        int count = 0;
        while (open && count < n && position < script.size()) {
            if (const auto cue = cues.find(position); cue != cues.end()) {
                const auto run = std::move(cue->second);
                cues.erase(cue);
                run();
            }
            buffer[count++] = static_cast<std::uint8_t>(script[position++]);
        }
        return count;
    }
    void HoldDrain(bool) override {}
    void DrainNow() override {}
    std::string PortName() const override { return "/dev/ttyS0"; }
    std::string Problem() const override { return open || !opened ? "" : "no such device"; }

private:
    bool open = false;
    bool opened = false;
    std::size_t position = 0;
    std::map<std::size_t, std::function<void()>> cues;
};

// The acknowledgement and the identity record of the box the package is meant for, running
// software 1.05.
inline std::string AcknowledgeAndIdentify() {
    return std::string("\r\nACK") + std::string("\x00\x1A\x2B\x00\x00", 5) + "NLX-1000" +
           std::string("\x01\x02\x01\x05", 4);
}

// Accepting replies to the frames of an image of this many blocks, and good reports after it.
inline std::string AcceptAndReport(int blocks) {
    std::string script;
    const std::string digits = "1234567890";
    for (int block = 1; block <= blocks; ++block) {
        script += "OK.";
        if (block % 11 == 0) {
            script += digits[static_cast<std::size_t>(block / 11 - 1) % digits.size()];
        }
    }
    script += "\r\nCRC OK. : DownLoad";
    script += "\r\n\r\nCRC OK. : Ram Image";
    script += "\r\n\r\n" + std::string(static_cast<std::size_t>((blocks + 3) / 4), '@');
    script += "\r\n\rCRC OK. : Flash image";
    return script;
}

// What a message box showed when it came up.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QRect frame;
    bool windowVisible = false;
};

// Answers every message box with Return as soon as it is up, and notes what it showed.
class BoxAnswerer {
public:
    explicit BoxAnswerer(const QWidget* window = nullptr) : window(window) {
        QObject::connect(&poll, &QTimer::timeout, [this] { Answer(); });
        poll.start(20);
    }

    std::vector<SeenBox> seen;

private:
    void Answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        seen.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                        box->frameGeometry(), window != nullptr && window->isVisible()});
        QTest::keyClick(box, Qt::Key_Return);
    }

    QPointer<const QWidget> window;
    QTimer poll;
};

inline std::vector<std::string> Lines(const std::ostringstream& transcript) {
    std::vector<std::string> lines;
    std::istringstream in(transcript.str());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A run of the package in `folder` on `link`, without a record file: what a test hands to a
// front end.
inline RunSession::Setup RunSetup(SerialLink& link, std::filesystem::path folder,
                                  std::u32string accessSequence, std::ostream& transcript,
                                  std::ostream& problems = std::cerr) {
    return RunSession::Setup{link, std::move(folder), std::move(accessSequence), transcript,
                             problems};
}

// Runs the program's event loop until the window's closing ends it (0), or until the time is up
// (99).
inline int RunUntilClosed(int limitMs) {
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    limit.start(limitMs);
    return QApplication::exec();
}

}  // namespace scripted
