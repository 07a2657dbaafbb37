#!/bin/sh
# Configures and builds one flavour of the tree into build/<flavour>; with targets
# named after the flavour, only those (and what they need).
#   scripts/build.sh <flavour> [target ...]
#   windows  - the product: MinGW-w64 i686, tests run under Wine
#   native   - Linux over Win32Compat, ASan+UBSan
#   tsan     - Linux, ThreadSanitizer (the thread tests)
#   release  - Linux, optimised, for benchmarks and the native demo
#   fuzz     - Linux, clang, libFuzzer targets with ASan+UBSan
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-native}
dir="$root/build/$flavour"
# KEL_JOBS caps the compile jobs (several builds side by side share the machine).
jobs=${KEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
gen=""
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
case "$flavour" in
  windows) args="-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchain-mingw-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
  native)  args="-DKEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DKEL_BENCH=OFF" ;;
  tsan)    args="-DKEL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_BENCH=OFF" ;;
  release) args="-DCMAKE_BUILD_TYPE=Release" ;;
  fuzz)    args="-DKEL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_BENCH=OFF" ;;
  *) echo "build.sh: unknown flavour $flavour" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
cmake -S "$root" -B "$dir" $gen $args >/dev/null
shift || true
targets=""
for t in "$@"; do targets="$targets --target $t"; done
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" $targets
