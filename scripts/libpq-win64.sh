#!/usr/bin/env bash
# Builds libpq, PostgreSQL's client library, for Windows x86_64 with Debian's mingw-w64 (posix
# threads), with OpenSSL for encrypted connections (sslmode=require and stronger): both from
# Debian's own source packages, postgresql-15 15.18 and openssl 3.0.20. The result is a prefix:
#
#   PREFIX/include       libpq-fe.h, libpq-events.h, postgres_ext.h, pg_config_ext.h, pg_config.h,
#                        openssl/
#   PREFIX/lib           libpq.a (the import library of libpq.dll), OpenSSL's import libraries
#   PREFIX/bin           libpq.dll, libssl-3-x64.dll, libcrypto-3-x64.dll
#   PREFIX/licenses      PostgreSQL's and OpenSSL's licences, and Debian's copyright files
#
#   bash scripts/libpq-win64.sh [PREFIX]      default PREFIX: $STB_LIBPQ_WIN64 or /opt/libpq-win64
#
# It takes a few minutes (OpenSSL's libraries are most of it), so the Windows build
# (scripts/windows.sh) runs it whenever the prefix is missing or was built by another version of
# this script. Each stage's time is printed at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${1:-${STB_LIBPQ_WIN64:-/opt/libpq-win64}}
work=${WORK:-/var/tmp/libpq-win64-build}
jobs=${JOBS:-$(nproc)}
postgresql_version=15.18-0+deb12u1
openssl_version=3.0.20-1~deb12u2
host=x86_64-w64-mingw32

# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
ensure_packages libpq-win64 g++-mingw-w64-x86-64-posix dpkg-dev make perl bison flex

# Debian's source packages: the lists of sources are added once, beside the binary ones.
sources=/etc/apt/sources.list.d/debian-src.sources
if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$sources"
    update_package_lists
fi

started=$(date +%s)
rm -rf "$work" && mkdir -p "$work" && cd "$work"
# apt checks each file against the checksums of the signed source lists.
apt-get source -qq --download-only "postgresql-15=$postgresql_version" "openssl=$openssl_version" 2>&1 |
    grep -v '^W: Download is performed unsandboxed' || true
# (dpkg-source has no key to check the .dsc signatures against: apt has checked the files.)
dpkg-source -x "postgresql-15_${postgresql_version}.dsc" postgresql >unpack.log 2>&1
dpkg-source -x "openssl_${openssl_version}.dsc" openssl >>unpack.log 2>&1
fetched=$(date +%s)

map="-ffile-prefix-map=$work/=/build/"
rm -rf "$prefix" && mkdir -p "$prefix"/{include,lib,bin,licenses}

# OpenSSL's two DLLs and their import libraries only: no static libraries (they would compile
# libcrypto a second time), no command-line program, no tests, no engines. The folders compiled
# into the DLLs, where OpenSSL looks for its configuration and the modules that it names, are in
# C:\Program Files\OpenSSL, where only an administrator may write: a folder named after this
# machine's prefix would be C:\opt\..., which any account may make and fill.
(cd openssl &&
    ./Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix --libdir=lib \
        --prefix="C:/Program Files/OpenSSL" \
        shared no-tests no-engine "$map" >"$work/configure-openssl.log" &&
    make build_generated >"$work/build-openssl.log" 2>&1 &&
    make -j"$jobs" libcrypto-3-x64.dll libssl-3-x64.dll >>"$work/build-openssl.log" 2>&1)
cp openssl/{libcrypto-3-x64.dll,libssl-3-x64.dll} "$prefix/bin/"
cp openssl/{libcrypto.dll.a,libssl.dll.a} "$prefix/lib/"
mkdir -p "$prefix/include/openssl"
cp openssl/include/openssl/*.h "$prefix/include/openssl/"
openssl_built=$(date +%s)

# libpq alone, with OpenSSL; PostgreSQL's configure finds OpenSSL's import libraries by name.
# libpq reads the system-wide service file from the folder given as sysconfdir, for the same
# reason one that only an administrator may write to.
(cd postgresql &&
    ./configure --host=$host CC=$host-gcc-posix CFLAGS="-O2 $map" --prefix="$prefix" \
        --sysconfdir="C:/Program Files/Common Files/PostgreSQL" \
        --without-readline --without-zlib --without-icu --with-ssl=openssl \
        --with-includes="$prefix/include" --with-libraries="$prefix/lib" >"$work/configure-postgresql.log" &&
    make -j"$jobs" -C src/interfaces/libpq >"$work/build-libpq.log" 2>&1)
cp postgresql/src/interfaces/libpq/libpq.dll "$prefix/bin/"
cp postgresql/src/interfaces/libpq/libpq.a "$prefix/lib/"
cp postgresql/src/interfaces/libpq/{libpq-fe.h,libpq-events.h} \
    postgresql/src/include/{postgres_ext.h,pg_config_ext.h,pg_config.h} "$prefix/include/"
libpq_built=$(date +%s)

# What the licences ask of a program that ships these libraries: their texts beside it.
cp postgresql/COPYRIGHT "$prefix/licenses/PostgreSQL-COPYRIGHT.txt"
cp postgresql/debian/copyright "$prefix/licenses/postgresql-15.debian-copyright.txt"
cp openssl/LICENSE.txt "$prefix/licenses/OpenSSL-LICENSE.txt"
cp openssl/debian/copyright "$prefix/licenses/openssl.debian-copyright.txt"
# Some leftovers name the build folder; it means nothing once installed.
{ grep -rlI "$work" "$prefix" || true; } | xargs -r sed -i "s|$work|/build|g"
sha256sum "$root/scripts/libpq-win64.sh" | cut -d' ' -f1 >"$prefix/.stb-recipe.sha256"
{
    echo "postgresql-15 $postgresql_version, openssl $openssl_version, built $(date -u +%FT%TZ)"
    echo "sources fetched and unpacked: $((fetched - started)) s"
    echo "OpenSSL's libraries: $((openssl_built - fetched)) s"
    echo "libpq: $((libpq_built - openssl_built)) s"
    echo "in all: $((libpq_built - started)) s on $jobs jobs"
} | tee "$prefix/BUILD-TIMES.txt"
echo "libpq $postgresql_version for Windows x86_64 (with OpenSSL $openssl_version) in $prefix"
