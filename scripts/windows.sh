#!/usr/bin/env bash
# The Windows build, cross-compiled on this Debian machine: stb-downloader.exe, its zip
# (stb-downloader-VERSION-win64.zip) and its installer (stb-downloader-VERSION-win64.msi), in
# build/win64.
#
#   bash scripts/windows.sh [--test] [--if-available]
#
# --test also runs the Windows build's tests under Wine (scripts/windows-test.sh).
# --if-available: when no Qt for Windows is at hand (below), say so in one line and end with
# status 0 instead of failing. scripts/test.sh passes it, except where STB_REQUIRE_WINDOWS=1
# (CI sets it: there a Windows stage that cannot run is a failure).
#
# Qt for Windows, the first of these that is at hand:
#   - a prefix already in $STB_QT_WIN64 (default /opt/qt6-win64);
#   - the prefix tarball qt6-win64.tar.xz in $STB_QT_WIN64_SOURCE (default
#     ../shared/toolchains/qt6-win64 beside the checkout), unpacked once into $STB_QT_WIN64 and
#     again only when the tarball changes;
#   - a build from sources by scripts/qt-win64.sh (about 35 minutes), when the Qt SerialPort source
#     tarball it needs is there.
#
# libpq for Windows (with OpenSSL), in $STB_LIBPQ_WIN64 (default /opt/libpq-win64): built there by
# scripts/libpq-win64.sh from Debian's sources (a few minutes) when it is missing or was built by
# another version of that script.
#
# JOBS (default: the number of processors) is how many compile jobs run at once, here and in
# scripts/libpq-win64.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${STB_WIN_BUILD:-$root/build/win64}
qt=${STB_QT_WIN64:-/opt/qt6-win64}
libpq=${STB_LIBPQ_WIN64:-/opt/libpq-win64}
toolchains=${STB_QT_WIN64_SOURCE:-$root/../shared/toolchains/qt6-win64}
test=false
if_available=false
for argument in "$@"; do
    case "$argument" in
        --test) test=true ;;
        --if-available) if_available=true ;;
        *) echo "usage: windows.sh [--test] [--if-available]" >&2; exit 2 ;;
    esac
done

# Where Qt for Windows will come from, before anything is installed for it.
serialport=${STB_QTSERIALPORT_TARBALL:-$toolchains/qtserialport-everywhere-src-6.4.2.tar.xz}
stamp="$qt/.stb-tarball.sha256"
if [ -f "$toolchains/qt6-win64.tar.xz" ]; then
    qt_from=tarball
elif [ -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    qt_from=prefix
elif [ -f "$serialport" ]; then
    qt_from=sources
else
    missing="no Qt for Windows: no prefix in $qt, no tarball $toolchains/qt6-win64.tar.xz, no Qt SerialPort source for scripts/qt-win64.sh (STB_QTSERIALPORT_TARBALL)"
    if $if_available; then
        echo "== the Windows build: SKIPPED, $missing"
        exit 0
    fi
    echo "windows: $missing" >&2
    exit 1
fi

bash "$root/scripts/setup.sh"
# shellcheck source=lib/packages.sh
. "$root/scripts/lib/packages.sh"
ensure_packages windows \
    g++-mingw-w64-x86-64-posix ninja-build googletest \
    wixl msitools mandoc zip xz-utils \
    wine64 socat unzip postgresql openssl jq

case "$qt_from" in
    tarball)
        (cd "$toolchains" && sha256sum --check --quiet qt6-win64.tar.xz.sha256)
        if ! cmp -s "$toolchains/qt6-win64.tar.xz.sha256" "$stamp"; then
            echo "== Unpacking Qt for Windows into $qt"
            rm -rf "$qt" && mkdir -p "$qt"
            tar -C "$qt" --strip-components=2 -xJf "$toolchains/qt6-win64.tar.xz" opt/qt6-win64
            cp "$toolchains/qt6-win64.tar.xz.sha256" "$stamp"
        fi
        ;;
    sources)
        echo "== Building Qt for Windows into $qt (about 35 minutes)"
        STB_QTSERIALPORT_TARBALL=$serialport bash "$root/scripts/qt-win64.sh" "$qt"
        ;;
esac

if [ "$(sha256sum "$root/scripts/libpq-win64.sh" | cut -d' ' -f1)" != "$(cat "$libpq/.stb-recipe.sha256" 2>/dev/null)" ]; then
    echo "== Building libpq for Windows into $libpq (a few minutes)"
    bash "$root/scripts/libpq-win64.sh" "$libpq"
fi

echo "== Building for Windows in $build"
cmake -S "$root" --preset win64 -B "$build" -DSTB_QT_WIN64="$qt" -DSTB_LIBPQ_WIN64="$libpq" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}"
(cd "$build" && cpack -G ZIP >/dev/null)
cmake --build "$build" --target msi >/dev/null
ls -l "$build"/stb-downloader-*-win64.*

if $test; then
    bash "$root/scripts/windows-test.sh" "$build"
fi
