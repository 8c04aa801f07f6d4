// The Win32 report file: emptied in place, shared with readers, held by one run at a time,
// never reached through a link.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/text_win32.h"
#include "tests/win32_test_support.h"

namespace veldmark {
namespace {

TEST(ReportFileWin32, EmptiedInPlaceKeepingItsAttributes) {
  TempDir dir;
  std::string path = dir / "report.txt";
  writeFile(path, "an earlier, longer report");
  std::wstring wide = toUtf16(path);
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_HIDDEN));
  writeFile(path, "new");
  EXPECT_EQ(readAll(path), "new");
  DWORD attrs = GetFileAttributesW(wide.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_HIDDEN);
}

TEST(ReportFileWin32, SharedWithReadersWhileOpen) {
  TempDir dir;
  std::string path = dir / "report.txt";
  std::string err;
  auto report = createReportFile(path, &err);
  ASSERT_TRUE(report) << err;
  ASSERT_TRUE(report->write("abc", 3, &err)) << err;
  EXPECT_EQ(readAll(path), "abc");
}

// Two runs never write into one report at once: the later waits until the earlier closes it,
// and only then empties it. Only the later is told, once, just before it waits.
TEST(ReportFileWin32, HeldUntilClosed) {
  TempDir dir;
  std::string path = dir / "report.txt";
  std::string err;
  std::atomic<int> firstTold{0}, secondTold{0};
  auto first = createReportFile(path, &err, [&] { ++firstTold; });
  ASSERT_TRUE(first) << err;
  EXPECT_EQ(firstTold, 0) << "a run that found the report free was told to wait";
  ASSERT_TRUE(first->write("first run\r\n", 11, &err)) << err;
  auto second = std::async(std::launch::async, [&] {
    std::string e;
    auto file = createReportFile(path, &e, [&] { ++secondTold; });
    if (file) file->write("second\r\n", 8, &e);
    return e;
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a second open did not wait for the first to close the report";
  EXPECT_EQ(secondTold, 1) << "the waiting open was not told before it waited";
  EXPECT_EQ(readAll(path), "first run\r\n");
  first.reset();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(secondTold, 1);
  EXPECT_EQ(readAll(path), "second\r\n");
}

// While alive, this program's calls of LockFileEx fail with `code`, as they do where the
// report's file system or its redirector refuses byte-range locks. The report's code calls the
// system through the program's import of the function, which is replaced. `calls` counts the
// refusals, so that a test knows the replacement was met.
class RefusedLocks {
 public:
  explicit RefusedLocks(DWORD code) {
    refusal_ = code;
    calls_ = 0;
    slot_ = importSlot("LockFileEx");
    if (slot_) saved_ = swap(reinterpret_cast<ULONG_PTR>(&refuse));
  }
  ~RefusedLocks() {
    if (slot_) swap(saved_);
  }
  RefusedLocks(const RefusedLocks&) = delete;
  RefusedLocks& operator=(const RefusedLocks&) = delete;
  bool replaced() const { return slot_ != nullptr; }
  static int calls() { return calls_; }

 private:
  static BOOL WINAPI refuse(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED) {
    ++calls_;
    SetLastError(refusal_);
    return FALSE;
  }

  // Where this program's import of `name` (from any DLL) keeps the function's address.
  static ULONG_PTR* importSlot(const char* name) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return nullptr;
    for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         dll->Name != 0; ++dll) {
      if (dll->OriginalFirstThunk == 0) continue;
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0)
          return reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
      }
    }
    return nullptr;
  }

  ULONG_PTR swap(ULONG_PTR to) {
    DWORD was;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &was);
    const ULONG_PTR old = *slot_;
    *slot_ = to;
    VirtualProtect(slot_, sizeof *slot_, was, &was);
    return old;
  }

  static inline DWORD refusal_ = 0;
  static inline std::atomic<int> calls_{0};
  ULONG_PTR* slot_ = nullptr;
  ULONG_PTR saved_ = 0;
};

// Where the report's file system keeps no byte-range locks, the report is emptied and written
// without the hold; a hold that exists and fails still stops the run, naming the report.
TEST(ReportFileWin32, WrittenWithoutTheHoldWhereTheFileSystemHasNone) {
  TempDir dir;
  const std::string path = dir / "report.txt";
  struct Case {
    const char* name;
    DWORD refusal;
    bool opens;
  };
  const Case cases[] = {
      {"no such operation", ERROR_INVALID_FUNCTION, true},
      {"not supported by the redirector", ERROR_NOT_SUPPORTED, true},
      {"a hold that failed", ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, "an earlier, longer report");
    std::string err;
    int told = 0;
    std::unique_ptr<OutputFile> file;
    {
      RefusedLocks refused(c.refusal);
      ASSERT_TRUE(refused.replaced()) << "this program imports no LockFileEx to replace";
      file = createReportFile(path, &err, [&] { ++told; });
      EXPECT_EQ(RefusedLocks::calls(), 1) << "the report's hold never met the refusal";
    }
    EXPECT_EQ(told, 0);
    if (!c.opens) {
      EXPECT_FALSE(file);
      EXPECT_EQ(err, "open " + path + ": " + systemMessage(c.refusal));
      EXPECT_EQ(readAll(path), "an earlier, longer report");
      continue;
    }
    ASSERT_TRUE(file) << err;
    ASSERT_TRUE(file->write("new", 3, &err)) << err;
    file.reset();
    EXPECT_EQ(readAll(path), "new");
  }
}

// A junction at the report's name, as any user can make one. False when the system makes none.
bool makeJunction(const std::string& link, const std::string& target) {
  std::wstring wlink = toUtf16(link);
  std::wstring substitute = L"\\??\\" + toUtf16(target);
  if (!CreateDirectoryW(wlink.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // REPARSE_DATA_BUFFER for a mount point: tag, data length, a reserved word, then the
  // offsets and lengths of the substitute and print names and the names themselves.
  const WORD nameBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  std::vector<char> buf(8 + 8 + nameBytes + 2 + 2, 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD dataLength = static_cast<WORD>(buf.size() - 8);
  const WORD fields[4] = {0, nameBytes, static_cast<WORD>(nameBytes + 2), 0};
  std::memcpy(buf.data(), &tag, 4);
  std::memcpy(buf.data() + 4, &dataLength, 2);
  std::memcpy(buf.data() + 8, fields, 8);
  std::memcpy(buf.data() + 16, substitute.data(), nameBytes);
  DWORD got = 0;
  BOOL made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                              static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
  CloseHandle(h);
  return made;
}

bool isReparsePoint(const std::string& path) {
  DWORD attrs = GetFileAttributesW(toUtf16(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A link at the report's name is refused, never followed, as on the systems with O_NOFOLLOW.
TEST(ReportFileWin32, LinkAtItsNameRefused) {
  TempDir dir;
  const std::string target = dir / "target.txt";
  const std::string folder = dir / "folder";
  writeFile(target, "keep me");
  createDirectories(folder);
  struct Case {
    const char* name;
    std::string link;
    bool made;
  };
  std::vector<Case> cases = {
      // 2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, for a system in developer mode.
      {"symbolic link to a file", dir / "symlink.txt", false},
      {"junction to a folder", dir / "junction.txt", false},
  };
  const std::wstring symlink = toUtf16(cases[0].link), symlinkTarget = toUtf16(target);
  cases[0].made = (CreateSymbolicLinkW(symlink.c_str(), symlinkTarget.c_str(), 2) ||
                   CreateSymbolicLinkW(symlink.c_str(), symlinkTarget.c_str(), 0)) &&
                  isReparsePoint(cases[0].link);
  cases[1].made = makeJunction(cases[1].link, folder) && isReparsePoint(cases[1].link);
  if (!cases[0].made && !cases[1].made)
    GTEST_SKIP() << "this system makes neither a symbolic link nor a junction (Wine does not)";
  for (const Case& c : cases) {
    if (!c.made) continue;
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_FALSE(createReportFile(c.link, &err));
    EXPECT_EQ(err, "open " + c.link + ": " + systemMessage(ERROR_CANT_RESOLVE_FILENAME));
    EXPECT_TRUE(isReparsePoint(c.link));
  }
  EXPECT_EQ(readAll(target), "keep me");
}

TEST(ReportFileWin32, DirectoryInItsPlace) {
  TempDir dir;
  std::string path = dir / "veldmarkmetadata.txt";
  createDirectories(path);
  std::string err;
  EXPECT_FALSE(createReportFile(path, &err));
  EXPECT_EQ(err, "open " + path + ": is a directory");
  // A missing folder on the way is the system's own failure.
  std::string deeper = dir / "missing\\veldmarkmetadata.txt";
  EXPECT_FALSE(createReportFile(deeper, &err));
  EXPECT_EQ(err, "open " + deeper + ": " + systemMessage(ERROR_PATH_NOT_FOUND));
}

TEST(ReportDirectoryWin32, FixedFolderAndJoin) {
  EXPECT_EQ(joinPath(reportDirectory(), "veldmarkmetadata.txt"), "C:\\temp\\veldmarkmetadata.txt");
  EXPECT_EQ(joinPath("C:\\", "r.txt"), "C:\\r.txt");
}

}  // namespace
}  // namespace veldmark
