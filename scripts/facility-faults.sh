#!/bin/sh
# The facility under network faults: a broker host, two monitor hosts, an automation
# host and a fleet-view host, each a network namespace on one bridge, and a table of
# link faults between them (cuts and loss with nftables, delay with vde_switch and
# wirefilter); one line per scenario (PASS or FAIL with its figures), ending in
# "N passed, M failed".
#   scripts/facility-faults.sh [--release|--native|--build DIR] [--windows] [--only a,b]
#                              [--keep DIR] [--delay MS+JITTER]
#     --release  build/release, the default
#     --native   build/native (ASan+UBSan)
#     --only a,b scenarios by name (broker_cut, asrun_check, automation_cut,
#                automation_delay, broker_loss, broker_restart)
#     --keep DIR the programs' logs, the as-run file and the broker's store kept in DIR
#     --delay MS+JITTER  the automation link's delay, each way (default 80+20)
#     --windows  also the Windows build's monitor (build/windows, under Wine in a
#                prefix of the run's own) on the first monitor host
# Needs root (namespaces, nftables), Debian's iproute2, nftables, vde2, mosquitto and
# mosquitto-clients, and the build (scripts/build.sh release|native). Every namespace,
# link, rule and process it made is removed on every way out; exit status 0 when
# every scenario passed, 77 (skipped) without root.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=release
build=""
only=""
keep=""
delay=80+20
windows=""
while [ $# -gt 0 ]; do
    case "$1" in
        --release) flavour=release ;;
        --native) flavour=native ;;
        --build) build="$2"; shift ;;
        --only) only="$2"; shift ;;
        --keep) keep="$2"; shift ;;
        --delay) delay="$2"; shift ;;
        --windows) windows="$root/build/windows/bin" ;;
        -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
        *) echo "facility-faults.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$build" ] || build="$root/build/$flavour"
bin="$build/bin"
for p in PlaylistMonitor LouthSim; do
    if [ ! -x "$bin/$p" ]; then
        echo "facility-faults.sh: no $p in $bin (scripts/build.sh $flavour)" >&2
        exit 2
    fi
done
# Without root there are no namespaces to make: the run is skipped (77, CTest's skip).
if [ "$(id -u)" -ne 0 ]; then
    echo "facility-faults.sh: skipped: needs root (network namespaces and nftables)" >&2
    exit 77
fi
if [ -n "$windows" ] && [ ! -f "$windows/PlaylistMonitor.exe" ]; then
    echo "facility-faults.sh: no PlaylistMonitor.exe in $windows (scripts/build.sh windows)" >&2
    exit 2
fi
for t in ip nft vde_switch wirefilter mosquitto mosquitto_sub nc python3; do
    if ! command -v "$t" >/dev/null 2>&1; then
        echo "facility-faults.sh: $t is missing (scripts/setup.sh installs it)" >&2
        exit 2
    fi
done

# Every name this run makes starts with its own prefix, so two runs side by side never
# meet; the links and rules live inside the run's namespaces and go with them.
prefix="kff$$"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kel-facility-$prefix.XXXXXX")
orchestrator=""

# The processes of a namespace are this run's own (nothing else was started in it).
stop_namespace() {
    ns="$1"
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    if [ -n "$pids" ]; then
        # shellcheck disable=SC2086
        kill -TERM $pids 2>/dev/null || true
        i=0
        while [ "$i" -lt 20 ] && [ -n "$(ip netns pids "$ns" 2>/dev/null || true)" ]; do
            sleep 0.1
            i=$((i + 1))
        done
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        # shellcheck disable=SC2086
        [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    fi
    ip netns delete "$ns" 2>/dev/null || true
}

# What an earlier run left when it was killed outright (its script gone: no trap
# ran) is taken away too; a run still going is left alone.
gone() {
    [ "$1" != "$$" ] && ! grep -qs facility-faults "/proc/$1/cmdline"
}
sweep_stale() {
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^kff[0-9]+-' || true); do
        pid=${ns#kff}
        pid=${pid%%-*}
        if gone "$pid"; then
            stop_namespace "$ns"
        fi
    done
    for d in "${TMPDIR:-/tmp}"/kel-facility-kff*; do
        [ -d "$d" ] || continue
        pid=${d##*/kel-facility-kff}
        pid=${pid%%.*}
        if gone "$pid"; then
            rm -rf "$d"
        fi
    done
}

cleanup() {
    trap - EXIT INT TERM
    if [ -n "$orchestrator" ]; then
        kill -TERM "$orchestrator" 2>/dev/null || true
        i=0
        while [ "$i" -lt 50 ] && kill -0 "$orchestrator" 2>/dev/null; do
            sleep 0.1
            i=$((i + 1))
        done
        kill -KILL "$orchestrator" 2>/dev/null || true
    fi
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$prefix-" || true); do
        stop_namespace "$ns"
    done
    if [ -n "$keep" ] && mkdir -p "$keep"; then
        cp -a "$tmp"/. "$keep"/ 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap 'cleanup' EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

sweep_stale

# The test bed: one bridge in a namespace of its own, a host namespace per role with a
# veth link to it, addresses of a private test range that exists only on that bridge.
net=10.231.7
sw="$prefix-sw"
ip netns add "$sw"
ip -n "$sw" link set lo up
ip -n "$sw" link add br0 type bridge
ip -n "$sw" link set br0 up
hosts="ctl:2 brk:10 mon1:21 mon2:22 auto:30 fleet:40"
for h in $hosts; do
    name=${h%%:*}
    addr="$net.${h#*:}"
    ns="$prefix-$name"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$sw" link add "v-$name" type veth peer name eth0 netns "$ns"
    ip -n "$sw" link set "v-$name" master br0 up
    ip -n "$ns" addr add "$addr/24" dev eth0
    ip -n "$ns" link set eth0 up
done

# The scenarios run on the control host, which reaches every other host over the bridge
# and reaches into them with `ip netns exec`. In the background, so that a signal to
# this script is handled at once.
ip netns exec "$prefix-ctl" python3 -B "$root/scripts/facility-faults.py" --bin "$bin" --prefix "$prefix" \
    --net "$net" --tmp "$tmp" --only "$only" --delay "$delay" \
    ${windows:+--wine-bin "$windows" --wine-run "$root/scripts/wine-run.sh"} </dev/null &
orchestrator=$!
rc=0
wait "$orchestrator" || rc=$?
orchestrator=""
exit "$rc"
