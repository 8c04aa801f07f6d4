// Tests of what files in flight may hold: memory from the allowance, and descriptors only
// while a file is read; and of memory that runs out while a file is read.
#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/batch.h"
#include "tests/image_builders.h"
#include "tests/posix_test_support.h"
#include "tests/tiff_builder.h"
#include "tests/sanitizers.h"

namespace veldmark {
namespace {

// The allocator set up as the program sets it at its start (large blocks are mappings of
// their own), from before the first test: the memory tests count on it, and a test that frees
// a large block before they run would otherwise leave it in the heap for them to reuse.
const int largeBlocksMapped = ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

// Every buffer a file read ahead allocates (a list and its text, a read window, the entries of
// its directory) is taken from the allowance first: a file that would take more than is left
// waits for its turn instead of growing the heap. Seen from outside: while the first path, a
// FIFO, keeps the writer waiting, a worker opens the TIFF after it; it is read through and
// closed ahead only where it fits, also after many files read ahead gave back what they
// took. The outcomes are those of one file at a time.
TEST(ExamineAllPosix, FilesReadAheadWaitForMemoryBeyondTheAllowance) {
  const auto tiePoints = [](uint32_t count) {
    return TiffBuilder()
        .shorts(256, {10})
        .shorts(257, {20})
        .doubles(33922, std::vector<double>(count, 0.0))
        .build();
  };
  TiffBuilder wide;
  for (int k = 0; k < 65535; ++k) wide.shorts(256, {10});
  const std::string wideDirectory = wide.build();
  const struct {
    const char* name;
    uint64_t allowance;
    std::string tiff;
    bool readAhead;
    int before = 0;  // paths to a small TIFF read ahead and out before the FIFO
  } cases[] = {
      // A list of 466,000 doubles and its text take about 7.9 MB, 600,000 about 9.0 MB.
      {"a list and its text that fit", aheadMemoryDefault, tiePoints(466000), true},
      {"a list and its text a little over", aheadMemoryDefault, tiePoints(600000), false},
      {"a small file", 1 << 20, tiePoints(6), true},
      // Each took a read window of 64 KiB and more, and kept only its texts: what they took
      // is given back to the byte, or a window would no longer fit after 65,536 files.
      {"a small file after 70,000 others", 1 << 20, tiePoints(6), true, 70000},
      {"a directory of 65,535 entries", 1 << 20, wideDirectory, false},
      {"a read window", 32 << 10, tiePoints(6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string fifo = dir.path() + "/slow.png", tiff = dir.path() + "/b.tif";
    std::vector<std::string> paths;
    const auto put = [&](const std::string& path, const std::string& bytes) {
      paths.push_back(path);
      ASSERT_TRUE(writeFile(path, bytes));
    };
    if (c.before > 0) {
      // In a folder of its own: the watch below sees the FIFO's folder only.
      ASSERT_EQ(0, ::mkdir((dir.path() + "/before").c_str(), 0755));
      put(dir.path() + "/before/a.tif", tiePoints(6));
      paths.resize(c.before, paths.back());
    }
    paths.push_back(fifo);
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    put(tiff, c.tiff);
    const int inotifyFd = watchFolder(dir.path(), IN_OPEN | IN_CLOSE_NOWRITE);
    ASSERT_GE(inotifyFd, 0);
    bool opened = false, closed = false;
    const auto readEvents = [&] {
      alignas(inotify_event) char buf[4096];
      for (ssize_t n; (n = ::read(inotifyFd, buf, sizeof buf)) > 0;)
        for (ssize_t at = 0; at < n;) {
          auto* e = reinterpret_cast<inotify_event*>(buf + at);
          if (e->len > 0 && std::string(e->name) == "b.tif") {
            opened = opened || (e->mask & IN_OPEN);
            closed = closed || (e->mask & IN_CLOSE_NOWRITE);
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    };
    std::thread writer([&] {
      const int w = openWhenRead(fifo);
      for (int tries = 0; tries < 3000 && !opened; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        readEvents();
      }
      // A file that fits is read through and closed, however slow the build (up to 30 s); one
      // that does not is given 300 ms to show that it waits.
      for (int tries = 0; tries < (c.readAhead ? 3000 : 30) && !closed; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        readEvents();
      }
      if (w >= 0) ::close(w);
    });
    std::vector<std::string> seen;
    const FileIdentity report{};
    const auto record = [&](size_t, const PathOutcome& o) {
      seen.push_back(o.meta.ImageWidth + " " + o.meta.ModelTiePoint.substr(0, 20) + " " +
                     o.meta.Err);
    };
    std::vector<std::chrono::steady_clock::time_point> emitted;
    examineAll(
        paths, 4, &report,
        [&](size_t i, const PathOutcome& o) {
          record(i, o);
          emitted.push_back(std::chrono::steady_clock::now());
        },
        PacingSettings{Micros(0), std::chrono::seconds(10)}, c.allowance);
    writer.join();
    ::close(inotifyFd);
    EXPECT_TRUE(opened) << "no worker opened the TIFF ahead of its turn";
    EXPECT_EQ(c.readAhead, closed);
    ASSERT_EQ(paths.size(), seen.size());
    // A file that waited for memory goes on as soon as its turn comes, not once the writer's
    // sleeps add a worker (after 10 s here).
    const auto waited = emitted.back() - emitted[emitted.size() - 2];
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 5000)
        << "ms from the block before";
    const std::string ahead = seen.back();
    record(0, examinePath(tiff));
    EXPECT_EQ(seen.back(), ahead);
  }
}

// A path left to its turn holds no file while it waits: here forty paths to a file whose
// number is the report's, and so may be the report itself, behind a FIFO that keeps the
// writer waiting. The descriptors held while the workers wait for room are the FIFO's and
// those of files being read, never those of paths waiting for their turn.
TEST(ExamineAllPosix, PathsLeftToTheirTurnHoldNoFile) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/slow.png", own = dir.path() + "/own.png";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  const std::string png = pngImage(3, 2);
  ASSERT_TRUE(writeFile(own, png));
  FileIdentity report;
  ASSERT_EQ(static_cast<int>(AheadLook::Regular), static_cast<int>(lookAhead(own, &report)));
  std::vector<std::string> paths = {fifo};
  for (int i = 0; i < 40; ++i) paths.push_back(own);
  const int jobs = 4;
  const int held = openDescriptors();
  int heldAtRelease = -1;
  std::thread writer([&] {
    const int w = openWhenRead(fifo);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the workers at rest
    heldAtRelease = openDescriptors() - held - (w >= 0 ? 1 : 0);
    if (w >= 0) ::close(w);
  });
  std::vector<std::string> seen;
  examineAll(
      paths, jobs, &report,
      [&](size_t, const PathOutcome& o) { seen.push_back(o.meta.ImageWidth + o.meta.Err); },
      PacingSettings{Micros(0)});
  writer.join();
  // The FIFO, open for the writer's read, and at most a file per worker being read.
  EXPECT_GE(heldAtRelease, 1);
  EXPECT_LE(heldAtRelease, 1 + jobs);
  ASSERT_EQ(paths.size(), seen.size());
  EXPECT_EQ("N/AEOF", seen[0]);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ("3", seen[i]) << i;
}

// A worker waiting for memory when the run ends (here an emit that throws) gives its file up:
// it reads nothing of it, instead of reading it through past the allowance for an outcome
// that nobody will take. The TIFF, the second path, needs a read window of 64 KiB, more than
// an allowance of 32 KiB, and waits for it while the first path's block is not out.
TEST(ExamineAllPosix, AFileWaitingForMemoryWhenTheRunEndsIsNotRead) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"/a.png", pngImage(3, 2)},
                                    {"/b.tif", TiffBuilder().shorts(256, {10}).build()}}) {
    paths.push_back(dir.path() + name);
    ASSERT_TRUE(writeFile(paths.back(), bytes));
  }
  const int inotifyFd = watchFolder(dir.path(), IN_OPEN | IN_ACCESS);
  ASSERT_GE(inotifyFd, 0);
  bool opened = false, threw = false;
  const FileIdentity report{};
  try {
    examineAll(
        paths, 2, &report,
        [&](size_t i, const PathOutcome&) {
          if (i != 0) return;
          opened = waitForEvent(inotifyFd, "b.tif");
          std::this_thread::sleep_for(std::chrono::milliseconds(200));  // at its first buffer
          throw std::runtime_error("emit failed");
        },
        PacingSettings{Micros(0)}, 32 << 10);
  } catch (const std::runtime_error&) {
    threw = true;
  }
  const std::map<std::string, int> reads = eventsByName(inotifyFd, IN_ACCESS);
  ::close(inotifyFd);
  ASSERT_TRUE(threw);
  EXPECT_TRUE(opened) << "no worker opened the TIFF ahead of its turn";
  EXPECT_EQ(0u, reads.count("b.tif"));
}

// A file read ahead gives back what it took of the allowance as soon as it is read, and a
// file waiting for that memory goes on at once, not when the next block is out: here the
// writer is held in the first path's emit until the two TIFFs after it are read. An
// allowance of 100 KiB holds the read window of one small TIFF, not two; the first path, a
// list whose text passes the 4 MiB a value may take (so that its outcome keeps nothing),
// holds a window and more while its worker reads it for milliseconds, long enough for the
// writer's sleeps to start the worker that then waits with a.tif.
TEST(ExamineAllPosix, MemoryGivenBackGoesToAWaitingFileAtOnce) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> paths;
  for (const auto& [name, values] : {std::pair<const char*, size_t>{"/long.tif", 500000},
                                     {"/a.tif", 3},
                                     {"/b.tif", 3}}) {
    paths.push_back(dir.path() + name);
    const std::string bytes =
        TiffBuilder().shorts(256, {10}).doubles(33922, std::vector<double>(values, 1.5)).build();
    ASSERT_TRUE(writeFile(paths.back(), bytes));
  }
  const int inotifyFd = watchFolder(dir.path(), IN_CLOSE_NOWRITE);
  ASSERT_GE(inotifyFd, 0);
  bool bothAhead = false;
  std::vector<std::string> seen;
  const FileIdentity report{};
  examineAll(
      paths, 2, &report,
      [&](size_t i, const PathOutcome& o) {
        if (i == 0) bothAhead = waitForEvents(inotifyFd, {"a.tif", "b.tif"});
        seen.push_back(o.meta.ModelTiePoint.substr(0, 8) + " " + o.meta.Err);
      },
      PacingSettings{Micros(0)}, 100 << 10);
  ::close(inotifyFd);
  EXPECT_TRUE(bothAhead) << "a TIFF waited for memory given back before the first block was out";
  EXPECT_EQ((std::vector<std::string>{"N/A ", "1.500000 ", "1.500000 "}), seen);
}

// The process's data size now, from /proc/self/status (VmData, in KiB); 0 when unknown.
uint64_t dataSizeKiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  uint64_t kib = 0;
  while (status && std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmData: %lu kB", &kib) == 1) break;
  if (status) std::fclose(status);
  return kib;
}

// Memory that runs out while a file is read (a data-size limit, as `ulimit -d` sets) is that
// file's error; the run, and the next file, go on.
TEST(ExaminePath, MemoryThatRunsOutIsTheFilesError) {
  if (veldmark_testing::kSanitized)
    GTEST_SKIP() << "under a sanitizer the allocator maps its memory its own way, and a data "
                    "limit cannot be made to refuse one block; the other builds run this test";
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/big.tif";
  {
    const std::string tiff =
        TiffBuilder().shorts(256, {5}).doubles(33922, std::vector<double>(400000, 0.0)).build();
    ASSERT_TRUE(writeFile(path, tiff));
  }
  ::malloc_trim(0);  // what the builder freed no longer counts as data in use
  // As the program sets it at its start: a block this large is then a mapping of its own and
  // meets the limit, not space that an earlier test freed in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_DATA, &saved));
  // 1 MiB more than the data now in use: far below the list's 3 MiB. What other tests left
  // behind may still be let go meanwhile, so the limit is set again until a block of the
  // list's size is surely refused.
  bool bites = false;
  for (int tries = 0; tries < 10 && !bites; ++tries) {
    const uint64_t now = dataSizeKiB();
    ASSERT_GT(now, 0u);
    struct rlimit tight = saved;
    tight.rlim_cur = (now + 1024) * 1024;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_DATA, &tight));
    void* probe = std::malloc(400000 * sizeof(double));
    bites = probe == nullptr;
    std::free(probe);
  }
  if (!bites) {
    ::setrlimit(RLIMIT_DATA, &saved);
    FAIL() << "the data limit could not be made to refuse a block of the list's size";
  }
  PathOutcome outcome;
  bool threw = false;
  try {
    outcome = examinePath(path);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  ASSERT_EQ(0, ::setrlimit(RLIMIT_DATA, &saved));
  ASSERT_FALSE(threw) << "the run would end here";
  EXPECT_TRUE(outcome.found);
  EXPECT_EQ("read " + path + ": " + std::make_error_code(std::errc::not_enough_memory).message(),
            outcome.meta.Err);
  EXPECT_TRUE(outcome.meta.ModelTiePoint == "N/A") << outcome.meta.ModelTiePoint.size();
  // With the memory back, the same file reads whole.
  EXPECT_EQ("5", examinePath(path).meta.ImageWidth);
}

}  // namespace
}  // namespace veldmark
