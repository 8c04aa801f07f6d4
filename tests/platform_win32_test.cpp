// The Win32 platform layer: paths, positioned reads, the report file, console output, text.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "app/batch.h"
#include "platform/platform.h"
#include "platform/text_win32.h"
#include "tests/win32_test_support.h"

namespace veldmark {
namespace {

// A drive, a share or a device prefix is no path element, so a path that has nothing after it
// gives "\\", as the empty path does. Separators at the end are dropped first: "C:\\maps\\" gives
// "maps". After "\\\\?\\", UNC in either case makes the next two parts server and share, but only
// as a whole word: "UNCX" is an ordinary name.
TEST(LastPathElementWin32, FollowsWindowsPathRules) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\maps\\north.tif", "north.tif"},
      {"maps/north.tif", "north.tif"},
      {"north.tif", "north.tif"},
      {"C:north.tif", "north.tif"},
      {"C:\\maps\\", "maps"},
      {"C:/maps//north.tif//", "north.tif"},
      {"a\\b/c", "c"},
      {"C:\\", "\\"},
      {"C:", "\\"},
      {"", "\\"},
      {"\\", "\\"},
      {"///", "\\"},
      // The drive letter is one character, whatever its length in UTF-8.
      {"\xCE\xA9:\xCF\x87.tif", "\xCF\x87.tif"},
      {"\\\\server\\share", "\\"},
      {"\\\\server\\share\\", "\\"},
      {"\\\\server", "\\"},
      {"\\\\server\\share\\dir\\x.tif", "x.tif"},
      {"//server/share/x.tif", "x.tif"},
      {"\\\\?\\C:\\maps\\x.tif", "x.tif"},
      {"\\\\?\\C:\\", "\\"},
      {"\\\\.\\C:", "\\"},
      {"\\??\\C:\\x.tif", "x.tif"},
      {"\\\\.\\pipe\\name", "name"},
      {"\\\\?\\UNC\\server\\share", "\\"},
      {"\\\\?\\unc\\server\\share\\", "\\"},
      {"\\\\?\\UNC\\server\\share\\d\\x.tif", "x.tif"},
      {"\\\\?\\UNCX\\x.tif", "x.tif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lastPathElement(c.path), c.expected);
  }
}

TEST(TextWin32, Utf16AndUtf8RoundTrip) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  } cases[] = {
      {L"plain", "plain"},
      {L"\x0391\x03C9", "\xCE\x91\xCF\x89"},
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      // Unpaired surrogates, which Windows file names may hold, survive the round trip.
      {L"\xD800", "\xED\xA0\x80"},
      {std::wstring(L"\xDC00") + L"x", "\xED\xB0\x80x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(toUtf8(c.wide), c.utf8);
    EXPECT_EQ(toUtf16(c.utf8), c.wide);
  }
  // Bytes that are no UTF-8 become U+FFFD, one for each.
  EXPECT_EQ(toUtf16("a\xFF" "b"), L"a\xFFFD" L"b");
  // An overlong form of NUL: neither byte is accepted, so two marks come out and no NUL gets into
  // the text.
  EXPECT_EQ(toUtf16("\xC0\x80"), L"\xFFFD\xFFFD");
  // Would decode to U+110000, one past the last code point, so all four bytes are marked.
  EXPECT_EQ(toUtf16("\xF4\x90\x80\x80"), L"\xFFFD\xFFFD\xFFFD\xFFFD");
  // A three-byte sequence cut after its second byte.
  EXPECT_EQ(toUtf16("\xE2\x9C"), L"\xFFFD\xFFFD");
}

TEST(TextWin32, SystemMessages) {
  std::string found = systemMessage(ERROR_FILE_NOT_FOUND);
  // Must stop the test here, since back() on an empty string is undefined.
  ASSERT_FALSE(found.empty());
  // Windows ends its message texts with a line break, which has to be gone for the text to fit at
  // the end of an error line.
  EXPECT_NE(found.back(), '\n');
  EXPECT_NE(found.back(), '\r');
  // A code for which the system has no text is shown as its decimal number: 0x2000FFFF is
  // 536936447.
  EXPECT_EQ(systemMessage(0x2000FFFF), "winapi error #536936447");
}


TEST(InputFileWin32, PositionedReadsAndTheEnd) {
  TempDir dir;
  std::string path = dir / "digits.tif";
  writeFile(path, "0123456789");
  std::string err;
  auto file = openInputFile(path, &err);
  ASSERT_TRUE(file) << err;
  uint64_t size = 0;
  ASSERT_TRUE(file->size(&size));
  EXPECT_EQ(size, 10u);
  // The offsets jump about, so each read has to go by its own offset and not by where the last one
  // ended. Reading 4 bytes at 8 of 10 gives the 2 that are left; at 10, or far beyond, the count
  // is 0, which means the end and not an error.
  struct Case {
    uint64_t offset;
    size_t n;
    std::string expected;
  } cases[] = {{3, 4, "3456"}, {0, 2, "01"}, {8, 4, "89"}, {10, 4, ""}, {uint64_t{1} << 40, 4, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.n, '\0');
    int64_t got = file->readAt(c.offset, buf.data(), c.n, &err);
    ASSERT_EQ(got, static_cast<int64_t>(c.expected.size())) << err;
    EXPECT_EQ(buf.substr(0, c.expected.size()), c.expected);
  }
  // An offset no file position can take fails as a seek, not as the end of the file.
  char byte;
  // 2^63 does not fit a signed 64-bit file position and turns negative there.
  EXPECT_EQ(file->readAt(uint64_t{1} << 63, &byte, 1, &err), -1);
  EXPECT_EQ(err, "seek " + path + ": " + systemMessage(ERROR_NEGATIVE_SEEK));
}

TEST(InputFileWin32, DirectoryOpensAndFailsAtItsFirstRead) {
  TempDir dir;
  std::string path = dir / "maps.tif";
  createDirectories(path);
  std::string err;
  auto file = openInputFile(path, &err);
  ASSERT_TRUE(file) << err;
  uint64_t size;
  // The size of a directory is refused too, so a caller must check the result before it uses
  // `size`.
  EXPECT_FALSE(file->size(&size));
  char buf[4];
  EXPECT_EQ(file->readAt(0, buf, sizeof buf, &err), -1);
  // Found at position 0 means that the text starts with this prefix. The system's own words after
  // it are not pinned down, only that there are some.
  EXPECT_EQ(err.rfind("read " + path + ": ", 0), 0u) << err;
  EXPECT_GT(err.size(), ("read " + path + ": ").size());
}

TEST(InputFileWin32, FailedOpenNamesThePathAsGiven) {
  TempDir dir;
  // Mixed separators and a relative part: the text shows them as written.
  std::string missingDir = dir.path() + "/nowhere\\..\\nowhere/x.png";
  std::string missingFile = dir.path() + "/x.png";
  std::string err;
  EXPECT_FALSE(openInputFile(missingDir, &err));
  // A missing folder on the way and a missing file in an existing folder are different system
  // errors, and the text must keep them apart.
  EXPECT_EQ(err, "open " + missingDir + ": " + systemMessage(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(openInputFile(missingFile, &err));
  EXPECT_EQ(err, "open " + missingFile + ": " + systemMessage(ERROR_FILE_NOT_FOUND));
  // `err` still holds the text of the failure before, so this also shows that it is replaced and
  // not added to.
  EXPECT_FALSE(openInputFile("", &err));
  EXPECT_EQ(err.rfind("open : ", 0), 0u) << err;
}

TEST(InputFileWin32, LockedFileExistsButCannotBeOpened) {
  TempDir dir;
  std::string path = dir / "locked.png";
  writeFile(path, "x");
  // Share mode 0 lets no one else open the file for reading until this handle is closed.
  HANDLE lock = CreateFileW(toUtf16(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  std::string err;
  // The existence check must not depend on being able to read the file, or a locked file would be
  // reported as missing.
  EXPECT_TRUE(pathExists(path));
  EXPECT_FALSE(openInputFile(path, &err));
  EXPECT_EQ(err, "open " + path + ": " + systemMessage(ERROR_SHARING_VIOLATION));
  // The loop's open-first check: the failed open is followed by the existence check, and
  // the path gets the open's failure text, not the not-found block.
  PathOutcome outcome = examinePath(path);
  EXPECT_TRUE(outcome.found);
  EXPECT_EQ(outcome.meta.Err, err);
  EXPECT_FALSE(examinePath(dir / "gone.png").found);
  // Has to come before `dir` goes out of scope, because the file cannot be deleted while this
  // handle is open. For the same reason the checks above are EXPECTs, which do not leave the test
  // early.
  CloseHandle(lock);
}

TEST(EnvironmentWin32, ReadsTheUtf16BlockAsUtf8) {
  const std::wstring name = L"VELDMARK_TEST_SETTING";
  std::string value = "untouched";
  // A null value removes the variable, in case the surroundings of the test run had set it.
  SetEnvironmentVariableW(name.c_str(), nullptr);
  EXPECT_FALSE(environmentVariable("VELDMARK_TEST_SETTING", &value));
  // An unset variable leaves the caller's value alone, so a default put there beforehand survives.
  EXPECT_EQ(value, "untouched");
  // Longer than the first buffer, and outside the ANSI code page.
  const std::wstring wide = L"\u03a9-" + std::wstring(100, L'7');
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), wide.c_str()));
  ASSERT_TRUE(environmentVariable("VELDMARK_TEST_SETTING", &value));
  EXPECT_EQ(value, "\xCE\xA9-" + std::string(100, '7'));
  // A short value after the long one: nothing of the earlier 103 bytes may remain.
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L"16"));
  ASSERT_TRUE(environmentVariable("VELDMARK_TEST_SETTING", &value));
  EXPECT_EQ(value, "16");
  // The environment belongs to the whole process, so the variable is removed again for the tests
  // that follow.
  SetEnvironmentVariableW(name.c_str(), nullptr);
}

// A folder counts as existing with or without a separator at its end, and so does the root of a
// drive. The empty path does not exist; it does not stand for the current folder.
TEST(PathExistsWin32, FilesFoldersAndMissingPaths) {
  TempDir dir;
  writeFile(dir / "a.png", "x");
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {dir / "a.png", true},        {dir.path(), true},         {dir.path() + "\\", true},
      {dir.path() + "/a.png", true}, {dir / "b.png", false},     {dir / "none\\a.png", false},
      {"C:\\", true},               {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathExists(c.path), c.exists);
  }
}

// MAX_PATH is 260 characters. The folders go past 400 with parts of 30 characters each, so the
// whole path is too long for the classic limit while no single name is.
TEST(PathsWin32, LongerThanMaxPathWork) {
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 400) deep += "\\folder-with-a-rather-long-name";
  createDirectories(deep);
  std::string path = deep + "\\\xCE\xA7\xCE\xAC\xCF\x81\xCF\x84\xCE\xB7\xCF\x82.png";
  writeFile(path, "\x89PNG");
  EXPECT_TRUE(pathExists(path));
  EXPECT_EQ(readAll(path), "\x89PNG");
  EXPECT_EQ(lastPathElement(path), "\xCE\xA7\xCE\xAC\xCF\x81\xCF\x84\xCE\xB7\xCF\x82.png");
  std::string err;
  EXPECT_FALSE(openInputFile(deep + "\\missing.png", &err));
  // The message shows the path as the caller gave it, without any prefix that long paths may need
  // on the way to the system.
  EXPECT_EQ(err, "open " + deep + "\\missing.png: " + systemMessage(ERROR_FILE_NOT_FOUND));
}


// An unattended batch must never wait behind a system window: not for a disk, not for a file
// that cannot be opened, not after a crash.
TEST(StartProcessWin32, NoSystemMessageBoxes) {
  // A writable array, since argv holds pointers to non-const char; the list ends with a null
  // pointer as in main.
  char name[] = "veldmark.exe";
  char* argv[] = {name, nullptr};
  startProcess(1, argv);
  const UINT wanted = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
  // Only the wanted bits are compared, as the process may have other error mode bits set.
  EXPECT_EQ(GetErrorMode() & wanted, wanted);
}

// Points a standard handle elsewhere for the length of a test.
class StdHandleSwap {
 public:
  // The old handle is read in the initialiser list, before the body replaces it. `h` stays the
  // caller's: it must be open for as long as the swap lasts, and the caller closes it.
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which, h);
  }
  ~StdHandleSwap() { SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

TEST(WriteConsoleWin32, BytesPassUnchangedToAFileAndAnAbsentStreamLosesThem) {
  TempDir dir;
  std::string path = dir / "out.txt";
  // Holds bare line feeds and characters of two and three bytes, so a change of line ends or of
  // encoding on the way would show in the file.
  const std::string text = "[1/1] Processed \xCE\x91\xCF\x89.png\n\n\xE2\x9C\x85 done\n";
  HANDLE h = CreateFileW(toUtf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    StdHandleSwap out(STD_OUTPUT_HANDLE, h);
    // A null handle stands for a process that has no error stream. Writing to it must simply
    // return.
    StdHandleSwap err(STD_ERROR_HANDLE, nullptr);
    writeConsole(ConsoleStream::Out, text);
    writeConsole(ConsoleStream::Err, "lost");
  }
  // Closed only after the block above has put the old handles back, so standard output never
  // refers to a closed handle.
  CloseHandle(h);
  // Equality also shows that "lost" did not end up in the other stream's file.
  EXPECT_EQ(readAll(path), text);
}

}  // namespace
}  // namespace veldmark
