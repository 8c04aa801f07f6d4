// The report file on Windows: created or opened in place, held against other runs, written.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/win32_support.h"

namespace veldmark {
namespace {

// Where a run's hold on the report lies: one byte far past the end of any report, so that the
// hold never covers the text, which the run's own reads of the report (a path that names it)
// reach through another handle, and which a byte-range lock would deny them.
constexpr uint64_t kHoldOffset = uint64_t{1} << 62;

OVERLAPPED holdPlace() {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(kHoldOffset);
  at.OffsetHigh = static_cast<DWORD>(kHoldOffset >> 32);
  return at;
}

// Whether a refused hold says that the report's file system keeps no byte-range locks, as
// opposed to a lock that exists and failed: a file system without the operation (the WSL
// share's redirector) answers ERROR_INVALID_FUNCTION, and a network redirector that takes no
// such lock, or none this far into a file, ERROR_NOT_SUPPORTED. There the run goes on without
// the hold, as a run would with no other run to keep out.
bool noLocksThere(DWORD code) {
  return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED;
}

// The failure text of a write that the system took no byte of and gave no reason for.
constexpr char kNothingWritten[] = "no bytes written";

class Win32OutputFile : public OutputFile {
 public:
  Win32OutputFile(HANDLE h, const std::string& path) : h_(h), path_(path) {}
  ~Win32OutputFile() override {
    // Let go before the close: a hold left to the close ends only when the system gets round
    // to it, and a run waiting for the report would wait until then.
    if (held_) {
      OVERLAPPED at = holdPlace();
      UnlockFileEx(h_.get(), 0, 1, 0, &at);
    }
  }

  enum class Hold { Taken, NoLocksThere, Failed };

  // Waits until no other run holds the report, then holds it until the file is closed. Tried
  // first without waiting, so that only a run that is about to wait calls `beforeWaiting`.
  // Failed with the system's error code in *code.
  Hold hold(const std::function<void()>& beforeWaiting, DWORD* code) {
    OVERLAPPED at = holdPlace();
    BOOL taken = LockFileEx(h_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                            &at);
    if (!taken && GetLastError() == ERROR_LOCK_VIOLATION) {
      if (beforeWaiting) beforeWaiting();
      at = holdPlace();
      taken = LockFileEx(h_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    }
    if (!taken) {
      *code = GetLastError();
      return noLocksThere(*code) ? Hold::NoLocksThere : Hold::Failed;
    }
    held_ = true;
    return Hold::Taken;
  }

  bool write(const void* data, size_t n, std::string* err) override {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
      DWORD put = 0;
      if (!WriteFile(h_.get(), p, want, &put, nullptr)) {
        *err = winError("write", path_, GetLastError());
        return false;
      }
      // A write that takes nothing and names no error would take nothing the next time too.
      if (put == 0) {
        *err = "write " + path_ + ": " + kNothingWritten;
        return false;
      }
      p += put;
      n -= put;
    }
    return true;
  }

  bool identity(FileIdentity* out) override { return handleIdentity(h_.get(), out); }

 private:
  Handle h_;
  std::string path_;
  bool held_ = false;
};

// The report's name is refused when it is a link: the same text as a link meets on the
// systems that refuse to follow one at a name.
std::string linkRefused(const std::string& path) {
  return winError("open", path, ERROR_CANT_RESOLVE_FILENAME);
}

// Opens the report's name itself: a link there is opened as the link, not as what it names.
HANDLE openReportName(const std::wstring& sys, DWORD disposition, DWORD flags) {
  return CreateFileW(sys.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

}  // namespace

std::unique_ptr<OutputFile> createReportFile(const std::string& path, std::string* err,
                                             const std::function<void()>& beforeWaiting) {
  std::wstring sys;
  DWORD code;
  if (!systemPath(path, &sys, &code)) {
    *err = winError("open", path, code);
    return nullptr;
  }
  // Opened in place and then emptied, never recreated: a report that the user has hidden or
  // otherwise marked keeps its attributes, which CREATE_ALWAYS would refuse or reset. Emptied
  // only once held, since another run may be writing it. The name itself is opened: a link
  // planted at C:\temp's report name must not make us empty whatever it points to.
  HANDLE raw = openReportName(sys, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
  if (raw == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    // A junction is a folder that is also a link; it is refused as a link.
    DWORD attrs = GetFileAttributesW(sys.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      *err = linkRefused(path);
    else if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      *err = "open " + path + ": is a directory";
    else
      *err = winError("open", path, code);
    return nullptr;
  }
  auto file = std::make_unique<Win32OutputFile>(raw, path);
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(raw, FileAttributeTagInfo, &info, sizeof info)) {
    *err = winError("open", path, GetLastError());
    return nullptr;
  }
  const bool reparse = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse && IsReparseTagNameSurrogate(info.ReparseTag)) {
    *err = linkRefused(path);
    return nullptr;
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    *err = "open " + path + ": is a directory";
    return nullptr;
  }
  if (reparse) {
    // A reparse point that names no other file (a cloud placeholder, a compressed or
    // deduplicated file) is the report itself, but only an ordinary open reaches its data.
    // The name must still lead to the same file: it may have become a link in between.
    FileIdentity looked, opened;
    if (!handleIdentity(raw, &looked)) {
      *err = winError("open", path, GetLastError());
      return nullptr;
    }
    raw = openReportName(sys, OPEN_EXISTING, 0);
    if (raw == INVALID_HANDLE_VALUE) {
      *err = winError("open", path, GetLastError());
      return nullptr;
    }
    file = std::make_unique<Win32OutputFile>(raw, path);
    if (!handleIdentity(raw, &opened) || !(opened == looked)) {
      *err = linkRefused(path);
      return nullptr;
    }
  }
  // A report that cannot be held would mix with another run's; one that cannot be emptied
  // would keep the tail of the last run after this one's text.
  if (file->hold(beforeWaiting, &code) == Win32OutputFile::Hold::Failed) {
    *err = winError("open", path, code);
    return nullptr;
  }
  if (!SetEndOfFile(raw)) {
    *err = winError("open", path, GetLastError());
    return nullptr;
  }
  return file;
}

}  // namespace veldmark
