// End-to-end tests of the report on Linux: where it goes ($TMPDIR when it is an absolute path,
// else /tmp, with the same refusal of a link at the report's name in either place), whose it
// is, and what two runs that meet at it leave there.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "private_tmp_test.h"
#include "sandbox.h"

namespace veldmark_e2e {
namespace {

const std::string kPrivate = std::string(kWork) + "/private";  // an existing folder in the sandbox
const std::string kName = "/veldmarkmetadata.txt";
// What a run that finds the report held says before it waits.
const std::string kWaiting =
    "Waiting for another run of Veldmark that is using " + std::string(kReport) + "...\n";



class ReportFolderTest : public PrivateTmpTest {
 protected:
  void SetUp() override {
    PrivateTmpTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(0, ::mkdir(kPrivate.c_str(), 0700)) << std::strerror(errno);
    writeFile(work("a.txt"), "not an image\n");
  }
};

TEST_F(ReportFolderTest, TmpdirWhenAbsoluteElseTmp) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string folder;  // where the report must land
  };
  const std::vector<Case> cases = {
      {"no TMPDIR", {}, "/tmp"},
      {"empty TMPDIR", {"TMPDIR="}, "/tmp"},
      // Relative to the working directory this names an existing folder; it must not be used.
      {"relative TMPDIR", {"TMPDIR=private"}, "/tmp"},
      {"absolute TMPDIR", {"TMPDIR=" + kPrivate}, kPrivate},
      {"trailing slashes", {"TMPDIR=" + kPrivate + "//"}, kPrivate},
      {"missing folder is created", {"TMPDIR=" + kPrivate + "/new/deeper"},
       kPrivate + "/new/deeper"},
  };
  const std::vector<std::string> places = {"/tmp", kPrivate, kPrivate + "/new/deeper"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& place : places) ::unlink((place + kName).c_str());
    RunResult r = runVeldmark({"a.txt"}, Streams::Piped, c.env);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(summary(c.folder + kName), r.out);
    EXPECT_EQ(kBlock, fileOrAbsent(c.folder + kName));
    for (const std::string& place : places) {
      if (place != c.folder) {
        EXPECT_EQ("<no file>", fileOrAbsent(place + kName)) << place;
      }
    }
  }
}

// $TMPDIR gets the safeguards of /tmp: a link at the report's name is never followed, and a
// TMPDIR that is no folder stops the run before any path.
TEST_F(ReportFolderTest, FailuresInTmpdirStopTheRun) {
  const std::string target = kPrivate + "/target.txt";
  const std::string notAFolder = kPrivate + "/plain";
  struct Case {
    const char* name;
    std::string tmpdir;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"link at the report's name", kPrivate, std::strerror(ELOOP)},
      {"TMPDIR names a file", notAFolder, std::strerror(ENOTDIR)},
  };
  ASSERT_EQ(0, ::symlink(target.c_str(), (kPrivate + kName).c_str()));
  writeFile(target, "keep me\n");
  writeFile(notAFolder, "plain\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runVeldmark({"a.txt"}, Streams::Piped, {"TMPDIR=" + c.tmpdir});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ("Failed to create output file: open " + c.tmpdir + kName + ": " + c.message + "\n",
              r.err);
    EXPECT_EQ("keep me\n", fileOrAbsent(target));
    EXPECT_EQ("<no file>", fileOrAbsent(std::string("/tmp") + kName));
  }
}

TEST_F(ReportFolderTest, ReportIsForItsUserAlone) {
  ASSERT_EQ(0, runVeldmark({"a.txt"}).status);
  struct stat st;
  ASSERT_EQ(0, ::stat(kReport, &st)) << std::strerror(errno);
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// On a machine where users share /tmp, the report of the user who ran first stays theirs; the
// next user is told why the run stops and what helps. That holds for a report that anyone may
// write (where fs.protected_regular allows it to stay), for root, and while its owner holds
// it: the run stops before it would wait.
TEST_F(ReportFolderTest, AnotherUsersReportIsNamedWithTheCure) {
  constexpr uid_t kUser = 65534;  // the other user, where root's report is not the run's own
  const std::string denied = std::strerror(EACCES);
  const std::string cure =
      denied + " (the report there belongs to another user; set TMPDIR to an absolute path of "
               "a folder of your own)";
  struct Case {
    const char* name;
    uid_t runner, owner;
    mode_t mode;
    std::string detail;  // empty: the run writes the report
  };
  const std::vector<Case> cases = {
      {"another user's report", kUser, 0, 0600, cure},
      {"another user's report, open to all", kUser, 0, 0666, cure},
      {"another user's report, open to all, run by root", 0, kUser, 0666, cure},
      {"the user's own report, read-only", kUser, kUser, 0400, denied},
      {"the user's own report, open to all", kUser, kUser, 0666, ""},
  };
  // The sandbox ends a child that cannot become the user (125), enter the working folder (126)
  // or start the program (127) with those statuses; "-b" alone touches no file.
  const int probe = runVeldmark({"-b"}, Streams::Piped, {}, kUser).status;
  if (probe >= 125 && probe <= 127)
    GTEST_SKIP() << "the program cannot run as user " << kUser << " here (status " << probe
                 << "): a folder on the way to it or to " << kWork << " is closed to that user";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(kReport);
    writeFile(kReport, "earlier report\r\n");
    ASSERT_EQ(0, ::chown(kReport, c.owner, c.owner)) << std::strerror(errno);
    ASSERT_EQ(0, ::chmod(kReport, c.mode)) << std::strerror(errno);
    // Its owner holds a refused report: a run that took its turn would wait for ever.
    const int held = ::open(kReport, O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, held) << std::strerror(errno);
    if (!c.detail.empty()) {
      ASSERT_EQ(0, ::flock(held, LOCK_EX)) << std::strerror(errno);
    }
    RunResult r = runVeldmark({"a.txt"}, Streams::Piped, {}, c.runner);
    ::close(held);
    struct stat st;
    ASSERT_EQ(0, ::stat(kReport, &st)) << std::strerror(errno);
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    EXPECT_EQ(c.owner, st.st_uid);
    if (c.detail.empty()) {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ("", r.err);
      EXPECT_EQ(kBlock, fileOrAbsent(kReport));
      continue;
    }
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ("Failed to create output file: open " + std::string(kReport) + ": " + c.detail + "\n",
              r.err);
    EXPECT_EQ("earlier report\r\n", fileOrAbsent(kReport));
  }
}

// A FIFO that the test feeds when it chooses: a run that reads it waits there, its report open.
class Feed {
 public:
  explicit Feed(const std::string& path) {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0644) != 0) return;
    // Held open for writing, so that the run's open goes through and its first read waits.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Feed() { give(""); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  bool ready() const { return fd_ >= 0; }
  // Hands over `bytes`, then the end of the data; the run must have the FIFO open by then,
  // or the data goes when the last descriptor does.
  void give(const std::string& bytes) {
    if (fd_ < 0) return;
    for (size_t done = 0; done < bytes.size();) {
      ssize_t r = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string linkTarget(const std::string& link) {
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// True once process `pid` runs the program and holds a descriptor on `path`. Until the exec,
// the forked child holds copies of the test's own descriptors.
bool holds(pid_t pid, const std::string& path) {
  static const std::string program = [] {
    char* real = ::realpath(VELDMARK_EXE, nullptr);
    std::string p = real ? real : VELDMARK_EXE;
    std::free(real);
    return p;
  }();
  const std::string proc = "/proc/" + std::to_string(pid);
  return linkTarget(proc + "/exe") == program && descriptorsOn(pid, path) > 0;
}

bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Two runs started together with the same report (two terminals, a script started twice):
// the report is always the whole report of the run that got it last, as that run alone would
// have left it, and each run's console shows what it would show alone, but for the line of the
// second run that says it waits. Each run stops at a FIFO until the test feeds it, so the two
// are certain to have the report open at once; one of them reads the report itself (through a
// link) before its FIFO, closing a descriptor of the report while it holds it.
TEST_F(ReportFolderTest, TwoRunsThatMeetLeaveTheLaterRunsWholeReport) {
  constexpr int kTries = 10;
  std::string png;
  ASSERT_TRUE(readFile(std::string(VELDMARK_CORPUS_DIR) + "/images/aci_28569-4.png", &png));
  writeFile(work("b.png"), png);
  ASSERT_EQ(0, ::symlink(kReport, work("report.tif").c_str())) << std::strerror(errno);
  struct RunSet {
    const char* name;
    std::vector<std::string> args;
    std::string fifo;
    RunResult solo;
    std::string soloReport;
    std::string beforeFifo;  // the blocks of the solo report before the FIFO's
  };
  RunSet sets[2] = {
      {"reads the report", {"a.txt", "report.tif", "slow1.png", "b.png"}, work("slow1.png"),
       {}, {}, {}},
      {"reads images", {"b.png", "slow2.png", "a.txt"}, work("slow2.png"), {}, {}, {}},
  };
  for (RunSet& set : sets) {
    Feed feed(set.fifo);
    ASSERT_TRUE(feed.ready()) << std::strerror(errno);
    Child run(set.args);
    ASSERT_TRUE(waitUntil([&] { return holds(run.pid(), set.fifo); }));
    feed.give(png);
    set.solo = run.finish();
    ASSERT_EQ(0, set.solo.status) << set.solo.err;
    ASSERT_TRUE(readFile(kReport, &set.soloReport));
    const std::string fifoName = set.fifo.substr(set.fifo.rfind('/') + 1);
    const size_t fifoBlock = set.soloReport.find(fifoName + "\r\n");
    ASSERT_NE(std::string::npos, fifoBlock);
    set.beforeFifo = set.soloReport.substr(0, fifoBlock);
  }
  ASSERT_NE(sets[0].soloReport, sets[1].soloReport);
  // The report read as an input shows this run's own first block, read at its turn.
  EXPECT_NE(sets[0].soloReport.find("report.tif\r\nModel Tie Point               : N/A\r\n"
                                    "Pixel Scale                   : N/A\r\n"
                                    "Image Width                   : N/A\r\n"
                                    "Image Height                  : N/A\r\n"
                                    "Error                         : Not a TIFF\r\n"),
            std::string::npos)
      << sets[0].soloReport;

  for (int order = 0; order < 2; ++order) {
    RunSet& first = sets[order];
    RunSet& second = sets[1 - order];
    SCOPED_TRACE(std::string(first.name) + " first");
    int wrong = 0;
    std::string firstWrong;
    for (int t = 0; t < kTries; ++t) {
      Feed firstFeed(first.fifo), secondFeed(second.fifo);
      ASSERT_TRUE(firstFeed.ready() && secondFeed.ready()) << std::strerror(errno);
      Child a(first.args);
      ASSERT_TRUE(waitUntil([&] { return holds(a.pid(), kReport) && holds(a.pid(), first.fifo); }))
          << "the first run never stopped at its FIFO with the report open";
      Child b(second.args);
      ASSERT_TRUE(waitUntil([&] { return holds(b.pid(), kReport); }))
          << "the second run never opened the report";
      // Time for a second run that does not wait to empty the report or write into it. The
      // first run's blocks before its FIFO must still be there, whole.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string meanwhile = fileOrAbsent(kReport);
      firstFeed.give(png);
      RunResult ra = a.finish();
      ASSERT_TRUE(waitUntil([&] { return holds(b.pid(), second.fifo); }));
      secondFeed.give(png);
      RunResult rb = b.finish();
      const std::string report = fileOrAbsent(kReport);
      if (meanwhile == first.beforeFifo && ra.status == 0 && ra.out == first.solo.out &&
          ra.err.empty() && rb.status == 0 && rb.out == second.solo.out && rb.err == kWaiting &&
          report == second.soloReport)
        continue;
      if (++wrong == 1) {
        firstWrong = "try " + std::to_string(t + 1) + ": statuses " + std::to_string(ra.status) +
                     " and " + std::to_string(rb.status) + ", the report while both ran\n" +
                     meanwhile + "standard output\n" + ra.out + "and\n" + rb.out +
                     "standard error\n" + ra.err + "and\n" + rb.err + "and the report\n" + report;
      }
    }
    EXPECT_EQ(0, wrong) << "of " << kTries << " tries; the first wrong one, " << firstWrong;
  }
}

// A report removed while a second run waits for it: the second run's blocks go to a report
// at the name, where the user looks, not into the removed file.
TEST_F(ReportFolderTest, AReportRemovedWhileARunWaitsIsMadeAgain) {
  std::string png;
  ASSERT_TRUE(readFile(std::string(VELDMARK_CORPUS_DIR) + "/images/aci_28569-4.png", &png));
  writeFile(work("b.png"), png);
  RunResult solo = runVeldmark({"b.png"});
  ASSERT_EQ(0, solo.status) << solo.err;
  const std::string soloReport = fileOrAbsent(kReport);
  ASSERT_NE("", soloReport);

  Feed feed(work("slow1.png"));
  ASSERT_TRUE(feed.ready()) << std::strerror(errno);
  Child a({"slow1.png"});
  ASSERT_TRUE(waitUntil([&] { return holds(a.pid(), kReport) && holds(a.pid(), work("slow1.png")); }));
  Child b({"b.png"});
  ASSERT_TRUE(waitUntil([&] { return holds(b.pid(), kReport); }));
  ASSERT_EQ(0, ::unlink(kReport)) << std::strerror(errno);
  feed.give(png);
  EXPECT_EQ(0, a.finish().status);
  RunResult rb = b.finish();
  EXPECT_EQ(0, rb.status) << rb.err;
  EXPECT_EQ(solo.out, rb.out);
  EXPECT_EQ(soloReport, fileOrAbsent(kReport));
}

}  // namespace
}  // namespace veldmark_e2e
