#!/bin/sh
# Installs what is missing, builds both builds and runs every test:
#   native  - all native tests under ASan+UBSan (fuzz regression cases included)
#   tsan    - the thread tests under ThreadSanitizer
#   windows - the Windows build's tests under Wine, in a throw-away prefix (the
#             station package among them: installed, upgraded and removed)
#   alert-rules - the Prometheus alert rules against their tests (promtool)
#   faults  - the fault campaign (scripts/faults.sh) over the native and the
#             Windows build, every fault once
#   facility-faults - the native build's monitors, broker and fleet view on hosts in
#             network namespaces, their links cut, slowed and made lossy
#             (scripts/facility-faults.sh; needs root, skipped without it)
#   facility - the facility's broker as shipped (facility/check-acl.sh): users, ACL, TLS
# They run as the tests of one umbrella CTest project, so the output ends in
# CTest's own summary over all of them.  The campaigns (the facility's among them)
# spend their time waiting on the programs they watch, so each runs beside a suite;
# the suites, which fill the processors themselves, run one after another.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/setup.sh"

for flavour in native tsan windows; do
    echo "== building $flavour"
    "$root/scripts/build.sh" "$flavour"
done
# The station package (the Windows build made it; this names it and checks it is there).
echo "== package"
"$root/scripts/package.sh"

prefix=$(mktemp -d /tmp/kel-wine-test.XXXXXX)
trap 'WINEPREFIX="$prefix/pfx" wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT INT TERM

# Make the prefix before the suites start, so that no test races its creation.
KEL_WINEPREFIX="$prefix/pfx" "$root/scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true

umbrella="$root/build/all-tests"
mkdir -p "$umbrella"
cat > "$umbrella/CTestTestfile.cmake" <<EOT
add_test(native-asan-ubsan ctest --test-dir "$root/build/native" --output-on-failure -j $jobs)
add_test(native-tsan ctest --test-dir "$root/build/tsan" -L thread --output-on-failure -j $jobs)
add_test(windows-wine ctest --test-dir "$root/build/windows" --output-on-failure -j $jobs)
set_tests_properties(windows-wine PROPERTIES ENVIRONMENT "KEL_WINEPREFIX=$prefix/pfx")
set_tests_properties(native-asan-ubsan native-tsan windows-wine PROPERTIES TIMEOUT 2400 RESOURCE_LOCK suites)
add_test(faults-native "$root/scripts/faults.sh" --native)
add_test(faults-windows "$root/scripts/faults.sh" --windows)
set_tests_properties(faults-windows PROPERTIES ENVIRONMENT "KEL_WINEPREFIX=$prefix/pfx")
set_tests_properties(faults-native faults-windows PROPERTIES TIMEOUT 1200)
add_test(facility-faults "$root/scripts/facility-faults.sh" --native)
set_tests_properties(facility-faults PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
add_test(alert-rules promtool test rules "$root/monitoring/kelatmn-alerts.test.yml")
add_test(facility-acl "$root/facility/check-acl.sh" "$root/build/native/bin/PlaylistMonitor")
set_tests_properties(facility-acl PROPERTIES TIMEOUT 300)
EOT
cd "$umbrella"
# Timings of an earlier run would put the campaigns first, side by side, and
# leave the suites to run alone: the order here is the one written above.
rm -f "$umbrella/Testing/Temporary/CTestCostData.txt"
ctest -V -j 2
