// Tests of the report and console writers against a system that takes no byte of a write and
// names no error (a stand-in for the C library's write() arranges it), and of what a run that
// must wait for the report is told.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/report.h"
#include "platform/platform.h"
#include "tests/posix_test_support.h"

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

// A hold on the report's file by another open of it, as another run's would be.
int heldOpen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitFor(const std::atomic<int>& told, int count) {
  for (int i = 0; i < 10000 && told < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return told >= count;
}

// A run that finds the report free is told nothing; one that finds it held is told once, even
// when the report is replaced while it waits and the new one is held too.
TEST(ReportHold, TheWaitIsAnnouncedOnce) {
  ScratchFolder folder;
  ASSERT_NE("", folder.path());
  const std::string path = folder.path() + "/report.txt";
  std::atomic<int> told{0};
  const auto tell = [&] { ++told; };
  std::string err;
  ASSERT_TRUE(createReportFile(path, &err, tell)) << err;
  EXPECT_EQ(0, told) << "told to wait for a report that nobody held";

  const int first = heldOpen(path);
  ASSERT_LE(0, first) << std::strerror(errno);
  auto run = std::async(std::launch::async, [&] {
    std::string e;
    auto file = createReportFile(path, &e, tell);
    if (file && !file->write("mine", 4, &e)) return e;
    return file ? std::string() : e;
  });
  ASSERT_TRUE(waitFor(told, 1)) << "never told before the wait";
  ASSERT_EQ(0, ::unlink(path.c_str())) << std::strerror(errno);
  const int second = heldOpen(path);
  ASSERT_LE(0, second) << std::strerror(errno);
  ::close(first);
  EXPECT_EQ(std::future_status::timeout, run.wait_for(std::chrono::milliseconds(200)))
      << "did not wait for the report that replaced the first";
  ::close(second);
  ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ("", run.get());
  EXPECT_EQ(1, told);
  std::string bytes;
  std::unique_ptr<InputFile> report = openInputFile(path, &err);
  ASSERT_TRUE(report) << err;
  bytes.resize(16);
  const int64_t n = report->readAt(0, bytes.data(), bytes.size(), &err);
  ASSERT_LE(0, n) << err;
  bytes.resize(static_cast<size_t>(n));
  EXPECT_EQ("mine", bytes);
}

}  // namespace
}  // namespace veldmark
