// Tests of the report and console writers against a system that takes no byte of a write and
// names no error: a stand-in for the C library's write() arranges it.
#include <errno.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/report.h"
#include "platform/platform.h"

namespace {

std::atomic<bool> takeNothing{false};
std::atomic<int> refuseWith{0};  // an errno that every write fails with, where not 0
std::atomic<int> writeCalls{0};

}  // namespace

// Every write of this program passes through here to the system, unless a test has asked for
// writes that take nothing or fail. A writer that asked again and again would never end: after
// 100 calls it gets an error, so that a test sees the count instead of hanging.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (refuseWith) {
    ++writeCalls;
    errno = refuseWith;
    return -1;
  }
  if (!takeNothing) return syscall(SYS_write, fd, buf, n);
  if (++writeCalls > 100) {
    errno = EIO;
    return -1;
  }
  return 0;
}

namespace veldmark {
namespace {

TEST(ZeroByteWrites, AreFailedWritesNotAskedAgain) {
  char folder[] = "/tmp/report-posix-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder)) << std::strerror(errno);
  const char* saved = std::getenv("TMPDIR");
  const std::string savedTmpdir = saved ? saved : "";
  ::setenv("TMPDIR", folder, 1);
  std::string err;
  std::unique_ptr<Report> report = Report::open(&err);
  if (saved) {
    ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(report) << err;

  struct Case {
    const char* name;
    std::function<std::string()> write;  // what the run learns of the failure
    std::string expected;
  };
  const Case cases[] = {
      {"report",
       [&] {
         report->writeNotFound("missing.png");
         return report->firstFailure();
       },
       "write " + report->path() + ": no bytes written"},
      // The run's message names the first failure, not the last.
      {"report, failing another way after that",
       [&] {
         refuseWith = EIO;
         report->writeNotFound("missing.png");
         refuseWith = 0;
         return report->firstFailure();
       },
       "write " + report->path() + ": no bytes written"},
      // Console failures are not looked at: the run goes on, and the text is lost.
      {"console",
       [] {
         writeConsole(ConsoleStream::Out, "[1/1] Processed a.tif\n");
         return std::string();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeCalls = 0;
    takeNothing = true;
    std::string failure = c.write();
    takeNothing = false;
    EXPECT_EQ(1, writeCalls.load());
    EXPECT_EQ(c.expected, failure);
  }
  const std::string path = report->path();
  report.reset();
  ::unlink(path.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace veldmark
