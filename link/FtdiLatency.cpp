/*
 * Finds the latency timer that FTDI's Windows driver keeps for a COM port by walking the registry:
 * each adapter key under the devices key, each instance key under that, and the instance's "Device
 * Parameters" values. Key wraps one open handle and closes it when it goes. A failed open leaves a
 * null handle that every accessor reads as empty, so a missing key anywhere in the walk simply
 * yields nothing. Instances are matched on bare upper-case port names. Plugged-in instances take
 * precedence over all others, and within the chosen group the longest timer wins.
 */
#include "link/FtdiLatency.h"

#include <windows.h>

#include <iterator>
#include <string>
#include <vector>

namespace serial {

namespace {

// A registry key opened for reading, closed when it goes.
class Key {
public:
    // A null parent, which is what a Key that failed to open hands on, also leaves key_ null, so a
    // chain of Keys down a missing path needs no checks between steps.
    Key(HKEY parent, const std::wstring& path) {
        if (parent == nullptr ||
            RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    ~Key() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    // Copying is deleted so that exactly one object ever closes a given handle.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    HKEY Handle() const { return key_; }

    std::vector<std::wstring> Subkeys() const {
        std::vector<std::wstring> names;
        if (key_ == nullptr) {
            return names;
        }
        // Key names are at most 255 characters.
        wchar_t name[256];
        // Indexes advance until the registry reports no more items; an entry that fails for
        // another reason is skipped, and the walk goes on.
        for (DWORD index = 0;; ++index) {
            // Reset on every pass because RegEnumKeyExW overwrites length with the length of the
            // name it wrote.
            DWORD length = static_cast<DWORD>(std::size(name));
            const LONG result =
                RegEnumKeyExW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (result == ERROR_NO_MORE_ITEMS) {
                break;
            }
            if (result == ERROR_SUCCESS) {
                names.emplace_back(name, length);
            }
        }
        return names;
    }

    std::optional<QString> Text(const wchar_t* value) const {
        wchar_t text[512];
        // RegGetValueW measures in bytes, so this is twice the 512 wide characters; a longer value
        // fails and reads as absent.
        DWORD size = sizeof text;
        if (key_ == nullptr || RegGetValueW(key_, nullptr, value, RRF_RT_REG_SZ, nullptr, text,
                                            &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return QString::fromWCharArray(text).trimmed();
    }

    std::optional<DWORD> Number(const wchar_t* value) const {
        DWORD number = 0;
        DWORD size = sizeof number;
        if (key_ == nullptr || RegGetValueW(key_, nullptr, value, RRF_RT_REG_DWORD, nullptr,
                                            &number, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return number;
    }

private:
    HKEY key_ = nullptr;
};

// The port's name as the driver writes it: "COM5".
QString BarePortName(QString port) {
    // The literal is the four characters \\.\, so "\\.\com5" becomes "com5" and then "COM5".
    if (port.startsWith(QLatin1String("\\\\.\\"))) {
        port.remove(0, 4);
    }
    return port.trimmed().toUpper();
}

}  // namespace

std::optional<AdapterLatency> FtdiLatency(const QString& port, RegistryHive hive,
                                          const QString& devicesKey) {
    const QString wanted = BarePortName(port);
    const Key devices(hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                      devicesKey.toStdWString());
    std::optional<AdapterLatency> pluggedIn;
    std::optional<AdapterLatency> any;
    // Replaces the kept entry only for a strictly longer timer, so a kept 16 ms stays when 1 ms is
    // found, and the first of equal timers stays.
    const auto keepLonger = [](std::optional<AdapterLatency>& kept, const AdapterLatency& found) {
        if (!kept || found.timerMs > kept->timerMs) {
            kept = found;
        }
    };
    for (const std::wstring& adapter : devices.Subkeys()) {
        const Key adapterKey(devices.Handle(), adapter);
        for (const std::wstring& instance : adapterKey.Subkeys()) {
            const Key instanceKey(adapterKey.Handle(), instance);
            const Key parameters(instanceKey.Handle(), L"Device Parameters");
            const std::optional<QString> portName = parameters.Text(L"PortName");
            const std::optional<DWORD> timer = parameters.Number(L"LatencyTimer");
            // An instance lacking either value, or naming another port, is passed over.
            if (!portName || BarePortName(*portName) != wanted || !timer) {
                continue;
            }
            // The location is the FriendlyName, or an empty string where the driver wrote none.
            const AdapterLatency found{
                static_cast<int>(*timer), AdapterLatency::Setting::DeviceManager,
                instanceKey.Text(L"FriendlyName").value_or("").toStdString()};
            keepLonger(any, found);
            // The temporary Key is opened only to test that "Control" exists, and it is closed at
            // once.
            if (Key(instanceKey.Handle(), L"Control").Handle() != nullptr) {
                keepLonger(pluggedIn, found);
            }
        }
    }
    // Example: an unplugged adapter at 16 ms and a plugged-in one at 1 ms give 1 ms; with no
    // plugged-in match, the 16 ms is returned.
    return pluggedIn ? pluggedIn : any;
}

std::optional<AdapterLatency> PortLatency(const QString& port) {
    return FtdiLatency(port);
}

}  // namespace serial
