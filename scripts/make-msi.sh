#!/usr/bin/env bash
# Makes the Windows installer, an MSI package, from the program's files as the zip holds them:
#
#   bash scripts/make-msi.sh STAGE VERSION OUTPUT.msi
#
# STAGE is a folder with the files to install (`cmake --install` of a Windows build puts them
# there); VERSION is the product's version (MAJOR.MINOR or MAJOR.MINOR.BUILD), which decides
# which of two installs is the newer. The package is built on Debian with wixl (msitools) from
# data/windows/stb-downloader.wxs. wixl writes no security descriptors, so the settings folder's
# is added to the finished package as a table of its own (MsiLockPermissionsEx), with msibuild.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -ne 3 ]; then
    echo "usage: make-msi.sh STAGE VERSION OUTPUT.msi" >&2
    exit 2
fi
stage=$(cd "$1" && pwd)
version=$2
output=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# wixl finds each file by a name relative to the folder of the source that names it: the
# sources, the staged files and the icon meet in one folder.
cp "$root/data/windows/stb-downloader.wxs" "$work/"
cp "$root/data/icons/stb-downloader.ico" "$work/"
ln -s "$stage" "$work/stage"
# Every staged file, one component each, under the install folder.
(cd "$work" && find stage/ -type f | LC_ALL=C sort |
    wixl-heat --var var.Stage --directory-ref INSTALLDIR --component-group ProgramFiles --win64 \
        -p stage/ >files.wxs)
(cd "$work" && wixl --arch x64 -D Version="$version" -D Stage=stage -D Win64=yes \
    -D Icon=stb-downloader.ico -o package.msi stb-downloader.wxs files.wxs)

# The settings folder %PROGRAMDATA%\NuvarLex: owned by the administrators, with rules of its own
# only (none inherited from %PROGRAMDATA%): administrators and the system have full control,
# users may read and list it. The program trusts its supervisor access sequence only so.
printf '%s\t%s\t%s\t%s\t%s\r\n' \
    MsiLockPermissionsEx LockObject Table SDDLText Condition \
    s72 s72 s32 s0 S255 \
    MsiLockPermissionsEx MsiLockPermissionsEx "" "" "" \
    SettingsFolderRules SettingsFolder CreateFolder \
    'O:BAG:SYD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)' "" \
    >"$work/MsiLockPermissionsEx.idt"
# The table's name line has two fields only.
sed -i '3s/\t\t\t\r$/\r/' "$work/MsiLockPermissionsEx.idt"
msibuild "$work/package.msi" -i "$work/MsiLockPermissionsEx.idt"
mv "$work/package.msi" "$output"
