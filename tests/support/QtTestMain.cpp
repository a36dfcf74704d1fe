#include <gtest/gtest.h>

#ifdef STB_TEST_WIDGETS
#include <QApplication>
using Application = QApplication;
#else
#include <QCoreApplication>
using Application = QCoreApplication;
#endif

// Tests of what Qt's event loop drives (the link's drain and notifiers, the greeting tick, the
// window) run inside an application object, as the program does. Listing the tests needs no
// window system, so the application is made only when tests are to run. Windows are shown on
// Qt's offscreen platform, which needs no display, unless QT_QPA_PLATFORM names another.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
#ifdef STB_TEST_WIDGETS
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#endif
    Application app(argc, argv);
    return RUN_ALL_TESTS();
}
