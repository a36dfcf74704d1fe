#!/usr/bin/env bash
# Makes the Debian package from a configured and built tree and checks what it holds and what
# it depends on. With --install-check, or when CI=true, it also installs the package into this
# machine with apt-get, runs the installed programs, validates the menu entry and removes the
# package again; that needs root (or sudo), so a plain developer run leaves the machine alone.
#
#   bash scripts/package-check.sh BUILD_DIR [--install-check]
set -euo pipefail
dir=$(cd "${1:?usage: package-check.sh BUILD_DIR [--install-check]}" && pwd)
install_check=false
if [ "${2:-}" = "--install-check" ] || [ "${CI:-}" = "true" ]; then
    install_check=true
fi

fail() {
    echo "package-check: $*" >&2
    exit 1
}

# shellcheck source=scripts/lib/version.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/version.sh"
version=$(project_version "$dir") || fail "no version to check against"

rm -rf "$dir/package"
cpack --config "$dir/CPackConfig.cmake" -B "$dir/package" >"$dir/cpack.log" 2>&1 ||
    { cat "$dir/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$dir/package" -maxdepth 1 -name 'stb-downloader_*.deb')
[ -f "$deb" ] || fail "cpack made no package"
echo "package-check: $(basename "$deb")"

# Exactly these files: no test, benchmark or library slips in, and nothing is missing.
expected=(
    ./usr/bin/stb-dashboard
    ./usr/bin/stb-downloader
    ./usr/bin/stb-sim
    ./usr/lib/systemd/system/stb-dashboard.service
    ./usr/share/applications/stb-downloader.desktop
    ./usr/share/icons/hicolor/scalable/apps/stb-downloader.svg
    ./usr/share/man/man1/stb-downloader.1.gz
    ./usr/share/man/man1/stb-dashboard.1.gz
    ./usr/share/man/man1/stb-sim.1.gz
)
for size in 16 32 48 64 128 256; do
    expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/stb-downloader.png")
done
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$actual" != "$wanted" ]; then
    diff <(echo "$wanted") <(echo "$actual") >&2 || true
    fail "the package's files differ from the list above (< wanted, > found)"
fi

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = "stb-downloader" ] || fail "package name is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "version is '$(field Version)', not $version"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
[ -n "$(field Section)" ] || fail "no section"
depends=$(field Depends)
for runtime in libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 qt6-qpa-plugins \
    libpq5 libcpp-httplib0.11; do
    grep -Eq "(^|, )$runtime( |,|$)" <<<"$depends" || fail "Depends lacks $runtime: $depends"
done
echo "package-check: files and dependencies as expected"

$install_check || exit 0

# shellcheck source=scripts/lib/packages.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"
remove() { apt_get remove -y -qq stb-downloader >/dev/null; }
trap remove EXIT
echo "package-check: installing $(basename "$deb") into this machine"
apt_get install -y -qq --no-install-recommends "$deb" >/dev/null

shown=$(/usr/bin/stb-downloader --version)
[ "$shown" = "stb-downloader $version" ] || fail "installed --version shows '$shown'"
# Read whole before it is looked at: grep -q would end at its first match, and the help, cut off
# by a closed pipe, would fail the check under pipefail.
shown=$(/usr/bin/stb-sim --help)
grep -q '^Usage: stb-sim' <<<"$shown" || fail "installed stb-sim --help"
desktop-file-validate /usr/share/applications/stb-downloader.desktop ||
    fail "the installed menu entry does not validate"
[ -f /usr/share/man/man1/stb-downloader.1.gz ] || fail "the manual page is not installed"
shown=$(/usr/bin/stb-dashboard --version)
[ "$shown" = "stb-dashboard $version" ] || fail "installed stb-dashboard --version shows '$shown'"
[ -f /usr/lib/systemd/system/stb-dashboard.service ] || fail "the dashboard's unit is not installed"
# Installed disabled: nothing starts it until its database is set.
if compgen -G "/etc/systemd/system/*.wants/stb-dashboard.service" >/dev/null; then
    fail "the package enabled stb-dashboard.service"
fi

trap - EXIT
remove
[ ! -e /usr/bin/stb-downloader ] || fail "removing the package left /usr/bin/stb-downloader"
echo "package-check: installed, ran and removed"
