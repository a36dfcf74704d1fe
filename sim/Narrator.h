#pragma once

// What the box tells whoever watches it: a line on standard error for each stage it reaches, and
// a summary of what it received.

#include <string>

#include "sim/BoxModel.h"

namespace sim {

// One line on standard error for each stage the box reaches, so that whoever runs a demo sees
// the box's side of it.
class Narrator {
public:
    explicit Narrator(const BoxModel& box) : box_(box) {}

    void Tell();

private:
    std::string IdentityOui() const;
    // As the downloader shows a version: the minor number's tens, then its units.
    static std::string Version(int major, int minor);

    const BoxModel& box_;
    BoxModel::Phase phase_ = BoxModel::Phase::Greeting;
    int greetings_ = 0;
    int frames_ = 0;
    int accepted_ = 0;
};

// The summary after the run; the received image goes to saveImage when it is not empty.
void Summarise(const BoxModel& box, const std::string& saveImage);

}  // namespace sim
