#!/bin/sh
# Runs the Louth libFuzzer targets for a set time each (default 600 s), in the fuzz
# build (scripts/build.sh fuzz).  New crash inputs land in fuzz/regression/louth_<t>/,
# new coverage in a scratch corpus beside the seeds.
#   scripts/fuzz-louth.sh [seconds] [parse|cycle ...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-"parse cycle"}
bin="$root/build/fuzz/bin"
[ -n "${KEL_FUZZ_BIN:-}" ] && bin=$KEL_FUZZ_BIN
if [ ! -x "$bin/fuzz_louth_parse" ] || [ ! -x "$bin/fuzz_louth_cycle" ]; then
    # The fuzz flavour of scripts/build.sh, building only these two targets.
    cmake -S "$root" -B "$root/build/fuzz" -DKEL_FUZZ=ON -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_BENCH=OFF >/dev/null
    cmake --build "$root/build/fuzz" --target fuzz_louth_parse fuzz_louth_cycle
fi
for t in $targets; do
    work=$(mktemp -d /tmp/fuzz-louth-$t.XXXXXX)
    mkdir -p "$root/fuzz/regression/louth_$t"
    echo "== fuzz_louth_$t for ${seconds}s (scratch corpus $work)"
    "$bin/fuzz_louth_$t" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
        -artifact_prefix="$root/fuzz/regression/louth_$t/" \
        "$work" "$root/fuzz/corpus/louth_$t" || echo "fuzz_louth_$t stopped on a finding"
done
