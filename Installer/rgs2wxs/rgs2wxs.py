#!/usr/bin/env python3
"""rgs2wxs: the module's registration as Windows Installer registry rows.

Windows Installer does not call DllRegisterServer; a package writes the keys itself.
This tool reads the same registry scripts (.rgs) and type library (.tlb) that
DllRegisterServer runs and registers, and writes a WiX include of RegistryValue
elements: the classes and ProgIDs from the scripts, and the keys RegisterTypeLib
writes for the library (Typelib\\{libid}\\ver, and Interface\\{iid} for every
interface that can be marshalled from the library).

    rgs2wxs.py --tlb KelAtmnStub.tlb --file KelAtmnStub.dll --folder INSTALLDIR \\
               --out Registry.wxi Louth.rgs Tarvo.rgs

%MODULE% becomes [!FILE] (the file's short path, as the module registers itself),
the library's path [#FILE], its help folder [FOLDER].  Removal follows the scripts:
a value goes with the product; a ForceRemove key, the library's version key and
each interface key are deleted with everything beneath; NoRemove keys stay.  These
are Registry rows named "-" (delete on removal) and "*" (an empty key, created and
removed): wixl ignores RegistryKey's Action, so only RegistryValue elements are
written.  Key and value texts are formatted text: brackets and braces are escaped.

Bad input ends with one line on stderr naming the file (and the line of a script)
and exit status 1; nothing is written then.
"""

import argparse
import os
import struct
import sys
import uuid
from xml.sax.saxutils import quoteattr


class InputError(Exception):
    pass


# ---------------------------------------------------------------- registry scripts

ROOTS = {
    "HKCR": "HKCR", "HKEY_CLASSES_ROOT": "HKCR",
    "HKCU": "HKCU", "HKEY_CURRENT_USER": "HKCU",
    "HKLM": "HKLM", "HKEY_LOCAL_MACHINE": "HKLM",
    "HKU": "HKU", "HKEY_USERS": "HKU",
}
FLAGS = {"noremove": "NoRemove", "forceremove": "ForceRemove", "delete": "Delete"}
MAX_DEPTH = 32
# Stands for %MODULE% until the values are written; scripts may hold no NUL.
MODULE_MARK = "\0MODULE\0"


class Key:
    def __init__(self, name, flag, line):
        self.name = name
        self.flag = flag
        self.line = line
        self.default = None      # (kind, value): kind "s" or "d"
        self.values = []         # (name, kind, value)
        self.subkeys = []


def _replace(text, path):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "%":
            out.append(c)
            i += 1
            continue
        end = text.find("%", i + 1)
        if end < 0:
            raise InputError("%s:%d: unterminated %%...%% replacement" % (path, text.count("\n", 0, i) + 1))
        name = text[i + 1:end]
        if name == "":
            out.append("%")
        elif name.upper() == "MODULE":
            out.append(MODULE_MARK)
        else:
            raise InputError("%s:%d: unknown replacement %%%s%%" % (path, text.count("\n", 0, i) + 1, name))
        i = end + 1
    return "".join(out)


def _tokens(text, path):
    """(kind, text, line): kind "word", "quoted" or one of { } =."""
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c in " \t\r\f\v":
            i += 1
        elif c in "{}=":
            # A brace that starts a word ({GUID}) is a name, not a block.
            j = i
            while j < n and not text[j].isspace() and text[j] not in "='":
                j += 1
            if c == "{" and j - i > 2 and text[j - 1] == "}":
                yield ("word", text[i:j], line)
                i = j
            else:
                yield (c, c, line)
                i += 1
        elif c == "'":
            j = i + 1
            buf = []
            while True:
                if j >= n:
                    raise InputError("%s:%d: unterminated quoted text" % (path, line))
                if text[j] == "'":
                    if j + 1 < n and text[j + 1] == "'":
                        buf.append("'")
                        j += 2
                        continue
                    break
                if text[j] == "\n":
                    line += 1
                buf.append(text[j])
                j += 1
            yield ("quoted", "".join(buf), line)
            i = j + 1
        else:
            j = i
            while j < n and not text[j].isspace() and text[j] not in "{}='":
                j += 1
            yield ("word", text[i:j], line)
            i = j


class _Parser:
    def __init__(self, text, path):
        self.path = path
        self.toks = list(_tokens(text, path))
        self.pos = 0

    def fail(self, what):
        line = self.toks[self.pos][2] if self.pos < len(self.toks) else (self.toks[-1][2] if self.toks else 1)
        raise InputError("%s:%d: %s" % (self.path, line, what))

    def peek(self):
        return self.toks[self.pos] if self.pos < len(self.toks) else None

    def take(self):
        t = self.peek()
        if t is None:
            self.fail("the script ends inside a key or a value")
        self.pos += 1
        return t

    def expect(self, kind):
        t = self.take()
        if t[0] != kind:
            self.pos -= 1
            self.fail("'%s' expected, found '%s'" % (kind, t[1]))
        return t

    def value(self):
        kind = self.take()
        if kind[0] != "word" or kind[1].lower() not in ("s", "d"):
            self.pos -= 1
            self.fail("a value type s or d expected, found '%s'" % kind[1])
        t = self.take()
        if t[0] not in ("quoted", "word"):
            self.pos -= 1
            self.fail("a value expected")
        if kind[1].lower() == "s":
            return ("s", t[1])
        try:
            number = int(t[1], 0)
        except ValueError:
            self.pos -= 1
            self.fail("'%s' is not a number" % t[1])
        if not 0 <= number <= 0xFFFFFFFF:
            self.pos -= 1
            self.fail("%s does not fit 32 bits" % t[1])
        return ("d", number)

    def name(self):
        t = self.take()
        if t[0] not in ("word", "quoted"):
            self.pos -= 1
            self.fail("a key name expected, found '%s'" % t[1])
        if t[1] == "":
            self.pos -= 1
            self.fail("a key name is empty")
        if MODULE_MARK in t[1]:
            self.pos -= 1
            self.fail("%MODULE% in a key name")
        return t

    def block(self, depth):
        """Keys and named values up to the closing brace."""
        if depth > MAX_DEPTH:
            self.fail("keys nested deeper than %d" % MAX_DEPTH)
        keys, values = [], []
        while True:
            t = self.peek()
            if t is None:
                self.fail("the script ends inside a key")
            if t[0] == "}":
                self.pos += 1
                return keys, values
            if t[0] == "word" and t[1].lower() == "val":
                self.pos += 1
                name = self.name()[1]
                self.expect("=")
                values.append((name,) + self.value())
                continue
            flag = None
            if t[0] == "word" and t[1].lower() in FLAGS:
                flag = FLAGS[t[1].lower()]
                self.pos += 1
            t = self.name()
            key = Key(t[1], flag, t[2])
            if self.peek() and self.peek()[0] == "=":
                self.pos += 1
                key.default = self.value()
            if self.peek() and self.peek()[0] == "{":
                self.pos += 1
                key.subkeys, key.values = self.block(depth + 1)
            keys.append(key)

    def script(self):
        roots = []
        while self.peek() is not None:
            t = self.take()
            if t[0] != "word" or t[1].upper() not in ROOTS:
                self.pos -= 1
                self.fail("a root key (HKCR, HKLM, ...) expected, found '%s'" % t[1])
            self.expect("{")
            keys, values = self.block(1)
            if values:
                self.fail("a value directly under a root key")
            roots.append((ROOTS[t[1].upper()], keys))
        return roots


def parse_rgs(data, path="<script>"):
    """[(root, [Key])] from the bytes of a registry script."""
    if b"\0" in data:
        raise InputError("%s: a NUL byte in the script" % path)
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        text = data.decode("latin-1")
    return _Parser(_replace(text, path), path).script()


# ---------------------------------------------------------------- type library

TKIND_INTERFACE, TKIND_DISPATCH = 3, 4
TYPEFLAG_FDUAL, TYPEFLAG_FOLEAUTOMATION = 0x40, 0x100
LIBFLAG_FHASDISKIMAGE = 0x8
SYSKINDS = {0: "win16", 1: "win32", 2: "mac", 3: "win64"}
# The automation marshaller, which serves every interface described by a library.
PSOAINTERFACE = "{00020424-0000-0000-C000-000000000046}"


class TypeLib:
    def __init__(self):
        self.libid = self.helpstring = self.syskind = None
        self.major = self.minor = self.lcid = self.flags = 0
        self.interfaces = []     # (iid, name), in the library's order


def parse_tlb(data, path="<type library>"):
    """The parts of an MSFT type library that its registration writes."""
    def fail(what):
        raise InputError("%s: %s" % (path, what))

    def ints(fmt, at):
        if at < 0 or at + struct.calcsize(fmt) > len(data):
            fail("truncated (reading %d bytes at %d of %d)" % (struct.calcsize(fmt), at, len(data)))
        return struct.unpack_from(fmt, data, at)

    if len(data) < 0x54 or data[:4] != b"MSFT":
        fail("not an MSFT type library")
    h = ints("<21i", 0)
    posguid, lcid, varflags, version, flags, count, helpstring, nameoffset = \
        h[2], h[3], h[5], h[6], h[7], h[8], h[9], h[14]
    if not 0 <= count <= 0x10000:
        fail("%d type descriptions" % count)
    at = 0x54 + (4 if varflags & 0x100 else 0)
    offsets = ints("<%di" % count, at)
    segs = [ints("<4i", at + 4 * count + 16 * i) for i in range(15)]

    def segment(i, off, size):
        base, length = segs[i][0], segs[i][1]
        if base < 0 or off < 0 or off + size > length or base + length > len(data):
            fail("a reference outside its table (table %d, offset %d)" % (i, off))
        return base + off

    def guid(off):
        return "{" + str(uuid.UUID(bytes_le=data[segment(5, off, 16):segment(5, off, 16) + 16])).upper() + "}"

    def name(off):
        at = segment(7, off, 12)
        length = ints("<i", at + 8)[0] & 0xFF
        return data[segment(7, off, 12 + length) + 12:at + 12 + length].decode("latin-1")

    def string(off):
        at = segment(8, off, 2)
        length = ints("<H", at)[0]
        return data[segment(8, off, 2 + length) + 2:at + 2 + length].decode("latin-1")

    lib = TypeLib()
    if posguid < 0:
        fail("no library identifier")
    lib.libid = guid(posguid)
    lib.major, lib.minor = version & 0xFFFF, (version >> 16) & 0xFFFF
    lib.lcid = lcid
    lib.flags = flags & 0xFFFF
    lib.syskind = SYSKINDS.get(varflags & 0xF)
    if lib.syskind is None:
        fail("unknown platform %d" % (varflags & 0xF))
    lib.helpstring = string(helpstring) if helpstring >= 0 else ""
    if nameoffset >= 0:
        name(nameoffset)
    seen = set()
    for off in offsets:
        t = ints("<25i", segment(0, off, 100))
        kind, posguid, tflags, tname = t[0] & 0xF, t[11], t[12], t[13]
        marshalled = kind == TKIND_DISPATCH or (
            kind == TKIND_INTERFACE and tflags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION))
        if not marshalled or posguid < 0:
            continue
        iid = guid(posguid)
        if iid not in seen:
            seen.add(iid)
            lib.interfaces.append((iid, name(tname)))
    return lib


# ---------------------------------------------------------------- registry rows

class Row:
    """One Registry table row: root, key, name ("" the default value; "*" create the
    key and delete it on removal; "-" delete the key and its subkeys on removal)
    and a value already in Windows Installer's formatted text."""

    def __init__(self, root, key, name, value):
        self.root, self.key, self.name, self.value = root, key, name, value


def formatted(text):
    """Literal text as formatted text: brackets and braces escaped, so that a class
    identifier or a path is written as it stands; %MODULE% left as its mark."""
    out = []
    for c in text:
        out.append("[\\%s]" % c if c in "[]{}" else c)
    return "".join(out)


def string_value(text, module):
    value = formatted(text).replace(formatted(MODULE_MARK), "[!%s]" % module)
    # A leading # would make the text a number or binary data: ## keeps it text.
    if value.startswith("#"):
        value = "#" + value
    return value


def script_rows(roots, module, path="<script>"):
    rows = []

    def walk(root, parent, key):
        full = key.name if not parent else parent + "\\" + key.name
        if key.flag == "Delete":
            raise InputError("%s:%d: key %s: Delete (removed at registration) has no registry-table form"
                             % (path, key.line, full))
        fkey = formatted(full)
        if key.flag == "ForceRemove":
            rows.append(Row(root, fkey, "-", None))
        for name, kind, value in ([("",) + key.default] if key.default else []) + key.values:
            if kind == "d":
                v = "#%d" % value
            elif value == "":
                raise InputError("%s:%d: key %s: an empty text value has no registry-table form"
                                 % (path, key.line, full))
            else:
                v = string_value(value, module)
            rows.append(Row(root, fkey, formatted(name), v))
        if not key.default and not key.values and not key.subkeys and key.flag != "NoRemove":
            rows.append(Row(root, fkey, "*", None))
        for sub in key.subkeys:
            walk(root, full, sub)

    for root, keys in roots:
        for key in keys:
            walk(root, "", key)
    return rows


def typelib_rows(lib, module, folder):
    base = "Typelib\\%s\\%d.%d" % (lib.libid, lib.major, lib.minor)
    version = "%d.%d" % (lib.major, lib.minor)
    rows = [Row("HKCR", formatted(base), "-", None)]
    if lib.helpstring:
        rows.append(Row("HKCR", formatted(base), "", string_value(lib.helpstring, module)))
    rows.append(Row("HKCR", formatted("%s\\%x\\%s" % (base, lib.lcid, lib.syskind)), "", "[#%s]" % module))
    # Loaded from its file, the library carries LIBFLAG_FHASDISKIMAGE.
    rows.append(Row("HKCR", formatted(base + "\\FLAGS"), "", "%d" % (lib.flags | LIBFLAG_FHASDISKIMAGE)))
    rows.append(Row("HKCR", formatted(base + "\\HELPDIR"), "", "[%s]" % folder))
    for iid, name in lib.interfaces:
        key = "Interface\\" + iid
        rows.append(Row("HKCR", formatted(key), "-", None))
        rows.append(Row("HKCR", formatted(key), "", string_value(name, module)))
        for sub in ("ProxyStubClsid", "ProxyStubClsid32"):
            rows.append(Row("HKCR", formatted(key + "\\" + sub), "", formatted(PSOAINTERFACE)))
        rows.append(Row("HKCR", formatted(key + "\\TypeLib"), "", formatted(lib.libid)))
        rows.append(Row("HKCR", formatted(key + "\\TypeLib"), "Version", version))
    return rows


def wxi(rows):
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             "<!-- Made by rgs2wxs from the module's registry scripts and type library. -->",
             "<Include>"]
    for r in rows:
        attrs = "Root=%s Key=%s" % (quoteattr(r.root), quoteattr(r.key))
        if r.name:
            attrs += " Name=%s" % quoteattr(r.name)
        if r.value is not None and r.value.startswith("#") and not r.value.startswith("##"):
            attrs += ' Type="integer" Value=%s' % quoteattr(r.value[1:])
        else:
            attrs += ' Type="string" Value=%s' % quoteattr(r.value or "")
        lines.append("  <RegistryValue %s/>" % attrs)
    lines.append("</Include>")
    return "\n".join(lines) + "\n"


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise InputError("%s: %s" % (path, e.strerror))


def main(argv):
    ap = argparse.ArgumentParser(description="registry scripts and type library as WiX registry rows")
    ap.add_argument("--tlb", required=True, help="the type library the module registers")
    ap.add_argument("--file", required=True, help="File Id of the module in the package")
    ap.add_argument("--folder", required=True, help="Directory Id of the module's folder")
    ap.add_argument("--out", required=True, help="the WiX include to write")
    ap.add_argument("scripts", nargs="+", help="registry scripts, in the module's order")
    args = ap.parse_args(argv)
    try:
        rows = []
        for s in args.scripts:
            rows += script_rows(parse_rgs(read(s), s), args.file, s)
        rows += typelib_rows(parse_tlb(read(args.tlb), args.tlb), args.file, args.folder)
        text = wxi(rows)
    except InputError as e:
        print("rgs2wxs: %s" % e, file=sys.stderr)
        return 1
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
