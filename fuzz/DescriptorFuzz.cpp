// Feeds arbitrary bytes to everything that reads the upgrade package from outside: the
// descriptor's text, the strict integer conversion of its version fields, and the geometry
// derived from an image's length. Besides "no crash, no leak, no undefined behaviour" it checks
// what must hold for any input: every refusal is a PackageError with the operator's text, and
// whatever is accepted keeps the package's rules.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "package/Package.h"
#include "package/PackageConstants.h"

namespace {

using package::BlockSize;
using package::HeadAreaSize;
using package::MaxBlockCount;
using package::PackageError;

constexpr char EndOfFile = 26;
constexpr char CarriageReturn = 13;
constexpr std::int32_t CountByteRange = 256;
constexpr std::string_view IntegerRefusal = "' is not a valid integer value";

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// A descriptor's fields or the text of its refusal; exceptions of any other type escape, and
// the fuzzer reports them as a crash.
struct Outcome {
    std::optional<package::Descriptor> fields;
    std::string error;

    bool operator==(const Outcome& other) const {
        if (fields.has_value() != other.fields.has_value()) {
            return false;
        }
        if (!fields) {
            return error == other.error;
        }
        return fields->Oui == other.fields->Oui && fields->ModelName == other.fields->ModelName &&
               fields->HwVersion == other.fields->HwVersion &&
               fields->SwVersion == other.fields->SwVersion;
    }
};

template <typename Read>
Outcome Attempt(Read read) {
    Outcome outcome;
    try {
        outcome.fields = read();
    } catch (const PackageError& e) {
        outcome.error = e.Text();
        Check(!outcome.error.empty(), "a refusal has a message");
    }
    return outcome;
}

// A version field is at most two characters: "-9" to "99", or a prefix and one hex digit.
bool IsVersionNumber(std::int32_t n) {
    return n >= -9 && n <= 99;
}

void CheckDescriptor(std::string_view bytes, const std::filesystem::path& scratch) {
    const Outcome parsed = Attempt([&] { return package::ParseDescriptor(bytes); });
    if (parsed.fields) {
        const package::Descriptor& d = *parsed.fields;
        for (const std::int32_t pair : d.Oui) {
            Check(pair >= 0 && pair <= 255, "an OUI pair is a byte");
        }
        Check(d.ModelName.find(CarriageReturn) == std::string::npos, "the model holds no CR");
        Check(d.ModelName.find(EndOfFile) == std::string::npos, "the model holds no byte 26");
        Check(bytes.find(d.ModelName) != std::string_view::npos, "the model is text of the file");
        for (const std::int32_t n :
             {d.HwVersion[0], d.HwVersion[1], d.SwVersion[0], d.SwVersion[1]}) {
            Check(IsVersionNumber(n), "a version number comes from two characters");
        }
    } else {
        // Only a version field can refuse a descriptor, and it is two characters at most, quoted
        // whole, whatever bytes they are.
        const std::string_view e = parsed.error;
        const bool whole = e.ends_with(IntegerRefusal) && e.size() - IntegerRefusal.size() <= 3;
        Check(e.front() == '\'' && whole, "a descriptor is refused only for a version field");
    }

    // Byte 26 ends the file: nothing after it counts.
    std::string ended(bytes);
    ended += EndOfFile;
    ended += "FFFFFF\r\nafter\r\n99.99\r\n99.99\r\n";
    Check(Attempt([&] { return package::ParseDescriptor(ended); }) == parsed,
          "bytes after byte 26 change nothing");

    // The file reader stops early and reads in chunks; it must see the same text.
    std::FILE* file = std::fopen(scratch.c_str(), "wb");
    Check(file != nullptr, "the scratch file opens");
    Check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(),
          "the scratch file takes the bytes");
    Check(std::fclose(file) == 0, "the scratch file closes");
    // Beyond its read limit the file is never read.
    const bool limited = bytes.size() > package::DescriptorReadLimit;
    Check(Attempt([&] { return package::ReadDescriptor(scratch); }) == (limited ? Attempt([&] {
              return package::ParseDescriptor(bytes.substr(0, package::DescriptorReadLimit));
          })
                                                                                : parsed),
          "reading the file is parsing its bytes");
}

void CheckStrToInt(std::string_view text) {
    std::int32_t value = 0;
    try {
        value = package::StrToInt(text);
    } catch (const PackageError& e) {
        const std::string quoted = "'" + std::string(text) + std::string(IntegerRefusal);
        Check(e.Text() == quoted, "a refused integer is quoted in full");
        return;
    }
    Check(package::StrToInt(" " + std::string(text)) == value, "leading blanks are skipped");
    Check(package::StrToInt(std::to_string(value)) == value, "the value reads back");
    bool trailingRefused = false;
    try {
        package::StrToInt(std::string(text) + " ");
    } catch (const PackageError&) {
        trailingRefused = true;
    }
    Check(trailingRefused, "a trailing blank is refused");
}

void CheckRawGeometry(std::int32_t byteCount) {
    const package::Geometry g = package::DeriveGeometry(byteCount);
    Check(g.ImageSize % BlockSize == 0, "the size is whole blocks");
    Check(g.BlockCount == g.BlockCountHi * CountByteRange + g.BlockCountLo,
          "the count is its two bytes");
    if (byteCount > 0 && byteCount <= std::numeric_limits<std::int32_t>::max() - BlockSize) {
        Check(g.ImageSize >= byteCount && g.ImageSize - byteCount < BlockSize,
              "the size is rounded up to the next block");
        Check(g.BlockCount == (g.ImageSize / BlockSize) % (MaxBlockCount + 1),
              "the count is the blocks modulo the two bytes");
    }
}

// An image that start-up accepts gives a geometry whose count bytes hold every block, for the
// normal upgrade and after the supervisor mode adds the head area.
void CheckImageGeometry(std::int64_t length) {
    bool accepted = true;
    try {
        package::CheckImageLength(length);
    } catch (const PackageError& e) {
        accepted = false;
        Check(std::string_view(e.what()).find(package::ImageFileName) != std::string_view::npos,
              "an image refusal names the image");
    }
    if (!accepted) {
        return;
    }
    const auto normal = package::DeriveGeometry(static_cast<std::int32_t>(length - HeadAreaSize));
    Check(normal.BlockCount >= 1 && normal.BlockCount * BlockSize == normal.ImageSize,
          "an accepted image's blocks fit the count bytes");
    const auto supervisor = package::DeriveGeometry(normal.ImageSize + HeadAreaSize);
    Check(supervisor.ImageSize == normal.ImageSize + HeadAreaSize &&
              supervisor.BlockCount == normal.BlockCount + HeadAreaSize / BlockSize &&
              supervisor.BlockCount * BlockSize == supervisor.ImageSize,
          "the supervisor geometry adds the head area and still fits the count bytes");
}

// In memory where the system offers it: the file is written and read once per input.
const std::filesystem::path& ScratchFile() {
    static const std::filesystem::path path =
        (std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                   : std::filesystem::temp_directory_path()) /
        ("stb-descriptor-fuzz-" + std::to_string(getpid()) + ".inc");
    return path;
}

void RemoveScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(ScratchFile(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The path is made before the handler is registered, so that it outlives the handler.
    ScratchFile();
    std::atexit(RemoveScratchFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckDescriptor(bytes, ScratchFile());
    CheckStrToInt(bytes);

    std::int64_t length = 0;
    std::memcpy(&length, data, std::min(size, sizeof length));
    CheckRawGeometry(static_cast<std::int32_t>(length));
    CheckImageGeometry(length);
    // Most lengths are refused; this one always lies in the range an image may have.
    const std::int64_t span = std::int64_t{MaxBlockCount} * BlockSize - HeadAreaSize;
    CheckImageGeometry(HeadAreaSize + 1 +
                       static_cast<std::int64_t>(static_cast<std::uint64_t>(length) % span));
    return 0;
}
