// Tests of the loop over the paths: the files-in-flight setting, and that any number of files
// in flight hands over the same outcomes, in the same order, as one file at a time.
#include "app/batch.h"

#include <gtest/gtest.h>

#include "tests/corpus.h"

namespace veldmark {
namespace {

TEST(JobsFromSetting, OnlyAWholeNumberFromTwoTo256) {
  struct Case {
    const char* value;
    int jobs;
  } cases[] = {
      {nullptr, 1}, {"", 1},     {"0", 1},   {"1", 1},    {"2", 2},   {"16", 16},
      {"016", 16},  {"256", 256}, {"257", 1}, {"-4", 1},   {"+4", 1},  {" 4", 1},
      {"4 ", 1},    {"4x", 1},   {"1e3", 1}, {"two", 1},  {"4294967298", 1},
      {"99999999999999999999999", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(c.jobs, jobsFromSetting(c.value));
  }
}

struct Emitted {
  size_t index;
  bool found;
  std::string tiePoint, scale, width, height, err;
  bool operator==(const Emitted& o) const {
    return index == o.index && found == o.found && tiePoint == o.tiePoint && scale == o.scale &&
           width == o.width && height == o.height && err == o.err;
  }
};

// Files in flight from the first path on (no wait for a slow file), or one at a time.
std::vector<Emitted> emitAll(const std::vector<std::string>& paths, int jobs,
                             const FileIdentity* report) {
  std::vector<Emitted> out;
  examineAll(
      paths, jobs, report,
      [&](size_t i, const PathOutcome& o) {
        out.push_back({i, o.found, o.meta.ModelTiePoint, o.meta.PixelScale, o.meta.ImageWidth,
                       o.meta.ImageHeight, o.meta.Err});
      },
      PacingSettings{Micros(0)});
  return out;
}

TEST(ExamineAll, EveryNumberInFlightGivesTheSameOutcomesInOrder) {
  std::vector<std::string> paths;
  for (const CorpusEntry& e : loadCorpus()) {
    paths.push_back(e.file);
    paths.push_back(e.file + ".missing.png");
  }
  ASSERT_GT(paths.size(), 100u) << "corpus not found in " << corpusDir();
  paths.push_back(corpusDir() + "/expected.tsv");  // read by no reader, but there
  paths.push_back(corpusDir());                    // a directory: opens, then fails to read

  std::vector<Emitted> alone = emitAll(paths, 1, nullptr);
  ASSERT_EQ(paths.size(), alone.size());
  for (size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(i, alone[i].index);

  // A corpus file stands in for the report: it must be held back to its turn and still read.
  // Without a report's identity the run reads one file at a time, and the comparison below
  // would hold one-at-a-time against itself.
  FileIdentity report;
  ASSERT_EQ(static_cast<int>(AheadLook::Regular),
            static_cast<int>(lookAhead(paths[10], &report)))
      << "the stand-in report's identity is unknown";
  for (int jobs : {2, 3, 16, 256}) {
    SCOPED_TRACE(jobs);
    EXPECT_TRUE(alone == emitAll(paths, jobs, &report));
  }
}

}  // namespace
}  // namespace veldmark
