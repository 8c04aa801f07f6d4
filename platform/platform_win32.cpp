// The operating-system seam for Windows: files, the report, the console, paths and system
// messages, through the wide (W) functions only.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/text_win32.h"

// The C runtime's own splitting of the wide command line (msvcrt exports it for every
// program) and the link-time choice of wildcard expansion that goes with it.
struct RuntimeStartInfo {
  int newMode;
};
extern "C" __declspec(dllimport) int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env,
                                                    int doWildcard, RuntimeStartInfo* start);
extern "C" int _dowildcard;

namespace veldmark {
namespace {

std::string winError(const char* op, const std::string& path, DWORD code) {
  return std::string(op) + " " + path + ": " + systemMessage(code);
}

bool startsWith(const std::wstring& s, const wchar_t* prefix) {
  return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The form of `path` handed to the system: absolute and in the \\?\ form, so that paths past
// MAX_PATH work without the long-path opt-in that only a manifest could give. The path is
// made absolute the way the system itself would (separators, ".", "..", trailing dots and
// blanks), so it names the file it would name without the prefix. False with *code set when
// the path cannot be made absolute.
bool systemPath(const std::string& path, std::wstring* out, DWORD* code) {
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

bool handleIdentity(HANDLE h, FileIdentity* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  out->volume = info.dwVolumeSerialNumber;
  out->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// The largest piece handed to one ReadFile or WriteFile, whose counts are 32-bit.
constexpr size_t kMaxChunk = size_t{1} << 30;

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

  bool identity(FileIdentity* out) override { return handleIdentity(h_.get(), out); }

 private:
  static constexpr uint64_t kUnknown = ~uint64_t{0};
  Handle h_;
  std::string path_;
  uint64_t position_ = 0;  // the handle's file position, as a fresh handle has it
};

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

  // Waits until no other run holds the report, then holds it until the file is closed. False
  // with the system's error code in *code.
  bool hold(DWORD* code) {
    OVERLAPPED at = holdPlace();
    if (!LockFileEx(h_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
      *code = GetLastError();
      return false;
    }
    held_ = true;
    return true;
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

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume name at the start of `path`: "C:", "\\server\share", or a device
// prefix (\\.\ \\?\ \??\) with the element after it, and with server and share after UNC.
size_t volumeNameLength(const std::string& path) {
  size_t n = path.size();
  if (n == 0) return 0;
  // A drive letter is any one character (of one to four UTF-8 bytes) before the colon.
  unsigned char c0 = static_cast<unsigned char>(path[0]);
  size_t first = c0 < 0xC0 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
  if (first < n && path[first] == ':') return first + 1;
  // Past `start`, skips `elements` elements; the volume ends before the separator after them.
  auto skipElements = [&](size_t start, int elements) {
    size_t i = start;
    for (int e = 0; e < elements; ++e) {
      while (i < n && !isSeparator(path[i])) ++i;
      if (e + 1 < elements) {
        if (i == n) return n;
        ++i;
      }
    }
    return i;
  };
  bool device = n >= 4 && ((path.compare(0, 2, "\\\\") == 0 && (path[2] == '.' || path[2] == '?') &&
                            path[3] == '\\') ||
                           path.compare(0, 4, "\\??\\") == 0);
  if (device) {
    size_t end = skipElements(4, 1);
    std::string element = path.substr(4, end - 4);
    bool unc = element.size() == 3 && (element[0] == 'U' || element[0] == 'u') &&
               (element[1] == 'N' || element[1] == 'n') && (element[2] == 'C' || element[2] == 'c');
    if (unc && end < n) return skipElements(end + 1, 2);
    return end;
  }
  if (n >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return skipElements(2, 2);
  return 0;
}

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

// A thread's stack is reserved, not committed, on Windows: its size costs the start nothing.
void setThreadStackSize(size_t) {}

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

bool environmentVariable(const std::string& name, std::string* value) {
  // Read from the process's own UTF-16 block: the C runtime's narrow copy may not exist in a
  // program entered through wmain, and would pass through the ANSI code page if it did.
  std::wstring wname = toUtf16(name);
  std::wstring buf(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      buf.clear();
      break;
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);  // n counts the terminator when the buffer was too small
  }
  *value = toUtf8(buf.data(), buf.size());
  return true;
}

int inputFileBudget(int wanted) {
  // Handles are limited only by memory, far beyond any number of files in flight.
  return wanted;
}

bool consoleIdentity(ConsoleStream stream, FileIdentity* out) {
  HANDLE h = GetStdHandle(stream == ConsoleStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // Only a file on a disk can be opened again by a path; a console or a pipe cannot.
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return false;
  return handleIdentity(h, out);
}

std::string lastPathElement(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  std::string rest = path.substr(0, end);
  rest.erase(0, volumeNameLength(rest));
  size_t sep = rest.find_last_of("\\/");
  if (sep != std::string::npos) rest.erase(0, sep + 1);
  return rest.empty() ? "\\" : rest;
}

std::string reportDirectory() { return "C:\\temp"; }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && isSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

void createDirectories(const std::string& dir) {
  std::wstring sys;
  DWORD code;
  if (!systemPath(dir, &sys, &code)) return;
  // Every ancestor is tried in turn; those that exist, and the volume itself, just fail.
  for (size_t i = 4; i < sys.size(); ++i) {
    if (sys[i] == L'\\') CreateDirectoryW(sys.substr(0, i).c_str(), nullptr);
  }
  CreateDirectoryW(sys.c_str(), nullptr);
}

namespace {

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

std::unique_ptr<OutputFile> createReportFile(const std::string& path, std::string* err) {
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
  if (!file->hold(&code)) {
    *err = winError("open", path, code);
    return nullptr;
  }
  if (!SetEndOfFile(raw)) {
    *err = winError("open", path, GetLastError());
    return nullptr;
  }
  return file;
}

void writeConsole(ConsoleStream stream, const std::string& text) {
  HANDLE h = GetStdHandle(stream == ConsoleStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // A console shows characters, not bytes: hand it the text in UTF-16.
    std::wstring wide = toUtf16(text);
    size_t at = 0;
    while (at < wide.size()) {
      size_t n = wide.size() - at < 8192 ? wide.size() - at : 8192;
      // Never split a surrogate pair between two calls.
      if (at + n < wide.size() && wide[at + n - 1] >= 0xD800 && wide[at + n - 1] <= 0xDBFF) --n;
      DWORD put = 0;
      if (!WriteConsoleW(h, wide.data() + at, static_cast<DWORD>(n), &put, nullptr) || put == 0)
        return;
      at += put;
    }
    return;
  }
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
    DWORD put = 0;
    if (!WriteFile(h, p, want, &put, nullptr) || put == 0) return;
    p += put;
    n -= put;
  }
}

std::vector<std::string> startProcess(int, char**) {
  // A batch run must never stop at a system message box: not the one asking for a disk in an
  // empty drive named by a path (the calls fail with their error instead), nor the error
  // reporting window after a crash (the process ends at once with its exception code).
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // The narrow arguments went through the ANSI code page and lost what it cannot hold. The
  // runtime splits the UTF-16 command line again for us, by the same rules (and the same
  // wildcard setting) as for a wide entry point.
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  RuntimeStartInfo start{0};
  if (__wgetmainargs(&argc, &argv, &env, _dowildcard, &start) < 0 || argv == nullptr) return {};
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(toUtf8(argv[i], std::wcslen(argv[i])));
  return args;
}

}  // namespace veldmark
