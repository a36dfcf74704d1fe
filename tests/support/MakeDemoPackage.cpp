// make-demo-package FOLDER BYTES: the demo package for the simulated box, written the way the
// tests write theirs: install.inc for the box's identity (OUI 00 1A 2B, model NLX-1000, hardware
// 1.02) installing software 1.06 over the box's 1.05, and a patterned rom.bin of BYTES bytes.

#include <cstdio>
#include <exception>
#include <string>

#include "tests/support/PackageFiles.h"

int main(int argc, char** argv) {
    std::size_t bytes = 0;
    try {
        if (argc == 3) {
            std::size_t used = 0;
            bytes = std::stoull(argv[2], &used);
            if (used != std::string(argv[2]).size()) {
                throw std::invalid_argument(argv[2]);
            }
        }
    } catch (const std::exception&) {
        argc = 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-demo-package FOLDER BYTES\n");
        return 2;
    }
    if (!support::WritePackage(argv[1], support::DemoDescriptor, support::PatternImage(bytes))) {
        std::fprintf(stderr, "make-demo-package: cannot write the package in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
