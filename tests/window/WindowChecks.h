#pragma once

// What the main window's tests share: finding a control by its object name, reading its text, and
// opening the window and typing into it as a technician would.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <sstream>

#include "tests/support/ScriptedRun.h"
#include "window/MainWindow.h"

namespace windowtest {

template <class Control = QWidget>
Control* Find(const QWidget& window, const char* name) {
    auto* control = window.findChild<Control*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
}

inline QString Text(const QWidget* control) {
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
        return label->text();
    }
    if (const auto* memo = qobject_cast<const QPlainTextEdit*>(control)) {
        return memo->toPlainText();
    }
    return {};
}

inline QString Title() {
    return ApplicationTitle(QCoreApplication::applicationFilePath());
}

// Shows the window and brings it to the front, as the program does.
inline void Open(MainWindow& window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// Types text through the window system, so that it goes wherever the keyboard focus is.
inline void Type(QWindow* window, const QString& text) {
    for (const QChar c : text) {
        const auto key = c.isLetterOrNumber() && c.unicode() < 128
                             ? static_cast<Qt::Key>(c.toUpper().unicode())
                             : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, window, key, QString(c), Qt::NoModifier);
    }
}

// A window without a package, open on the screen: for what the window shows of itself.
struct OpenWindow {
    scripted::ScriptedLink link;
    std::ostringstream transcript;
    MainWindow window{scripted::RunSetup(link, {}, U"", transcript)};
    OpenWindow() { Open(window); }
};

// What the screen shows of a control once the window has painted what it had to: the window's
// backing store, not a paint of the control made for the asking.
inline QImage OnScreen(const MainWindow& window, const QWidget& control) {
    QCoreApplication::processEvents();
    const QRect onWindow(control.mapTo(&window, QPoint(0, 0)), control.size());
    return window.screen()
        ->grabWindow(window.winId())
        .toImage()
        .copy(onWindow)
        .convertToFormat(QImage::Format_RGB32);
}

}  // namespace windowtest
