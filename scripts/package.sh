#!/bin/sh
# The packages: the station package (Windows build) and the monitor's Debian package
# (native release build), each built from what is missing only.
#   scripts/package.sh [msi|deb]   (both without an argument)
# msi: build/windows/KelAtmnStub-<version>.msi with Debian's wixl, and beside it
#      KelAtmnStub-<version>-symbols.zip (the installed binaries' symbols); the version is
#      KEL_VERSION of the top CMakeLists.txt, the one the module's version block shows.
# deb: build/release/kelatmn-monitor_<version>_<arch>.deb with dpkg-deb: PlaylistMonitor
#      and its library in /usr/lib/kelatmn, the systemd unit kelatmn-monitor@.service,
#      the sample configuration; only the PlaylistMonitor target is built.
# Prints the path of each package written.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
case "$what" in
  all|msi|deb) ;;
  *) echo "usage: scripts/package.sh [msi|deb]" >&2; exit 2 ;;
esac

if [ "$what" != deb ]; then
    command -v wixl >/dev/null 2>&1 || { echo "package.sh: wixl is missing (scripts/setup.sh installs it)" >&2; exit 1; }
    "$root/scripts/build.sh" windows msi >&2
    msi=$(sed -n 's/^KEL_MSI:INTERNAL=//p' "$root/build/windows/CMakeCache.txt")
    [ -f "$msi" ] || { echo "package.sh: no package written" >&2; exit 1; }
    echo "$msi"
fi

[ "$what" = msi ] && exit 0
command -v dpkg-deb >/dev/null 2>&1 || { echo "package.sh: dpkg-deb is missing" >&2; exit 1; }
"$root/scripts/build.sh" release PlaylistMonitor >&2
bin="$root/build/release/bin"
version=$(sed -n 's/^set(KEL_VERSION \([0-9.]*\))$/\1/p' "$root/CMakeLists.txt")
publisher=$(sed -n 's/^set(KEL_PUBLISHER "\(.*\)")$/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
stage="$root/build/release/deb"
deb="$root/build/release/kelatmn-monitor_${version}_${arch}.deb"
rm -rf "$stage"
mkdir -p "$stage/DEBIAN" "$stage/usr/lib/kelatmn" "$stage/usr/bin" "$stage/usr/lib/systemd/system" \
         "$stage/usr/share/doc/kelatmn-monitor/examples" "$stage/etc/kelatmn"
install -m 755 -s "$bin/PlaylistMonitor" "$stage/usr/lib/kelatmn/PlaylistMonitor"
# Our own shared libraries the program takes (found beside it: its run path is $ORIGIN).
for lib in $(ldd "$bin/PlaylistMonitor" | awk '$3 ~ /^\// {print $3}'); do
    case "$lib" in
      "$root"/*) install -m 644 -s "$lib" "$stage/usr/lib/kelatmn/$(basename "$lib")" ;;
    esac
done
ln -s ../lib/kelatmn/PlaylistMonitor "$stage/usr/bin/PlaylistMonitor"
install -m 644 "$root/Installer/linux/kelatmn-monitor@.service" "$stage/usr/lib/systemd/system/"
install -m 644 "$root/PlaylistMonitor/samples/monitor.toml" "$stage/usr/share/doc/kelatmn-monitor/examples/"
install -m 644 "$root/PlaylistMonitor/README.md" "$stage/usr/share/doc/kelatmn-monitor/README.md"
# The system's libraries, as the Debian packages that hold them.
depends=$(for lib in $(ldd "$bin/PlaylistMonitor" | awk '$3 ~ /^\// {print $3}'); do
    case "$lib" in "$root"/*) continue ;; esac
    dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true
done | cut -d: -f1 | sort -u | paste -sd, - | sed 's/,/, /g')
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: kelatmn-monitor
Version: $version
Architecture: $arch
Maintainer: $publisher <support@kelatmn.example>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: KelAtmn playlist monitor and fleet view
 PlaylistMonitor watches the playlists of Louth automation systems and Tarvo
 schedules, serves the web rundown and /metrics for Prometheus, writes the
 as-run log and publishes to the facility's MQTT broker; with --fleet it shows
 every monitor on a broker. The unit kelatmn-monitor@NAME.service runs it with
 /etc/kelatmn/NAME.toml (a sample is in /usr/share/doc/kelatmn-monitor/examples).
EOF
# The packaged program through its link, finding its library beside it, taking the sample.
"$stage/usr/bin/PlaylistMonitor" --config "$stage/usr/share/doc/kelatmn-monitor/examples/monitor.toml" --version >&2 ||
    { echo "package.sh: the packaged PlaylistMonitor does not run" >&2; exit 1; }
# The unit as systemd reads it, where the tool is there.
if command -v systemd-analyze >/dev/null 2>&1; then
    cp "$stage/usr/lib/systemd/system/kelatmn-monitor@.service" "$stage/kelatmn-monitor@check.service"
    sed -i "s|^ExecStart=/usr/bin/PlaylistMonitor|ExecStart=$stage/usr/lib/kelatmn/PlaylistMonitor|" \
        "$stage/kelatmn-monitor@check.service"
    out=$(systemd-analyze verify "$stage/kelatmn-monitor@check.service" 2>&1 || true)
    rm -f "$stage/kelatmn-monitor@check.service"
    [ -z "$out" ] || { echo "$out" >&2; echo "package.sh: systemd-analyze verify refused the unit" >&2; exit 1; }
fi
dpkg-deb --root-owner-group --build "$stage" "$deb" >&2
echo "$deb"
