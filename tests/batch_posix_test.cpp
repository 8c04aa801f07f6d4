// Tests of files in flight against what only a POSIX system lets a test arrange: inherited
// descriptors and limits, FIFOs, a console stream that is a file.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/batch.h"
#include "tests/image_builders.h"
#include "tests/posix_test_support.h"
#include "tests/tiff_builder.h"

namespace veldmark {
namespace {


// A worker reads the first file (and at most the two after it, taken before the writer sees
// the first outcome, within twice the workers wanted past the first block); when it answered
// at once, the worker ends and the rest is read one at a time, with no thread; two files in a
// row that take `slowFile` put the rest in flight (one alone does not), and 16 quick files in
// a row end it again;
// never more than `jobs` are in flight, and `jobs` 1 reads one file at a time throughout. A
// slow file is a FIFO whose writer waits. Each file is opened once: what the workers finished
// before the run went back to one at a time goes out as it is, not read again.
TEST(ExamineAllPosix, FilesGoInFlightOnlyAfterASlowOne) {
  const struct {
    const char* name;
    size_t jobs;
    int quickFirst;  // quick files before the slow ones
    int slowFifos;
    PacingSettings pacing;
    int firstInFlight;  // the first index emitted while a worker runs; -1: none
    int lastAtMost;     // no worker after this index; -2: workers again later
  } cases[] = {
      // The writer's sleeps before the first outcome is back would, on a busy machine, ask
      // for more workers, each of which may hold a path: waits too long to add up here.
      {"all answer at once", 3, 0, 0, {std::chrono::seconds(5), std::chrono::hours(1)}, 0, 2},
      {"a slow first file", 3, 0, 1, {std::chrono::milliseconds(50)}, 0, -2},
      {"two slow files", 3, 0, 2, {std::chrono::milliseconds(50)}, 0, -2},
      // Past the paths the first file's worker may take: read one at a time.
      {"two slow files after quick ones", 3, 10, 2, {std::chrono::milliseconds(50)}, 0, -2},
      // No ramp here either: on a busy machine the sleeps before the first outcome would add
      // workers that hold paths past index 2 before the run goes one at a time.
      {"one slow file after quick ones", 3, 10, 1,
       {std::chrono::milliseconds(50), std::chrono::hours(1)}, 0, 2},
      {"in flight from the start", 3, 0, 0, {std::chrono::microseconds(0)}, 0, -2},
      {"one file at a time asked for", 1, 0, 1, {std::chrono::milliseconds(50)}, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    ASSERT_FALSE(dir.path().empty());
    std::vector<std::string> paths, fifos;
    const std::string png = pngImage(3, 2);
    const auto addPng = [&](const std::string& name) {
      paths.push_back(dir.path() + "/" + name);
      ASSERT_TRUE(writeFile(paths.back(), png));
    };
    for (int i = 0; i < c.quickFirst; ++i) addPng("first" + std::to_string(i) + ".png");
    for (int i = 0; i < c.slowFifos; ++i) {
      fifos.push_back(dir.path() + "/slow" + std::to_string(i) + ".png");
      paths.push_back(fifos.back());
      ASSERT_EQ(0, ::mkfifo(fifos.back().c_str(), 0644));
    }
    // More files than outcomes may wait (twice the files in flight), so that workers are
    // still there, waiting for room, when the first blocks go out.
    for (int i = 0; i < 24; ++i) addPng(std::to_string(i) + ".png");
    std::atomic<bool> done{false};
    std::thread writer;
    if (!fifos.empty()) writer = std::thread([&] {
      for (const std::string& fifo : fifos) {
        int fd = -1;
        for (int i = 0; i < 3000 && fd < 0; ++i) {
          fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (fd >= 0) ::close(fd);
      }
      // Still there while the run goes on, so that it counts as one thread throughout.
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Opens and closes, so that two opens of one file in a row are not merged into one event.
    const int inotifyFd = watchFolder(dir.path(), IN_OPEN | IN_CLOSE_NOWRITE);
    ASSERT_GE(inotifyFd, 0);
    const FileIdentity report{};
    int firstInFlight = -1;
    int lastInFlight = -1;
    int mostWorkers = 0;
    size_t emitted = 0;
    // A sanitizer starts a thread of its own with the first thread a program starts: started
    // now, it is there throughout. Counted here, with the writer running.
    std::thread([] {}).join();
    const int before = threadsOfThisProcess();
    examineAll(
        paths, c.jobs, &report,
        [&](size_t i, const PathOutcome& o) {
          ++emitted;
          const int workers = threadsOfThisProcess() - before;
          mostWorkers = std::max(mostWorkers, workers);
          if (workers > 0) {
            if (firstInFlight < 0) firstInFlight = static_cast<int>(i);
            lastInFlight = static_cast<int>(i);
          }
          if (std::find(fifos.begin(), fifos.end(), paths[i]) == fifos.end()) {
            EXPECT_EQ("3", o.meta.ImageWidth) << i;
          }
        },
        c.pacing);
    done = true;
    if (writer.joinable()) writer.join();
    const std::map<std::string, int> opens = opensByName(inotifyFd);
    ::close(inotifyFd);
    EXPECT_EQ(paths.size(), emitted);
    EXPECT_EQ(c.firstInFlight, firstInFlight);
    if (c.lastAtMost > -2) {
      EXPECT_LE(lastInFlight, c.lastAtMost);
    } else {
      // In flight after the first slow file, and, after the slow files, back to one at a
      // time before the end.
      EXPECT_GT(lastInFlight, c.quickFirst);
      if (!fifos.empty()) {
        EXPECT_LT(lastInFlight, static_cast<int>(paths.size()) - 1);
      }
    }
    EXPECT_LE(mostWorkers, static_cast<int>(c.jobs));
    for (const std::string& path : paths) {
      if (std::find(fifos.begin(), fifos.end(), path) != fifos.end()) continue;
      const std::string name = path.substr(dir.path().size() + 1);
      EXPECT_EQ(1, opens.count(name) ? opens.at(name) : 0) << name;
    }
  }
}

// Paths that reach the process's own threads and open files read as they do one at a time:
// a link to the descriptor a worker holds while it waits on a FIFO, the same through /dev/fd,
// and the thread folders where workers would show up.
TEST(ExamineAllPosix, PathsIntoTheProcessItselfReadAsOneAtATime) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/held.png";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  // The descriptor the FIFO's reader will get: the lowest free one.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  const std::string held = "/proc/self/fd/" + std::to_string(probe);
  ASSERT_EQ(0, ::symlink(held.c_str(), (dir.path() + "/link.png").c_str()));
  std::vector<std::string> paths = {fifo, dir.path() + "/link.png",
                                    "/dev/fd/" + std::to_string(probe)};
  const int self = static_cast<int>(::getpid());
  for (int t = 1; t <= 24; ++t) paths.push_back("/proc/self/task/" + std::to_string(self + t));
  paths.push_back(dir.path() + "/link.png");
  // Ordinary links into the process's file system: a file that opens (and lists the threads)
  // and one that refuses to (write-only, even to root).
  ASSERT_EQ(0, ::symlink("/proc/self/status", (dir.path() + "/status.png").c_str()));
  ASSERT_EQ(0, ::symlink("/proc/sys/vm/drop_caches", (dir.path() + "/drop.tif").c_str()));
  paths.push_back(dir.path() + "/status.png");
  paths.push_back(dir.path() + "/drop.tif");

  auto run = [&](int jobs) {
    // The writer is another process, so that this one holds no descriptor of its own on the
    // FIFO: it opens the FIFO at once (read-write, which does not wait for a reader), so that
    // the reader's open returns and its read waits, holding the descriptor; the data comes
    // later, and all of it before the writer ends.
    const std::string png = pngImage(9, 4);
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(fifo.c_str(), O_RDWR);
      const struct timespec pause = {0, 200 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      (void)!::write(fd, png.data(), png.size());
      ::_exit(0);
    }
    EXPECT_GT(child, 0);
    std::vector<std::string> seen;
    const FileIdentity report{};
    examineAll(
        paths, jobs, &report,
        [&](size_t i, const PathOutcome& o) {
          seen.push_back(std::to_string(i) + (o.found ? " found " : " missing ") +
                         o.meta.ImageWidth + " " + o.meta.Err);
        },
        PacingSettings{Micros(0)});
    int status = 0;
    ::waitpid(child, &status, 0);
    return seen;
  };
  // A sanitizer starts a thread of its own with the first thread a program starts: started
  // now, it is there for both runs alike.
  std::thread([] {}).join();
  const std::vector<std::string> alone = run(1);
  ASSERT_EQ(paths.size(), alone.size());
  EXPECT_EQ("0 found 9 ", alone[0]);
  EXPECT_EQ(alone, run(4));
}

// A file the run writes while it reads is read at its turn whatever it is called: the report
// (here as an overlay's upper layer shows it, same file number on another device) and a
// console stream that is a file. The first path is a FIFO whose data comes only once a worker
// has been at the own file; the own file gets its PNG header when the first path's outcome
// is emitted, as a console line or a report block would grow it.
TEST(ExamineAllPosix, OwnFilesAreReadAtTheirTurn) {
  enum class Own { ReportOnAnotherDevice, Stdout, Stderr };
  const struct {
    const char* name;
    Own own;
  } cases[] = {
      {"the report, seen on another device", Own::ReportOnAnotherDevice},
      {"standard output", Own::Stdout},
      {"standard error", Own::Stderr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string fifo = dir.path() + "/slow.png", own = dir.path() + "/own.png";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    const int ownFd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(ownFd, 0);
    const int reportFd = ::open((dir.path() + "/report.txt").c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(reportFd, 0);

    FileIdentity report;
    const auto regular = static_cast<int>(AheadLook::Regular);
    ASSERT_EQ(regular, static_cast<int>(lookAhead(own, &report)));
    if (c.own == Own::ReportOnAnotherDevice) {
      report.volume += 1;
    } else {
      ASSERT_EQ(regular, static_cast<int>(lookAhead(dir.path() + "/report.txt", &report)));
    }
    // An open: the worker opens a regular file as it looks at it, before it knows whose.
    const int inotifyFd = watchFolder(dir.path(), IN_OPEN);
    ASSERT_GE(inotifyFd, 0);

    const int stream = c.own == Own::Stdout ? 1 : 2;
    const int saved = ::dup(stream);
    if (c.own != Own::ReportOnAnotherDevice) ::dup2(ownFd, stream);
    bool sawOwn = false;
    std::thread writer([&] {
      const int fd = openWhenRead(fifo);
      sawOwn = waitForEvent(inotifyFd, "own.png");
      if (fd >= 0) ::close(fd);
    });
    std::vector<PathOutcome> outcomes;
    examineAll(
        {fifo, own}, 4, &report,
        [&](size_t i, const PathOutcome& o) {
          outcomes.push_back(o);
          if (i == 0) {
            const std::string head = pngImage(7, 5);
            (void)!::write(ownFd, head.data(), head.size());
          }
        },
        PacingSettings{Micros(0)});
    writer.join();
    ::dup2(saved, stream);
    ::close(saved);
    ::close(ownFd);
    ::close(reportFd);
    const std::map<std::string, int> opensLater = opensByName(inotifyFd);
    ::close(inotifyFd);

    EXPECT_TRUE(sawOwn) << "no worker opened the own file ahead of its turn";
    // Read at its turn, by the writer: opened once more, after the worker's look.
    EXPECT_EQ(1, opensLater.count("own.png") ? opensLater.at("own.png") : 0);
    ASSERT_EQ(2u, outcomes.size());
    EXPECT_EQ("EOF", outcomes[0].meta.Err);
    EXPECT_TRUE(outcomes[1].found);
    EXPECT_EQ("", outcomes[1].meta.Err);
    EXPECT_EQ("7", outcomes[1].meta.ImageWidth);
    EXPECT_EQ("5", outcomes[1].meta.ImageHeight);
  }
}

// An emit that throws ends the run at once, the workers with it, even while they wait for a
// slot or a file.
TEST(ExamineAllPosix, AnEmitThatThrowsStopsTheWorkers) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(dir.path() + "/" + std::to_string(i) + ".png");
    const std::string png = pngImage(3, 2);
    ASSERT_TRUE(writeFile(paths.back(), png));
  }
  auto ran = std::async(std::launch::async, [&] {
    const FileIdentity report{};
    try {
      examineAll(
          paths, 4, &report,
          [&](size_t i, const PathOutcome&) {
            if (i == 5) throw std::runtime_error("emit failed");
          },
          PacingSettings{Micros(0)});
    } catch (const std::runtime_error&) {
      return true;
    }
    return false;
  });
  if (ran.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the run hung after its emit threw";
    std::fflush(nullptr);
    ::_exit(1);  // the hung workers would keep this process from ever ending
  }
  EXPECT_TRUE(ran.get());
}

}  // namespace
}  // namespace veldmark
