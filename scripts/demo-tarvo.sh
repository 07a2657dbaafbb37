#!/bin/sh
# The Tarvo demo: a schedule made for today from PlaylistMonitor/samples/tarvo-hour.txt
# (its +M:SS offsets become local times from now) is put into an import folder, and
# PlaylistMonitor shows the Tarvo component taking its events on air by the clock.
#   scripts/demo-tarvo.sh [--native|--windows] [--duration S] [--events] [--utc]
#     --windows     the default, the product path: the Windows build under Wine
#     --native      the same code in the native Linux build
#     --duration S  how long the monitor runs (default 90; 0 until Ctrl-C)
#     --events      one JSON line per notification instead of the table
#     --utc         the times as the component reports them (UTC), not local time
#     --help        this text
# Installs what is missing (scripts/setup.sh) and builds what it needs first.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
windows=1
utc=""
duration=90
events=""
while [ $# -gt 0 ]; do
    case "$1" in
        --windows) windows=1 ;;
        --native) windows=0 ;;
        --duration)
            if [ $# -lt 2 ] || [ -z "$2" ]; then
                echo "demo-tarvo.sh: --duration needs a value (try --help)" >&2
                exit 2
            fi
            duration=$2; shift ;;
        --events) events="--events" ;;
        --utc) utc="--utc" ;;
        -h|--help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
        *) echo "demo-tarvo.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    esac
    shift
done
case "$duration" in ''|*[!0-9.]*) echo "demo-tarvo.sh: --duration takes a number of seconds" >&2; exit 2 ;; esac

"$root/scripts/setup.sh"
if [ "$windows" = 1 ]; then
    "$root/scripts/build.sh" windows PlaylistMonitor KelAtmnStub
    bin="$root/build/windows/bin"
    export KEL_WINEPREFIX="${KEL_WINEPREFIX:-${TMPDIR:-/tmp}/kel-demo-wine-$(id -u)}"
    set -- "$root/scripts/wine-run.sh" "$bin/PlaylistMonitor.exe" --register
else
    "$root/scripts/build.sh" release PlaylistMonitor
    set -- "$root/build/release/bin/PlaylistMonitor"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kel-tarvo.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir "$work/import"
# Today's schedule: each offset from now becomes a local time of day (kept on today's
# date near midnight), so the file is written today and its events air today.
now=$(date +%H:%M:%S)
awk -v now="$now" '
    /^#/ || NF < 6 { next }
    {
        split(now, n, ":"); base = n[1]*3600 + n[2]*60 + n[3]
        off = $3; sign = 1
        if (substr(off, 1, 1) == "-") sign = -1
        sub(/^[-+]/, "", off); split(off, o, ":")
        t = base + sign * (o[1]*60 + o[2])
        if (t < 0) t = 0
        if (t > 86399) t = 86399
        $3 = sprintf("%02d:%02d:%02d", int(t/3600), int(t%3600/60), int(t%60))
        print
    }' "$root/PlaylistMonitor/samples/tarvo-hour.txt" > "$work/import/schedule.txt"
echo "== schedule for today in $work/import/schedule.txt:"
cat "$work/import/schedule.txt"
echo "== PlaylistMonitor --tarvo $work/import --duration $duration (Ctrl-C stops)"
trap ':' INT
rc=0
# shellcheck disable=SC2086
"$@" --tarvo "$work/import" --duration "$duration" $events $utc || rc=$?
trap 'exit 130' INT
exit $rc
