// The in-flight variant of the end-to-end tests: its runs meet slow files, and each test
// shows that files really were read ahead. Also the arrangement of a run that meets a file
// on a share that stalls.
#pragma once

#include <string>
#include <vector>

#include "sandbox.h"

namespace veldmark_e2e {

// In the variant, which sets VELDMARK_JOBS for the whole test process, every run started from
// now on gets the slow-storage library preloaded, with the runs' working folder as its slow
// folder, and a fresh log. Does nothing otherwise.
void startSlowFiles();

// In the variant: prints how many runs since startSlowFiles read files ahead, with
// how many threads and how many slow calls at once, and fails the test when none did, since
// the variant would then only have repeated the one-at-a-time runs.
void expectFilesWereInFlight();

// The paths of a run, with `jobs` files in flight, that goes back to one file at a time while
// a reading thread is stalled on a later file. The first path, "fifo.png", is for the test to
// make a FIFO: the run waits there, after its banner, until the test opens it for writing.
// Then every 16th path is slow, under "slow/", with 15 quick paths after each, until 4 x jobs
// quick paths have passed: so files go in flight and stay there while the reading threads
// start and read their first file, which takes a thread longer, often 250 us or more. The 16
// quick files read ahead after the last slow path end reading ahead at the last of them,
// `back`. The stalled file, "stalled.png", comes two paths later, so that one block lies
// between the return and it. The last path lies 2 x jobs after it, where only a run still
// reading ahead looks before the stall ends.
//
// A reading thread must have taken the stalled path before the return, and with two files in
// flight their window reaches it only while the writer waits at the path before `back`: the
// names up to that path are made long enough that, after `banner`, the console lines before
// it fill a pipe of `page` bytes and its own does not fit (see ConsolePipe).
struct StallPlan {
  std::vector<std::string> paths;
  size_t back = 0, stalled = 0;
};
StallPlan stallPlan(size_t jobs, size_t page, const std::string& banner);

// The program's stdout pipe, opened by the test beside its own end and shrunk to one page: the
// program then waits to write a line that does not fit until the test drains the pipe.
class ConsolePipe {
 public:
  // Once `run` has become the program (within 10 s), opens its stdout pipe and shrinks it.
  explicit ConsolePipe(Child& run);
  ~ConsolePipe();
  ConsolePipe(const ConsolePipe&) = delete;
  ConsolePipe& operator=(const ConsolePipe&) = delete;

  // False with *err when the pipe could not be opened or shrunk.
  bool shrunk(std::string* err) const;
  // What the pipe holds now, appended to what was drained before: the console's bytes that
  // the child's own end will not see.
  const std::string& drain();

 private:
  int fd_ = -1;
  std::string err_, taken_;
};

}  // namespace veldmark_e2e
