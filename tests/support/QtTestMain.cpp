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
// window system, so the application is made only when tests are to run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    Application app(argc, argv);
    return RUN_ALL_TESTS();
}
