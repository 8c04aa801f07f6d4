// Tests of the TIFF reader's bounds and texts: number formatting, bounded work on hostile
// counts and repeated tags, the limit on a value's text, and the memory allowance.
#include "readers/tiff_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "readers/reader_support.h"
#include "tests/memory_file.h"
#include "tests/tiff_builder.h"
#include "tests/tiff_checks.h"

namespace veldmark {
namespace {

// A large sparse file: `prefix`, then zeros up to `size` bytes. Counts the bytes handed out.
class SparseFile : public InputFile {
 public:
  SparseFile(std::string prefix, uint64_t size) : prefix_(std::move(prefix)), size_(size) {}
  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t, std::string*) override {
    if (offset >= size_) return 0;
    size_t got = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    std::memset(buf, 0, got);
    if (offset < prefix_.size()) {
      std::memcpy(buf, prefix_.data() + offset, std::min<size_t>(got, prefix_.size() - offset));
    }
    bytesRead += got;
    return static_cast<int64_t>(got);
  }
  bool size(uint64_t* out) override {
    *out = size_;
    return true;
  }
  uint64_t bytesRead = 0;

 private:
  std::string prefix_;
  uint64_t size_;
};

TEST(TiffReader, JoinFloats) {
  const struct {
    std::vector<double> values;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0.5, 0.5, 0}, "0.500000 0.500000 0.000000"},
      {{0.0078125, 0.0234375}, "0.007812 0.023438"},  // exact ties go to even
      {{-0.0, -0.0000001, -0.0000005}, "-0.000000 -0.000000 -0.000000"},
      {{0.0000005, 0.1, 2.0 / 3}, "0.000000 0.100000 0.666667"},  // 5e-7 lies just below the tie
      {{1e20}, "100000000000000000000.000000"},
      {{-1.5, 4294967295.0}, "-1.500000 4294967295.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(joinFloats(c.values), c.text);
  }
  const std::string largest = joinFloats({-std::numeric_limits<double>::max()});
  EXPECT_EQ(largest.size(), 1 + 309 + 7u);
  EXPECT_EQ(largest.substr(0, 6), "-17976");
  EXPECT_EQ(largest.substr(largest.size() - 7), ".000000");
}

// Counts come from the file: claims of gigabytes cost neither memory nor reads beyond what is
// needed, and lists are measured against the file's real size.
TEST(TiffReader, HugeCountsAreBounded) {
  const uint64_t fourGiB = uint64_t{1} << 32;
  const struct {
    const char* name;
    uint16_t tag, dtype;
    uint32_t count;
    Expected want;
  } cases[] = {
      {"2147483632 SHORTs that lie in the file give the first",
       tagImageWidth,
       typeShort,
       2147483632u,
       {NA, NA, "4660", NA, ""}},
      {"4294967295 SHORTs cannot lie in it",
       tagImageWidth,
       typeShort,
       4294967295u,
       {NA, NA, NA, NA, ""}},
      {"1073741816 LONGs that lie in the file give the first",
       tagImageHeight,
       typeLong,
       1073741816u,
       {NA, NA, NA, "4660", ""}},
      {"536870908 DOUBLEs in the file are more than a field may hold",
       tagTiePoint,
       typeDouble,
       536870908u,
       {NA, NA, NA, NA, ""}},
      {"4294967295 RATIONALs", tagPixelScale, typeRational, 4294967295u, {NA, NA, NA, NA, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b;
    b.raw(c.tag, c.dtype, c.count, 32);
    std::string prefix = b.build();
    prefix.resize(32, '\0');
    prefix += std::string("\x34\x12\0\0", 4);
    SparseFile f(prefix, fourGiB);
    expectTags(readTIFFFile(f), c.want);
    EXPECT_LT(f.bytesRead, uint64_t{1} << 20);
  }
}

// A directory may repeat a tag tens of thousands of times; the work must not grow with it.
TEST(TiffReader, ManyOccurrencesAreBounded) {
  {
    SCOPED_TRACE("65535 widths, each a SHORT list far from the others");
    TiffBuilder b;
    for (uint32_t i = 0; i < 65534; ++i)
      b.raw(tagImageWidth, typeShort, 2, (1u << 20) + i * 65000u);
    b.raw(tagImageWidth, typeShort, 2, 8 + 2 + 65535 * 12 + 4);
    SparseFile f(b.build() + b.u16(640) + b.u16(1), uint64_t{1} << 32);
    expectTags(readTIFFFile(f), {NA, NA, "640", NA, ""});
    EXPECT_LT(f.bytesRead, uint64_t{4} << 20);
  }
  {
    SCOPED_TRACE("1000 tie points whose text is too long, then a pixel scale");
    TiffBuilder b;
    const uint32_t listAt = 16384, values = 20000;  // 6.3 MB of text each
    // Each list a value further on, so that no two entries are the same.
    for (uint32_t i = 0; i < 1000; ++i) b.raw(tagTiePoint, typeDouble, values, listAt + 8 * i);
    b.doubles(tagPixelScale, {1, 2, 3});
    std::string file = b.build();
    file.resize(listAt, '\0');
    for (uint32_t i = 0; i < values + 1000; ++i) file += b.u64(0x7FE1CCF385EBC8A0);  // 1e308
    SparseFile f(file, file.size());
    expectTags(readTIFFFile(f), {NA, "1.000000 2.000000 3.000000", NA, NA, ""});
    EXPECT_LT(f.bytesRead, uint64_t{32} << 20);
  }
}

// A list of `zeros` values 0.0, then `nans` NaNs, then `infs` values +Inf, with the text the
// reader must give for it, put together from the three texts alone.
struct ValueRun {
  uint32_t zeros, nans, infs;

  uint32_t count() const { return zeros + nans + infs; }
  std::string bytes(const TiffBuilder& b) const {
    std::string out;
    out.reserve(size_t{8} * count());
    const uint64_t zero = 0, nan = 0x7FF8000000000000, inf = 0x7FF0000000000000;
    for (uint32_t i = 0; i < count(); ++i) {
      out += b.u64(i < zeros ? zero : i < zeros + nans ? nan : inf);
    }
    return out;
  }
  std::string text() const {
    std::string out;
    for (uint32_t i = 0; i < count(); ++i) {
      if (i) out += ' ';
      out += i < zeros ? "0.000000" : i < zeros + nans ? "NaN" : "+Inf";
    }
    return out;
  }
};

// A run of `count` values whose text takes exactly `length` bytes (9 a zero, 4 a NaN, 5 an
// infinity, with the spaces between): counts far above what a list of zeros could hold.
ValueRun runOfLength(uint32_t count, uint64_t length) {
  const uint64_t deficit = uint64_t{9} * count - 1 - length;  // taken off by NaNs (5), +Inf (4)
  const uint32_t infs = static_cast<uint32_t>(deficit * 4 % 5);
  const uint32_t nans = static_cast<uint32_t>((deficit - uint64_t{4} * infs) / 5);
  return {count - nans - infs, nans, infs};
}

// The limit is on a value's text, whatever the number of values that makes it up.
TEST(TiffReader, ValueTextUpToTheLimitIsKept) {
  const struct {
    const char* name;
    bool big;
    uint16_t tag;
    ValueRun run;
  } cases[] = {
      {"500,000 NaNs", false, tagTiePoint, {0, 500000, 0}},
      {"466,034 values, one of them NaN: 4,194,300 bytes", false, tagTiePoint, {466033, 1, 0}},
      {"466,033 zeros: 4,194,296 bytes", true, tagPixelScale, {466033, 0, 0}},
      {"466,034 zeros: a byte over", true, tagPixelScale, {466034, 0, 0}},
      {"pixel scale of exactly 4 MiB", true, tagPixelScale, runOfLength(500000, maxValueText)},
      {"a byte under", true, tagPixelScale, runOfLength(500000, maxValueText - 1)},
      {"a byte over", true, tagPixelScale, runOfLength(500000, maxValueText + 1)},
      {"1,048,576 NaNs: the most values any text within 4 MiB holds", false, tagPixelScale,
       {0, 1048576, 0}},
      {"1,048,577 NaNs", true, tagTiePoint, {0, 1048577, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b(c.big);
    b.entry(c.tag, typeDouble, c.run.count(), c.run.bytes(b));
    MemoryFile f(b.build());
    const tiffTags t = readTIFFFile(f);
    const std::string text = c.run.text();
    const std::string want = text.size() <= maxValueText ? text : NA;
    const std::string& got = c.tag == tagTiePoint ? t.ModelTiePoint : t.PixelScale;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << got.substr(0, 40);
  }
}

// A list whose text passes the limit leaves the field as it was, like a list that cannot be
// read; only a field whose lists come to 64 MiB of text (sixteen over-long ones that are read)
// may be given up before an earlier list that would yield. An entry is passed over unread only
// when it is an over-long one repeated as it stands: a short list at the same offset, for either
// field, is read.
TEST(TiffReader, OverlongListsLeaveTheEarlierValue) {
  const uint32_t overlongValues = 14000;  // 7, 8, 9, then 1e308 (316 bytes each): 4.4 MB of text
  const uint32_t listAt = 4096, unreadAt = listAt + overlongValues * 8;
  const char* first = "1.000000 2.000000 3.000000";
  const char* atList = "7.000000 8.000000 9.000000";
  const struct {
    int overlong;
    bool unread;       // one more list, of zeros, too long to be read at all
    bool shortAtList;  // 3-value lists where those start: a tie point before them, the scale
    const char* tiePoint;
  } cases[] = {
      {1, false, false, first},  {4, false, false, first}, {15, false, false, first},
      {15, true, false, first},  {16, false, false, NA},   {1, false, true, atList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.overlong) + " over-long tie points after a valid one" +
                 (c.unread ? ", and one unread" : "") +
                 (c.shortAtList ? ", and lists of three values at their offset" : ""));
    TiffBuilder b(c.overlong % 2 == 0);
    b.doubles(tagTiePoint, {1, 2, 3});
    if (c.shortAtList) b.raw(tagTiePoint, typeDouble, 3, listAt);
    for (int i = 0; i < c.overlong; ++i) b.raw(tagTiePoint, typeDouble, overlongValues, listAt);
    if (c.unread) b.raw(tagTiePoint, typeDouble, maxFloatValues + 1, unreadAt);
    if (c.shortAtList) {
      b.raw(tagPixelScale, typeDouble, 3, listAt);
    } else {
      b.doubles(tagPixelScale, {4, 5, 6});
    }
    std::string file = b.build();
    ASSERT_LT(file.size(), listAt);
    file.resize(listAt, '\0');
    file += b.u64(0x401C000000000000) + b.u64(0x4020000000000000);  // 7, 8
    file += b.u64(0x4022000000000000);                                // 9
    for (uint32_t i = 3; i < overlongValues; ++i) file += b.u64(0x7FE1CCF385EBC8A0);  // 1e308
    SparseFile f(file, unreadAt + (uint64_t{maxFloatValues} + 1) * 8);
    expectTags(readTIFFFile(f), {c.tiePoint, c.shortAtList ? atList : "4.000000 5.000000 6.000000",
                                 NA, NA, ""});
  }
}

// Every allocation of the reader is asked of the file's allowance first: the read windows, a
// list and its text. Refused, the read is given up before anything is allocated.
class RecordingAllowance : public MemoryAllowance {
 public:
  explicit RecordingAllowance(bool grant) : grant_(grant) {}
  bool take(uint64_t bytes) override {
    asked = std::max(asked, bytes);
    ++calls;
    windows += bytes == TiffFile::maxRead ? 1 : 0;
    return grant_;
  }
  uint64_t asked = 0;
  int calls = 0;
  int windows = 0;  // read windows asked for

 private:
  bool grant_;
};

TEST(TiffReader, EveryAllocationAsksTheAllowanceFirst) {
  const ValueRun nans{0, 1048576, 0};
  TiffBuilder b;
  b.entry(tagTiePoint, typeDouble, nans.count(), nans.bytes(b)).shorts(tagImageWidth, {7});
  const std::string file = b.build();
  {
    MemoryFile f(file);
    RecordingAllowance allowance(true);
    f.drawFrom(&allowance);
    const tiffTags t = readTIFFFile(f);
    EXPECT_TRUE(t.ModelTiePoint == nans.text()) << t.ModelTiePoint.substr(0, 40);
    EXPECT_EQ(t.ImageWidth, "7");
    // The largest: the list's values and at most a value text's worth besides.
    EXPECT_GE(allowance.asked, uint64_t{8} * nans.count());
    EXPECT_LE(allowance.asked, uint64_t{8} * nans.count() + maxValueText + 1);
  }
  MemoryFile f(file);
  RecordingAllowance allowance(false);
  f.drawFrom(&allowance);
  const tiffTags t = readTIFFFile(f);
  EXPECT_EQ(t.Err, errGivenUp);
  EXPECT_EQ(f.reads, 0);
  EXPECT_EQ(allowance.calls, 1);
}

// The reader's memory stays at three read windows however the file spreads what it reads: here
// the directory and four lists, each a window's length and more past the last.
TEST(TiffReader, ThreeReadWindowsAtMost) {
  TiffBuilder b;
  b.raw(tagImageWidth, typeShort, 2, 200000).raw(tagImageHeight, typeShort, 2, 400000);
  b.raw(tagTiePoint, typeDouble, 2, 600000).raw(tagPixelScale, typeDouble, 1, 800000);
  std::string file = b.build();
  file.resize(800008, '\0');
  MemoryFile f(file);
  RecordingAllowance allowance(true);
  f.drawFrom(&allowance);
  expectTags(readTIFFFile(f), {"0.000000 0.000000", "0.000000", "0", "0", ""});
  EXPECT_EQ(f.reads, 5);
  EXPECT_EQ(allowance.windows, 3);
}

}  // namespace
}  // namespace veldmark
