// Tests of the loop over the paths: the files-in-flight setting, and that any number of files
// in flight hands over the same outcomes, in the same order, as one file at a time.
#include "app/batch.h"

#include <gtest/gtest.h>

#include <new>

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

// A file's allowance as its reader sees it: counts the calls; the call numbered `runsOut`
// throws, as an allocation that finds no memory does.
struct CountingAllowance : MemoryAllowance {
  explicit CountingAllowance(int runsOut) : runsOut(runsOut) {}
  bool take(uint64_t) override {
    if (++calls == runsOut) throw std::bad_alloc();
    return true;
  }
  const int runsOut;
  int calls = 0;
};

// A read ahead draws on its allowance only while the reader runs: the file comes back drawing
// on nothing, since the caller closes it after the allowance is gone. A file the run writes
// (known by its file number alone) and a read that runs out of memory go to their turn, the
// latter with nothing in the outcome, which the caller counts against the allowance until
// then.
TEST(ExamineAhead, DrawsOnTheAllowanceOnlyWhileTheReaderRuns) {
  const std::string path = corpusDir() + "/images/c2t_utmsmall.tif";
  const PathOutcome alone = examinePath(path);
  ASSERT_EQ("100", alone.meta.ImageWidth) << "corpus not found in " << corpusDir();
  FileIdentity self, other;
  const auto regular = static_cast<int>(AheadLook::Regular);
  ASSERT_EQ(regular, static_cast<int>(lookAhead(path, &self)));
  ASSERT_EQ(regular, static_cast<int>(lookAhead(corpusDir() + "/expected.tsv", &other)));
  FileIdentity selfElsewhere = self;
  selfElsewhere.volume += 1;
  const struct {
    const char* name;
    std::vector<FileIdentity> own;
    int runsOut;  // 0: never
    Ahead result;
  } cases[] = {
      {"read through", {}, 0, Ahead::Read},
      {"another file the run writes", {other}, 0, Ahead::Read},
      {"the file the run writes, seen on another volume", {other, selfElsewhere}, 0,
       Ahead::AtItsTurn},
      {"memory runs out", {}, 1, Ahead::AtItsTurn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAllowance allowance(c.runsOut);
    PathOutcome out;
    std::unique_ptr<InputFile> file;
    const Ahead result = examineAhead(path, c.own, allowance, &out, &file);
    EXPECT_EQ(static_cast<int>(c.result), static_cast<int>(result));
    const bool read = c.result == Ahead::Read;
    EXPECT_EQ(read, out.found);
    EXPECT_EQ(read ? alone.meta.ModelTiePoint : "N/A", out.meta.ModelTiePoint);
    EXPECT_EQ(read ? alone.meta.ImageWidth : "N/A", out.meta.ImageWidth);
    EXPECT_EQ("", out.meta.Err);
    EXPECT_EQ(c.own.size() < 2, allowance.calls > 0) << "what the reader drew";
    const int drawn = allowance.calls;
    if (file) {
      EXPECT_TRUE(file->setAside(1));
    }
    EXPECT_EQ(drawn, allowance.calls) << "the file still draws on the allowance";
  }
}

}  // namespace
}  // namespace veldmark
