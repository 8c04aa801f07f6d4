#!/usr/bin/env python3
"""Checks the PE file of veldmark.exe: machine, subsystem, imports, icon, version resource,
and that it carries no manifest.

Usage: pe_check.py <veldmark.exe>
"""
import struct
import sys
import unittest

import pefile

import winetest as wt

EXE = None
# DLLs that every Windows installation has; anything else would have to ship with the program.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll",
               "ole32.dll", "oleaut32.dll", "comdlg32.dll", "comctl32.dll", "msvcrt.dll",
               "shlwapi.dll", "uuid.dll"}
US_ENGLISH = 0x0409


class PeFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def resources(self, type_id):
        """[(name or id, language, bytes)] of one resource type."""
        found = []
        for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if kind.id != type_id:
                continue
            for entry in kind.directory.entries:
                for lang in entry.directory.entries:
                    data = lang.data.struct
                    found.append((entry.id if entry.name is None else str(entry.name), lang.id,
                                  self.pe.get_data(data.OffsetToData, data.Size)))
        return found

    def test_x86_64_gui_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_imports_only_system_dlls(self):
        dlls = {imp.dll.decode().lower() for imp in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertIn("kernel32.dll", dlls)
        self.assertLessEqual(dlls, SYSTEM_DLLS)
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"))

    def test_no_manifest(self):
        self.assertEqual(self.resources(pefile.RESOURCE_TYPE["RT_MANIFEST"]), [])

    def test_one_icon_of_16_by_16(self):
        groups = self.resources(pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
        icons = self.resources(pefile.RESOURCE_TYPE["RT_ICON"])
        self.assertEqual(len(groups), 1)
        self.assertEqual(len(icons), 1)
        _, lang, group = groups[0]
        self.assertEqual(lang, US_ENGLISH)
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, 1))
        width, height, _, _, _, _, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
        self.assertEqual((width, height), (16, 16))
        self.assertEqual(icon_id, icons[0][0])
        image = icons[0][2]
        self.assertEqual(size, len(image))
        # A DIB whose height counts the colour image and its mask.
        header_size, dib_width, dib_height = struct.unpack_from("<Iii", image)
        self.assertEqual((header_size, dib_width, dib_height), (40, 16, 32))

    def test_version_resource(self):
        versions = self.resources(pefile.RESOURCE_TYPE["RT_VERSION"])
        self.assertEqual(len(versions), 1)
        self.assertEqual(versions[0][1], US_ENGLISH)
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        one = (1 << 16, 0)  # 1,0,0,0
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), one)
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), one)

        tables = [t for info in self.pe.FileInfo[0] if info.Key == b"StringFileInfo"
                  for t in info.StringTable]
        self.assertEqual([t.LangID.upper() for t in tables], [b"040904B0"])
        strings = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
        self.assertEqual(strings["FileVersion"], "1.0.0.0")
        self.assertEqual(strings["ProductVersion"], "1.0.0.0")
        self.assertEqual(strings["InternalName"], "veldmark")
        self.assertEqual(strings["OriginalFilename"], "veldmark.exe")
        self.assertEqual(strings["ProductName"], wt.MAKER + " Veldmark")
        self.assertEqual(strings["FileDescription"], wt.MAKER + " Veldmark")
        self.assertIn(wt.MAKER, strings["CompanyName"])
        self.assertIn(wt.MAKER, strings["LegalCopyright"])
        self.assertIn("\u00a9", strings["LegalCopyright"])

        translations = [var.entry for info in self.pe.FileInfo[0] if info.Key == b"VarFileInfo"
                        for var in info.Var]
        self.assertEqual(translations, [{b"Translation": "0x0409 0x04b0"}])


if __name__ == "__main__":
    EXE = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
