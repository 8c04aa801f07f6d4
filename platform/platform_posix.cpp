// The operating-system seam for POSIX systems: files, the report, the console, paths.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace veldmark {
namespace {

std::string posixError(const char* op, const std::string& path, int err) {
  // The same text as strerror's, but safe to build on several threads at once.
  return std::string(op) + " " + path + ": " + std::generic_category().message(err);
}

// open(), again when a signal cut it short.
int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Owns a descriptor and closes it on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool descriptorIdentity(int fd, FileIdentity* out) {
#if defined(__linux__) && defined(STATX_INO)
  // The device and inode number of an open file are known to the kernel already; asking not
  // to refresh the rest keeps a network file system from spending a round trip on them.
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &sx) == 0 &&
      (sx.stx_mask & STATX_INO)) {
    out->volume = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    out->file = static_cast<uint64_t>(sx.stx_ino);
    return true;
  }
#endif
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out->volume = static_cast<uint64_t>(st.st_dev);
  out->file = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Tells the compiler that argument BUF points to at least SIZE bytes (argument SIZE; `this`
// is the first). With _FORTIFY_SOURCE=3, GCC then has the C library's read and pread check
// each count against what is left of the buffer, and end the program rather than let the
// kernel write past it. Clang lacks the attribute: its builds go without that check.
#if __has_attribute(access)
#define VELDMARK_WRITES_WITHIN(buf, size) __attribute__((access(write_only, buf, size)))
#else
#define VELDMARK_WRITES_WITHIN(buf, size)
#endif

class PosixInputFile : public InputFile {
 public:
  PosixInputFile(int fd, const std::string& path) : fd_(fd), path_(path) {}

  // `capacity` is read by the fortified calls through the attribute, not by this code.
  VELDMARK_WRITES_WITHIN(3, 5)
  int64_t readInto(uint64_t offset, void* buf, size_t n, [[maybe_unused]] size_t capacity,
                   std::string* err) override {
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      ssize_t r;
      if (streamPos_ >= 0) {
        // A pipe or device cannot be read at an offset; it serves reads in order only.
        if (offset + done != static_cast<uint64_t>(streamPos_)) {
          *err = posixError("seek", path_, ESPIPE);
          return -1;
        }
        r = ::read(fd_.get(), p + done, n - done);
        if (r > 0) streamPos_ += r;
      } else {
        r = ::pread(fd_.get(), p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == ESPIPE && offset + done == 0) {
          streamPos_ = 0;
          continue;
        }
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        *err = posixError("read", path_, errno);
        return -1;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
      // A regular file reads short only at its end: asking again would cost a call per file.
      if (streamPos_ < 0 && done < n) break;
    }
    return static_cast<int64_t>(done);
  }

  bool size(uint64_t* out) override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *out = static_cast<uint64_t>(st.st_size);
    return true;
  }

  bool identity(FileIdentity* out) override { return descriptorIdentity(fd_.get(), out); }

 private:
  Descriptor fd_;
  std::string path_;
  int64_t streamPos_ = -1;  // read position of a descriptor that cannot seek, else -1
};

// The failure text of a write that the system took no byte of and gave no reason for.
constexpr char kNothingWritten[] = "no bytes written";

class PosixOutputFile : public OutputFile {
 public:
  PosixOutputFile(int fd, const std::string& path) : fd_(fd), path_(path) {}

  bool write(const void* data, size_t n, std::string* err) override {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t r = ::write(fd_.get(), p, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        *err = posixError("write", path_, errno);
        return false;
      }
      // A write that takes nothing and names no error would take nothing the next time too.
      if (r == 0) {
        *err = "write " + path_ + ": " + kNothingWritten;
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  bool identity(FileIdentity* out) override { return descriptorIdentity(fd_.get(), out); }

 private:
  Descriptor fd_;
  std::string path_;
};

// The kernel's own file systems that show processes, their threads and the system's state
// (linux/magic.h): what they read depends on who reads and when.
bool showsProcess(int64_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 0x9fa0:      // proc
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
      return true;
    default:
      return false;
  }
}
bool isKernelView(int64_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0xcafe4a11:  // bpf
    case 0x62656570:  // configfs
    case 0x1cd1:      // devpts
    case 0xde5e81e4:  // efivarfs
    case 0x6165676c:  // pstore
    case 0x19800202:  // mqueue
    case 0x65735543:  // fusectl
    case 0xf97cff8c:  // selinuxfs
    case 0x43415d53:  // smackfs
    case 0x42494e4d:  // binfmt_misc
    case 0x6e736673:  // nsfs
      return true;
    default:
      return false;
  }
}

// The type of the file system behind `fd`, asked once per device: on a network file system
// every question is a round trip.
bool fileSystemType(int fd, uint64_t device, int64_t* type) {
  static std::mutex mutex;
  static std::vector<std::pair<uint64_t, int64_t>> known;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& k : known)
      if (k.first == device) {
        *type = k.second;
        return true;
      }
  }
  struct statfs sf;
  int r;
  do {
    r = ::fstatfs(fd, &sf);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return false;
  *type = static_cast<int64_t>(sf.f_type);
  std::lock_guard<std::mutex> lock(mutex);
  known.emplace_back(device, *type);
  return true;
}

#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
// A path-only descriptor (no open of the file itself, so a FIFO does not wait for a writer and
// a device is not started) that refuses the system's links to a process's own open files:
// those name whatever the process holds at the moment of the look.
int lookAt(const std::string& path) {
  struct open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A path that could not be looked at. What a worker does can make a path appear that was not
// there: a thread's folder under /proc/self/task, a descriptor under /proc/self/fd, directly
// or through a link. So the nearest part of the path that can be looked at decides: on an
// ordinary file system nothing a worker does adds a name, while a link that leads nowhere,
// or a part on the process's own file systems, is read with no worker running.
AheadLook lookMissing(std::string path) {
  for (int depth = 0; depth < 64; ++depth) {
    struct open_how how = {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const int self = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (self >= 0) {
      Descriptor held(self);
      struct stat st;
      // Itself a link (it leads nowhere, or into what a worker changes), or something that
      // resolves only now: read alone.
      if (::fstat(self, &st) != 0 || S_ISLNK(st.st_mode)) return AheadLook::Alone;
      struct statfs sf;
      if (::fstatfs(self, &sf) != 0 || showsProcess(static_cast<int64_t>(sf.f_type)))
        return AheadLook::Alone;
      return AheadLook::AtItsTurn;
    }
    if (errno == ELOOP) return AheadLook::Alone;
    // The folder that holds it.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      if (path == ".") return AheadLook::AtItsTurn;
      path = ".";
    } else {
      path.erase(slash == 0 ? 1 : slash);
    }
  }
  return AheadLook::Alone;
}
#endif

}  // namespace

std::unique_ptr<InputFile> openInputFile(const std::string& path, std::string* err) {
  const int fd = openRetrying(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = posixError("open", path, errno);
    return nullptr;
  }
  return std::make_unique<PosixInputFile>(fd, path);
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool canLookAhead() {
#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
  // Without openat2 (before Linux 5.6, or refused by a sandbox) a look cannot refuse the links
  // to a process's own files; without /proc a looked-at file cannot be opened as itself.
  const int fd = lookAt("/proc/self/fd");
  if (fd < 0) return false;
  ::close(fd);
  return true;
#else
  return false;
#endif
}

AheadLook lookAhead(const std::string& path, FileIdentity* id,
                    std::unique_ptr<InputFile>* file) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
  const int fd = lookAt(path);
  // ELOOP: a link to a process's open files, or a loop of links, which gets its own error at
  // its turn. Any other failure, a missing path included, is settled at the path's turn, and
  // with no worker running if a worker could make it appear (see lookMissing).
  if (fd < 0) return errno == ELOOP ? AheadLook::Alone : lookMissing(path);
  Descriptor looked(fd);
  // Type and file number never change for a file, and the lookup that made the descriptor
  // has just brought them: taken as they are, they cost a network file system no second
  // round trip. The size, which can change, is asked of the open file when needed.
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) != 0 ||
      (sx.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO))
    return AheadLook::AtItsTurn;
  const uint64_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  int64_t type = 0;
  if (!fileSystemType(fd, device, &type)) return AheadLook::AtItsTurn;
  if (showsProcess(type)) return AheadLook::Alone;
  if (!S_ISREG(sx.stx_mode) || isKernelView(type)) return AheadLook::AtItsTurn;
  id->volume = device;
  id->file = static_cast<uint64_t>(sx.stx_ino);
  if (file) {
    // Through the descriptor's own link the open reaches the file looked at, even when its
    // name has since been given to another one.
    const int opened = openRetrying("/proc/self/fd/" + std::to_string(fd), O_RDONLY | O_CLOEXEC);
    if (opened < 0) return AheadLook::AtItsTurn;
    *file = std::make_unique<PosixInputFile>(opened, path);
  }
  return AheadLook::Regular;
#else
  (void)path;
  (void)id;
  (void)file;
  return AheadLook::AtItsTurn;
#endif
}

bool environmentVariable(const std::string& name, std::string* value) {
  const char* v = std::getenv(name.c_str());
  if (!v) return false;
  *value = v;
  return true;
}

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

void setThreadStackSize(size_t bytes) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  // Nothing is lost where this fails: threads keep the system's default.
  if (::pthread_attr_setstacksize(&attr, bytes) == 0) (void)::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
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

namespace {

// Why the report cannot be opened. In a folder that several users share, the usual cause is
// the report of another user, which no mode lets this one empty: say so, and what helps.
std::string reportOpenError(const std::string& path, int e) {
  if (e == EISDIR) return "open " + path + ": is a directory";
  std::string text = posixError("open", path, e);
  struct stat st;
  if ((e == EACCES || e == EPERM) && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    text += " (the report there belongs to another user; set TMPDIR to a folder of your own)";
  return text;
}

}  // namespace

// Whether the open descriptor is still the file at `path`: a report removed or replaced
// while this run waited for it must not receive the run's blocks where nobody will see them.
bool stillAtItsName(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::unique_ptr<OutputFile> createReportFile(const std::string& path, std::string* err) {
  for (int attempt = 0;; ++attempt) {
    // O_NOFOLLOW: a link planted at the report's name in a shared directory must not make
    // us truncate whatever it points to. No O_TRUNC: another run may hold the report, and
    // its text stays whole until that run lets go. 0600: the report lists the user's paths.
    const int fd = openRetrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *err = reportOpenError(path, errno);
      return nullptr;
    }
    auto file = std::make_unique<PosixOutputFile>(fd, path);
    // Held until the file is closed, so that two runs never write into one report at once; a
    // second run waits here. flock, not a record lock: a record lock belongs to the process
    // and goes as soon as any descriptor of the file closes, as one does when the run reads
    // its own report as an input.
    int r;
    do {
      r = ::flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    // Removed or replaced while we waited: open the name again (a few times at most, since
    // something that keeps replacing it would otherwise keep us here).
    if (r == 0 && !stillAtItsName(fd, path)) {
      if (attempt < 8) continue;
      *err = "open " + path + ": replaced by another program again and again";
      return nullptr;
    }
    if (r == 0) {
      do {
        r = ::ftruncate(fd, 0);
      } while (r != 0 && errno == EINTR);
    }
    if (r != 0) {
      // A report that cannot be held or emptied would mix with another run's or keep the tail
      // of the last one.
      *err = posixError("open", path, errno);
      return nullptr;
    }
    return file;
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
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace veldmark
