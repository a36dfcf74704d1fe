#!/usr/bin/env bash
# Builds Qt 6.4.2 for Windows x86_64 with Debian's mingw-w64 (posix threads), the Qt that the
# Windows build links: qtbase (Core, Gui, Widgets, the Windows platform plugin and styles) from
# Debian's own qt6-base source package, and Qt SerialPort from its upstream source tarball (this
# machine's Debian mirror serves no source for Debian's qt6-serialport). moc, rcc and uic come
# from Debian's Qt 6.4.2. About 35 minutes on 2 cores.
#
#   bash scripts/qt-win64.sh [PREFIX]         default PREFIX: $STB_QT_WIN64 or /opt/qt6-win64
#
# The Qt SerialPort tarball is $STB_QTSERIALPORT_TARBALL, by default
# qtserialport-everywhere-src-6.4.2.tar.xz in ../shared/toolchains/qt6-win64 beside the checkout;
# its checksum is checked. To keep the result as a tarball for other machines:
#   tar -C / -cJf qt6-win64.tar.xz opt/qt6-win64
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${1:-${STB_QT_WIN64:-/opt/qt6-win64}}
serialport=${STB_QTSERIALPORT_TARBALL:-$root/../shared/toolchains/qt6-win64/qtserialport-everywhere-src-6.4.2.tar.xz}
serialport_sha256=55057973ea7a3de4eefcde242d7c293d534246ab2659904645bba2d92a639cea
work=${WORK:-/var/tmp/qt6-win64-build}
jobs=${JOBS:-$(nproc)}

if [ ! -f "$serialport" ]; then
    echo "qt-win64: no Qt SerialPort source at $serialport (set STB_QTSERIALPORT_TARBALL)" >&2
    exit 1
fi
echo "$serialport_sha256  $serialport" | sha256sum --check --quiet

# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
ensure_packages qt-win64 g++-mingw-w64-x86-64-posix mingw-w64-tools qt6-base-dev \
    qt6-base-dev-tools cmake ninja-build dpkg-dev xz-utils

# Debian's source packages: the lists of sources are added once, beside the binary ones.
sources=/etc/apt/sources.list.d/debian-src.sources
if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$sources"
    update_package_lists
fi

rm -rf "$work" && mkdir -p "$work" && cd "$work"
apt-get source -qq --download-only qt6-base
dpkg-source -x qt6-base_6.4.2+dfsg-*.dsc qtbase >/dev/null
tar xJf "$serialport"
mv qtserialport-6.4.2 qtserialport

# Qt 6.4.2: the Windows platform plugin uses the DirectWrite font database whenever directwrite3
# is on, but Gui builds it only with direct2d, which is off here.
sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
    qtbase/src/plugins/platforms/windows/qwindowsintegration.cpp

# The prefix keeps its own copy of the toolchain file: Qt's CMake files name it, and it must
# stay where the prefix is whatever becomes of this checkout.
mkdir -p "$prefix"
cp "$root/cmake/toolchains/mingw-w64-x86_64-posix.cmake" "$prefix/"
toolchain=(-DCMAKE_TOOLCHAIN_FILE="$prefix/mingw-w64-x86_64-posix.cmake" -DSTB_QT_WIN64="$prefix")
map="-ffile-prefix-map=$work/="
cmake -G Ninja -S qtbase -B build-qtbase "${toolchain[@]}" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_C_FLAGS="$map" -DCMAKE_CXX_FLAGS="$map" \
    -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_xml=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_testlib=OFF -DFEATURE_printsupport=OFF \
    -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_direct2d=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_androiddeployqt=OFF -DFEATURE_windeployqt=OFF \
    -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
    -DFEATURE_sql_sqlite=OFF -DFEATURE_pkg_config=OFF -DINPUT_openssl=no >configure-qtbase.log
cmake --build build-qtbase --parallel "$jobs" >build-qtbase.log
cmake --install build-qtbase >/dev/null

"$prefix/bin/qt-cmake" -G Ninja -S qtserialport -B build-qtserialport -DSTB_QT_WIN64="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$map" -DCMAKE_CXX_FLAGS="$map" \
    -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF >configure-qtserialport.log
cmake --build build-qtserialport --parallel "$jobs" >build-qtserialport.log
cmake --install build-qtserialport >/dev/null
# Some qmake and CMake leftovers name the build folder; it means nothing once installed.
grep -rlI --exclude='*.dll' "$work" "$prefix" | xargs -r sed -i "s|$work|/build|g"
echo "Qt 6.4.2 for Windows x86_64 in $prefix"
