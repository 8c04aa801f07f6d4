// What the Win32 platform files share: error texts, the system's form of a path, owned handles,
// a file's identity. Internal to platform/; the core never includes it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/text_win32.h"

namespace veldmark {

inline std::string winError(const char* op, const std::string& path, DWORD code) {
  return std::string(op) + " " + path + ": " + systemMessage(code);
}

inline bool startsWith(const std::wstring& s, const wchar_t* prefix) {
  return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The form of `path` handed to the system: absolute and in the \\?\ form, so that paths past
// MAX_PATH work without the long-path opt-in that only a manifest could give. The path is
// made absolute the way the system itself would (separators, ".", "..", trailing dots and
// blanks), so it names the file it would name without the prefix. False with *code set when
// the path cannot be made absolute.
inline bool systemPath(const std::string& path, std::wstring* out, DWORD* code) {
  if (path.empty()) {
    *code = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    *code = ERROR_INVALID_NAME;
    return false;
  }
  std::wstring wide = toUtf16(path);
  // Device and verbatim paths are taken as written: their caller has chosen the exact name.
  if (startsWith(wide, L"\\\\?\\") || startsWith(wide, L"\\\\.\\") || startsWith(wide, L"\\??\\")) {
    *out = std::move(wide);
    return true;
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      *code = GetLastError();
      return false;
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n counts the terminator when the buffer was too small
  }
  if (startsWith(full, L"\\\\.\\") || startsWith(full, L"\\\\?\\")) {
    *out = std::move(full);  // a reserved device name such as NUL or COM1
  } else if (startsWith(full, L"\\\\")) {
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *out = L"\\\\?\\" + full;
  }
  return true;
}

// Owns a file handle and closes it on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

inline bool handleIdentity(HANDLE h, FileIdentity* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  out->volume = info.dwVolumeSerialNumber;
  out->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// The largest piece handed to one ReadFile or WriteFile, whose counts are 32-bit.
constexpr size_t kMaxChunk = size_t{1} << 30;

}  // namespace veldmark
