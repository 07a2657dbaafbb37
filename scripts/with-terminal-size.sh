#!/bin/sh
# Runs a program with "--size-file FILE" added, FILE holding the terminal's size as
# `stty size` prints it ("ROWS COLS") and kept up to date while the program runs.
#   scripts/with-terminal-size.sh PROGRAM [ARG...]
# Wine's console keeps its start-up size whatever the Linux terminal around it does;
# PlaylistMonitor reads the file at every redraw and sets its console to that size.
# Without a terminal on stdout the program runs as it is, without the option.
set -eu
if [ $# -eq 0 ]; then
    echo "with-terminal-size.sh: give the program to run" >&2
    exit 2
fi
if ! [ -t 1 ] || ! size=$(stty size </dev/tty 2>/dev/null); then
    exec "$@"
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kel-size.XXXXXX")
printf '%s\n' "$size" >"$dir/size"
(
    # A poll rather than a SIGWINCH trap: a shell runs its traps only between commands,
    # and the program runs in the foreground for as long as it lasts.
    last=$size
    while [ -d "$dir" ]; do
        now=$(stty size </dev/tty 2>/dev/null) || break
        if [ "$now" != "$last" ]; then
            printf '%s\n' "$now" >"$dir/size.new" && mv "$dir/size.new" "$dir/size"
            last=$now
        fi
        sleep 0.2
    done
) &
watch=$!
# Ctrl-C is the program's to act on; this script then tidies up.
trap ':' INT
rc=0
"$@" --size-file "$dir/size" || rc=$?
kill "$watch" 2>/dev/null || true
wait "$watch" 2>/dev/null || true
rm -rf "$dir"
exit $rc
