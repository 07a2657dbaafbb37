#!/usr/bin/env python3
"""Registry exports (reg export, UTF-16 text) compared for the installer test.

    regfile.py diff BEFORE AFTER [--ignore-empty KEY]... [--permanent FILE]...
        prints the keys and values AFTER adds, removes or changes, one per line;
        Windows Installer's record of a permanent component whose key file is FILE
        (a component key holding that path alone, for no product) is not one
    regfile.py same BEFORE A_AFTER B_BEFORE B_AFTER
        the entries A added against those B added; path values are compared as the
        Unix files they name (through winepath), so a short and a long spelling of one
        file, or a folder with and without its trailing backslash, are the same.
        Prints both sets side by side and exits 1 when they differ.
"""
import os
import subprocess
import sys


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("utf-16") if data[:2] in (b"\xff\xfe", b"\xfe\xff") else data.decode("utf-8", "replace")
    keys = {}
    current = None
    pending = ""
    for raw in text.splitlines():
        line = pending + raw.strip() if pending else raw.rstrip("\r\n")
        pending = ""
        if line.endswith("\\") and not line.startswith("["):
            pending = line[:-1]
            continue
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1]
            keys.setdefault(current.lower(), (current, {}))
        elif current is not None and "=" in line and (line.startswith('"') or line.startswith("@")):
            if line.startswith("@"):
                name, value = "", line[2:]
            else:
                end = 1
                while end < len(line) and not (line[end] == '"' and line[end - 1] != "\\"):
                    end += 1
                name, value = unescape(line[1:end]), line[end + 2:]
            if value.startswith('"') and value.endswith('"'):
                value = unescape(value[1:-1])
            keys[current.lower()][1][name] = value
    return keys


def unescape(s):
    return s.replace('\\"', '"').replace("\\\\", "\\")


def entries(keys):
    out = {}
    for low, (name, values) in keys.items():
        out[(low, None)] = (name, None)
        for v, value in values.items():
            out[(low, v.lower())] = (name + ("\\@" if v == "" else "\\" + v), value)
    return out


def changes(before, after):
    b, a = entries(load(before)), entries(load(after))
    added = {k: a[k] for k in a if k not in b or a[k][1] != b[k][1]}
    removed = {k: b[k] for k in b if k not in a}
    return added, removed


def unix_paths(values):
    dos = sorted({v for v in values if isinstance(v, str) and len(v) > 2 and v[1:3] == ":\\"})
    if not dos:
        return {}
    out = subprocess.run(["winepath", "-u"] + dos, capture_output=True, text=True).stdout.splitlines()
    return {d: os.path.realpath(u) for d, u in zip(dos, out)}


# The client Windows Installer records for a permanent component: no product.
PERMANENT_CLIENT = "0" * 32

# Windows Installer's own book-keeping of the products it installed, not the package's rows.
INSTALLER_KEYS = "hkey_local_machine\\software\\classes\\installer"


def ours(added):
    return {k: v for k, v in added.items()
            if not (k[0] == INSTALLER_KEYS or k[0].startswith(INSTALLER_KEYS + "\\"))}


def normalised(added, paths):
    return sorted((name.lower(), paths.get(value, value)) for name, value in added.values())


def main(argv):
    if argv[:1] == ["diff"] and len(argv) >= 3:
        ignore = [k.lower() for i, k in enumerate(argv) if i > 0 and argv[i - 1] == "--ignore-empty"]
        permanent = [k.lower() for i, k in enumerate(argv) if i > 0 and argv[i - 1] == "--permanent"]
        added, removed = changes(argv[1], argv[2])
        kept = {k[0] for k, (name, value) in added.items()
                if k[1] == PERMANENT_CLIENT and isinstance(value, str) and value.lower() in permanent}
        kept = {key for key in kept if all(k[1] in (None, PERMANENT_CLIENT) for k in added if k[0] == key)}
        added = {k: v for k, v in added.items() if k[0] not in kept}
        left = []
        order = lambda kv: (kv[0][0], kv[0][1] or "")
        for k, (name, value) in sorted(added.items(), key=order):
            if value is None and k[0] in ignore:
                continue
            left.append("+ %s%s" % (name, "" if value is None else " = " + value))
        for k, (name, value) in sorted(removed.items(), key=order):
            left.append("- %s%s" % (name, "" if value is None else " = " + value))
        print("\n".join(left))
        return 1 if left else 0
    if argv[:1] == ["same"] and len(argv) == 5:
        a = ours(changes(argv[1], argv[2])[0])
        b = ours(changes(argv[3], argv[4])[0])
        paths = unix_paths([v for _, v in list(a.values()) + list(b.values())])
        na, nb = normalised(a, paths), normalised(b, paths)
        width = max([len(n) for n, _ in na + nb] + [10])
        for n, v in sorted(set(na) | set(nb)):
            mark = "=" if (n, v) in na and (n, v) in nb else ("package only" if (n, v) in na else "regsvr32 only")
            print("%-*s  %-40s  %s" % (width, n, "(key)" if v is None else v, mark))
        raw = dict(a.values())
        for n, v in sorted(b.values(), key=lambda nv: (nv[0], nv[1] or "")):
            if raw.get(n) is not None and raw.get(n) != v:
                print("path spelled differently: %s: package %s, regsvr32 %s" % (n, raw[n], v))
        return 0 if na == nb and na else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
