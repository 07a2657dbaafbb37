#!/bin/sh
# The monitor's systemd unit template as systemd reads it: an instance of it, with the
# program of this build in place of the installed one, passes systemd-analyze verify
# (no line at all), and it keeps the hardening a monitor runs with.
#   systemd_unit.sh <unit template> <PlaylistMonitor>
set -eu
unit=$1
program=$2
work=$(mktemp -d /tmp/kel-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/PlaylistMonitor |ExecStart=$program |" "$unit" >"$work/kelatmn-monitor@studio-a.service"
grep -q "^ExecStart=$program --config /etc/kelatmn/%i.toml$" "$work/kelatmn-monitor@studio-a.service" ||
    { echo "FAIL: ExecStart is not PlaylistMonitor --config /etc/kelatmn/%i.toml"; exit 1; }
out=$(systemd-analyze verify "$work/kelatmn-monitor@studio-a.service" 2>&1) || true
[ -z "$out" ] || { echo "$out"; echo "FAIL: systemd-analyze verify"; exit 1; }
for want in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
            CapabilityBoundingSet= KillSignal=SIGINT RestartPreventExitStatus=2; do
    grep -qx "$want" "$unit" || { echo "FAIL: the unit has no $want"; exit 1; }
done
echo "kelatmn-monitor@.service: verified"
