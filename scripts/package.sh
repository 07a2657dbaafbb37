#!/bin/sh
# The station package: builds what it holds in the Windows build (only what is
# missing) and writes build/windows/KelAtmnStub-<version>.msi with Debian's wixl; the
# version is KEL_VERSION of the top CMakeLists.txt, the one the module's version block
# shows.  Prints the package's path.
#   scripts/package.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
command -v wixl >/dev/null 2>&1 || { echo "package.sh: wixl is missing (scripts/setup.sh installs it)" >&2; exit 1; }
"$root/scripts/build.sh" windows msi
msi=$(sed -n 's/^KEL_MSI:INTERNAL=//p' "$root/build/windows/CMakeCache.txt")
[ -f "$msi" ] || { echo "package.sh: no package written" >&2; exit 1; }
echo "$msi"
