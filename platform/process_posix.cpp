// The process on POSIX systems: its start, console, environment, threads, descriptors, paths.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_support.h"

namespace veldmark {
namespace {

// The descriptors this process holds now, below `limit`: what the parent handed down counts
// against the same soft limit as what we open.
rlim_t descriptorsInUse(rlim_t limit) {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    rlim_t n = 0;
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // the listing's own descriptor
  }
  rlim_t n = 0;
  const rlim_t probe = limit < 65536 ? limit : 65536;
  for (rlim_t fd = 0; fd < probe; ++fd)
    if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0) ++n;
  return n;
}

}  // namespace

bool environmentVariable(const std::string& name, std::string* value) {
  const char* v = std::getenv(name.c_str());
  if (!v) return false;
  *value = v;
  return true;
}

// Builds under the race checker, as GCC and as Clang say so.
#if defined(__SANITIZE_THREAD__)
#define VELDMARK_RACE_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELDMARK_RACE_CHECKED 1
#endif
#endif

void setThreadStackSize(size_t bytes) {
#if defined(VELDMARK_RACE_CHECKED)
  // The race checker keeps each thread's state in its static TLS, which the C library places
  // on the thread's stack: hundreds of KiB, so that a small stack leaves no room and every
  // thread start fails. Its threads keep the system's default.
  (void)bytes;
#else
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  // Nothing is lost where this fails: threads keep the system's default.
  if (::pthread_attr_setstacksize(&attr, bytes) == 0) (void)::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
#endif
}

int inputFileBudget(int wanted) {
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit mem;
    if (::getrlimit(resource, &mem) == 0 && mem.rlim_cur != RLIM_INFINITY) return 1;
  }
  // Leave what the process may still need beside the files in flight (a file read again at
  // its turn, the runtime's own) room below the soft limit, so that no open fails for want
  // of a descriptor where one file at a time would have had one.
  constexpr rlim_t reserve = 16;
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t used = descriptorsInUse(lim.rlim_cur) + reserve;
  if (lim.rlim_cur <= used) return 1;
  rlim_t room = lim.rlim_cur - used;
  return room < static_cast<rlim_t>(wanted) ? static_cast<int>(room) : wanted;
}

bool consoleIdentity(ConsoleStream stream, FileIdentity* out) {
  // Only a regular file can be read ahead, so only a regular file needs its identity known.
  // A device (/dev/null, a terminal) would only cost time: files are matched by number
  // alone, and a device's small number is the number of some file on many a share.
  const int fd = stream == ConsoleStream::Out ? 1 : 2;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return descriptorIdentity(fd, out);
}

std::string lastPathElement(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

std::string reportDirectory() {
  // The convention for temporary files: $TMPDIR when it names an absolute path (a shared
  // machine gives each user a private one, so that one user's report never blocks another's),
  // else /tmp. secure_getenv: a program running with raised privileges ignores it, as the C
  // library does for its own temporary files.
  const char* dir = ::secure_getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') return "/tmp";
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void createDirectories(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

void writeConsole(ConsoleStream stream, const std::string& text) {
  int fd = stream == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    p += r;
    n -= static_cast<size_t>(r);
  }
}

std::vector<std::string> startProcess(int argc, char** argv) {
  // A closed standard descriptor would be handed to the next file we open, and the report
  // would land on it: park /dev/null there so its writes are lost instead.
  for (int fd = 0; fd <= 2; ++fd) {
    // open() hands out the lowest free descriptor, which is this one.
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
  // A reader that went away must cost us the console text, not the run; a file size limit
  // must be a failed write (EFBIG), which the run reports, not a kill in mid-block.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
#ifdef M_MMAP_THRESHOLD
  // A long value's text takes a few MiB. By default the C library raises its threshold for
  // mapping a block of its own to the largest block freed so far, and from then on serves
  // such blocks from heaps that keep their pages once freed, one heap per thread in flight:
  // a fixed threshold gives every such block back to the system when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
#ifdef M_ARENA_MAX
  // One heap for every thread: a heap per reading thread keeps the blocks its files freed
  // (read windows, a directory's entries) for that thread alone, and with hundreds of files
  // in flight those add up to more than the allowance that bounds what files hold. The
  // threads allocate a few blocks a file, so sharing the heap's lock costs nothing that shows.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace veldmark
