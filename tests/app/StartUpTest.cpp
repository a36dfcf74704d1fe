// The program's one start-up: the Qt application object that every mode makes through it, with
// the program's names and version, and with a window the program's icon and Qt Widgets; without
// one, Qt's core alone. The platform's preferences give way to the user's own.

#include "app/StartUp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QList>
#include <QSize>

namespace {

char programName[] = "stb-downloader";

}  // namespace

TEST(StartUp, TheApplicationCarriesTheProgramsNamesAndWithAWindowItsIcon) {
    qunsetenv("QT_NO_GLIB");
    qunsetenv("QT_XCB_NO_MITSHM");
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "with a window" : "without a window");
        const QtApplication application(programName, window);
        EXPECT_EQ(QCoreApplication::organizationName(), "NuvarLex");
        EXPECT_EQ(QCoreApplication::applicationName(), "stb-downloader");
        EXPECT_EQ(QCoreApplication::applicationVersion(), STB_VERSION);
        EXPECT_EQ(QCoreApplication::arguments(), QStringList{"stb-downloader"});
        EXPECT_EQ(qgetenv("QT_NO_GLIB"), "1");

        const bool widgets = qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
        EXPECT_EQ(widgets, window) << "a window, and only a window, reaches the window system";
        if (window) {
            EXPECT_EQ(qgetenv("QT_XCB_NO_MITSHM"), "1");
            const QList<QSize> sizes = QApplication::windowIcon().availableSizes();
            for (const int side : {16, 32, 48, 64, 128, 256}) {
                EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
            }
        } else {
            EXPECT_FALSE(qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"));
        }
    }
}

TEST(StartUp, TheUsersOwnPlatformSettingsStand) {
    qputenv("QT_NO_GLIB", "0");
    qputenv("QT_XCB_NO_MITSHM", "0");
    {
        const QtApplication application(programName, true);
        EXPECT_EQ(qgetenv("QT_NO_GLIB"), "0");
        EXPECT_EQ(qgetenv("QT_XCB_NO_MITSHM"), "0");
    }
    qunsetenv("QT_NO_GLIB");
    qunsetenv("QT_XCB_NO_MITSHM");
}
