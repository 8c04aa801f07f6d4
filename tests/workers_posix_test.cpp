// Tests of the reading threads: when they take a path (room that a block makes, after a path
// read with none of them left) and what they cost (the writer's processor time while it
// waits for them, their stacks).
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/batch.h"
#include "tests/image_builders.h"
#include "tests/posix_test_support.h"
#include "tests/tiff_builder.h"
#include "tests/sanitizers.h"

namespace veldmark {
namespace {

// Each block out makes room for one more path ahead, and a worker waiting for room takes it
// at once, not at the writer's next step: here a single worker (the writer's sleeps would add
// one only after 10 s) reads the PNG after a FIFO, then waits; once the FIFO's block is
// out, it opens the next PNG while the writer still holds the block after the FIFO's.
TEST(ExamineAllPosix, AWorkerTakesTheRoomABlockMakesAtOnce) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/slow.png";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  std::vector<std::string> paths = {fifo};
  const std::string png = pngImage(3, 2);
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir.path() + "/" + std::to_string(i) + ".png");
    ASSERT_TRUE(writeFile(paths.back(), png));
  }
  const int inotifyFd = watchFolder(dir.path(), IN_OPEN);
  ASSERT_GE(inotifyFd, 0);
  bool firstAhead = false, nextTaken = false;
  std::thread writer([&] {
    const int fd = openWhenRead(fifo);
    firstAhead = waitForEvent(inotifyFd, "0.png");
    if (fd >= 0) ::close(fd);
  });
  std::vector<std::string> seen;
  const FileIdentity report{};
  examineAll(
      paths, 2, &report,
      [&](size_t i, const PathOutcome& o) {
        seen.push_back(o.meta.ImageWidth + o.meta.Err);
        if (i == 1) nextTaken = waitForEvent(inotifyFd, "1.png");
      },
      PacingSettings{Micros(0), std::chrono::seconds(10)});
  writer.join();
  ::close(inotifyFd);
  EXPECT_TRUE(firstAhead) << "no worker read the PNG after the FIFO ahead of its turn";
  EXPECT_TRUE(nextTaken) << "the worker waited for the writer's next step";
  EXPECT_EQ((std::vector<std::string>{"N/AEOF", "3", "3", "3", "3"}), seen);
}

// Reading ahead goes on after a path read with no worker left: the workers end before it is
// read, and new ones take the paths after it. Here a link that loops (read alone, since a loop
// of links may lead into the process itself) comes first; then a FIFO holds the writer until
// a worker has opened the PNG after it. One worker at a time (the writer's sleeps would add
// one only after 10 s), which reaches no further than the FIFO before the first block is out.
TEST(ExamineAllPosix, ReadingAheadGoesOnAfterAPathReadAlone) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string loop = dir.path() + "/loop.png", fifo = dir.path() + "/slow.png",
                    after = dir.path() + "/after.png";
  ASSERT_EQ(0, ::symlink(loop.c_str(), loop.c_str()));
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  const std::string png = pngImage(3, 2);
  ASSERT_TRUE(writeFile(after, png));
  const int inotifyFd = watchFolder(dir.path(), IN_OPEN);
  ASSERT_GE(inotifyFd, 0);
  bool afterAhead = false;
  std::thread writer([&] {
    const int w = openWhenRead(fifo);
    afterAhead = waitForEvent(inotifyFd, "after.png");
    if (w >= 0) ::close(w);
  });
  std::vector<std::string> seen;
  const FileIdentity report{};
  examineAll(
      {loop, fifo, after}, 2, &report,
      [&](size_t, const PathOutcome& o) {
        seen.push_back(o.found ? o.meta.ImageWidth + " " + o.meta.Err : "not found");
      },
      PacingSettings{Micros(0), std::chrono::seconds(10)});
  writer.join();
  ::close(inotifyFd);
  EXPECT_TRUE(afterAhead) << "no worker read the PNG after the path read alone";
  EXPECT_EQ((std::vector<std::string>{"not found", "N/A EOF", "3 "}), seen);
}

// While the writer waits for an outcome that a worker has in hand, it sleeps (after a poll of
// 50 us): a busy wait would take a core from the workers it waits for. Its sleeps double the
// workers up to the setting (3, which doubling does not reach exactly) while it still waits
// for the first file. Each file here is a TIFF whose list of 200,000 values takes a worker
// milliseconds to read and turn into text, the writer's sleeps 250 us to add workers.
TEST(ExamineAllPosix, TheWriterSleepsWhileItWaitsAndAddsWorkers) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tiff =
      TiffBuilder().shorts(256, {10}).doubles(33922, std::vector<double>(200000, 1.5)).build();
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    paths.push_back(dir.path() + "/" + std::to_string(i) + ".tif");
    ASSERT_TRUE(writeFile(paths.back(), tiff));
  }
  const auto cpuMicros = [] {
    struct timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
  };
  size_t read = 0;
  int workersAtFirst = 0;
  const FileIdentity report{};
  std::thread([] {}).join();  // a sanitizer's own thread, started with the first one
  const int before = threadsOfThisProcess();
  const double cpuBefore = cpuMicros();
  const auto start = std::chrono::steady_clock::now();
  examineAll(
      paths, 3, &report,
      [&](size_t i, const PathOutcome& o) {
        read += o.meta.ImageWidth == "10" ? 1 : 0;
        if (i == 0) workersAtFirst = threadsOfThisProcess() - before;
      },
      PacingSettings{Micros(0)}, uint64_t{1} << 30);
  const double wall = std::chrono::duration<double, std::micro>(
      std::chrono::steady_clock::now() - start).count();
  const double writer = cpuMicros() - cpuBefore;
  EXPECT_EQ(paths.size(), read);
  EXPECT_EQ(3, workersAtFirst);
  ASSERT_GT(wall, 20000.0) << "the files were read too fast for the writer to wait";
  EXPECT_LT(writer, wall / 10) << "the writer's processor time, in us, over " << wall << " us";
}

// The reading threads get stacks of 256 KiB, not the system's default (8 MiB, or what
// `ulimit -s` says): they need a few KiB, and where hundreds start, each start costs less.
// The size is set as the process's default once files go in flight, so a thread started
// after such a run shows it.
TEST(ExamineAllPosix, ReadingThreadsGetSmallStacks) {
  if (veldmark_testing::kRaceChecked)
    GTEST_SKIP() << "under the race checker the threads keep the system's stack size: its "
                    "per-thread state lives on their stacks; the other builds run this test";
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> paths;
  const std::string png = pngImage(3, 2);
  // More than the outcomes that may wait, so that the worker is still there, waiting for
  // room, when the first blocks go out.
  for (int i = 0; i < 8; ++i) {
    paths.push_back(dir.path() + "/" + std::to_string(i) + ".png");
    ASSERT_TRUE(writeFile(paths.back(), png));
  }
  std::thread([] {}).join();  // a sanitizer's own thread, started with the first one
  const int before = threadsOfThisProcess();
  int workers = 0;
  const FileIdentity report{};
  examineAll(
      paths, 2, &report,
      [&](size_t, const PathOutcome&) {
        workers = std::max(workers, threadsOfThisProcess() - before);
      },
      PacingSettings{Micros(0)});
  ASSERT_GT(workers, 0) << "no file went in flight";
  size_t stack = 0;
  std::thread([&stack] {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  }).join();
  EXPECT_GT(stack, 0u) << "the stack's size could not be read";
  EXPECT_LE(stack, size_t{256} << 10);
}

}  // namespace
}  // namespace veldmark
