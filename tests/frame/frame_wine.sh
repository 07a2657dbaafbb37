#!/bin/sh
# The built KelAtmnStub.dll under Wine, in a throw-away prefix of this run:
# exports against the .def, then regsvr32 twice (the second time from a folder whose
# name holds a quote, after planting a stale key), the registry read back, a client
# creating both classes by ProgID, regsvr32 /u, and what removal leaves.
#   frame_wine.sh <bin dir> <objdump> <.def file>
set -eu
bin=$1
objdump=$2
def=$3

export WINEPREFIX="${KEL_WINEPREFIX:-/tmp/wine-h-frame}-frame-$$"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY || true
work=$(mktemp -d /tmp/kel-frame-XXXXXX)
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }

step "exports match the .def"
want=$(sed -n 's/^[[:space:]]*\(Dll[A-Za-z]*\).*/\1/p' "$def" | sort | tr '\n' ' ')
have=$("$objdump" -p "$bin/KelAtmnStub.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
       sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort | tr '\n' ' ')
[ "$want" = "$have" ] || fail "exports '$have', .def '$want'"
echo "$have"

step "prefix"
wine wineboot -i >/dev/null 2>&1
wineserver -w

test="$bin/frame_dll_test.exe"
run() { wine "$test" --gtest_color=no "$@"; }

step "entry points, class objects, instances, resources"
(cd "$bin" && run --gtest_filter='Module.*:Resources.*') || fail "module suites"

step "register, plant a stale key, register again from a folder named with a quote"
(cd "$bin" && wine regsvr32 /s KelAtmnStub.dll) || fail "regsvr32"
wine reg add 'HKCR\CLSID\{45202864-6A64-46E8-B04C-4058F7D69B0E}\Stale' /f >/dev/null 2>&1 || fail "reg add"
quoted="$work/it's"
mkdir -p "$quoted"
cp "$bin/KelAtmnStub.dll" "$bin/APILIB32.dll" "$quoted/"
(cd "$quoted" && wine regsvr32 /s KelAtmnStub.dll) || fail "regsvr32 from $quoted"
wine reg query 'HKCR\CLSID\{45202864-6A64-46E8-B04C-4058F7D69B0E}\InprocServer32'

step "registry read back"
KEL_FRAME_MODULE=$(winepath -w "$quoted/KelAtmnStub.dll")
export KEL_FRAME_MODULE
(cd "$bin" && run --gtest_filter='Registered.*') || fail "registered keys"

step "a client creates both classes by ProgID"
(cd "$bin" && run --gtest_filter='Client.*') || fail "client"

step "unregister (twice: removal of what is gone succeeds)"
(cd "$quoted" && wine regsvr32 /s /u KelAtmnStub.dll) || fail "regsvr32 /u"
(cd "$quoted" && wine regsvr32 /s /u KelAtmnStub.dll) || fail "second regsvr32 /u"
(cd "$bin" && run --gtest_filter='Unregistered.*') || fail "after removal"
echo "frame under Wine: all steps passed"
