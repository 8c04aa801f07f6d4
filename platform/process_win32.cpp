// The process on Windows: its start, console, environment, threads, handles, paths.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_support.h"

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

// A thread's stack is reserved, not committed, on Windows: its size costs the start nothing.
void setThreadStackSize(size_t) {}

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
