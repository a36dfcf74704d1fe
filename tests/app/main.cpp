#include <gtest/gtest.h>

#include <QApplication>

// The window tests run inside an application object, as the program does. Listing the tests
// needs no window system, so the application is made only when tests are to run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
