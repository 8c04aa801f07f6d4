#!/usr/bin/env python3
"""Checks the PE file of veldmark.exe: machine, subsystem, imports, the Windows version its
header names, its exploit protections, icon, version resource, and that it carries no manifest.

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

# The oldest Windows for x86-64 (XP x64 and Server 2003 x64, 5.2) has every import below.
OLDEST_X64 = (5, 2)
IN_OLDEST_X64 = {
    "kernel32.dll": {
        "ActivateActCtx", "AddVectoredExceptionHandler", "CloseHandle", "CreateActCtxW",
        "CreateDirectoryW", "CreateEventA", "CreateFileW", "CreateSemaphoreA", "DeactivateActCtx",
        "DeleteCriticalSection", "DuplicateHandle", "EnterCriticalSection",
        "FileTimeToSystemTime", "FindClose", "FindFirstFileW", "FormatMessageA", "FormatMessageW",
        "FreeLibrary", "GetConsoleMode", "GetCurrentProcess", "GetCurrentProcessId",
        "GetCurrentThread", "GetCurrentThreadId", "GetEnvironmentVariableW", "GetFileAttributesExW",
        "GetFileAttributesW", "GetFileInformationByHandle", "GetFileSizeEx", "GetFileType",
        "GetFullPathNameW",
        "GetHandleInformation", "GetLastError", "GetModuleHandleA", "GetModuleHandleW",
        "GetProcAddress", "GetProcessAffinityMask", "GetProcessTimes", "GetStartupInfoA",
        "GetStdHandle", "GetSystemDirectoryW", "GetSystemTimeAdjustment",
        "GetSystemTimeAsFileTime", "GetThreadContext", "GetThreadPriority", "GetThreadTimes",
        "InitializeCriticalSection", "IsDBCSLeadByteEx", "IsDebuggerPresent",
        "LeaveCriticalSection", "LoadLibraryW", "LocalFree", "LockFileEx", "MultiByteToWideChar",
        "OpenProcess",
        "OutputDebugStringA", "QueryPerformanceCounter", "QueryPerformanceFrequency",
        "RaiseException", "ReadFile", "ReleaseActCtx", "ReleaseSemaphore",
        "RemoveVectoredExceptionHandler", "ResetEvent", "ResumeThread", "RtlCaptureContext",
        "RtlLookupFunctionEntry", "RtlUnwindEx", "RtlVirtualUnwind", "SetEndOfFile",
        "SetErrorMode", "SetEvent", "SetFilePointerEx", "SetLastError", "SetProcessAffinityMask",
        "SetSystemTime", "SetThreadContext", "SetThreadPriority", "SetUnhandledExceptionFilter",
        "Sleep",
        "SuspendThread", "TlsAlloc", "TlsGetValue", "TlsSetValue", "TryEnterCriticalSection",
        "UnlockFileEx",
        "VirtualProtect", "VirtualQuery", "WaitForMultipleObjects", "WaitForSingleObject",
        "WideCharToMultiByte", "WriteConsoleW", "WriteFile", "__C_specific_handler",
    },
    "msvcrt.dll": {
        "___lc_codepage_func", "___mb_cur_max_func", "__iob_func", "__set_app_type",
        "__getmainargs", "__initenv", "__setusermatherr", "__wgetmainargs", "_acmdln",
        "_amsg_exit", "_assert", "_beginthreadex", "_cexit", "_close", "_commode",
        "_endthreadex", "_errno", "_exit", "_fmode", "_initterm", "_onexit", "_open", "_read",
        "_setjmp", "_strdup", "_ultoa", "_write", "abort",
        "calloc", "exit", "fprintf", "fputc", "fputs", "free", "fwrite", "getenv", "localeconv",
        "longjmp",
        "malloc", "memchr", "memcmp", "memcpy", "memmove", "memset", "printf", "realloc", "signal",
        "strcmp", "strerror", "strlen", "strncmp", "vfprintf", "wcslen",
    },
    "ole32.dll": {"CoCreateInstance", "CoInitializeEx", "CoTaskMemFree", "CoUninitialize"},
    # The stack guard's random value (libssp); Windows 2000 already has all three.
    "advapi32.dll": {"CryptAcquireContextA", "CryptGenRandom", "CryptReleaseContext"},
}
# Imports that first appear in a later Windows, with that version (6.0: Vista, 6.2: 8).
NEWER = {
    ("kernel32.dll", "GetTickCount64"): (6, 0),
    ("kernel32.dll", "GetFileInformationByHandleEx"): (6, 0),
    ("kernel32.dll", "GetFinalPathNameByHandleW"): (6, 0),
    ("kernel32.dll", "GetErrorMode"): (6, 0),
    ("kernel32.dll", "GetSystemTimePreciseAsFileTime"): (6, 2),
    ("kernel32.dll", "CreateFile2"): (6, 2),
}
IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE = 0x8000
IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5
# What libssp prints from __stack_chk_fail and __chk_fail. The linker takes either function
# from the static library only when compiled code calls it: a canary check, a fortified call.
STACK_SMASHING_MESSAGE = b"*** stack smashing detected ***"
BUFFER_OVERFLOW_MESSAGE = b"*** buffer overflow detected ***"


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

    def test_header_names_the_oldest_windows_that_loads_it(self):
        """The newest import sets the oldest Windows that can load the program; the header must
        name exactly that. Functions looked up at run time (the item dialog, per-thread DPI
        awareness, the threads runtime's precise clock) do not count: the program goes on
        without them."""
        oldest = OLDEST_X64
        unknown = []
        for entry in self.pe.DIRECTORY_ENTRY_IMPORT:
            dll = entry.dll.decode().lower()
            for imp in entry.imports:
                name = imp.name.decode() if imp.name else "#%d" % imp.ordinal
                if (dll, name) in NEWER:
                    oldest = max(oldest, NEWER[(dll, name)])
                elif name not in IN_OLDEST_X64.get(dll, ()):
                    unknown.append("%s!%s" % (dll, name))
        self.assertEqual(unknown, [], "imports whose first Windows version this table lacks")
        header = self.pe.OPTIONAL_HEADER
        self.assertEqual((header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion),
                         oldest)
        self.assertEqual((header.MajorSubsystemVersion, header.MinorSubsystemVersion), oldest)
        self.assertEqual(oldest, (6, 0), "the README names Windows Vista as the oldest")

    def test_terminal_server_aware_and_without_time_stamp(self):
        self.assertTrue(self.pe.OPTIONAL_HEADER.DllCharacteristics &
                        IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE)
        # A build time in the header would keep two builds of one commit from being identical.
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)

    def test_aslr_with_high_entropy_and_nx(self):
        characteristics = self.pe.OPTIONAL_HEADER.DllCharacteristics
        for name, bit in (("DYNAMIC_BASE", IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE),
                          ("HIGH_ENTROPY_VA", IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA),
                          ("NX_COMPAT", IMAGE_DLLCHARACTERISTICS_NX_COMPAT)):
            self.assertTrue(characteristics & bit, name)
        # Windows moves the image only when it keeps its base relocations.
        self.assertFalse(self.pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED)
        self.assertGreater(
            self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 0)

    def test_stack_protector_and_fortified_functions(self):
        """The canary checks and the fortified calls bring in libssp's failure handlers, and
        its guard takes a random value from advapi32 at start-up."""
        with open(EXE, "rb") as f:
            image = f.read()
        for message in (STACK_SMASHING_MESSAGE, BUFFER_OVERFLOW_MESSAGE):
            self.assertTrue(message in image, "%s is not in the program" % message.decode())
        imports = {(entry.dll.decode().lower(), imp.name.decode())
                   for entry in self.pe.DIRECTORY_ENTRY_IMPORT for imp in entry.imports if imp.name}
        self.assertIn(("advapi32.dll", "CryptGenRandom"), imports)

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
        major, minor, patch = (int(n) for n in wt.VERSION.split("."))
        numbers = (major << 16 | minor, patch << 16)  # major,minor,patch,0
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), numbers)
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), numbers)

        tables = [t for info in self.pe.FileInfo[0] if info.Key == b"StringFileInfo"
                  for t in info.StringTable]
        self.assertEqual([t.LangID.upper() for t in tables], [b"040904B0"])
        strings = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
        self.assertEqual(strings["FileVersion"], wt.VERSION + ".0")
        self.assertEqual(strings["ProductVersion"], wt.VERSION + ".0")
        self.assertEqual(strings["InternalName"], "veldmark")
        self.assertEqual(strings["OriginalFilename"], "veldmark.exe")
        self.assertEqual(strings["ProductName"], wt.MAKER + " Veldmark")
        self.assertEqual(strings["FileDescription"], wt.MAKER + " Veldmark")
        self.assertIn(wt.MAKER, strings["CompanyName"])
        self.assertEqual(strings["LegalCopyright"],
                         "Copyright \u00a9 2026 Orterra. Licensed under the MIT License.")

        translations = [var.entry for info in self.pe.FileInfo[0] if info.Key == b"VarFileInfo"
                        for var in info.Var]
        self.assertEqual(translations, [{b"Translation": "0x0409 0x04b0"}])


if __name__ == "__main__":
    EXE = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
