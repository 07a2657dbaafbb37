"""rgs2wxs: registry scripts and type libraries into registry rows, and the input it
refuses.  (The rows against what regsvr32 writes: installer_wine.sh.)"""
import os
import struct
import unittest
import uuid

import rgs2wxs

RES = os.path.join(os.path.dirname(__file__), "..", "..", "Tools", "StudioApps", "Playlist", "KelAtmnStub", "Resources")


def rows_of(script, module="Mod.dll"):
    return [(r.root, r.key, r.name, r.value)
            for r in rgs2wxs.script_rows(rgs2wxs.parse_rgs(script.encode()), module)]


class ScriptRows(unittest.TestCase):
    def test_key_flags_become_removal_rows(self):
        rows = rows_of("HKCR { NoRemove CLSID { ForceRemove {1-2} = s 'C' { InprocServer32 = s '%MODULE%' "
                       "{ val ThreadingModel = s 'Apartment' } ForceRemove 'Programmable' } } P.1 = s 'C' }")
        self.assertEqual([
            ("HKCR", "CLSID\\[\\{]1-2[\\}]", "-", None),          # ForceRemove: deleted whole on removal
            ("HKCR", "CLSID\\[\\{]1-2[\\}]", "", "C"),
            ("HKCR", "CLSID\\[\\{]1-2[\\}]\\InprocServer32", "", "[!Mod.dll]"),
            ("HKCR", "CLSID\\[\\{]1-2[\\}]\\InprocServer32", "ThreadingModel", "Apartment"),
            ("HKCR", "CLSID\\[\\{]1-2[\\}]\\Programmable", "-", None),
            ("HKCR", "CLSID\\[\\{]1-2[\\}]\\Programmable", "*", None),   # an empty key is created
            ("HKCR", "P.1", "", "C"),
        ], rows)   # and NoRemove CLSID itself has no row

    def test_values_as_formatted_text(self):
        cases = [
            ("s '[INSTALLDIR]'", "[\\[]INSTALLDIR[\\]]"),   # no property is expanded
            ("s '#1'", "##1"),                                # stays text, not a number
            ("s 'it''s'", "it's"),
            ("s 'x%%y'", "x%y"),
            ("s '%MODULE%,1'", "[!Mod.dll],1"),
            ("d 0x10", "#16"),
            ("d 4294967295", "#4294967295"),
        ]
        for value, want in cases:
            with self.subTest(value=value):
                self.assertEqual([("HKCR", "K", "", want)], rows_of("HKCR { K = %s }" % value))

    def test_roots_and_keywords_ignore_case(self):
        self.assertEqual([("HKLM", "A", "v", "1")], rows_of("hkey_local_machine { noremove A { VAL v = S '1' } }"))

    def test_refused_with_the_line(self):
        cases = [
            ("HKCR {\n K = s 'open\n", "unterminated quoted text"),
            ("HKCR { K = s '%OTHER%' }", "unknown replacement"),
            ("HKCR { K = s '%MODULE }", "unterminated"),
            ("CLSID { }", "root key"),
            ("HKCR { val V = s 'x' }", "directly under a root"),
            ("HKCR { K = x 'y' }", "value type"),
            ("HKCR { K = d 'ten' }", "not a number"),
            ("HKCR { K = d 0x100000000 }", "32 bits"),
            ("HKCR {\n\n Delete K }", ":3: key K: Delete"),
            ("HKCR { K = s '' }", "empty text value"),
            ("HKCR { '' = s 'x' }", "empty"),
            ("HKCR { '%MODULE%' = s 'x' }", "key name"),
            ("HKCR { K { L = s 'x' }", "ends inside"),
            ("HKCR " + "{ K " * 34 + "}" * 35, "nested deeper"),
        ]
        for script, text in cases:
            with self.subTest(script=script[:30]):
                with self.assertRaises(rgs2wxs.InputError) as e:
                    rows_of(script)
                self.assertIn(text, str(e.exception))

    def test_every_prefix_of_the_modules_scripts(self):
        for name in ("Louth.rgs", "Tarvo.rgs"):
            with open(os.path.join(RES, name), "rb") as f:
                data = f.read()
            self.assertTrue(rows_of(data.decode()))
            for n in range(len(data)):
                try:
                    rgs2wxs.script_rows(rgs2wxs.parse_rgs(data[:n] + b"\0" * (n % 2)), "M")
                except rgs2wxs.InputError:
                    pass


LIBID = uuid.UUID("8A4B4C87-D9BB-4B9A-9DAF-CD4F5744F74D")


def msft(types, helpstring="Help", lcid=0x409, syskind=1, flags=0, posguid=0):
    """A small MSFT image: the library and `types` as (kind, typeflags, name, iid)."""
    guids = LIBID.bytes_le + struct.pack("<ii", -1, -1)
    names = b""
    infos = b""
    for kind, tflags, name, iid in types:
        gpos, npos = len(guids), len(names)
        guids += iid.bytes_le + struct.pack("<ii", 0, -1)
        names += struct.pack("<iii", 0, -1, len(name)) + name.encode() + b"\0" * (-len(name) % 4)
        t = [0] * 25
        t[0], t[11], t[12], t[13], t[15] = kind, gpos, tflags, npos, -1
        infos += struct.pack("<25i", *t)
    strings = struct.pack("<H", len(helpstring)) + helpstring.encode()
    n = len(types)
    header = struct.pack("<21i", 0x5446534D, 0x10002, posguid, lcid, lcid, syskind, 1, flags, n,
                         0 if helpstring else -1, 0, 0, 0, 0, -1, -1, -1, 0, 0, -1, 0)
    at = len(header) + 4 * n + 16 * 15
    segs = [(-1, 0)] * 15
    for i, blob in ((0, infos), (5, guids), (7, names), (8, strings)):
        segs[i] = (at, len(blob))
        at += len(blob)
    return (header + struct.pack("<%di" % n, *[100 * i for i in range(n)]) +
            b"".join(struct.pack("<4i", o, l, -1, 15) for o, l in segs) + infos + guids + names + strings)


class TypeLibRows(unittest.TestCase):
    def test_library_keys_and_the_interfaces_it_marshals(self):
        iid = [uuid.UUID(int=i + 1) for i in range(5)]
        lib = rgs2wxs.parse_tlb(msft([
            (3, 0x000, "IPlain", iid[0]),          # custom interface: not the library's to register
            (3, 0x100, "IAuto", iid[1]),           # oleautomation
            (4, 0x1140, "IDual", iid[2]),          # the dispatch half of a dual interface
            (3, 0x1140, "IDual", iid[2]),          # and its vtable half: one key
            (5, 0x002, "Klass", iid[3]),           # a class: its key comes from its script
        ]))
        self.assertEqual(("{%s}" % str(LIBID).upper(), 1, 0, 0x409, "win32", "Help"),
                         (lib.libid, lib.major, lib.minor, lib.lcid, lib.syskind, lib.helpstring))
        self.assertEqual(["IAuto", "IDual"], [n for _, n in lib.interfaces])
        rows = {(r.key, r.name): r.value for r in rgs2wxs.typelib_rows(lib, "Mod.dll", "DIR")}
        base = "Typelib\\[\\{]%s[\\}]\\1.0" % str(LIBID).upper()
        self.assertEqual("[#Mod.dll]", rows[(base + "\\409\\win32", "")])
        self.assertEqual("[DIR]", rows[(base + "\\HELPDIR", "")])
        self.assertEqual("8", rows[(base + "\\FLAGS", "")])
        self.assertIn((base, "-"), rows)
        dual = "Interface\\[\\{]%s[\\}]" % str(iid[2]).upper()
        self.assertEqual("1.0", rows[(dual + "\\TypeLib", "Version")])
        self.assertNotIn(("Interface\\[\\{]%s[\\}]" % str(iid[0]).upper(), ""), rows)

    def test_platform_and_locale_name_the_path_key(self):
        for syskind, lcid, key in ((3, 0, "0\\win64"), (1, 0x407, "407\\win32")):
            lib = rgs2wxs.parse_tlb(msft([], lcid=lcid, syskind=syskind))
            keys = [r.key for r in rgs2wxs.typelib_rows(lib, "M", "D")]
            self.assertTrue(any(k.endswith("\\1.0\\" + key) for k in keys), keys)

    def test_damaged_libraries_refused(self):
        good = msft([(4, 0x1140, "IDual", uuid.UUID(int=7))])
        cases = [
            (b"MSFT", "not an MSFT"),
            (b"XXXX" + good[4:], "not an MSFT"),
            (msft([], posguid=9999), "outside its table"),
            (msft([], posguid=-1), "no library identifier"),
            (msft([], syskind=9), "unknown platform"),
            (good[:0x54] + struct.pack("<i", 5000) + good[0x58:], "outside its table"),
            (good[:0x20] + struct.pack("<i", 0x7FFFFFFF) + good[0x24:], "type descriptions"),
        ]
        for data, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(rgs2wxs.InputError) as e:
                    rgs2wxs.parse_tlb(data)
                self.assertIn(text, str(e.exception))

    def test_every_prefix_of_a_library(self):
        data = msft([(3, 0x100, "IAuto", uuid.UUID(int=1)), (4, 0x1140, "IDual", uuid.UUID(int=2))])
        self.assertEqual(2, len(rgs2wxs.parse_tlb(data).interfaces))
        for n in range(len(data)):
            try:
                rgs2wxs.parse_tlb(data[:n])
            except rgs2wxs.InputError:
                pass


if __name__ == "__main__":
    unittest.main()
