#include <gtest/gtest.h>

#include <QCoreApplication>

// The browser's DevTools socket needs Qt's event loop, which the tests run while they wait.
int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
