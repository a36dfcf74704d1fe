// page-picture URL FILE [WIDTH HEIGHT]: a PNG of a page as it stands once its scripts have drawn
// it, from headless Chromium, for the demo and the README. A page that follows an event stream
// never finishes loading, so chromium --screenshot alone would catch it before its first picture.

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "tests/dashboard/HeadlessBrowser.h"

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: page-picture URL FILE [WIDTH HEIGHT]\n");
        return 2;
    }
    const int width = argc == 5 ? std::atoi(argv[3]) : 1280;
    const int height = argc == 5 ? std::atoi(argv[4]) : 900;
    HeadlessBrowser browser;
    if (!browser.Ready() || !browser.Navigate(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "page-picture: %s\n", qPrintable(browser.Problem()));
        return 1;
    }
    // The live view marks each picture it draws; other pages count as drawn once loaded.
    browser.WaitFor(
        "Number(document.body.dataset.pictures || 0) > 0 || !document.getElementById('stations')",
        10000);
    const QByteArray png = browser.Screenshot(width, height);
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (png.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(png) != png.size()) {
        std::fprintf(stderr, "page-picture: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
