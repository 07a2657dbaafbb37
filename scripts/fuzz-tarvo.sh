#!/bin/sh
# Runs the Tarvo libFuzzer targets for a set time each (default 600 s), in the fuzz
# build (scripts/build.sh fuzz).  Crash inputs land in fuzz/regression/tarvo_<t>/,
# new coverage in a scratch corpus beside the seeds.
#   scripts/fuzz-tarvo.sh [seconds] [line|load ...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-"line load"}
bin="$root/build/fuzz/bin"
[ -n "${KEL_FUZZ_BIN:-}" ] && bin=$KEL_FUZZ_BIN
if [ ! -x "$bin/fuzz_tarvo_line" ]; then
    "$root/scripts/build.sh" fuzz
fi
for t in $targets; do
    work=$(mktemp -d /tmp/fuzz-tarvo-$t.XXXXXX)
    mkdir -p "$root/fuzz/regression/tarvo_$t"
    echo "== fuzz_tarvo_$t for ${seconds}s (scratch corpus $work)"
    "$bin/fuzz_tarvo_$t" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
        -dict="$root/fuzz/tarvo/tarvo.dict" \
        -artifact_prefix="$root/fuzz/regression/tarvo_$t/" \
        "$work" "$root/fuzz/corpus/tarvo_$t" || echo "fuzz_tarvo_$t stopped on a finding"
done
