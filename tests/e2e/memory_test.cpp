// End-to-end check of memory with files in flight: a batch of files that each cost memory to
// read peaks, with VELDMARK_JOBS set, at about what it peaks at one file at a time, and leaves
// the same report, console and exit status.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../tiff_builder.h"
#include "private_tmp_test.h"
#include "sandbox.h"
#include "../sanitizers.h"

extern char** environ;

namespace veldmark_e2e {
namespace {

constexpr long kMiB = 1024;  // ru_maxrss counts KiB

struct Measured {
  RunResult run;
  long peakKiB = -1;  // the child's ru_maxrss, -1 when it could not be had
  int workers = 0;    // threads other than the first that met the slow storage
};

// The environment of a measured run: ours without a display, a TMPDIR or any setting of the
// in-flight variant, then the slow storage (400 us per open and status query in kWork), its
// log, and VELDMARK_JOBS when `jobs` is not 0.
std::vector<std::string> runEnvironment(int jobs, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "TMPDIR" &&
        name != "VELDMARK_JOBS" && name != "LD_PRELOAD" && name.rfind("SLOWFS_", 0) != 0)
      env.push_back(entry);
  }
  env.insert(env.end(), {std::string("LD_PRELOAD=") + VELDMARK_SLOWFS,
                         std::string("SLOWFS_DIR=") + kWork, "SLOWFS_DELAY_US=400",
                         "SLOWFS_LOG=" + log});
  if (jobs != 0) env.push_back("VELDMARK_JOBS=" + std::to_string(jobs));
  return env;
}

// The most threads other than the first that met slow files in one veldmark process, from the
// slow-storage library's log.
int workersIn(const std::string& log) {
  std::ifstream in(log);
  int most = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" workers=");
    if (line.find(" comm=veldmark") != std::string::npos && at != std::string::npos)
      most = std::max(most, std::stoi(line.substr(at + 9)));
  }
  return most;
}

// Runs `exe` with `args` in kWork, its console in files, and reaps it with wait4 for its own
// peak resident set. A forked child's figure also counts the pages it shared with this
// process until its exec, so the heap is trimmed first and the tests check that floor apart.
Measured measure(const std::string& exe, const std::vector<std::string>& args,
                 std::vector<std::string> env, const std::string& label) {
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outPath = "/tmp/out-" + label, errPath = "/tmp/err-" + label;
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Measured m;
  if (out < 0 || err < 0) return m;
  ::malloc_trim(0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(kWork) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid < 0) return m;
  int status = 0;
  rusage usage{};
  pid_t reaped = 0;
  for (int i = 0; i < 6000 && (reaped = ::wait4(pid, &status, WNOHANG, &usage)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (reaped == 0) {  // hung: its status then shows the signal
    ::kill(pid, SIGKILL);
    reaped = ::wait4(pid, &status, 0, &usage);
  }
  if (reaped != pid) return m;
  m.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.peakKiB = usage.ru_maxrss;
  readFile(outPath, &m.run.out);
  readFile(errPath, &m.run.err);
  return m;
}

// veldmark -b over `names` on slow storage, its report moved to /tmp/report-`label`.
Measured measureVeldmark(const std::vector<std::string>& names, int jobs,
                         const std::string& label) {
  const std::string log = "/tmp/slowfs-" + label + ".log";
  std::vector<std::string> args = {"-b"};
  args.insert(args.end(), names.begin(), names.end());
  Measured m = measure(VELDMARK_EXE, args, runEnvironment(jobs, log), label);
  m.workers = workersIn(log);
  ::rename(kReport, ("/tmp/report-" + label).c_str());
  return m;
}

// Whether two files hold the same bytes, read in pieces: a report of this batch can be
// hundreds of MiB, which held here would count in every later child's figure.
bool sameFile(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> bx(1 << 16), by(1 << 16);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin()))
      return false;
  }
  return !x && !y;
}

// A 65,535-entry directory of image widths, all alike, and a height: the reader keeps each
// occurrence until the directory ends (the last one counts), about 0.8 MiB for one file.
std::string longDirectory() {
  veldmark::TiffBuilder tiff;
  for (int i = 1; i < 65535; ++i) tiff.shorts(256, {64});
  return tiff.shorts(257, {48}).build();
}

// A tie point of 466,000 DOUBLE zeros: 4,193,999 bytes of text, the longest a value of zeros
// can be under the 4 MiB limit, placed after the directory (8 + 2 + 3 * 12 + 4 bytes).
std::string longText() {
  const uint32_t count = 466000;
  return veldmark::TiffBuilder().shorts(256, {64}).shorts(257, {48})
             .raw(33922, 12, count, 50).build() + std::string(8 * count, '\0');
}

struct Row {
  const char* name;
  std::string (*image)();
  int files;  // hard links to the one image
  int jobs;
};

const Row kRows[] = {
    {"LongDirectories", longDirectory, 300, 128},
    {"FourMiBTexts", longText, 60, 128},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class MemoryTest : public PrivateTmpTest, public ::testing::WithParamInterface<Row> {};

// The peak with files in flight stays within twice that of one at a time, or 16 MiB above it
// where that is more (a small batch's peak is mostly the program itself), and the bytes match.
TEST_P(MemoryTest, InFlightPeakStaysNearOneAtATime) {
  if (veldmark_testing::kSanitized)
    GTEST_SKIP() << "under a sanitizer every thread and block carries the checker's own memory "
                    "(the race checker's per thread runs to hundreds of KiB); the plain build "
                    "measures this";
  const Row& row = GetParam();
  writeFile("/tmp/image.tif", row.image());
  std::vector<std::string> names;
  for (int i = 0; i < row.files; ++i) {
    names.push_back("f" + std::to_string(i) + ".tif");
    ASSERT_EQ(0, ::link("/tmp/image.tif", work(names.back()).c_str())) << std::strerror(errno);
  }
  const Measured alone = measureVeldmark(names, 0, "alone");
  const Measured ahead = measureVeldmark(names, row.jobs, "ahead");
  const Measured floor = measure("/bin/true", {}, {}, "floor");

  ASSERT_EQ(0, alone.run.status) << alone.run.err;
  ASSERT_NE(std::string::npos, alone.run.out.find("Metadata for " + std::to_string(row.files) +
                                                  " image(s)"))
      << alone.run.out;
  EXPECT_EQ(alone.run.status, ahead.run.status);
  EXPECT_EQ(alone.run.out, ahead.run.out);
  EXPECT_EQ(alone.run.err, ahead.run.err);
  EXPECT_TRUE(sameFile("/tmp/report-alone", "/tmp/report-ahead")) << "the reports differ";
  EXPECT_GT(ahead.workers, 0) << "no file went in flight: the peak says nothing of them";
  ASSERT_GT(floor.peakKiB, 0) << "wait4 gave no peak";
  // Above what a child shares with this process, the default's figure is the program's own.
  ASSERT_LT(floor.peakKiB, alone.peakKiB) << "the figures would be this process's, not the "
                                             "program's";
  const long goal = std::max(2 * alone.peakKiB, alone.peakKiB + 16 * kMiB);
  std::cout << row.name << ": one at a time " << alone.peakKiB << " KiB, VELDMARK_JOBS="
            << row.jobs << " " << ahead.peakKiB << " KiB with " << ahead.workers
            << " threads reading ahead (goal " << goal << " KiB, a forked child alone "
            << floor.peakKiB << " KiB)\n";
  EXPECT_LE(ahead.peakKiB, goal);
}

INSTANTIATE_TEST_SUITE_P(Batches, MemoryTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace veldmark_e2e
