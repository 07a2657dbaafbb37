#!/bin/sh
# Builds Debian's libmosquitto (the client library with its network thread; no TLS, no
# broker, no programs) with the MinGW -posix compilers as a static library for the
# Windows build, from Debian's own source package. Idempotent: once built, the library in
# build/deps/libmosquitto-mingw is kept.
#   scripts/setup-libmosquitto-windows.sh [--force]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
out="$deps/libmosquitto-mingw"
if [ "${1:-}" != "--force" ] && [ -f "$out/lib/libmosquitto_static.a" ] && [ -f "$out/include/mosquitto.h" ]; then
    echo "setup: libmosquitto for the Windows build present"
    exit 0
fi
work="$deps/libmosquitto-src"
rm -rf "$work" "$out"
mkdir -p "$work/lists/partial" "$out/lib" "$out/include"

# A sources list of our own naming the same archive with deb-src, so the machine's
# own lists are left as they are.
src_list="$work/debian-src.sources"
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list"
else
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' >"$src_list"
fi
apt_opts="-o Dir::Etc::sourcelist=$src_list -o Dir::Etc::sourceparts=/nonexistent -o Dir::State::Lists=$work/lists"
# shellcheck disable=SC2086
apt-get $apt_opts update -q >/dev/null
# shellcheck disable=SC2086
(cd "$work" && apt-get $apt_opts source --download-only mosquitto 2>/dev/null >/dev/null)
tarball=$(ls "$work"/mosquitto_*.orig.tar.gz | head -n 1)
tar -xzf "$tarball" -C "$work"
srcdir=$(find "$work" -maxdepth 1 -type d -name 'mosquitto-*' | head -n 1)

gen=""
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
# shellcheck disable=SC2086
cmake -S "$srcdir" -B "$work/build" $gen \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=i686 \
    -DCMAKE_C_COMPILER=i686-w64-mingw32-gcc-posix -DCMAKE_CXX_COMPILER=i686-w64-mingw32-g++-posix \
    -DCMAKE_RC_COMPILER=i686-w64-mingw32-windres -DCMAKE_BUILD_TYPE=Release \
    -DWITH_TLS=OFF -DWITH_CJSON=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF \
    -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_STATIC_LIBRARIES=ON -DWITH_THREADING=ON >/dev/null
cmake --build "$work/build" --target libmosquitto_static >/dev/null
cp "$(find "$work/build" -name libmosquitto_static.a | head -n 1)" "$out/lib/"
cp "$srcdir/include/mosquitto.h" "$out/include/"
[ -f "$srcdir/include/mqtt_protocol.h" ] && cp "$srcdir/include/mqtt_protocol.h" "$out/include/"
basename "$srcdir" >"$out/VERSION"
rm -rf "$work"
echo "setup: libmosquitto for the Windows build in $out"
