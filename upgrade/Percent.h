#pragma once

#include <cmath>

namespace upgrade {

// done / total * 100 in floating point, rounded to the nearest integer with halves to even (the
// default rounding mode), as the progress bars show it.
inline int Percent(int done, int total) {
    return static_cast<int>(std::nearbyint(static_cast<double>(done) / total * 100.0));
}

}  // namespace upgrade
