// Tests of the pacing of files in flight against simulated timings: no clock, no thread.
#include "app/pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldmark {
namespace {

// One observation: a file read ahead ('A'), a file read at its turn ('T'), or a sleep of the
// writer ('S'), with its duration in microseconds, repeated `times`.
struct Seen {
  char what;
  int micros;
  int times = 1;
};

TEST(Pacing, ReadersFollowTheDurationsSeen) {
  const struct Case {
    const char* name;
    size_t jobs;
    std::vector<Seen> seen;
    size_t readers;
    int nextWake;  // microseconds; 0 for none
  } cases[] = {
      {"the first file goes to one reader", 16, {}, 1, 250},
      {"one at a time asks for no reader", 1, {}, 0, 0},
      {"a quick first file: one at a time", 16, {{'A', 249}}, 0, 0},
      {"a slow first file: reading ahead goes on", 16, {{'A', 250}}, 1, 250},
      {"sleeps add up to the ramp wait, then the readers double", 16,
       {{'S', 100}, {'S', 100}, {'S', 49}}, 1, 1},
      {"... at exactly the ramp wait", 16, {{'S', 100}, {'S', 100}, {'S', 50}}, 2, 250},
      {"doubling stops at the setting", 6, {{'S', 250, 5}}, 6, 0},
      {"a quick file read ahead forgets the sleeps before it", 16,
       {{'A', 1000}, {'S', 200}, {'A', 10}, {'S', 200}}, 1, 50},
      {"15 quick files in a row keep reading ahead", 16, {{'A', 1000}, {'A', 10, 15}}, 1, 250},
      {"16 quick files in a row: back to one at a time", 16, {{'A', 1000}, {'A', 10, 16}}, 0,
       0},
      {"a slow file starts the count again", 16,
       {{'A', 1000}, {'A', 10, 15}, {'A', 300}, {'A', 10, 15}}, 1, 250},
      {"one at a time: a quick file at its turn changes nothing", 16,
       {{'A', 10}, {'T', 249, 40}}, 0, 0},
      // One slow file among quick ones is mostly a thread that lost its core.
      {"one at a time: one slow file at its turn starts no reader", 16,
       {{'A', 10}, {'T', 10, 5}, {'T', 5000}}, 0, 0},
      {"one at a time: two slow files at their turn in a row start one reader", 16,
       {{'A', 10}, {'T', 250, 2}}, 1, 250},
      {"... not with a quick one between them", 16,
       {{'A', 10}, {'T', 250}, {'T', 249}, {'T', 250}}, 0, 0},
      {"... whose sleeps then double the readers", 16,
       {{'A', 10}, {'T', 250, 2}, {'S', 250}, {'S', 250}}, 4, 250},
      {"a slow file at its turn leaves the readers wanted as they are", 16,
       {{'S', 250}, {'S', 250}, {'T', 900}}, 4, 250},
      {"a slow file at its turn with jobs 1 starts none", 1, {{'T', 5000}}, 0, 0},
      {"... with jobs 2 two start one", 2, {{'A', 10}, {'T', 250, 2}}, 1, 250},
      {"a slow file at its turn starts the count of quick files again", 16,
       {{'A', 1000}, {'A', 10, 15}, {'T', 300}, {'A', 10, 15}}, 1, 250},
      {"reading ahead again forgets the sleeps before the run went one at a time", 16,
       {{'S', 200}, {'A', 10}, {'T', 250, 2}}, 1, 250},
      {"sleeps while one at a time count for nothing", 16,
       {{'A', 10}, {'S', 5000}, {'T', 250, 2}}, 1, 250},
      {"the first file read at its turn counts as the first", 16,
       {{'T', 300}, {'A', 10}}, 1, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacing p(c.jobs);
    for (const Seen& s : c.seen)
      for (int k = 0; k < s.times; ++k) {
        const Micros d(s.micros);
        if (s.what == 'A') p.readAhead(d);
        if (s.what == 'T') p.readAtItsTurn(d);
        if (s.what == 'S') p.slept(d);
      }
    EXPECT_EQ(c.readers, p.readers());
    EXPECT_EQ(c.nextWake, p.nextWake().count());
  }
}

// The tuned numbers come from the settings, not from the code: a test can make every file
// slow (slowFile 0) and so put files in flight from the first path on.
TEST(Pacing, SettingsDecide) {
  PacingSettings every;
  every.slowFile = Micros(0);
  Pacing p(4, every);
  for (int k = 0; k < 100; ++k) p.readAhead(Micros(0));
  EXPECT_EQ(1u, p.readers());
  PacingSettings shortRun;
  shortRun.quickInARow = 2;
  shortRun.rampWait = Micros(10);
  Pacing q(4, shortRun);
  q.readAhead(Micros(1000));
  q.slept(Micros(10));
  EXPECT_EQ(2u, q.readers());
  q.readAhead(Micros(1));
  q.readAhead(Micros(1));
  EXPECT_EQ(0u, q.readers());
  PacingSettings eager;
  eager.slowInARow = 1;
  Pacing r(4, eager);
  r.readAhead(Micros(1));
  r.readAtItsTurn(Micros(250));
  EXPECT_EQ(1u, r.readers());
}

}  // namespace
}  // namespace veldmark
