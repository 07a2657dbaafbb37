#!/bin/sh
# Runs a fuzz target's regression runner with a fresh, empty temporary folder
# ($TMPDIR) and fails unless the run used that folder and left it empty.
#   leaves-nothing.sh RUNNER INPUT_DIR...
set -u
runner=$1
shift
d=$(mktemp -d)
# An old time stamp: making and removing anything inside moves it.
touch -d @946684800 "$d"
TMPDIR="$d" "$runner" "$@" >/dev/null
rc=$?
left=$(ls -A "$d")
stamp=$(stat -c %Y "$d")
rm -rf "$d"
[ $rc -eq 0 ] || { echo "the runner failed ($rc)"; exit 1; }
[ -z "$left" ] || { echo "left in the temporary folder: $left"; exit 1; }
[ "$stamp" -gt 946684800 ] || { echo "the run did not use \$TMPDIR for its scratch files"; exit 1; }
echo "nothing left in the temporary folder"
