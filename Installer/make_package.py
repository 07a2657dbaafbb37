#!/usr/bin/env python3
"""Makes the station package from a staged folder (the package's own layout).

The programs and libraries are installed stripped; what the strip takes is kept
beside the package, one NAME.debug a binary (each binary names its own through a
gnu-debuglink, so a debugger given the folder finds it), in a zip for support.  The
icon of the installed-programs entry is drawn here, the installed size (in KB, as
the entry shows it) counted from the staged files, and the two component
attributes wixl does not write (never overwrite, permanent) set with msibuild.

  make_package.py --stage DIR --out PACKAGE.msi --symbols SYMBOLS.zip
                  --version V --publisher NAME --help-link URL
                  --wixl WIXL --msibuild MSIBUILD --strip STRIP --objcopy OBJCOPY
"""
import argparse
import os
import struct
import subprocess
import sys
import zipfile

# What the package installs as binaries: stripped, with their symbols kept.
BINARIES = ["KelAtmnStub.dll", "APILIB32.dll", "PlaylistMonitor.exe", "LouthSim.exe", "kit/minimal_host.exe"]
# The configuration an engineer edits: placed where none is, then never replaced
# and never removed (msidbComponentAttributesNeverOverwrite | ...Permanent).
KEPT_COMPONENTS = {"MonitorConfig": 128 | 16}
# Staged files that are the package's sources, not installed files.
NOT_INSTALLED = {"KelAtmnStub.wxs", "Registry.wxi", "KelAtmn.ico"}


def run(*args, cwd=None):
    r = subprocess.run(list(args), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.exit("make_package.py: %s failed (%d):\n%s" % (os.path.basename(args[0]), r.returncode, r.stdout))
    return r.stdout


def icon(size):
    """One 32-bit image of the icon: a blue tile with a white play triangle."""
    rows = []
    for y in range(size - 1, -1, -1):          # a DIB is stored bottom-up
        row = bytearray()
        for x in range(size):
            edge = x in (0, size - 1) or y in (0, size - 1)
            # The triangle: from a third to two thirds across, narrowing to its tip.
            u, v = x / size, y / size
            inside = 0.33 <= u <= 0.72 and abs(v - 0.5) <= (0.72 - u) * 0.55
            b, g, r = (255, 255, 255) if inside else ((120, 60, 20) if edge else (190, 110, 30))
            row += bytes((b, g, r, 255))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    mask = bytes(((size + 31) // 32) * 4 * size)   # every pixel opaque
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def write_icon(path):
    images = [icon(s) for s in (16, 32, 48)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip((16, 32, 48), images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


def strip(stage, symbols, strip_tool, objcopy):
    os.makedirs(symbols, exist_ok=True)
    for rel in BINARIES:
        binary = os.path.join(stage, rel)
        debug = os.path.join(symbols, os.path.basename(rel) + ".debug")
        run(objcopy, "--only-keep-debug", binary, debug)
        run(strip_tool, "--strip-all", binary)
        # The link names the file alone: it is looked for beside the binary or in a
        # debugger's symbol folders.
        run(objcopy, "--add-gnu-debuglink=" + os.path.basename(debug), binary, cwd=symbols)


def installed_kb(stage):
    total = 0
    for folder, _, files in os.walk(stage):
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), stage)
            if rel not in NOT_INSTALLED:
                total += os.path.getsize(os.path.join(folder, name))
    return (total + 1023) // 1024


def main():
    p = argparse.ArgumentParser()
    for a in ("stage", "out", "symbols", "version", "publisher", "help-link", "wixl", "msibuild", "strip",
              "objcopy"):
        p.add_argument("--" + a, required=True)
    a = p.parse_args()
    symbols_dir = a.symbols + ".d"
    if os.path.isdir(symbols_dir):
        for name in os.listdir(symbols_dir):
            os.remove(os.path.join(symbols_dir, name))
    strip(a.stage, symbols_dir, a.strip, a.objcopy)
    write_icon(os.path.join(a.stage, "KelAtmn.ico"))
    tmp = a.out + ".tmp"
    run(a.wixl, "-o", tmp, "-D", "Version=" + a.version, "-D", "Publisher=" + a.publisher,
        "-D", "HelpLink=" + a.help_link, "-D", "SizeKB=%d" % installed_kb(a.stage), "KelAtmnStub.wxs", cwd=a.stage)
    for component, attributes in KEPT_COMPONENTS.items():
        run(a.msibuild, tmp, "-q",
            "UPDATE `Component` SET `Attributes` = %d WHERE `Component` = '%s'" % (attributes, component))
    with zipfile.ZipFile(a.symbols + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(os.listdir(symbols_dir)):
            z.write(os.path.join(symbols_dir, name), name)
    os.replace(a.symbols + ".tmp", a.symbols)
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
