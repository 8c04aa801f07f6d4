// What the Win32 platform tests share: a scratch folder and whole-file reads and writes.
#pragma once

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/text_win32.h"

namespace veldmark {

// A fresh folder in the temporary directory, removed with all it holds at the end.
class TempDir {
 public:
  TempDir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    static int counter = 0;
    // GetTempPathW ends its result with a backslash, so none is added here. The process ID keeps
    // test programs running side by side apart, the counter the folders within one process.
    path_ = toUtf8(std::wstring(buf, n)) + "veldmark-test-" + std::to_string(GetCurrentProcessId()) +
            "-" + std::to_string(++counter);
    createDirectories(path_);
  }
  ~TempDir() { removeTree(L"\\\\?\\" + toUtf16(path_)); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  static void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = entry.cFileName;
        // Following these two would recurse into the same folder or climb to its parent.
        if (name == L"." || name == L"..") continue;
        std::wstring full = dir + L"\\" + name;
        // DeleteFileW refuses read-only files. The directory test below uses the attributes found
        // earlier, which this call leaves unchanged in entry.
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          removeTree(full);
        else
          DeleteFileW(full.c_str());
      } while (FindNextFileW(find, &entry));
      // An open search handle can keep the folder from being removed, so it is closed first.
      FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::string path_;
};

// A failed ASSERT leaves only this function; the calling test runs on.
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::string err;
  auto file = createReportFile(path, &err);
  ASSERT_TRUE(file) << err;
  ASSERT_TRUE(file->write(bytes.data(), bytes.size(), &err)) << err;
}

inline std::string readAll(const std::string& path) {
  std::string err;
  auto file = openInputFile(path, &err);
  EXPECT_TRUE(file) << err;
  // ASSERT needs a void function, hence EXPECT and an explicit return.
  if (!file) return "";
  std::string bytes(4096, '\0');
  int64_t n = file->readAt(0, bytes.data(), bytes.size(), &err);
  EXPECT_GE(n, 0) << err;
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

}  // namespace veldmark
