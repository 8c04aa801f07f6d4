// What the POSIX tests of files in flight and of the look ahead share: a scratch folder, soft
// limits, and counts of descriptors, threads and file events.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace veldmark {

// A scratch folder, removed with what it holds.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/batch-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `bytes` as the whole of a new file; false when it could not.
inline bool writeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && whole;
}

// An inotify descriptor that reports `mask` events of the files in `dir`; -1 when it cannot.
inline int watchFolder(const std::string& dir, uint32_t mask) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0 && ::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sets a soft limit for the length of a test.
class SoftLimit {
 public:
  SoftLimit(int resource, rlim_t value) : resource_(resource) {
    ::getrlimit(resource_, &saved_);
    struct rlimit lim = saved_;
    lim.rlim_cur = value;
    ok_ = ::setrlimit(resource_, &lim) == 0;
  }
  ~SoftLimit() { ::setrlimit(resource_, &saved_); }
  bool ok() const { return ok_; }

 private:
  int resource_;
  struct rlimit saved_;
  bool ok_ = false;
};

inline int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  return n;
}

// The threads of this process not on their way out: a thread that was joined may still be
// listed for a moment, flagged as exiting (PF_EXITING in its stat's ninth field).
inline int threadsOfThisProcess() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    char stat[512] = {};
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    const char* name = got > 0 ? std::strrchr(stat, ')') : nullptr;
    if (!name) continue;
    std::istringstream fields(name + 1);
    std::string field;
    unsigned long flags = 0;
    for (int i = 3; i <= 8; ++i) fields >> field;  // from the state to the terminal's group
    fields >> flags;
    constexpr unsigned long exiting = 0x4;
    if (!(flags & exiting)) ++n;
  }
  return n;
}

// How many events of a kind (`mask`: an open, a read) each name in the watched folder had,
// from the events queued so far.
inline std::map<std::string, int> eventsByName(int inotifyFd, uint32_t mask) {
  std::map<std::string, int> events;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(inotifyFd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + at);
      if (e->len > 0 && (e->mask & mask)) ++events[e->name];
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return events;
}

inline std::map<std::string, int> opensByName(int inotifyFd) {
  return eventsByName(inotifyFd, IN_OPEN);
}

// True once the watch on a folder has reported an event for every name in `names` (the
// watch's mask says which: a close after a read-only open, an open); one read of the events
// may bring several. Waits up to 30 s.
inline bool waitForEvents(int inotifyFd, std::set<std::string> names) {
  alignas(inotify_event) char buf[4096];
  for (int tries = 0; tries < 3000 && !names.empty(); ++tries) {
    ssize_t n = ::read(inotifyFd, buf, sizeof buf);
    for (ssize_t at = 0; n > 0 && at < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + at);
      if (e->len > 0) names.erase(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    if (!names.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return names.empty();
}

inline bool waitForEvent(int inotifyFd, const std::string& name) {
  return waitForEvents(inotifyFd, {name});
}

// The writing end of a FIFO, once the reader has it open (waits up to 30 s); -1 if it never
// does.
inline int openWhenRead(const std::string& fifo) {
  int fd = -1;
  for (int i = 0; i < 3000 && fd < 0; ++i) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

}  // namespace veldmark
