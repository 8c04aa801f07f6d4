// Every corpus file cut short at every length up to 64 KiB and at each of its last 64 lengths,
// read from memory through extractMetadata, by the reader its extension picks. A file cut anywhere must give exactly
// the record the format's rules give for the bytes that are left: the full record, a record
// with fewer values, or one of the fixed outcomes; never a crash, a torn record or a value
// read from beyond the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "readers/metadata.h"
#include "readers/unicode.h"
#include "tests/corpus.h"
#include "tests/fuzz/reader_harness.h"

namespace veldmark {
namespace {

constexpr uint64_t kEveryLengthUpTo = 64 * 1024;
constexpr uint64_t kLastLengths = 64;

bool formatOf(const std::string& path, oracle::Format* f) {
  const std::string ext = toLowerSimple(pathExtension(path));
  if (ext == ".tif" || ext == ".tiff") *f = oracle::Format::TIFF;
  else if (ext == ".jpg" || ext == ".jpeg") *f = oracle::Format::JPEG;
  else if (ext == ".png") *f = oracle::Format::PNG;
  else return false;
  return true;
}

std::vector<uint64_t> cutLengths(uint64_t size) {
  std::vector<uint64_t> lengths;
  for (uint64_t n = 0; n <= std::min(size, kEveryLengthUpTo); ++n) lengths.push_back(n);
  for (uint64_t n = size > kLastLengths ? size - kLastLengths : 0; n <= size; ++n) {
    if (n > kEveryLengthUpTo) lengths.push_back(n);
  }
  return lengths;
}

TEST(TruncationSweep, EveryCutOfEveryCorpusFileGivesTheFormatsRecord) {
  const std::vector<CorpusEntry> corpus = loadCorpus();
  ASSERT_FALSE(corpus.empty());
  for (const CorpusEntry& entry : corpus) {
    oracle::Format format;
    if (!formatOf(entry.file, &format)) continue;
    SCOPED_TRACE(entry.file);
    std::ifstream in(std::filesystem::u8path(entry.file), std::ios::binary);
    ASSERT_TRUE(in) << "cannot read the corpus file";
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MemoryFile memory(bytes);

    int wrong = 0;  // a handful of cuts per file tells the story; thousands would bury it
    for (uint64_t length : cutLengths(bytes.size())) {
      FaultFile cut(memory, length);
      const tiffTags got = extractMetadata(entry.file, cut);
      const tiffTags want = oracle::expected(format, std::string_view(bytes).substr(0, length));
      const std::string shape = oracle::shapeProblem(format, got, "");
      if (shape.empty() && oracle::sameRecord(got, want)) continue;
      ADD_FAILURE() << "cut at " << length << " of " << bytes.size() << ": read "
                    << oracle::describe(got) << ", expected " << oracle::describe(want)
                    << (shape.empty() ? "" : "; " + shape);
      if (++wrong == 3) break;
    }
  }
}

}  // namespace
}  // namespace veldmark
