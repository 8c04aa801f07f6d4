// The in-flight variant's slow storage: the preload library's settings and its log.
#include "slow_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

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

}  // namespace veldmark_e2e
