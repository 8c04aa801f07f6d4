// End-to-end tests of the hold on the report on Linux: a run that finds the report held says,
// once, that it waits, and a run that finds it free says nothing more; where the report's file
// system keeps no locks, the run goes on without the hold.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "private_tmp_test.h"
#include "sandbox.h"

namespace veldmark_e2e {
namespace {

const std::string kEarlier = "an earlier report, longer than this run's will be\r\n"
                             "an earlier report, longer than this run's will be\r\n"
                             "an earlier report, longer than this run's will be\r\n"
                             "an earlier report, longer than this run's will be\r\n"
                             "an earlier report, longer than this run's will be\r\n";


std::string waiting(const std::string& report) {
  return "Waiting for another run of Veldmark that is using " + report + "...\n";
}


class ReportLockTest : public PrivateTmpTest {
 protected:
  void SetUp() override {
    PrivateTmpTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeFile(work("a.txt"), "not an image\n");
  }
};

// A report folder whose file system refuses flock, as an NFS mount without its lock service
// or some FUSE file systems do: the run empties and writes the report as if no other run were
// there. A refusal that says a lock exists and failed still stops the run. The slow-storage
// library refuses every flock under the folder, and logs each refusal, so the test knows that
// the run really met one.
TEST_F(ReportLockTest, AFileSystemWithoutLocksGetsTheReportAnyway) {
  const std::string share = work("share"), report = share + "/veldmarkmetadata.txt";
  const std::string log = work("slowfs.log");
  ASSERT_EQ(0, ::mkdir(share.c_str(), 0700)) << std::strerror(errno);
  struct Case {
    const char* name;
    int refusal;
    int status;
    std::string err;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"no locks available", ENOLCK, 0, "", kBlock},
      {"operation not supported", EOPNOTSUPP, 0, "", kBlock},
      {"no such call", ENOSYS, 0, "", kBlock},
      {"a lock that failed", EIO, 1,
       "Failed to create output file: open " + report + ": " + std::strerror(EIO) + "\n", kEarlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(report, kEarlier);
    ::unlink(log.c_str());
    RunResult r = runVeldmark({"a.txt"}, Streams::Piped,
                              {"TMPDIR=" + share, "LD_PRELOAD=" VELDMARK_SLOWFS,
                               "SLOWFS_DIR=" + share, "SLOWFS_DELAY_US=0", "SLOWFS_LOG=" + log,
                               "SLOWFS_NOLOCK=" + std::to_string(c.refusal)});
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.status == 0 ? summary(report) : kBanner, r.out);
    EXPECT_EQ(c.report, fileOrAbsent(report));
    const std::string refused = "comm=veldmark flock=refused errno=" + std::to_string(c.refusal);
    EXPECT_NE(std::string::npos, fileOrAbsent(log).find(refused))
        << "the run never met a refused flock; the log holds\n" << fileOrAbsent(log);
  }
}

// Standard error of a running program, read beside the child's own end of the pipe.
class ErrorPipe {
 public:
  explicit ErrorPipe(pid_t pid) {
    // Before the exec, descriptor 2 is still the test's own.
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string comm;
    for (int i = 0; i < 10000 && !(readFile(proc + "/comm", &comm) && comm == "veldmark\n"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (comm == "veldmark\n")
      fd_ = ::open((proc + "/fd/2").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ErrorPipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  ErrorPipe(const ErrorPipe&) = delete;
  ErrorPipe& operator=(const ErrorPipe&) = delete;

  // What the program has written so far, once it holds `text` or 20 s have passed.
  const std::string& waitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fd_ >= 0 && taken_.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        taken_.append(buf, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return taken_;
  }

 private:
  int fd_ = -1;
  std::string taken_;
};

// A run that finds the report held by another (here the test's own hold, as a run stopped with
// Ctrl-Z would keep it) says so before it waits, and then waits as before: the report stays
// untouched until the hold goes, and the run ends as it would alone. A run that finds the
// report free says nothing more than it ever did.
TEST_F(ReportLockTest, ARunThatWaitsSaysSoOnce) {
  writeFile(kReport, kEarlier);
  RunResult alone = runVeldmark({"a.txt"});
  EXPECT_EQ(0, alone.status);
  EXPECT_EQ("", alone.err);
  EXPECT_EQ(summary(kReport), alone.out);
  EXPECT_EQ(kBlock, fileOrAbsent(kReport));

  writeFile(kReport, kEarlier);
  const int held = ::open(kReport, O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, held) << std::strerror(errno);
  ASSERT_EQ(0, ::flock(held, LOCK_EX)) << std::strerror(errno);
  Child run({"a.txt"});
  ErrorPipe err(run.pid());
  const std::string said = err.waitFor(waiting(kReport));
  EXPECT_EQ(waiting(kReport), said);
  // Time for a run that did not wait to empty the report.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(run.ended()) << "the run did not wait for the hold";
  EXPECT_EQ(kEarlier, fileOrAbsent(kReport));
  ::close(held);
  RunResult r = run.finish();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err) << "after the line taken while the run waited";
  EXPECT_EQ(summary(kReport), r.out);
  EXPECT_EQ(kBlock, fileOrAbsent(kReport));
}

}  // namespace
}  // namespace veldmark_e2e
