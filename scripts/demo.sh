#!/bin/sh
# The live demo: LouthSim plays a sample broadcast hour (LouthSim/scenarios/sample-hour.scn)
# and PlaylistMonitor shows what the Louth component reports, redrawn as events go on air.
#   scripts/demo.sh [--native|--windows] [--duration S] [--speed F] [--events]
#                   [--http [ADDR:]PORT] [--as-run FILE] [--channels N]
#     --windows     the default, the product path: the Windows build under Wine
#                   (KelAtmnStub.dll registered in the demo's own Wine prefix with
#                   regsvr32 and created through CoCreateInstance by its ProgID)
#     --native      the same code in the native Linux build (quicker to build)
#     --duration S  how long the monitor runs (default 60; 0 until Ctrl-C)
#     --speed F     how fast the simulator's clock runs (default 20: twenty broadcast minutes
#                   a minute; 1 is real time)
#     --events      one JSON line per notification instead of the table
#     --http P      also serve the web rundown on 127.0.0.1:P (open http://127.0.0.1:P/)
#     --as-run FILE write the as-run log to FILE (%Y-%m-%d in it: a file a day)
#     --channels N  N simulators playing the hour, each a channel of one monitor (default 1)
#     --help        this text
# Installs what is missing (scripts/setup.sh) and builds what it needs first; it prints
# the simulator's control port and a command to try there, to change the hour live.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
windows=1
duration=60
speed=20
events=""
extra=""
channels=1
while [ $# -gt 0 ]; do
    case "$1" in
        --windows) windows=1 ;;
        --native) windows=0 ;;
        --duration|--speed|--http|--as-run|--channels)
            if [ $# -lt 2 ] || [ -z "$2" ]; then
                echo "demo.sh: $1 needs a value (try --help)" >&2
                exit 2
            fi
            case "$1" in
                --duration) duration=$2 ;;
                --speed) speed=$2 ;;
                --channels) channels=$2 ;;
                *) extra="$extra $1 $2" ;;
            esac
            shift ;;
        --events) events="--events" ;;
        -h|--help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
        *) echo "demo.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    esac
    shift
done
case "$speed" in ''|*[!0-9.]*) echo "demo.sh: --speed takes a number" >&2; exit 2 ;; esac
case "$duration" in ''|*[!0-9.]*) echo "demo.sh: --duration takes a number of seconds" >&2; exit 2 ;; esac
case "$channels" in ''|*[!0-9]*|0) echo "demo.sh: --channels takes a number from 1" >&2; exit 2 ;; esac

"$root/scripts/setup.sh"
if [ "$windows" = 1 ]; then
    echo "== building the Windows build (MinGW-w64, runs under Wine)"
    "$root/scripts/build.sh" windows PlaylistMonitor LouthSim KelAtmnStub APILIB32
    bin="$root/build/windows/bin"
    export KEL_WINEPREFIX="${KEL_WINEPREFIX:-${TMPDIR:-/tmp}/kel-demo-wine-$(id -u)}"
    run() { "$root/scripts/wine-run.sh" "$@"; }
    exe=.exe
    register="--register"
    echo "== preparing the Wine prefix $KEL_WINEPREFIX (the first time takes a while)"
    run "$bin/PlaylistMonitor.exe" --help >/dev/null
else
    echo "== building the native release build"
    "$root/scripts/build.sh" release PlaylistMonitor LouthSim
    bin="$root/build/release/bin"
    run() { "$@"; }
    exe=""
    register=""
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kel-demo.XXXXXX")
sim_pids=""
ports=""
cleanup() {
    for port in $ports; do
        # Ask the simulator itself to end: under Wine, killing the launcher we started
        # would leave LouthSim.exe running.
        python3 - "$port" <<'EOT' 2>/dev/null || true
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1]) + 1), timeout=2)
s.sendall(b"quit\n")
s.recv(100)
EOT
    done
    for sim_pid in $sim_pids; do
        i=0
        while kill -0 "$sim_pid" 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The first events of the hour start at 18:00:00: set the clock so that they go on
# air a few seconds after the monitor has connected.
lead=5
start=$(awk -v lead="$lead" -v f="$speed" 'BEGIN { t = 18*3600 - lead*f; if (t < 0) t = 0;
    printf "%02d:%02d:%02d.00", int(t/3600), int(t%3600/60), int(t%60) }')
clock="--clock accelerated --factor $speed"
[ "$speed" = 1 ] && clock="--clock real"

n=1
sources=""
: >"$work/channels.txt"
while [ $n -le "$channels" ]; do
    # A port whose next one is free too: the simulator's control port is its port + 1.
    port=$(python3 -c 'import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", p + 1)); break
    except OSError:
        pass
    finally:
        s.close(); t.close()
print(p)')
    echo "== starting LouthSim on 127.0.0.1:$port, clock $start at ${speed}x"
    # shellcheck disable=SC2086
    run "$bin/LouthSim$exe" --listen "127.0.0.1:$port" --scenario "$root/LouthSim/scenarios/sample-hour.scn" \
        --start-time "$start" $clock </dev/null >"$work/louthsim$n.log" 2>&1 &
    sim_pids="$sim_pids $!"
    ports="$ports $port"
    i=0
    until grep -q "listening" "$work/louthsim$n.log" 2>/dev/null; do
        if [ $i -ge 600 ]; then
            echo "demo.sh: LouthSim did not start:" >&2
            cat "$work/louthsim$n.log" >&2
            exit 1
        fi
        i=$((i + 1))
        sleep 0.1
    done
    echo "Channel $n 127.0.0.1:$port" >>"$work/channels.txt"
    sources="--louth 127.0.0.1:$port"
    n=$((n + 1))
done
[ "$channels" -gt 1 ] && sources="--channels $work/channels.txt"

n=1
for p in $ports; do
    [ "$channels" -gt 1 ] && echo "== Channel $n: LouthSim on 127.0.0.1:$p, control port 127.0.0.1:$((p + 1))"
    n=$((n + 1))
    control=$((p + 1))
done
cat <<EOT
== LouthSim's control port is 127.0.0.1:$control: change the hour live from another terminal, e.g.
     printf 'clock set 18:19:50.00\n' | nc -q1 127.0.0.1 $control    (the documentary goes on air ten seconds later)
   ('help' lists the commands: add, change, status, drop, stall on, ...)
EOT
case "$extra" in
    *--http*)
        web=$(printf '%s\n' "$extra" | sed -n 's/.*--http \([^ ]*\).*/\1/p')
        case "$web" in *:*) ;; *) web="127.0.0.1:$web" ;; esac
        case "$web" in *:0) echo "== the web rundown: the monitor names its address as it starts" ;;
                       *) echo "== the web rundown: http://$web/" ;; esac ;;
esac
# Wine's console keeps its start-up size whatever the terminal does: the terminal's
# size is handed to the monitor in a file it reads at every redraw.
follow=""
[ "$windows" = 1 ] && [ -z "$events" ] && follow=1
echo "== PlaylistMonitor $sources --duration $duration$extra (Ctrl-C stops)"
# Ctrl-C goes to the monitor, which disconnects and prints its summary; the script
# then stops the simulator.
trap ':' INT
rc=0
# shellcheck disable=SC2086
if [ -n "$follow" ]; then
    "$root/scripts/with-terminal-size.sh" "$root/scripts/wine-run.sh" "$bin/PlaylistMonitor$exe" $sources \
        --duration "$duration" $events $extra $register || rc=$?
else
    run "$bin/PlaylistMonitor$exe" $sources --duration "$duration" $events $extra $register || rc=$?
fi
trap 'exit 130' INT
exit $rc
