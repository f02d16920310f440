#!/usr/bin/python3
"""kunde.exe as Windows sees it, read with pefile: a 64-bit GUI program,
icon group 1 with five 32-bit PNG images, the version information, the
application manifest, and imports from Windows' own DLLs only. The
version is the project's (the one place it is set), in every form.

    exe_file_test.py KUNDE_EXE VERSION
"""
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "kunde.exe"
VERSION = sys.argv.pop(1) if len(sys.argv) > 1 else "1.1.0"
MAJOR, MINOR, PATCH = (int(p) for p in VERSION.split("."))
DESCRIPTION = "Quazeno® Remote – Fernverbindung zum Auto"

# DLLs that every Windows 10/11 has in system32. The MinGW runtime
# (libstdc++, libgcc, libwinpthread) must be linked in, never imported.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll",
    "kernel32.dll", "msvcrt.dll", "mswsock.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "version.dll", "winhttp.dll",
    "winmm.dll", "winspool.drv", "ws2_32.dll", "dnsapi.dll", "secur32.dll", "ncrypt.dll",
}

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


class ExeFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def resources(self, type_id):
        """{name or id: [data of each language]} of one resource type."""
        out = {}
        for t in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if t.id != type_id:
                continue
            for n in t.directory.entries:
                key = n.id if n.id is not None else str(n.name)
                for lang in n.directory.entries:
                    d = lang.data.struct
                    out.setdefault(key, []).append(self.pe.get_data(d.OffsetToData, d.Size))
        return out

    def test_64_bit_gui_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_icon_group_1_holds_five_32_bit_pngs(self):
        groups = self.resources(pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
        self.assertEqual(list(groups), [1])
        grp = groups[1][0]
        reserved, kind, count = struct.unpack_from("<HHH", grp)
        self.assertEqual((reserved, kind, count), (0, 1, 5))
        icons = self.resources(pefile.RESOURCE_TYPE["RT_ICON"])
        sizes = []
        for i in range(count):
            w, h, colors, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", grp, 6 + 14 * i)
            data = icons[icon_id][0]
            self.assertEqual(len(data), size)
            self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n", f"image {icon_id} is not PNG")
            pw, ph, depth, color_type = struct.unpack_from(">IIBB", data, 16)
            self.assertEqual((depth, color_type), (8, 6), "32-bit RGBA")
            self.assertEqual(pw, ph)
            self.assertEqual(w, pw % 256)  # 0 stands for 256
            sizes.append(pw)
        self.assertEqual(sorted(sizes, reverse=True), [256, 64, 48, 32, 16])

    def test_version_information(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        fixed_version = (MAJOR << 16 | MINOR, PATCH << 16)
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), fixed_version)
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), fixed_version)
        self.assertEqual(fixed.FileType, 1)  # VFT_APP
        strings = {}
        for info in self.pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings["ProductName"], "Quazeno® Remote")
        self.assertEqual(strings["FileDescription"], DESCRIPTION)
        self.assertEqual(strings["CompanyName"], "Quazeno®")
        self.assertEqual(strings["FileVersion"], VERSION)
        self.assertEqual(strings["ProductVersion"], VERSION)

    def test_manifest(self):
        manifests = self.resources(pefile.RESOURCE_TYPE["RT_MANIFEST"])
        self.assertEqual(list(manifests), [1])
        root = ET.fromstring(manifests[1][0])
        ident = root.find(ASM_V1 + "assemblyIdentity")
        self.assertEqual(ident.get("name"), "Quazeno.Remote")
        self.assertEqual(ident.get("version"), VERSION + ".0")
        self.assertEqual(root.find(ASM_V1 + "description").text, DESCRIPTION)
        oses = [e.get("Id") for e in root.iter(COMPAT + "supportedOS")]
        self.assertEqual(oses, [WIN10])
        settings = root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings")
        self.assertEqual(settings.find(WS2005 + "dpiAware").text.strip(), "true")  # system awareness before 1607
        awareness = [a.strip().lower() for a in settings.find(WS2016 + "dpiAwareness").text.split(",")]
        self.assertEqual(awareness, ["permonitorv2", "system"])
        self.assertEqual(settings.find(WS2016 + "longPathAware").text.strip(), "true")
        level = root.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/{ASM_V3}requestedExecutionLevel")
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
        deps = [d.find(f"{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity") for d in root.findall(ASM_V1 + "dependency")]
        self.assertEqual([(d.get("name"), d.get("version")) for d in deps],
                         [("Microsoft.Windows.Common-Controls", "6.0.0.0")])

    def test_imports_only_system_dlls(self):
        dlls = {e.dll.decode().lower() for e in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertIn("kernel32.dll", dlls)
        self.assertEqual(dlls - SYSTEM_DLLS, set(), "DLLs that would have to ship with the program")
        delayed = getattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])
        self.assertEqual({e.dll.decode().lower() for e in delayed} - SYSTEM_DLLS, set())


if __name__ == "__main__":
    unittest.main(verbosity=2)
