#!/bin/sh
# The station package under Wine, in a throw-away prefix of this run: a silent
# install; the classes and the type library registered into Program Files; the
# package's keys against those regsvr32 writes for the installed module; the
# installed monitor and the kit's sample host against the installed LouthSim, by
# ProgID; the installed-programs entry (publisher, size, location, help link, icon);
# the binaries stripped, their symbols in the zip beside the package; a monitor.toml
# already in ProgramData kept as it is; a later package over it (one product, the new
# file version, the configuration still the engineer's); removal (no file, no key
# left: registry exports before and after; the configuration left).
#   installer_wine.sh <package> <later package> <later version> <publisher>
set -eu
msi=$1
next_msi=$2
next_version=$3
publisher=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/installed_sim.sh"
reg="python3 $here/regfile.py"

export WINEPREFIX="${KEL_WINEPREFIX:-/tmp/kel-wine}-installer-$$"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY || true
work=$(mktemp -d /tmp/kel-installer-XXXXXX)
sim=""
cleanup() {
    [ -n "$sim" ] && stop_sim
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }

export_all() {   # export_all NAME: the registry parts a package touches
    wine reg export 'HKLM\Software' "$work/$1-hklm.reg" /y >/dev/null 2>&1 || fail "reg export HKLM"
    wine reg export 'HKCU\Software' "$work/$1-hkcu.reg" /y >/dev/null 2>&1 || fail "reg export HKCU"
}
classes() {      # classes NAME: HKCR alone
    wine reg export 'HKLM\Software\Classes' "$work/$1.reg" /y >/dev/null 2>&1 || fail "reg export HKCR"
}

step "prefix"
wine wineboot -i >/dev/null 2>&1
wineserver -w
pf="$WINEPREFIX/drive_c/Program Files"
dir="$pf/KelAtmnStub"
export_all base
classes base
ls -R "$pf" >"$work/files-base.txt"

# An engineer's configuration that is there before the package: never replaced.
data="$WINEPREFIX/drive_c/ProgramData/KelAtmn"
mkdir -p "$data"
printf '# the station'"'"'s own\n[http]\nlisten = "127.0.0.1:8099"\n' >"$data/monitor.toml"
cp "$data/monitor.toml" "$work/station.toml"

step "silent install: msiexec /i $(basename "$msi") /qn"
wine msiexec /i "$(winepath -w "$msi")" /qn || fail "msiexec /i"
for f in KelAtmnStub.dll APILIB32.dll PlaylistMonitor.exe LouthSim.exe README.txt scenarios/sample-hour.scn \
         kit/KelAtmnStub.tlb kit/KelAtmnStub.idl kit/KelAtmnContract.h kit/KelAtmnGuids.cpp \
         kit/minimal_host.cpp kit/minimal_host.exe kit/README.md; do
    [ -f "$dir/$f" ] || fail "not installed: $f"
done

cmp "$data/monitor.toml" "$work/station.toml" || fail "the package replaced the configuration already there"

step "the installed-programs entry"
export_all installed
python3 - "$work/installed-hklm.reg" "$here" "$publisher" "$dir" "$data/monitor.toml" "$WINEPREFIX" <<'EOT' || fail "the installed-programs entry"
import os, sys
sys.path.insert(0, sys.argv[2])
import regfile
keys = regfile.load(sys.argv[1])
publisher, folder, config, prefix = sys.argv[3:7]
root = "hkey_local_machine\\software\\microsoft\\windows\\currentversion\\uninstall\\"
entries = [v for low, (name, v) in keys.items() if low.startswith(root) and v.get("DisplayName") == "KelAtmnStub"]
assert len(entries) == 1, "%d entries" % len(entries)
e = entries[0]
for k in ("Publisher", "InstallLocation", "HelpLink", "Size"):
    print("%s: %s" % (k, e.get(k)))
assert e.get("Publisher") == publisher, "publisher %r" % e.get("Publisher")
assert e.get("InstallLocation", "").rstrip("\\").lower() == "c:\\program files\\kelatmnstub", e.get("InstallLocation")
assert e.get("HelpLink", "").startswith("https://"), "help link %r" % e.get("HelpLink")
# The size shown: what the package installed, in KB.
files = [os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs] + [config]
kb = sum(os.path.getsize(f) for f in files) / 1024
assert abs(int(e.get("Size", "0")) - kb) <= 4, "size %s KB, installed %.0f KB" % (e.get("Size"), kb)
# The icon: Windows Installer's product record names the cached file.
icons = [v["ProductIcon"] for low, (name, v) in keys.items()
         if low.startswith("hkey_local_machine\\software\\classes\\installer\\products\\") and "ProductIcon" in v]
assert icons, "no ProductIcon"
path = os.path.join(prefix, "drive_c", icons[0][3:].replace("\\", "/"))
data = open(path, "rb").read()
assert data[:4] == b"\0\0\1\0" and data[4] > 0, "%s is not an icon" % icons[0]
print("icon: %s, %d images" % (icons[0], data[4]))
EOT

step "the binaries are stripped; their symbols are beside the package"
objdump=$(command -v i686-w64-mingw32-objdump) || fail "i686-w64-mingw32-objdump is missing"
objcopy=$(command -v i686-w64-mingw32-objcopy) || fail "i686-w64-mingw32-objcopy is missing"
python3 - "$objdump" "$objcopy" "$dir" "${msi%.msi}-symbols.zip" "$work" <<'EOT' || fail "stripped binaries and their symbols"
import os, subprocess, sys, zipfile, zlib
objdump, _, folder, symbols, work = sys.argv[1:6]
z = zipfile.ZipFile(symbols)
for rel in ("KelAtmnStub.dll", "APILIB32.dll", "PlaylistMonitor.exe", "LouthSim.exe", "kit/minimal_host.exe"):
    binary = os.path.join(folder, rel)
    sections = subprocess.run([objdump, "-h", binary], capture_output=True, text=True, check=True).stdout
    assert ".debug_info" not in sections, rel + " still holds its debug information"
    # The debug link: the symbols file's name, then (4-aligned) its CRC-32.
    dump = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", binary], capture_output=True, text=True,
                          check=True).stdout
    # " ADDRESS 4150494c 49423332 2e646c6c 2e646562  APILIB32.dll.deb": the hex is the
    # 35 columns after the address.
    link = b"".join(bytes.fromhex(l[len(l.split()[0]) + 2:][:35].replace(" ", "")) for l in dump.splitlines()
                    if l.startswith(" ") and len(l.split()) > 1)
    assert link, rel + " has no debug link"
    name = link[:link.index(b"\0")].decode()
    crc = int.from_bytes(link[-4:], "little")
    debug = z.read(name)
    assert zlib.crc32(debug) == crc, "%s: the link's CRC is not that of %s" % (rel, name)
    assert b".debug_info" in debug, name + " holds no debug information"
    print("%-22s %8d bytes, symbols %s (%d bytes)" % (rel, os.path.getsize(binary), name, len(debug)))
EOT

step "the class's InprocServer32 points into Program Files; the type library is registered"
for clsid in '{45202864-6A64-46E8-B04C-4058F7D69B0E}' '{9C3AA5C4-9AA3-43C1-BECD-4DF3CD0518B6}'; do
    wine reg query "HKCR\\CLSID\\$clsid\\InprocServer32" >"$work/q.txt" 2>&1 || fail "no InprocServer32 for $clsid"
    tr -d '\r' <"$work/q.txt"
    server=$(tr -d '\r' <"$work/q.txt" | sed -n 's/^ *(Default) *REG_SZ *//p')
    [ "$(realpath "$(winepath -u "$server")")" = "$(realpath "$dir/KelAtmnStub.dll")" ] || fail "InprocServer32 '$server' is not the installed module"
    grep -q 'ThreadingModel *REG_SZ *Apartment' "$work/q.txt" || fail "threading model of $clsid"
done
wine reg query 'HKCR\Typelib\{8A4B4C87-D9BB-4B9A-9DAF-CD4F5744F74D}\1.0\409\win32' >"$work/q.txt" 2>&1 ||
    fail "type library not registered"
tlb=$(tr -d '\r' <"$work/q.txt" | sed -n 's/^ *(Default) *REG_SZ *//p')
echo "type library: $tlb"
[ "$(realpath "$(winepath -u "$tlb")")" = "$(realpath "$dir/KelAtmnStub.dll")" ] || fail "type library registered at '$tlb'"
classes package

step "the package's keys against regsvr32's for the installed module"
# regsvr32 /u takes away what the module registers; that must be all the package
# wrote (only Windows Installer's own records stay), and regsvr32 then writes it back.
(cd "$dir" && wine regsvr32 /s /u KelAtmnStub.dll) || fail "regsvr32 /u"
classes unregistered
rc=0
$reg diff "$work/base.reg" "$work/unregistered.reg" >"$work/d.txt" || rc=$?
[ $rc -le 1 ] || fail "regfile.py diff: status $rc"
if grep -v 'Software\\Classes\\Installer' "$work/d.txt" | grep -q .; then
    cat "$work/d.txt"; fail "regsvr32 /u left keys the package wrote, or took others"
fi
(cd "$dir" && wine regsvr32 /s KelAtmnStub.dll) || fail "regsvr32"
classes regsvr32
$reg same "$work/base.reg" "$work/package.reg" "$work/unregistered.reg" "$work/regsvr32.reg" ||
    fail "the package's keys differ from regsvr32's"

# The installed programs, against the installed simulator.
stop_sim() {
    python3 - "$port" <<'EOT' 2>/dev/null || true
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1]) + 1), timeout=2)
s.sendall(b"quit\n")
s.recv(100)
EOT
    i=0
    while kill -0 "$sim" 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    sim=""
}

step "the installed monitor finds the class by its ProgID and reports events"
start_installed_sim
(cd "$work" && wine "$(winepath -w "$dir/PlaylistMonitor.exe")" --louth "127.0.0.1:$port" --list 1 \
    --events --duration 8) >"$work/monitor.txt" 2>"$work/monitor.err" || { cat "$work/monitor.err"; fail "monitor"; }
tr -d '\r' <"$work/monitor.err"
grep -q 'registering' "$work/monitor.err" && fail "the monitor registered the module itself"
for e in Connected EntryAdded EntryOnAir Summary; do
    grep -q "\"event\":\"$e\"" "$work/monitor.txt" || { cat "$work/monitor.txt"; fail "monitor reported no $e"; }
done
echo "monitor: $(grep -c '"event":"EntryAdded"' "$work/monitor.txt") EntryAdded, $(grep -c '"event":"EntryOnAir"' "$work/monitor.txt") EntryOnAir"

step "the kit's minimal_host"
stop_sim
start_installed_sim
(cd "$work" && wine "$(winepath -w "$dir/kit/minimal_host.exe")" "127.0.0.1:$port" 6) >"$work/host.txt" 2>&1 ||
    { cat "$work/host.txt"; fail "minimal_host"; }
tr -d '\r' <"$work/host.txt" | sed -n '1,3p;$p'
for e in 'EntryAdded list=1 id=' 'EntryOnAir list=1 ' 'PlaylistClosed list=1 '; do
    grep -q "^$e" "$work/host.txt" || fail "minimal_host printed no '$e' line"
done
# The closing notices come last: nothing after the first PlaylistClosed but others.
tr -d '\r' <"$work/host.txt" | sed -n '/^PlaylistClosed/,$p' | grep -v '^PlaylistClosed' && fail "a notice after Disconnect"
# A bad command line: usage and status 2, no connection tried.
for args in "" "127.0.0.1" "127.0.0.1:$port ten" "127.0.0.1:$port -1" "127.0.0.1:$port 5 extra" '"><x:1'; do
    rc=0
    # shellcheck disable=SC2086
    wine "$(winepath -w "$dir/kit/minimal_host.exe")" $args >/dev/null 2>"$work/usage.txt" || rc=$?
    [ $rc = 2 ] && grep -q usage "$work/usage.txt" || fail "minimal_host $args: status $rc"
done
stop_sim

step "a later package over it: $(basename "$next_msi")"
printf '# edited after the install\n' >>"$data/monitor.toml"
cp "$data/monitor.toml" "$work/station.toml"
wine msiexec /i "$(winepath -w "$next_msi")" /qn || fail "msiexec /i of the later package"
cmp "$data/monitor.toml" "$work/station.toml" || fail "the later package replaced the configuration"
version=$(python3 - "$dir/KelAtmnStub.dll" <<'EOT'
import struct, sys
d = open(sys.argv[1], "rb").read()
i = d.find(b"\xbd\x04\xef\xfe")
ms, ls = struct.unpack_from("<II", d, i + 8)
print("%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
EOT
)
echo "installed KelAtmnStub.dll: file version $version"
[ "$version" = "$next_version" ] || fail "file version $version, the later package holds $next_version"
export_all upgraded
# One entry in the installed programs, showing the later version.
products=$(cd "$here" && python3 -c '
import sys, regfile
keys = regfile.load(sys.argv[1])
root = "hkey_local_machine\\software\\microsoft\\windows\\currentversion\\uninstall\\"
for low, (name, values) in sorted(keys.items()):
    if low.startswith(root) and values.get("DisplayName") == "KelAtmnStub":
        print(values.get("DisplayVersion"))
' "$work/upgraded-hklm.reg")
echo "installed products named KelAtmnStub, by version: $products"
[ "$products" = "$next_version" ] || fail "installed products after the upgrade: $products"

step "remove: msiexec /x"
wine msiexec /x "$(winepath -w "$next_msi")" /qn || fail "msiexec /x"
[ -e "$dir" ] && { find "$dir"; fail "files left in $dir"; }
ls -R "$pf" >"$work/files-removed.txt"
diff "$work/files-base.txt" "$work/files-removed.txt" || fail "Program Files differs from before the install"
export_all removed
# Windows Installer keeps its own containers, empty, once it has been used: these
# exact keys, and no value in them, may stay.
classes_i='HKEY_LOCAL_MACHINE\Software\Classes\Installer'
msi_i='HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer'
set -- --ignore-empty "$classes_i"
for k in "$classes_i\Features" "$classes_i\Products" "$classes_i\UpgradeCodes" "$msi_i\UpgradeCodes" \
         "$msi_i\UserData" "$msi_i\UserData\S-1-5-18" "$msi_i\UserData\S-1-5-18\Components" \
         "$msi_i\UserData\S-1-5-18\Products"; do
    set -- "$@" --ignore-empty "$k"
done
# The configuration is a permanent component: Windows Installer keeps its record.
$reg diff "$work/base-hklm.reg" "$work/removed-hklm.reg" "$@" --permanent 'C:\ProgramData\KelAtmn\monitor.toml' ||
    fail "keys left in HKLM after removal"
$reg diff "$work/base-hkcu.reg" "$work/removed-hkcu.reg" || fail "keys left in HKCU after removal"
cmp "$data/monitor.toml" "$work/station.toml" || fail "removal took or changed the configuration"
echo "installer under Wine: all steps passed"
