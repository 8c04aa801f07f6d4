// The in-flight variant's slow storage: the preload library's settings and its log; the
// arrangement of a run that meets a stalled share.
#include "slow_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace veldmark_e2e {
namespace {

// Beside the program, which the private /tmp never hides, one per test process: CTest runs
// several at once.
std::string logPath() {
  const std::string exe = VELDMARK_EXE;
  return exe.substr(0, exe.rfind('/')) + "/slowfs-" + std::to_string(::getpid()) + ".log";
}

// Asked for once, before any test sets VELDMARK_JOBS for runs of its own.
bool inVariant() {
  static const bool variant = ::getenv("VELDMARK_JOBS") != nullptr;
  return variant;
}

}  // namespace

void startSlowFiles() {
  if (!inVariant()) return;
  ::unlink(logPath().c_str());
  ::setenv("LD_PRELOAD", VELDMARK_SLOWFS, 1);
  ::setenv("SLOWFS_DIR", kWork, 1);
  ::setenv("SLOWFS_DELAY_US", "400", 1);
  ::setenv("SLOWFS_LOG", logPath().c_str(), 1);
}

void expectFilesWereInFlight() {
  if (!inVariant()) return;
  // The library writes a line whenever its counts grow; the last of a process holds them all.
  struct Seen {
    int workers = 0, most = 0;
  };
  std::map<int, Seen> runs;
  std::ifstream log(logPath());
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string word, comm;
    int pid = 0;
    Seen seen;
    while (fields >> word) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "pid") pid = std::stoi(value);
      if (key == "comm") comm = value;
      if (key == "workers") seen.workers = std::stoi(value);
      if (key == "most") seen.most = std::stoi(value);
    }
    if (comm.rfind("veldmark", 0) != 0) continue;
    Seen& run = runs[pid];
    run.workers = std::max(run.workers, seen.workers);
    run.most = std::max(run.most, seen.most);
  }
  int ahead = 0, threads = 0, most = 0;
  for (const auto& [pid, run] : runs) {
    if (run.workers > 0) ++ahead;
    threads += run.workers;
    most = std::max(most, run.most);
  }
  std::cout << "in flight: " << ahead << " of " << runs.size()
            << " runs that met slow files read them ahead, with " << threads
            << " reading threads in all and at most " << most << " slow calls at once\n";
  EXPECT_GT(ahead, 0) << "no run read a file ahead: this variant only repeated the runs one "
                         "file at a time (log " << logPath() << ")";
  if (ahead > 0) ::unlink(logPath().c_str());
}

StallPlan stallPlan(size_t jobs, size_t page, const std::string& banner) {
  StallPlan plan;
  const size_t lastSlow = 1 + 16 * ((4 * jobs + 14) / 15);
  plan.back = lastSlow + 16;
  plan.stalled = plan.back + 2;
  const size_t total = plan.stalled + 2 * jobs, waitAt = plan.back - 1;
  auto line = [&](size_t i, size_t nameLength) {
    return ("[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] Processed ").size() +
           nameLength + 1;
  };
  // Names the paths, those before `waitAt` padded to `length` and its own as long as a name
  // goes; gives the bytes of the banner and the lines before `waitAt`.
  plan.paths.resize(total);
  auto name = [&](size_t length) {
    size_t used = banner.size();
    for (size_t i = 0; i < total; ++i) {
      const bool slow = i > 0 && (i - 1) % 16 == 0 && i <= lastSlow;
      std::string stem = (slow ? "s" : i < lastSlow ? "w" : i < plan.stalled ? "q" : "t") +
                         std::to_string(i);
      if (i == 0 || i == plan.stalled) stem = i == 0 ? "fifo" : "stalled";
      const size_t padded = i == waitAt ? 250 : i > 0 && i < waitAt ? length : 0;
      if (stem.size() + 4 < padded) stem += std::string(padded - stem.size() - 4, 'x');
      // A type no reader takes costs a look and no read: the less a file costs, the less a
      // thread's read of it waits for the others' on two cores.
      const bool read = i == 0 || i == plan.stalled || i + 1 == total;
      plan.paths[i] = (slow ? "slow/" : "") + stem + (read ? ".png" : ".txt");
      if (i < waitAt) used += line(i, stem.size() + 4);
    }
    return used;
  };
  size_t length = 250;
  while (length > 0 && name(length) > page) --length;
  const size_t used = name(length);
  EXPECT_LE(used, page);
  EXPECT_GT(used + line(waitAt, 250), page) << "the line that must wait would fit";
  return plan;
}

ConsolePipe::ConsolePipe(Child& run) {
  // Before the exec, descriptor 1 is still the test's own.
  const std::string proc = "/proc/" + std::to_string(run.pid());
  std::string comm;
  for (int i = 0; i < 10000 && !(readFile(proc + "/comm", &comm) && comm == "veldmark\n"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (comm != "veldmark\n") {
    err_ = "the child never became the program";
    return;
  }
  fd_ = ::open((proc + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
  if (fd_ < 0 || ::fcntl(fd_, F_SETPIPE_SZ, page) != page)
    err_ = proc + "/fd/1: " + std::strerror(errno);
}

ConsolePipe::~ConsolePipe() {
  if (fd_ >= 0) ::close(fd_);
}

bool ConsolePipe::shrunk(std::string* err) const {
  *err = err_;
  return err_.empty();
}

const std::string& ConsolePipe::drain() {
  char buf[4096];
  for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0;)
    taken_.append(buf, static_cast<size_t>(n));
  return taken_;
}

}  // namespace veldmark_e2e
