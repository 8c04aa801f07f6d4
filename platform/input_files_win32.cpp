// Input files on Windows: opened and read by position, and looked at ahead of their turn.
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/win32_support.h"

namespace veldmark {
namespace {

class Win32InputFile : public InputFile {
 public:
  Win32InputFile(HANDLE h, const std::string& path) : h_(h), path_(path) {}

  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t, std::string* err) override {
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      uint64_t pos = offset + done;
      if (pos < offset || pos > static_cast<uint64_t>(INT64_MAX)) {
        *err = winError("seek", path_, ERROR_NEGATIVE_SEEK);
        return -1;
      }
      // Reads that follow on from the last one need no positioning; this also lets a
      // directory fail at its read, not at a seek.
      if (pos != position_) {
        LARGE_INTEGER where;
        where.QuadPart = static_cast<LONGLONG>(pos);
        position_ = kUnknown;
        if (!SetFilePointerEx(h_.get(), where, nullptr, FILE_BEGIN)) {
          *err = winError("seek", path_, GetLastError());
          return -1;
        }
        position_ = pos;
      }
      DWORD want = static_cast<DWORD>(n - done < kMaxChunk ? n - done : kMaxChunk);
      DWORD got = 0;
      if (!ReadFile(h_.get(), p + done, want, &got, nullptr)) {
        DWORD e = GetLastError();
        position_ = kUnknown;
        if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) break;
        *err = winError("read", path_, e);
        return -1;
      }
      if (got == 0) break;
      done += got;
      position_ += got;
    }
    return static_cast<int64_t>(done);
  }

  bool size(uint64_t* out) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h_.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h_.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return false;
    *out = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
  }

 private:
  static constexpr uint64_t kUnknown = ~uint64_t{0};
  Handle h_;
  std::string path_;
  uint64_t position_ = 0;  // the handle's file position, as a fresh handle has it
};

}  // namespace

std::unique_ptr<InputFile> openInputFile(const std::string& path, std::string* err) {
  std::wstring sys;
  DWORD code;
  if (!systemPath(path, &sys, &code)) {
    *err = winError("open", path, code);
    return nullptr;
  }
  // Backup semantics let a directory open like a file; it then fails at its first read.
  HANDLE h = CreateFileW(sys.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = winError("open", path, GetLastError());
    return nullptr;
  }
  return std::make_unique<Win32InputFile>(h, path);
}

bool pathExists(const std::string& path) {
  std::wstring sys;
  DWORD code;
  if (!systemPath(path, &sys, &code)) return false;
  // An entry that is no link exists without being opened: under Wine it may be a Unix FIFO,
  // which even an open without access rights would connect to, taking its writer's data.
  WIN32_FILE_ATTRIBUTE_DATA entry;
  if (GetFileAttributesExW(sys.c_str(), GetFileExInfoStandard, &entry) &&
      !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return true;
  // A handle without access rights follows links to their target, as a status query must,
  // and is not refused by another program's sharing mode.
  Handle h(CreateFileW(sys.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() != INVALID_HANDLE_VALUE) return true;
  // Even a handle without access rights is refused for a file held open without sharing
  // (the paging file) and for one whose owner denies us: both refusals come from the file
  // itself, so it exists, and its reader will give the open's own failure text.
  DWORD e = GetLastError();
  return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED;
}

bool canLookAhead() { return true; }

AheadLook lookAhead(const std::string& path, FileIdentity* id,
                    std::unique_ptr<InputFile>* file) {
  std::wstring sys;
  DWORD code;
  if (!systemPath(path, &sys, &code)) return AheadLook::AtItsTurn;
  // A device (a reserved name such as COM1, or a \\.\ path) or a pipe may change when it is
  // opened; it waits for its turn.
  if (startsWith(sys, L"\\\\.\\")) return AheadLook::AtItsTurn;
  // The entry's attributes come without an open. Under Wine a path may name a Unix FIFO or
  // device, which any open, even one without access rights, connects to: a FIFO's writer would
  // hand its data to the look and lose it when the look closed. Such a file, like a link, shows
  // no size, and an empty file gains nothing from a read ahead.
  WIN32_FILE_ATTRIBUTE_DATA entry;
  if (!GetFileAttributesExW(sys.c_str(), GetFileExInfoStandard, &entry) ||
      (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (entry.nFileSizeHigh == 0 && entry.nFileSizeLow == 0))
    return AheadLook::AtItsTurn;
  // Without a reader the look needs only the file's identity, which no access rights give;
  // with one, the handle that shows the file is a disk file is the one that reads it.
  HANDLE h = file ? CreateFileW(sys.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                  : CreateFileW(sys.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return AheadLook::AtItsTurn;
  auto opened = std::make_unique<Win32InputFile>(h, path);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return AheadLook::AtItsTurn;
  id->volume = info.dwVolumeSerialNumber;
  id->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (file) *file = std::move(opened);
  return AheadLook::Regular;
}

}  // namespace veldmark
