// What the POSIX platform files share: error texts, owned descriptors, a file's identity.
// Internal to platform/; the core never includes it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/platform.h"

namespace veldmark {

inline std::string posixError(const char* op, const std::string& path, int err) {
  // The same text as strerror's, but safe to build on several threads at once.
  return std::string(op) + " " + path + ": " + std::generic_category().message(err);
}

// open(), again when a signal cut it short.
inline int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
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

inline bool descriptorIdentity(int fd, FileIdentity* out) {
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

}  // namespace veldmark
