// When to read files ahead and how many at once: a pure function of the durations seen, so
// that it can be tested against a table of timings with no clock and no thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace veldmark {

using Micros = std::chrono::microseconds;

// Every tuned number of reading ahead. On a warm cache a file costs a few microseconds, as
// little as waking a thread; a round trip to a share costs hundreds. `slowFile` tells the two
// apart.
struct PacingSettings {
  Micros slowFile{250};     // a file read in this long or longer waited for its storage
  Micros rampWait{250};     // the writer's sleep, added up over waits, that doubles the readers
  Micros spin{50};          // how long the writer polls for an outcome before it sleeps
  size_t quickInARow = 16;  // quick files read ahead in a row that end reading ahead
  size_t slowInARow = 2;    // slow files read at their turn in a row that start it again
};

// The number of reading threads wanted, from what the writer has seen so far. Zero means one
// file at a time: the writer reads each path itself. It starts at one, for the first file
// only: where the storage is slow, the sleeps spent waiting for it put more files in flight a
// few hundred microseconds into the run rather than after a whole file read alone.
class Pacing {
 public:
  Pacing(size_t jobs, PacingSettings settings = {});

  // A reading thread read a file in `took`.
  void readAhead(Micros took);
  // The writer read a file itself, at its turn, in `took`.
  void readAtItsTurn(Micros took);
  // The writer slept `slept` waiting for an outcome that a reading thread had in hand.
  void slept(Micros slept);

  size_t readers() const { return readers_; }
  // How long the writer may sleep before it must report that sleep: until the readers would
  // double, or for ever (zero) when they cannot grow.
  Micros nextWake() const;
  const PacingSettings& settings() const { return settings_; }

 private:
  const size_t jobs_;
  const PacingSettings settings_;
  size_t readers_;
  bool first_ = true;       // no file read ahead has come back yet
  size_t quick_ = 0;        // quick files read ahead in a row
  size_t slow_ = 0;         // slow files read at their turn in a row, while one at a time
  Micros asleep_{0};        // sleep since the readers last grew
};

}  // namespace veldmark
