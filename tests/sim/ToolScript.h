#pragma once

// The tool's side of the conversation, scripted: the bytes a downloader sends, built the way it
// builds them, for tests that drive the box.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/BoxModel.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t BlockSize = 1024;

inline Bytes ToBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
inline std::string ToText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline Bytes Greeting(std::string_view word = "PC___") {
    Bytes bytes{0x1F};
    bytes.insert(bytes.end(), word.begin(), word.end());
    return bytes;
}

inline Bytes Counts(int blocks) {
    return {static_cast<std::uint8_t>(blocks % 256), static_cast<std::uint8_t>(blocks / 256)};
}

inline std::uint8_t Sum(const Bytes& bytes, std::size_t from = 0, std::size_t n = BlockSize) {
    std::uint8_t sum = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        sum = static_cast<std::uint8_t>(sum + bytes[i]);
    }
    return sum;
}

// An image of whole blocks whose bytes and checksums differ from block to block.
inline Bytes Image(int blocks) {
    Bytes image(static_cast<std::size_t>(blocks) * BlockSize);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>((i * 31 + i / BlockSize * 7 + (i >> 5)) & 0xFF);
    }
    return image;
}

// Block j of the image as a frame: 1024 data bytes and their checksum.
inline Bytes Frame(const Bytes& image, int block) {
    const std::size_t from = static_cast<std::size_t>(block) * BlockSize;
    Bytes frame(image.begin() + from, image.begin() + from + BlockSize);
    frame.push_back(Sum(image, from));
    return frame;
}

inline std::uint8_t Total(const Bytes& image) {
    std::uint8_t total = 0;
    for (std::size_t from = 0; from < image.size(); from += BlockSize) {
        total = static_cast<std::uint8_t>(total + Sum(image, from));
    }
    return total;
}

// Hands bytes straight to a box model, all at one moment.
inline void Feed(sim::BoxModel& box, const Bytes& bytes, sim::Micros at = 0) {
    for (std::uint8_t b : bytes) {
        box.Receive(b, at);
    }
}

// Everything the box has scheduled, in order.
inline std::string TakeAll(sim::BoxModel& box) {
    std::string out;
    while (auto next = box.PeekOutput()) {
        out.push_back(static_cast<char>(next->Byte));
        box.PopOutput();
    }
    return out;
}

inline std::string Identity(std::string_view oui, std::string_view model8, std::string_view hw,
                            std::string_view sw) {
    return std::string(oui) + std::string("\0\0", 2) + std::string(model8) + std::string(hw) +
           std::string(sw);
}

}  // namespace simtest
