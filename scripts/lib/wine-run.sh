#!/usr/bin/env bash
# Runs a program of the Windows build under Wine: PROGRAM.exe [ARGUMENT]...
#
# Qt's DLLs and the compiler's runtime DLLs are found where they were built, through WINEPATH.
# The Wine prefix is $WINEPREFIX, or build/win64/wine; scripts/windows-test.sh makes it and keeps
# a wineserver running beside it, without which each start takes seconds.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
qt=${STB_QT_WIN64:-/opt/qt6-win64}
path="Z:${qt//\//\\}\\bin"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    folder=$(dirname "$(realpath "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)")")
    path+=";Z:${folder//\//\\}"
done
export WINEPREFIX=${WINEPREFIX:-$root/build/win64/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPATH=$path
export QT_PLUGIN_PATH="Z:${qt//\//\\}\\plugins"
exec /usr/lib/wine/wine64 "$@"
