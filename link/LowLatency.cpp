/*
 * Turns the Linux serial driver's low-latency flag on for as long as the link holds a device, and
 * reads an adapter's latency timer from sysfs. Request and Restore share changed_, which is set
 * only when Request itself switched the flag on, so Restore never clears a flag that was on before
 * the link. On other systems both do nothing.
 */
#include "link/LowLatency.h"

#include <QFile>
#include <QFileInfo>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace serial {

void LowLatency::Request(int fd) {
#ifdef __linux__
    serial_struct settings{};
    // Leaves changed_ false when the settings cannot be read or the flag is already on.
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0 || (settings.flags & ASYNC_LOW_LATENCY) != 0) {
        return;
    }
    settings.flags |= ASYNC_LOW_LATENCY;
    changed_ = ::ioctl(fd, TIOCSSERIAL, &settings) == 0;
#else
    static_cast<void>(fd);
#endif
}

void LowLatency::Restore(int fd) {
    if (!changed_) {
        return;
    }
    changed_ = false;
#ifdef __linux__
    // Read afresh: only the one flag is put back, whatever else changed meanwhile.
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) == 0) {
        settings.flags &= ~ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &settings);
    }
#else
    static_cast<void>(fd);
#endif
}

std::optional<AdapterLatency> DriverLatency(const QString& device, const QString& sysfsRoot) {
    // Resolves links so that the sysfs name is the real device's. Example: a by-id link to
    // /dev/ttyUSB0 gives ttyUSB0, read from /sys/bus/usb-serial/devices/ttyUSB0/latency_timer.
    const QString resolved = QFileInfo(device).canonicalFilePath();
    const QString name = QFileInfo(resolved.isEmpty() ? device : resolved).fileName();
    if (name.isEmpty()) {
        return std::nullopt;
    }
    const QString path = sysfsRoot + "/bus/usb-serial/devices/" + name + "/latency_timer";
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    bool number = false;
    // At most 32 bytes are read; text that is not a number, or a negative one, yields nothing.
    const int timerMs = file.read(32).trimmed().toInt(&number);
    if (!number || timerMs < 0) {
        return std::nullopt;
    }
    return AdapterLatency{timerMs, AdapterLatency::Setting::DriverFile, path.toStdString()};
}

std::optional<AdapterLatency> PortLatency(const QString& port) {
    return DriverLatency(port);
}

}  // namespace serial
