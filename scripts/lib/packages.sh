# Installing Debian packages, for the project's scripts: source this file, then
#   ensure_packages LABEL PACKAGE...
# installs those of the packages that are not installed yet (and returns at once when none is
# missing), saying on standard error which ones, under LABEL. apt_get and update_package_lists
# are for scripts that ask apt for more than that.
#
# Another apt-get (an unattended upgrade, a second set-up, a script of another checkout) may hold
# the package database: apt-get waits for its lock for up to ten minutes instead of failing at
# once. apt-get update does not wait for the package lists' lock by itself, so it is tried again
# while that lock is what stops it.

# apt_get ARGUMENT...: apt-get as root (through sudo when not root), asking no questions, waiting
# for the package database's lock.
apt_get() {
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# update_package_lists: apt-get update, waiting for the package lists' lock; says what apt-get
# said only when it fails.
update_package_lists() {
    local output
    for _ in $(seq 60); do
        output=$(apt_get update -qq 2>&1) && return 0
        grep -q "Could not get lock" <<<"$output" || break
        sleep 10
    done
    echo "$output" >&2
    return 1
}

ensure_packages() {
    local label=$1 package
    shift
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    echo "$label: installing ${missing[*]}" >&2
    update_package_lists || return 1
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
