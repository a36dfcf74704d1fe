# Installing Debian packages, for the project's scripts: source this file, then
#   ensure_packages LABEL PACKAGE...
# installs those of the packages that are not installed yet (and returns at once when none is
# missing), saying on standard error which ones, under LABEL.
#
# Another apt-get (an unattended upgrade, a second set-up, a script of another checkout) may hold
# the package database: apt-get waits for its lock for up to ten minutes instead of failing at
# once. apt-get update does not wait for the package lists' lock by itself, so it is tried again
# while that lock is what stops it.

ensure_packages() {
    local label=$1 package
    shift
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    local lock_wait=(-o DPkg::Lock::Timeout=600)
    echo "$label: installing ${missing[*]}" >&2
    local output updated=false
    for _ in $(seq 60); do
        if output=$("${sudo[@]}" apt-get "${lock_wait[@]}" update -qq 2>&1); then
            updated=true
            break
        fi
        grep -q "Could not get lock" <<<"$output" || break
        sleep 10
    done
    if ! $updated; then
        echo "$output" >&2
        return 1
    fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock_wait[@]}" install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null
}
