#include <gtest/gtest.h>

#include <QCoreApplication>

// The link's drain, and the notifiers of Qt's serial port where the link uses one, are driven by a
// Qt event loop, so the tests run inside an application object as the tool does.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
