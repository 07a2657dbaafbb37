#!/bin/sh
# The fault campaign over one build: LouthSim and PlaylistMonitor --events against
# a table of faults of the automation link and of the schedule file; one line per
# fault (PASS, or FAIL with the difference), ending in "N passed, M failed".
#   scripts/faults.sh --native|--windows [--long] [--build DIR] [--only louth|tarvo]
#     --native   build/native (ASan+UBSan), the default
#     --windows  build/windows under Wine, in a throw-away prefix unless
#                KEL_WINEPREFIX names one
#     --long     each fault repeated, faults combined, the link dropped during a burst
# The build must exist (scripts/build.sh native|windows). Exit status 0 when every
# fault passed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=native
build=""
rest=""
while [ $# -gt 0 ]; do
    case "$1" in
        --native) flavour=native ;;
        --windows) flavour=windows ;;
        --build) build="$2"; shift ;;
        --long|--only|--settle|--wait) rest="$rest $1"
            case "$1" in --only|--settle|--wait) rest="$rest $2"; shift ;; esac ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) echo "faults.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$build" ] || build="$root/build/$flavour"
bin="$build/bin"
if [ ! -d "$bin" ]; then
    echo "faults.sh: no build in $build (scripts/build.sh $flavour)" >&2
    exit 2
fi

if [ "$flavour" = windows ]; then
    if [ -z "${KEL_WINEPREFIX:-}" ]; then
        tmp=$(mktemp -d /tmp/kel-faults-wine.XXXXXX)
        KEL_WINEPREFIX="$tmp/pfx"
        export KEL_WINEPREFIX
        trap 'WINEPREFIX="$KEL_WINEPREFIX" wineserver -k >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT INT TERM
    else
        # The monitor registers the module: a prefix of its own keeps that from the
        # registration tests sharing the run's prefix.
        KEL_WINEPREFIX="$KEL_WINEPREFIX-faults"
        export KEL_WINEPREFIX
    fi
    # shellcheck disable=SC2086
    python3 "$root/scripts/faults.py" --bin "$bin" --wine "$root/scripts/wine-run.sh" $rest
else
    # shellcheck disable=SC2086
    python3 "$root/scripts/faults.py" --bin "$bin" $rest
fi
