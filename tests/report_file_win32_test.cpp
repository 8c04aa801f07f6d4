// The Win32 report file: emptied in place, shared with readers, held by one run at a time,
// never reached through a link.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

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
// and only then empties it.
TEST(ReportFileWin32, HeldUntilClosed) {
  TempDir dir;
  std::string path = dir / "report.txt";
  std::string err;
  auto first = createReportFile(path, &err);
  ASSERT_TRUE(first) << err;
  ASSERT_TRUE(first->write("first run\r\n", 11, &err)) << err;
  auto second = std::async(std::launch::async, [&] {
    std::string e;
    auto file = createReportFile(path, &e);
    if (file) file->write("second\r\n", 8, &e);
    return e;
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a second open did not wait for the first to close the report";
  EXPECT_EQ(readAll(path), "first run\r\n");
  first.reset();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(readAll(path), "second\r\n");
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
