#!/bin/sh
# Installs what the two builds need on a Debian 12 machine; skips what is there.
set -eu

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS="cmake ninja-build iproute2 nftables vde2 g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest \
libbenchmark-dev libpugixml-dev nlohmann-json3-dev libboost1.81-dev chromium python3 tzdata netcat-openbsd tmux \
mosquitto mosquitto-clients libmosquitto-dev prometheus libtomlplusplus-dev \
g++-mingw-w64-i686 mingw-w64-tools wine wine32 libwine-dev wixl msitools"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
else
    echo "setup: all packages present"
fi

# The Windows build's MQTT client library, from Debian's source of the same library.
"$(dirname "$0")/setup-libmosquitto-windows.sh"
