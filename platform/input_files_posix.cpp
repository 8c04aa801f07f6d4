// Input files on POSIX systems: opened and read by position, and looked at ahead of their turn.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_support.h"

namespace veldmark {
namespace {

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

 private:
  Descriptor fd_;
  std::string path_;
  int64_t streamPos_ = -1;  // read position of a descriptor that cannot seek, else -1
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
// those name whatever the process holds at the moment of the look. Without `follow`, a link
// at the end of the path is what the descriptor shows.
int lookAt(const std::string& path, bool follow = true) {
  struct open_how how = {};
  how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The folder that holds the last element of `path` (trailing slashes aside): "." for a bare
// name, and "/" for "/" itself.
std::string folderOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  path.erase(slash == 0 ? 1 : slash);
  return path;
}

// Where the link open on `fd`, found at `path`, leads: a relative target counts from the
// link's own folder. False when it cannot be read.
bool linkTarget(int fd, const std::string& path, std::string* target) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  std::string to(buf, static_cast<size_t>(n));
  *target = to[0] == '/' ? to : folderOf(path) + "/" + to;
  return true;
}

// A path that could not be looked at. What a worker does can make a path appear that was not
// there: a thread's folder under /proc/self/task, a descriptor under /proc/self/fd, directly
// or through a link that leads nowhere yet. So the nearest part of the path that can be
// looked at, following the links that lead somewhere, decides: on an ordinary file system
// nothing a worker does adds a name, while a part on the process's own file systems, a link
// to its open files or a loop is read with no worker running. A link that leads nowhere is
// judged by where it would lead.
AheadLook lookMissing(std::string path) {
  for (int step = 0; step < 64; ++step) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    int fd = lookAt(path);
    if (fd < 0 && errno == ELOOP) return AheadLook::Alone;
    if (fd < 0) fd = lookAt(path, false);
    if (fd < 0) {
      if (errno == ELOOP) return AheadLook::Alone;
      path = folderOf(path);
      continue;
    }
    Descriptor held(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return AheadLook::Alone;
    if (S_ISLNK(st.st_mode)) {
      if (!linkTarget(fd, path, &path)) return AheadLook::Alone;
      continue;
    }
    struct statfs sf;
    if (::fstatfs(fd, &sf) != 0 || showsProcess(static_cast<int64_t>(sf.f_type)))
      return AheadLook::Alone;
    return AheadLook::AtItsTurn;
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

}  // namespace veldmark
