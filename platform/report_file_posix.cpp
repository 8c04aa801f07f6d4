// The report file on POSIX systems: created or opened in place, held against other runs, written.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/posix_support.h"

namespace veldmark {
namespace {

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

// Said of a report that belongs to another user. A relative TMPDIR is ignored, so the advice
// names what counts.
constexpr char kAnotherUsers[] =
    " (the report there belongs to another user; set TMPDIR to an absolute path of a folder of "
    "your own)";

// Why the report cannot be opened. In a folder that several users share, the usual cause is
// the report of another user, which no mode lets this one empty: say so, and what helps.
std::string reportOpenError(const std::string& path, int e) {
  if (e == EISDIR) return "open " + path + ": is a directory";
  std::string text = posixError("open", path, e);
  struct stat st;
  if ((e == EACCES || e == EPERM) && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    text += kAnotherUsers;
  return text;
}

// Whether flock's failure says that the report's file system keeps no locks at all (an NFS
// mount without its lock service, some FUSE file systems, a sandbox that refuses the call), as
// opposed to a lock that exists and failed. There the run goes on without one, as a run would
// with no other run to keep out.
bool noLocksThere(int e) {
#if ENOTSUP != EOPNOTSUPP
  if (e == ENOTSUP) return true;
#endif
  return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS;
}

int flockRetrying(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

enum class Hold { Taken, NoLocksThere, Failed };

// Holds the report until the file is closed, so that two runs never write into one report at
// once. flock, not a record lock: a record lock belongs to the process and goes as soon as any
// descriptor of the file closes, as one does when the run reads its own report as an input.
// Tried first without waiting, so that only a run that is about to wait says so, once
// (*told). Failed leaves errno set.
Hold holdReport(int fd, const std::function<void()>& beforeWaiting, bool* told) {
  int r = flockRetrying(fd, LOCK_EX | LOCK_NB);
  if (r != 0 && errno == EWOULDBLOCK) {
    if (beforeWaiting && !*told) beforeWaiting();
    *told = true;
    r = flockRetrying(fd, LOCK_EX);
  }
  if (r == 0) return Hold::Taken;
  return noLocksThere(errno) ? Hold::NoLocksThere : Hold::Failed;
}

// Whether the open descriptor is still the file at `path`: a report removed or replaced
// while this run waited for it must not receive the run's blocks where nobody will see them.
bool stillAtItsName(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::unique_ptr<OutputFile> createReportFile(const std::string& path, std::string* err,
                                             const std::function<void()>& beforeWaiting) {
  bool told = false;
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
    // A report that another user left in a shared folder with a mode that lets anyone write
    // (where fs.protected_regular allows it) would get this user's paths, and a lock held on
    // it would keep every other run waiting: refused before either can happen, root's runs too.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      *err = posixError("open", path, errno);
      return nullptr;
    }
    if (st.st_uid != ::geteuid()) {
      *err = posixError("open", path, EACCES) + kAnotherUsers;
      return nullptr;
    }
    const Hold hold = holdReport(fd, beforeWaiting, &told);
    if (hold == Hold::Failed) {
      // A report that cannot be held would mix with another run's.
      *err = posixError("open", path, errno);
      return nullptr;
    }
    // Removed or replaced while we waited: open the name again (a few times at most, since
    // something that keeps replacing it would otherwise keep us here).
    if (!stillAtItsName(fd, path)) {
      if (attempt < 8) continue;
      *err = "open " + path + ": replaced by another program again and again";
      return nullptr;
    }
    int r;
    do {
      r = ::ftruncate(fd, 0);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      // A report that cannot be emptied would keep the tail of the last run.
      *err = posixError("open", path, errno);
      return nullptr;
    }
    return file;
  }
}

}  // namespace veldmark
