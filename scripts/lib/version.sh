# shellcheck shell=bash
# The program's version, as the build in BUILD was configured with it (the project's VERSION in
# CMakeLists.txt, the one place it is written). Prints it, or fails when BUILD has none.
#
#   version=$(project_version BUILD)
project_version() {
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null)
    if [ -z "$version" ]; then
        echo "no project version in $1/CMakeCache.txt" >&2
        return 1
    fi
    printf '%s\n' "$version"
}
