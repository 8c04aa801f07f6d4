// End-to-end tests of a run with several files in flight: reads overlap, yet the report, the
// console and the exit status are those of a run that takes one file at a time.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "app/version.h"

#include "private_tmp_test.h"
#include "sandbox.h"

namespace veldmark_e2e {
namespace {

// Sets VELDMARK_JOBS for the runs started in its lifetime (unset for nullopt), then puts the
// test process's own setting back.
class JobsSetting {
 public:
  explicit JobsSetting(std::optional<std::string> value) {
    if (const char* old = ::getenv("VELDMARK_JOBS")) saved_ = old;
    if (value) {
      ::setenv("VELDMARK_JOBS", value->c_str(), 1);
    } else {
      ::unsetenv("VELDMARK_JOBS");
    }
  }
  ~JobsSetting() {
    if (saved_) {
      ::setenv("VELDMARK_JOBS", saved_->c_str(), 1);
    } else {
      ::unsetenv("VELDMARK_JOBS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Polls `done` every 10 ms while the program runs, for at most `seconds`.
template <typename Done>
bool waitFor(Child& run, Done done, int seconds = 30) {
  for (int i = 0; i < 100 * seconds && !run.ended(); ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The writing end of a FIFO, opened only once the program has the FIFO open for reading
// (before that, a non-blocking open fails with ENXIO); -1 when that never happens.
int fifoWriter(Child& run, const std::string& fifo) {
  int fd = -1;
  waitFor(run, [&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
  return fd;
}

std::string report() {
  std::string bytes;
  return readFile(kReport, &bytes) ? bytes : "<no report>";
}

// The events of a kind (`mask`: a close after a read-only open, an open) that names in two
// folders have had. Events are watched per folder and name; two identical events in a row
// (the same file closed twice) may be merged into one, so a count is a lower bound.
class FileEvents {
 public:
  FileEvents(uint32_t mask, const std::string& dirA, const std::string& dirB)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) return;
    for (const std::string& dir : {dirA, dirB})
      dirs_.emplace_back(::inotify_add_watch(fd_, dir.c_str(), mask), dir);
  }
  ~FileEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  // How many such events `dir`/`name` has had so far.
  int times(const std::string& dir, const std::string& name) {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        for (const auto& [wd, path] : dirs_)
          if (wd == e->wd && e->len > 0) ++seen_[path + "/" + e->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    auto it = seen_.find(dir + "/" + name);
    return it == seen_.end() ? 0 : it->second;
  }

 private:
  int fd_;
  std::vector<std::pair<int, std::string>> dirs_;
  std::map<std::string, int> seen_;
};

using InFlightTest = PrivateTmpTest;

// Files stay in flight only once one has been slow: FIFOs slow1.png and slow2.png, each
// written to a few milliseconds after the program has it open, with nothing, so that both
// read as empty.
const char* const slowNames[] = {"slow1.png", "slow2.png"};
void makeSlowFifos() {
  for (const char* name : slowNames) {
    ::unlink((std::string(kWork) + "/" + name).c_str());
    EXPECT_EQ(0, ::mkfifo((std::string(kWork) + "/" + name).c_str(), 0644));
  }
}
void passSlowFifos(Child& run) {
  for (const char* name : slowNames) {
    const int fd = fifoWriter(run, std::string(kWork) + "/" + name);
    EXPECT_GE(fd, 0) << name << " was never opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fd >= 0) ::close(fd);
  }
}
std::string slowBlocks() {
  std::string blocks;
  for (const char* name : slowNames) {
    blocks += std::string(name) + "\r\n" +
              "Model Tie Point               : N/A\r\n"
              "Pixel Scale                   : N/A\r\n"
              "Image Width                   : N/A\r\n"
              "Image Height                  : N/A\r\n"
              "Error                         : EOF\r\n";
  }
  return blocks;
}

// Where every file is slow (each look at one waits 2 ms, as a round trip on a far share
// would), the files in flight grow to VELDMARK_JOBS within a few waits and never pass it: 6,
// which doubling from one thread does not reach exactly. Counted by the slow-storage library:
// the threads other than the main one that waited for the storage.
TEST_F(InFlightTest, FilesInFlightGrowToTheSettingAndNoFurther) {
  std::vector<std::string> args;
  for (int i = 0; i < 60; ++i) {
    args.push_back("f" + std::to_string(i) + ".png");
    writeFile(work(args.back()), std::string(64, 'x'));
  }
  const std::string log = std::string(kWork) + "/slowfs.log";
  JobsSetting jobs("6");
  RunResult r = runVeldmark(args, Streams::Piped,
                            {std::string("LD_PRELOAD=") + VELDMARK_SLOWFS,
                             std::string("SLOWFS_DIR=") + kWork, "SLOWFS_DELAY_US=2000",
                             "SLOWFS_LOG=" + log});
  EXPECT_EQ(0, r.status);
  std::string lines;
  ASSERT_TRUE(readFile(log, &lines)) << "the slow-storage library saw no slow call";
  // The last line of the run holds its counts.
  const size_t at = lines.rfind(" workers=");
  ASSERT_NE(std::string::npos, at) << lines;
  EXPECT_EQ(6, std::stoi(lines.substr(at + 9))) << lines;
}

// After a slow file, a FIFO that waits for its writer and a regular file after it: the
// regular file is read while the program still waits on the FIFO, which only a run with
// files in flight can do; the report holds nothing of the FIFO's block before it is done, and
// then every block in the list's order.
TEST_F(InFlightTest, ReadsOverlapButBlocksKeepTheirOrder) {
  makeSlowFifos();
  ASSERT_EQ(0, ::mkfifo(work("first.png").c_str(), 0644));
  writeFile(work("second.png"), std::string(32, 'x'));
  writeFile(work("third.txt"), "");
  JobsSetting jobs("4");
  FileEvents closes(IN_CLOSE_NOWRITE, kWork, kWork);
  Child run({"slow1.png", "slow2.png", "first.png", "second.png", "third.txt"});
  passSlowFifos(run);

  EXPECT_TRUE(waitFor(run, [&] { return closes.times(kWork, "second.png") > 0; }))
      << "second.png was not read while the FIFO before it waited";
  const std::string na = "Model Tie Point               : N/A\r\n"
                         "Pixel Scale                   : N/A\r\n"
                         "Image Width                   : N/A\r\n"
                         "Image Height                  : N/A\r\n";
  // The slow files' blocks come out at their pace; none after them while first.png waits.
  EXPECT_TRUE(waitFor(run, [&] { return report() == slowBlocks(); })) << report();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slowBlocks(), report()) << "a block was written while the first path was unfinished";

  int first = fifoWriter(run, work("first.png"));
  ASSERT_GE(first, 0);
  ::close(first);
  RunResult r = run.finish();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "Veldmark v" VELDMARK_VERSION
      " - Copyright (c) 2026 Orterra. Licensed under the MIT License.\n"
      "[1/5] Processed slow1.png\n[2/5] Processed slow2.png\n[3/5] Processed first.png\n"
      "[4/5] Processed second.png\n[5/5] Processed third.txt\n"
      "\n\xE2\x9C\x85 Metadata for 5 image(s) written to /tmp/veldmarkmetadata.txt\n",
      r.out);
  EXPECT_EQ(slowBlocks() + "first.png\r\n" + na + "Error                         : EOF\r\n" +
                "second.png\r\n" + na + "Error                         : Invalid PNG signature\r\n" +
                "third.txt\r\n" + na +
                "Error                         : Unsupported file type (use .tif/.tiff/.jpg/"
                ".jpeg/.png)\r\n",
            report());
}

// The report given as an image, through a link and through a second name, is read at its
// turn, after the blocks before it are written, exactly as one file at a time reads it. Each
// name in turn comes right after a FIFO that holds the writer, where a worker reaches it.
TEST_F(InFlightTest, TheReportItselfIsReadAtItsTurn) {
  for (const bool linkFirst : {true, false}) {
    SCOPED_TRACE(linkFirst ? "the link after the FIFO" : "the second name after the FIFO");
    std::vector<std::string> args = {"slow1.png", "slow2.png", "wait.png", "linked.png",
                                     "hard.tif"};
    if (!linkFirst) std::swap(args[3], args[4]);
    auto runOnce = [&](std::optional<std::string> jobsValue) {
      makeSlowFifos();
      ::unlink(work("wait.png").c_str());
      EXPECT_EQ(0, ::mkfifo(work("wait.png").c_str(), 0644));
      writeFile(kReport, "");
      ::unlink(work("linked.png").c_str());
      ::unlink(work("hard.tif").c_str());
      EXPECT_EQ(0, ::symlink(kReport, work("linked.png").c_str()));
      EXPECT_EQ(0, ::link(kReport, work("hard.tif").c_str()));
      JobsSetting jobs(jobsValue);
      FileEvents closes(IN_CLOSE_NOWRITE, "/tmp", kWork);
      Child run(args);
      passSlowFifos(run);
      int fd = fifoWriter(run, work("wait.png"));
      EXPECT_GE(fd, 0);
      // Hold the writer until a worker has been at the report through the name after the FIFO,
      // so that a run that read it then would have found it empty. Through the link the
      // report's own name is opened, which the run holds already for writing; through the
      // second name, that name.
      if (jobsValue) {
        EXPECT_TRUE(waitFor(run, [&] {
          if (linkFirst)
            return closes.times("/tmp", "veldmarkmetadata.txt") > 0 ||
                   descriptorsOn(run.pid(), kReport) >= 2;
          return closes.times(kWork, "hard.tif") > 0 ||
                 descriptorsOn(run.pid(), work("hard.tif")) > 0;
        }));
      }
      if (fd >= 0) ::close(fd);
      RunResult r = run.finish();
      return std::make_pair(r, report());
    };
    auto [alone, aloneReport] = runOnce(std::nullopt);
    auto [inFlight, inFlightReport] = runOnce("4");
    EXPECT_EQ(0, alone.status);
    EXPECT_NE(std::string::npos, aloneReport.find("linked.png\r\n")) << aloneReport;
    EXPECT_NE(std::string::npos, aloneReport.find("Invalid PNG signature")) << aloneReport;
    EXPECT_EQ(alone.status, inFlight.status);
    EXPECT_EQ(alone.out, inFlight.out);
    EXPECT_EQ(alone.err, inFlight.err);
    EXPECT_EQ(aloneReport, inFlightReport);
  }
}

// A PNG's first 33 bytes: signature and IHDR with the given size.
std::string pngHeader(unsigned char width, unsigned char height) {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0", 19) + char(width) +
         std::string("\0\0\0", 3) + char(height) + std::string("\x08\x02\0\0\0\0\0\0\0", 9);
}

// A path that is read with no worker running (a link into /proc, which shows the threads),
// between files read ahead and a FIFO whose writer starts only once that path's block is
// out: the run neither waits for the FIFO before that block nor loses the FIFO's data, and
// ends with the bytes of a run one file at a time.
TEST_F(InFlightTest, APathReadAloneNeitherWaitsForNorLosesALaterFifo) {
  const std::vector<std::string> args = {"slow1.png", "slow2.png", "g.png",
                                         "g.png",     "status.png", "f.png"};
  auto runOnce = [&](std::optional<std::string> jobsValue) {
    makeSlowFifos();
    writeFile(work("g.png"), pngHeader(7, 3));
    ::unlink(work("status.png").c_str());
    EXPECT_EQ(0, ::symlink("/proc/self/status", work("status.png").c_str()));
    ::unlink(work("f.png").c_str());
    EXPECT_EQ(0, ::mkfifo(work("f.png").c_str(), 0644));
    JobsSetting jobs(jobsValue);
    Child run(args);
    passSlowFifos(run);
    EXPECT_TRUE(waitFor(run, [&] { return report().find("status.png\r\n") != std::string::npos; }))
        << "the block before the FIFO never came: " << report();
    const int fd = fifoWriter(run, work("f.png"));
    EXPECT_GE(fd, 0);
    const std::string png = pngHeader(20, 20);
    if (fd >= 0) {
      EXPECT_EQ(static_cast<ssize_t>(png.size()), ::write(fd, png.data(), png.size()));
      ::close(fd);
    }
    RunResult r = run.finish();
    return std::make_pair(r, report());
  };
  auto [alone, aloneReport] = runOnce(std::nullopt);
  auto [inFlight, inFlightReport] = runOnce("4");
  EXPECT_EQ(0, alone.status);
  EXPECT_NE(std::string::npos, aloneReport.find("f.png\r\nModel Tie Point               : N/A\r\n"
                                                "Pixel Scale                   : N/A\r\n"
                                                "Image Width                   : 20\r\n"))
      << aloneReport;
  EXPECT_EQ(alone.status, inFlight.status);
  EXPECT_EQ(alone.out, inFlight.out);
  EXPECT_EQ(aloneReport, inFlightReport);
}

// Lets the program read `fifo` once it has it open: it finds it empty.
void passFifo(Child& run, const std::string& fifo) {
  const int fd = fifoWriter(run, fifo);
  EXPECT_GE(fd, 0) << fifo << " was never opened";
  if (fd >= 0) ::close(fd);
}

const char kBanner[] = "Veldmark v" VELDMARK_VERSION
                       " - Copyright (c) 2026 Orterra. Licensed under the MIT License.\n";

// One run of `plan` (see stallPlan) with `jobs` files in flight, its stalled file held until
// every block before it is in the report or 10 s have passed; what it shows is checked
// against a run of the same paths one file at a time. True when the run went the way the plan
// means: a reading thread, not the writer, took the stalled path, and the run was no longer
// reading ahead at its turn. Otherwise it says why, and showed nothing of the fault.
bool stalledRunEngaged(const StallPlan& plan, size_t jobs, const RunResult& alone,
                       const std::string& aloneReport) {
  const std::string before = aloneReport.substr(0, aloneReport.find("stalled.png\r\n"));
  const std::string work = kWork, log = work + "/slowfs.log", release = work + "/release";
  ::unlink(log.c_str());
  ::unlink(release.c_str());
  ::unlink(kReport);
  JobsSetting inFlight(std::to_string(jobs));
  FileEvents opens(IN_OPEN, kWork, kWork);
  Child run(plan.paths, Streams::Piped,
            {std::string("LD_PRELOAD=") + VELDMARK_SLOWFS, "SLOWFS_DIR=" + work + "/slow",
             "SLOWFS_DELAY_US=2000", "SLOWFS_LOG=" + log, "SLOWFS_GATE=" + work + "/stalled.png",
             "SLOWFS_GATE_RELEASE=" + release});
  ConsolePipe console(run);
  std::string err, seen;
  EXPECT_TRUE(console.shrunk(&err)) << err;
  passFifo(run, work + "/" + plan.paths[0]);
  auto stalledIn = [&](const char* thread) {
    return readFile(log, &seen) && seen.find(std::string("gate=") + thread) != std::string::npos;
  };
  waitFor(run, [&] { return stalledIn("worker") || stalledIn("main"); }, 10);
  const bool taken = stalledIn("worker") && !stalledIn("main");
  const bool allOut = waitFor(run, [&] {
    console.drain();
    return report() == before;
  }, 10);
  // Long enough for a run still reading ahead to reach the last path.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string early = report();
  const bool stillAhead = opens.times(kWork, plan.paths.back()) > 0;
  writeFile(release, "");
  RunResult r = run.finish();
  const size_t same = static_cast<size_t>(
      std::mismatch(early.begin(), early.end(), before.begin(), before.end()).first -
      early.begin());
  EXPECT_TRUE(allOut) << "blocks before the stalled path waited for it, the first of them: "
                      << before.substr(same, before.find('\r', same) - same);
  EXPECT_EQ(alone.status, r.status);
  EXPECT_EQ(alone.out, console.drain() + r.out);
  EXPECT_EQ(alone.err, r.err);
  EXPECT_EQ(aloneReport, report());
  const std::string row = "VELDMARK_JOBS=" + std::to_string(jobs) + ": ";
  if (!taken)
    std::cout << row << "no reading thread took the stalled path ahead of its turn:\n" << seen;
  if (stillAhead)
    std::cout << row << "the run was still reading ahead at the stalled path's turn (a quick "
                        "file read ahead took 250 us or more)\n";
  return taken && !stillAhead;
}

// A file on a share that stalls, taken by a reading thread just before the run goes back to
// one file at a time, holds back no block before it: they are all in the report while it
// stalls, and once it answers the run ends as one file at a time does. A run that did not go
// that way showed nothing and is run again, up to eight runs in all: with 16 threads on two
// cores, one of the 16 quick reads takes 250 us or more in a run of every three or so.
TEST_F(InFlightTest, AStalledLaterFileHoldsBackNoEarlierBlock) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(0, ::mkdir(work("slow").c_str(), 0755));
  for (const size_t jobs : {2, 4, 16}) {
    SCOPED_TRACE("VELDMARK_JOBS=" + std::to_string(jobs));
    const StallPlan plan = stallPlan(jobs, page, kBanner);
    for (const std::string& path : plan.paths) ::unlink(work(path).c_str());
    ASSERT_EQ(0, ::mkfifo(work(plan.paths[0]).c_str(), 0644));
    for (size_t i = 1; i < plan.paths.size(); ++i)
      writeFile(work(plan.paths[i]), std::string(64, 'x'));
    RunResult alone;
    {
      JobsSetting oneAtATime(std::nullopt);
      Child run(plan.paths);
      passFifo(run, work(plan.paths[0]));
      alone = run.finish();
    }
    const std::string aloneReport = report();
    ASSERT_EQ(0u, alone.out.rfind(kBanner, 0)) << "the console page is counted from this banner";
    ASSERT_NE(std::string::npos, aloneReport.find("stalled.png\r\n")) << aloneReport;
    bool engaged = false;
    for (int attempt = 1; attempt <= 8 && !engaged; ++attempt)
      engaged = stalledRunEngaged(plan, jobs, alone, aloneReport);
    EXPECT_TRUE(engaged) << "eight runs did not go back to one file at a time with the stalled "
                            "path in a reading thread's hands: this row showed nothing";
  }
}

}  // namespace
}  // namespace veldmark_e2e
