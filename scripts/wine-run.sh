#!/bin/sh
# CTest's emulator for the Windows build: runs one program under Wine in the
# run's own throw-away prefix (KEL_WINEPREFIX), made on first use.
set -eu
: "${KEL_WINEPREFIX:=${WINEPREFIX:-/tmp/kel-wine-$(id -u)}}"
export WINEPREFIX="$KEL_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        [ -f "$WINEPREFIX/system.reg" ] || { wine wineboot -i >/dev/null 2>&1; wineserver -w; }
    ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
