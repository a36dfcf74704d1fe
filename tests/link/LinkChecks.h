#pragma once

// What every form of the real link shows in real time, whatever plays the box at the far end of
// its line: a receive from a silent box ends after one window, and the window starts afresh with
// each byte. The tests of each form run these against their own box.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "link/SerialLink.h"

namespace linkcheck {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Lets the event loop run for `span`, as it does between two greeting ticks.
inline void RunEventLoop(milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

inline milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

inline std::string Text(const std::uint8_t* bytes, int n) {
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// A receive from a box that says nothing ends once the window has passed, and leaves the
// caller's variable as it was. `earliest` is how soon the system's timers may end the window.
inline void ExpectSilentReceiveEndsAfterTheWindow(SerialLink& link, milliseconds earliest) {
    std::uint8_t b = 0xA5;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(link.GetByte(b));
    const milliseconds took = Since(start);

    EXPECT_EQ(b, 0xA5);
    EXPECT_GE(took, earliest);
    EXPECT_LT(took, 400ms);
}

// Bytes 150 ms apart keep one receive going; after the fourth the box pauses longer than a window,
// which ends the receive, and the late byte is left for the next one. `boxWrites` sends bytes from
// the box's end. Returns how long the first receive took.
inline milliseconds ExpectWindowRestartsWithEachByteAndEndsAtAGap(
    SerialLink& link, const std::function<void(std::string_view)>& boxWrites) {
    const Clock::time_point start = Clock::now();
    std::thread boxSide([&] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_until(start + i * 150ms);
            boxWrites(std::string(1, static_cast<char>('a' + i)));
        }
        std::this_thread::sleep_until(start + 800ms);
        boxWrites("z");
    });
    std::array<std::uint8_t, 8> buffer;
    buffer.fill(0xEE);
    const int count = link.GetBytes(buffer.data(), static_cast<int>(buffer.size()));
    const milliseconds took = Since(start);
    boxSide.join();
    std::uint8_t late = 0;
    const bool gotLate = link.GetByte(late);

    EXPECT_EQ(count, 4);
    EXPECT_EQ(Text(buffer.data(), count), "abcd");
    for (int i = count; i < static_cast<int>(buffer.size()); ++i) {
        EXPECT_EQ(buffer[i], 0xEE) << "position " << i;
    }
    // The last byte came at 450 ms; the window after it ran its full 200 ms.
    EXPECT_GE(took, 600ms);
    EXPECT_TRUE(gotLate);
    EXPECT_EQ(late, 'z');
    return took;
}

}  // namespace linkcheck
