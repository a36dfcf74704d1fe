#!/usr/bin/env bash
# The Windows build, cross-compiled on this Debian machine: stb-downloader.exe, its zip
# (stb-downloader-1.10-win64.zip) and its installer (stb-downloader-1.10-win64.msi), in
# build/win64.
#
#   bash scripts/windows.sh [--test]
#
# --test also runs the Windows build's tests under Wine (scripts/windows-test.sh).
#
# Qt for Windows comes from ../shared/toolchains/qt6-win64: its prefix tarball is unpacked once
# into $STB_QT_WIN64 (default /opt/qt6-win64) and kept there; without the tarball, that folder's
# build.sh builds the prefix from sources (about 35 minutes).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${STB_WIN_BUILD:-$root/build/win64}
qt=${STB_QT_WIN64:-/opt/qt6-win64}
toolchains=${STB_QT_WIN64_SOURCE:-$root/../shared/toolchains/qt6-win64}
test=false
case "${1:-}" in
    "") ;;
    --test) test=true ;;
    *) echo "usage: windows.sh [--test]" >&2; exit 2 ;;
esac

bash "$root/scripts/setup.sh"
packages=(
    g++-mingw-w64-x86-64-posix ninja-build googletest  # the build
    wixl msitools mandoc zip xz-utils                  # the installer, the manual, the zip, Qt
    wine64 socat unzip                                 # the tests under Wine (--test)
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo "windows: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# The prefix is unpacked again only when the tarball changed; its checksum is kept beside it.
stamp="$qt/.stb-tarball.sha256"
if [ -f "$toolchains/qt6-win64.tar.xz" ]; then
    (cd "$toolchains" && sha256sum --check --quiet qt6-win64.tar.xz.sha256)
    if ! cmp -s "$toolchains/qt6-win64.tar.xz.sha256" "$stamp"; then
        echo "== Unpacking Qt for Windows into $qt"
        rm -rf "$qt" && mkdir -p "$qt"
        tar -C "$qt" --strip-components=2 -xJf "$toolchains/qt6-win64.tar.xz" opt/qt6-win64
        cp "$toolchains/qt6-win64.tar.xz.sha256" "$stamp"
    fi
elif [ ! -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    if [ ! -f "$toolchains/build.sh" ]; then
        echo "windows: no Qt for Windows: neither $toolchains/qt6-win64.tar.xz nor its build.sh" >&2
        exit 1
    fi
    echo "== Building Qt for Windows into $qt (about 35 minutes)"
    bash "$toolchains/build.sh" "$qt"
fi

echo "== Building for Windows in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTB_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64-posix.cmake" \
    -DSTB_QT_WIN64="$qt" -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/lib/wine-run.sh" \
    >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G ZIP >/dev/null)
cmake --build "$build" --target msi >/dev/null
ls -l "$build"/stb-downloader-*-win64.*

if $test; then
    bash "$root/scripts/windows-test.sh" "$build"
fi
