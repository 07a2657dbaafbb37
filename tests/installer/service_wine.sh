#!/bin/sh
# The monitor's service under Wine, installed by the station package in a throw-away
# prefix of this run: the service as the package writes it (quoted image path, the
# low-privileged account, automatic start, the Event Log source) and the sample
# configuration; "sc start" with a configuration naming the installed LouthSim, the
# page served where it says, the daily log; "sc stop" within 5 s; a configuration with
# a bad key refused with the file and the line, the service left stopped; removal
# (the service and its source gone, the configuration left).
#   service_wine.sh <package> <sample monitor.toml>
set -eu
msi=$1
sample=$2

export WINEPREFIX="${KEL_WINEPREFIX:-/tmp/kel-wine}-service-$$"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY || true
. "$(cd "$(dirname "$0")" && pwd)/installed_sim.sh"
work=$(mktemp -d /tmp/kel-service-XXXXXX)
sim=""
cleanup() {
    [ -n "$sim" ] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
    wine sc stop KelAtmnMonitor >/dev/null 2>&1 || true
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() {
    echo "FAIL: $*"
    for f in "$data"/logs/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
    exit 1
}
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# state: the service's state word ("RUNNING", "STOPPED", ...), or "NONE".
state() {
    wine sc query KelAtmnMonitor 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' | grep . || echo NONE
}
# wait_state STATE SECONDS: false when the service is not in STATE by then.
wait_state() {
    i=0
    while [ "$(state)" != "$1" ]; do
        [ $i -lt $(($2 * 10)) ] || return 1
        i=$((i + 1)); sleep 0.1
    done
}
regq() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }

step "prefix"
wine wineboot -i >/dev/null 2>&1
wineserver -w
dir="$WINEPREFIX/drive_c/Program Files/KelAtmnStub"
data="$WINEPREFIX/drive_c/ProgramData/KelAtmn"
svc='HKLM\System\CurrentControlSet\Services\KelAtmnMonitor'
src='HKLM\System\CurrentControlSet\Services\EventLog\Application\KelAtmnMonitor'

step "install: msiexec /i $(basename "$msi") ADDLOCAL=ALL /qn"
wine msiexec /i "$(winepath -w "$msi")" ADDLOCAL=ALL /qn || fail "msiexec /i"
image=$(regq "$svc" ImagePath)
echo "image path: $image"
[ "$image" = '"C:\Program Files\KelAtmnStub\PlaylistMonitor.exe" --service' ] || fail "image path $image"
[ "$(regq "$svc" ObjectName)" = 'NT AUTHORITY\LocalService' ] || fail "account $(regq "$svc" ObjectName)"
[ "$(regq "$svc" Start)" = 0x2 ] || fail "start type $(regq "$svc" Start) (automatic is 0x2)"
[ "$(regq "$svc" DisplayName)" = 'KelAtmn Playlist Monitor' ] || fail "display name"
[ "$(regq "$src" EventMessageFile)" = 'C:\Program Files\KelAtmnStub\PlaylistMonitor.exe' ] ||
    fail "Event Log source: message file $(regq "$src" EventMessageFile)"
cmp "$data/monitor.toml" "$sample" || fail "the sample configuration is not in ProgramData"

# An automatic service starts with Wine's service manager: stopped before it is set up.
wine sc stop KelAtmnMonitor >/dev/null 2>&1 || true
wait_state STOPPED 10 || fail "the service did not stop before the test"

step "LouthSim and the service's configuration"
# The simulator's control port (the one after its own) is how it is ended.
start_installed_sim
web=$(free_port)
cat >"$data/monitor.toml" <<EOF
[http]
listen = "127.0.0.1:$web"

[log]
file = "events.log"

[asrun]
file = "asrun-%Y-%m-%d.csv"

[[channel]]
label = "Studio A"
louth = "127.0.0.1:$port"
lists = [1]
EOF

step "sc start: the page at 127.0.0.1:$web"
wine sc start KelAtmnMonitor >/dev/null || fail "sc start"
wait_state RUNNING 30 || fail "the service is $(state), not RUNNING"
python3 - "$web" <<'EOT' || fail "the service's page"
import json, sys, time, urllib.request
url = "http://127.0.0.1:%s/" % sys.argv[1]
deadline = time.time() + 60
while True:
    try:
        page = urllib.request.urlopen(url, timeout=3).read().decode()
        state = json.loads(urllib.request.urlopen(url + "api/state", timeout=3).read())
        labels = [c.get("label") for c in state.get("channels", [])]
        entries = sum(len(l.get("entries", [])) for c in state.get("channels", []) for l in c.get("lists", []))
        if "Studio A" in labels and entries > 0 and "<html" in page.lower():
            print("page served; channels %s, %d entries" % (labels, entries))
            break
    except Exception as e:
        last = e
    if time.time() > deadline:
        sys.exit("no page with the channel's entries: %s" % (last if "last" in dir() else "nothing"))
    time.sleep(0.5)
EOT

# Something on air, so that the stop has an as-run row to write.
i=0
until grep -q ' EntryOnAir ' "$data/events.log" 2>/dev/null; do
    [ $i -lt 600 ] || fail "nothing went on air"
    i=$((i + 1)); sleep 0.1
done

step "sc stop: stopped within 5 s, as Ctrl-C closes"
t0=$(date +%s%N)
wine sc stop KelAtmnMonitor >/dev/null || fail "sc stop"
wait_state STOPPED 10 || fail "the service is $(state) 10 s after sc stop"
ms=$((($(date +%s%N) - t0) / 1000000))
echo "stopped in $ms ms"
[ $ms -le 5000 ] || fail "stopped in $ms ms"
log=$(ls "$data"/logs/monitor-*.log 2>/dev/null | head -1)
[ -n "$log" ] || fail "no daily log in ProgramData\\KelAtmn\\logs"
tr -d '\r' <"$log" | sed -n '1,3p'
for want in 'started with C:\\ProgramData\\KelAtmn\\monitor.toml' 'web rundown at http://127.0.0.1:' ' EntryAdded ' \
            ' Disconnected' 'stopped (status 0)'; do
    grep -q "$want" "$log" || fail "the daily log has no '$want'"
done
grep -q ' EntryAdded ' "$data/events.log" || fail "the configuration's --log (a path of the service's folder) has no notices"
# What was on air when the service stopped has its row, ended by the stop.
asrun=$(ls "$data"/asrun-*.csv 2>/dev/null | head -1)
[ -n "$asrun" ] || fail "no as-run file in the service's folder"
grep -q 'stopped' "$asrun" || { cat "$asrun"; fail "the as-run file has no row ended by the stop"; }
echo "as-run: $(($(wc -l <"$asrun") - 1)) rows"

step "started before its automation system: running, waiting, stopped cleanly"
cat >"$data/monitor.toml" <<EOF
[monitor]
wait = true

[[channel]]
label = "Studio B"
louth = "127.0.0.1:$(free_port)"
EOF
wine sc start KelAtmnMonitor >/dev/null || fail "sc start"
wait_state RUNNING 30 || fail "the service waiting for its system is $(state), not RUNNING"
i=0
until grep -q 'waiting for the Louth automation system' "$log"; do
    [ $i -lt 300 ] || fail "the daily log does not say the service waits"
    i=$((i + 1)); sleep 0.1
done
wine sc stop KelAtmnMonitor >/dev/null || fail "sc stop"
wait_state STOPPED 10 || fail "the waiting service is $(state) 10 s after sc stop"
wine sc query KelAtmnMonitor | tr -d '\r' | grep -q 'SERVICE_EXIT_CODE *: *0 ' || {
    wine sc query KelAtmnMonitor; fail "a stop while waiting is told as a failure"; }

step "a bad key: refused with the file and the line, the service left stopped"
printf '[http]\nlisten = "127.0.0.1:%s"\nhtpp = 1\n' "$web" >"$data/monitor.toml"
wine sc start KelAtmnMonitor >/dev/null 2>&1 || true
wait_state STOPPED 20 || fail "the service is $(state) with a bad configuration"
wine sc query KelAtmnMonitor | tr -d '\r' | grep -q 'SERVICE_EXIT_CODE *: *2 ' || {
    wine sc query KelAtmnMonitor; fail "the service's own exit code is not 2"; }
grep -q "the configuration is refused: C:\\\\ProgramData\\\\KelAtmn\\\\monitor.toml:3: unknown key 'htpp' in \[http\]" "$log" ||
    fail "the daily log does not name the file, the line and the key"
grep 'refused' "$log" | tr -d '\r' | tail -1

step "remove: msiexec /x"
python3 - "$port" <<'EOT' 2>/dev/null || true
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1]) + 1), timeout=2)
s.sendall(b"quit\n")
s.recv(100)
EOT
wait "$sim" 2>/dev/null || true
sim=""
cp "$data/monitor.toml" "$work/kept.toml"
wine msiexec /x "$(winepath -w "$msi")" /qn || fail "msiexec /x"
[ "$(state)" = NONE ] || fail "the service is still there: $(state)"
wine reg query "$svc" >/dev/null 2>&1 && fail "the service's key is left"
wine reg query "$src" >/dev/null 2>&1 && fail "the Event Log source is left"
[ -e "$dir" ] && { find "$dir"; fail "files left in Program Files"; }
cmp "$data/monitor.toml" "$work/kept.toml" || fail "the configuration was not left as it was"
echo "service under Wine: all steps passed"
