// The latency timer of the FTDI adapter behind a COM port, from the keys its driver keeps, here
// written under the user's own keys so that the machine's stay as they are.

#include "link/FtdiLatency.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The whole test tree lives under HKEY_CURRENT_USER at this path, so creating and deleting it
// leaves the machine's own FTDI keys untouched.
const wchar_t* const TestKey = L"Software\\stb-downloader-tests";
// The same tree plus FTDIBUS, handed to FtdiLatency so that it searches here and not under the
// machine's keys.
const QString DevicesKey = "Software\\stb-downloader-tests\\FTDIBUS";

// One adapter instance as Add writes it into the test tree.
struct Instance {
    const wchar_t* key;  // <adapter>\<instance>
    const wchar_t* portName;
    // Left empty to write no LatencyTimer value at all.
    std::optional<DWORD> latencyTimer;
    const wchar_t* friendlyName;  // null: none
    // When true, an empty Control subkey is created under the instance key.
    bool pluggedIn;
};

// Writes FriendlyName on the instance key, an optional Control subkey, and PortName and
// LatencyTimer under Device Parameters.
void Add(const Instance& instance) {
    const std::wstring path = std::wstring(TestKey) + L"\\FTDIBUS\\" + instance.key;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (instance.friendlyName != nullptr) {
        // The byte count includes the terminating null: "COM5" is (4 + 1) * 2 = 10 bytes.
        RegSetValueExW(key, L"FriendlyName", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(instance.friendlyName),
                       static_cast<DWORD>((wcslen(instance.friendlyName) + 1) * sizeof(wchar_t)));
    }
    if (instance.pluggedIn) {
        HKEY control = nullptr;
        ASSERT_EQ(RegCreateKeyExW(key, L"Control", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &control,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(control);
    }
    HKEY parameters = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key, L"Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &parameters, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(parameters, L"PortName", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(instance.portName),
                   static_cast<DWORD>((wcslen(instance.portName) + 1) * sizeof(wchar_t)));
    if (instance.latencyTimer) {
        RegSetValueExW(parameters, L"LatencyTimer", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&*instance.latencyTimer), sizeof(DWORD));
    }
    RegCloseKey(parameters);
    RegCloseKey(key);
}

class FtdiLatencyTest : public ::testing::Test {
protected:
    // Each test starts without the tree and leaves none; the result is ignored, so a tree that is
    // not there is fine.
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, TestKey); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, TestKey); }
};

}  // namespace

TEST_F(FtdiLatencyTest, TheTimerOfTheAdapterThatHasThePort) {
    // Asked before any Add, while the tree is absent.
    EXPECT_FALSE(serial::FtdiLatency("COM5", serial::RegistryHive::CurrentUser, DevicesKey))
        << "no FTDI adapter at all";

    // COM5 is named by two adapters: the plugged-in one with 16 ms must win over the unplugged one
    // with 32 ms.
    const Instance instances[] = {
        {L"VID_0403+PID_6001+A1B2C3A\\0000", L"COM5", 16, L"USB Serial Port (COM5)", true},
        // An adapter unplugged long ago that had the same port, with another timer.
        {L"VID_0403+PID_6001+OLD0001A\\0000", L"COM5", 32, L"USB Serial Port (COM5)", false},
        // No adapter is marked as plugged in: the one that names the port counts.
        {L"VID_0403+PID_6015+D4E5F6A\\0000", L"COM7", 2, nullptr, false},
        {L"VID_0403+PID_6001+NOTIMERA\\0000", L"COM9", std::nullopt, nullptr, true},
        {L"VID_0403+PID_6010+G7H8I9\\0001", L"COM12", 1, L"USB Serial Port (COM12)", true},
    };
    for (const Instance& instance : instances) {
        Add(instance);
    }

    // The expected answer for one port name: timerMs empty means no answer, and deviceManagerName
    // is "" when the instance has no FriendlyName.
    struct Row {
        const char* port;
        std::optional<int> timerMs;
        const char* deviceManagerName;
    };
    const Row rows[] = {
        {"COM5", 16, "USB Serial Port (COM5)"},
        {"com5", 16, "USB Serial Port (COM5)"},
        {"\\\\.\\COM5", 16, "USB Serial Port (COM5)"},
        {"COM7", 2, ""},
        {"COM9", std::nullopt, ""},
        {"COM12", 1, "USB Serial Port (COM12)"},
        {"COM1", std::nullopt, ""},
        {"COM50", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        const auto latency =
            serial::FtdiLatency(row.port, serial::RegistryHive::CurrentUser, DevicesKey);
        // ASSERT stops this row before *row.timerMs is read when only one side has a value.
        ASSERT_EQ(latency.has_value(), row.timerMs.has_value());
        if (latency) {
            EXPECT_EQ(latency->timerMs, *row.timerMs);
            EXPECT_EQ(latency->setting, serial::AdapterLatency::Setting::DeviceManager);
            EXPECT_EQ(latency->location, row.deviceManagerName);
        }
    }
}
