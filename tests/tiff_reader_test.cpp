// Tests of the TIFF reader: header and directory outcomes, value rules in both byte orders,
// number formatting, bounded work on hostile counts, and the corpus of real files.
#include "readers/tiff_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "tests/corpus.h"
#include "tests/memory_file.h"
#include "tests/reader_checks.h"
#include "tests/tiff_builder.h"

namespace veldmark {
namespace {

constexpr const char* NA = "N/A";

struct Expected {
  const char* tiePoint;
  const char* pixelScale;
  const char* width;
  const char* height;
  const char* err;
};

void expectTags(const tiffTags& t, const Expected& e) {
  EXPECT_EQ(t.ModelTiePoint, e.tiePoint);
  EXPECT_EQ(t.PixelScale, e.pixelScale);
  EXPECT_EQ(t.ImageWidth, e.width);
  EXPECT_EQ(t.ImageHeight, e.height);
  EXPECT_EQ(t.Err, e.err);
}

// A file whose size cannot be had, as with a pipe or a device: the reader must reach the same
// outcomes from reads alone.
class NoSizeFile : public MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  bool size(uint64_t*) override { return false; }
};

// A file whose reads fail once they touch byte `failFrom` or later, like a bad sector.
class FailingFile : public MemoryFile {
 public:
  FailingFile(std::string bytes, uint64_t failFrom)
      : MemoryFile(std::move(bytes)), failFrom_(failFrom) {}
  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t capacity,
                   std::string* err) override {
    if (offset + n > failFrom_) {
      ++reads;
      *err = "read x.tif: Input/output error";
      return -1;
    }
    return MemoryFile::readInto(offset, buf, n, capacity, err);
  }

 private:
  uint64_t failFrom_;
};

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

TEST(TiffReader, HeaderAndDirectoryFailures) {
  using std::string;
  const struct {
    const char* name;
    string bytes;
    const char* err;
  } cases[] = {
      {"empty file", "", "EOF"},
      {"two bytes", "II", "unexpected EOF"},
      {"IM", string("IM*\0\x08\0\0\0", 8), "Not a TIFF"},
      {"lower-case ii", string("ii*\0\x08\0\0\0", 8), "Not a TIFF"},
      {"II with 42 stored big-endian", string("II\0*\x08\0\0\0", 8), "Invalid TIFF magic"},
      {"MM with 42 stored little-endian", string("MM*\0\0\0\0\x08", 8), "Invalid TIFF magic"},
      {"BigTIFF", string("II+\0\x08\0\0\0\0\0\0\0", 12), "Invalid TIFF magic"},
      {"header of 4 bytes", string("II*\0", 4), "EOF"},
      {"header of 6 bytes", string("MM\0*\0\0", 6), "unexpected EOF"},
      {"directory past the end", string("II*\0\xff\0\0\0", 8), "EOF"},
      {"directory offset 4 GiB - 1", string("II*\0\xff\xff\xff\xff", 8), "EOF"},
      {"entry count cut in half", string("MM\0*\0\0\0\x08\0", 9), "unexpected EOF"},
      {"entries missing", string("II*\0\x08\0\0\0\x01\0", 10), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFile f(c.bytes);
    expectTags(readTIFFFile(f), {NA, NA, NA, NA, c.err});
  }
}

TEST(TiffReader, DirectoryCutShortDropsEverythingFound) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    TiffBuilder b(big);
    b.shorts(tagImageWidth, {300}).shorts(tagImageHeight, {200}).shorts(258, {8});
    b.shorts(259, {1}).shorts(262, {1});
    const std::string file = b.build();
    const size_t afterThird = 8 + 2 + 3 * 12;
    MemoryFile endsAfterThird(file.substr(0, afterThird));
    expectTags(readTIFFFile(endsAfterThird), {NA, NA, NA, NA, "EOF"});
    MemoryFile endsInFourth(file.substr(0, afterThird + 5));
    expectTags(readTIFFFile(endsInFourth), {NA, NA, NA, NA, "unexpected EOF"});
  }
}

// Each case builds its file in both byte orders, and is read both with and without the
// file's size, which must not change any outcome.
TEST(TiffReader, ValueRules) {
  const struct {
    const char* name;
    void (*build)(TiffBuilder&);
    Expected want;
  } cases[] = {
      {"SHORT and LONG held in the entry, no GeoTIFF tags",
       [](TiffBuilder& b) { b.shorts(tagImageWidth, {300}).longs(tagImageHeight, {70000}); },
       {NA, NA, "300", "70000", ""}},
      {"LONG of 4294967295",
       [](TiffBuilder& b) { b.longs(tagImageWidth, {4294967295u}); },
       {NA, NA, "4294967295", NA, ""}},
      {"single SHORT ignores the entry's other two bytes",
       [](TiffBuilder& b) { b.entry(tagImageWidth, typeShort, 1, b.u16(300) + b.u16(0xFFFF)); },
       {NA, NA, "300", NA, ""}},
      {"two SHORTs: the entry's four bytes are an offset",
       // Two entries, so the data starts at 8 + 2 + 24 + 4 = 38.
       [](TiffBuilder& b) {
         b.raw(tagImageWidth, typeShort, 2, 38).shorts(tagImageHeight, {7, 8, 9});
       },
       {NA, NA, "7", "7", ""}},
      {"two SHORTs held in the entry as writers do are not read from it",
       [](TiffBuilder& b) {
         b.shorts(tagImageWidth, {640, 1});
       },
       {NA, NA, NA, NA, ""}},
      {"lists out of line give their first value",
       [](TiffBuilder& b) {
         b.shorts(tagImageWidth, {640, 1, 2}).longs(tagImageHeight, {70000, 5});
       },
       {NA, NA, "640", "70000", ""}},
      {"count 0 yields nothing and keeps an earlier value",
       [](TiffBuilder& b) {
         b.raw(tagImageWidth, typeShort, 0, 8)
             .shorts(tagImageHeight, {20})
             .raw(tagImageHeight, typeLong, 0, 8);
       },
       {NA, NA, NA, "20", ""}},
      {"SHORT list running past the end, first value inside",
       [](TiffBuilder& b) { b.entry(tagImageWidth, typeShort, 3, b.u16(640) + b.u16(480), true); },
       {NA, NA, NA, NA, ""}},
      {"SHORT list ending on the last byte",
       [](TiffBuilder& b) {
         b.entry(tagImageWidth, typeShort, 3, b.u16(640) + b.u16(480) + b.u16(1), true);
       },
       {NA, NA, "640", NA, ""}},
      {"LONG list running past the end",
       [](TiffBuilder& b) { b.entry(tagImageHeight, typeLong, 2, b.u32(70000) + b.u16(0), true); },
       {NA, NA, NA, NA, ""}},
      {"RATIONAL pixel scale and DOUBLE tie point",
       [](TiffBuilder& b) {
         b.rationals(tagPixelScale, {{1, 2}, {1, 2}, {0, 1}});
         b.doubles(tagTiePoint, {0, 0, 0, 12.5, 40.25, 0});
       },
       {"0.000000 0.000000 0.000000 12.500000 40.250000 0.000000", "0.500000 0.500000 0.000000", NA,
        NA, ""}},
      {"RATIONAL thirds, zero denominator, largest numerator",
       [](TiffBuilder& b) {
         b.rationals(tagTiePoint, {{1, 3}, {7, 0}, {4294967295u, 1}, {1, 4294967295u}});
       },
       {"0.333333 0.000000 4294967295.000000 0.000000", NA, NA, NA, ""}},
      {"DOUBLE NaN, infinities and negative zero pass through",
       [](TiffBuilder& b) {
         b.doubles(tagPixelScale, {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL,
                                   -0.0, -std::numeric_limits<double>::quiet_NaN(), 5e-324});
       },
       {NA, "NaN +Inf -Inf -0.000000 NaN 0.000000", NA, NA, ""}},
      {"pixel scale past the end leaves the rest",
       [](TiffBuilder& b) {
         b.shorts(tagImageWidth, {20}).shorts(tagImageHeight, {30});
         b.raw(tagPixelScale, typeDouble, 3, 0x10000000).doubles(tagTiePoint, {1, 2, 3, 4, 5, 6});
       },
       {"1.000000 2.000000 3.000000 4.000000 5.000000 6.000000", NA, "20", "30", ""}},
      {"DOUBLE list running past the end, first values inside",
       [](TiffBuilder& b) {
         b.entry(tagTiePoint, typeDouble, 3, b.u64(0) + b.u64(0) + b.u32(0), true);
       },
       {NA, NA, NA, NA, ""}},
      {"later duplicates win when they yield",
       [](TiffBuilder& b) {
         b.shorts(tagImageWidth, {300}).shorts(tagImageWidth, {400});
         b.doubles(tagPixelScale, {1, 1, 0}).doubles(tagPixelScale, {2, 2, 0});
       },
       {NA, "2.000000 2.000000 0.000000", "400", NA, ""}},
      {"later duplicates that yield nothing keep the earlier value",
       [](TiffBuilder& b) {
         b.shorts(tagImageWidth, {300}).rationals(tagImageWidth, {{1, 1}});
         b.doubles(tagPixelScale, {1, 1, 0}).raw(tagPixelScale, typeDouble, 3, 0xFFFFFFF0u);
         b.doubles(tagTiePoint, {1, 1, 0}).shorts(tagTiePoint, {5, 5, 5});
       },
       {"1.000000 1.000000 0.000000", "1.000000 1.000000 0.000000", "300", NA, ""}},
      {"types not understood yield nothing",
       [](TiffBuilder& b) {
         b.rationals(tagImageWidth, {{300, 1}}).entry(tagImageHeight, 8, 1, b.u16(200));   // SSHORT
         b.shorts(tagTiePoint, {1, 2, 3}).entry(tagPixelScale, 11, 1, b.u32(0x3F800000));  // FLOAT
         b.entry(tagImageHeight, 1, 1, "\x05");                                            // BYTE
       },
       {NA, NA, NA, NA, ""}},
      {"unsorted entries and other tags",
       [](TiffBuilder& b) {
         b.doubles(tagTiePoint, {0.5, 0, 0, 0, 0, 0}).shorts(259, {1}).longs(273, {8, 9, 10});
         b.shorts(tagImageHeight, {20}).shorts(tagImageWidth, {10});
       },
       {"0.500000 0.000000 0.000000 0.000000 0.000000 0.000000", NA, "10", "20", ""}},
      {"no entries", [](TiffBuilder&) {}, {NA, NA, NA, NA, ""}},
  };
  for (const auto& c : cases) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (big ? " (MM)" : " (II)"));
      TiffBuilder b(big);
      c.build(b);
      const std::string file = b.build();
      MemoryFile sized(file);
      expectTags(readTIFFFile(sized), c.want);
      NoSizeFile unsized(file);
      expectTags(readTIFFFile(unsized), c.want);
    }
  }
}

TEST(TiffReader, ValueReadersRestorePositionAndReportFailures) {
  TiffBuilder b(true);
  const std::string file = b.build() + b.u16(640) + b.u16(480) + b.u64(0x4029000000000000);  // 12.5
  const uint32_t size = static_cast<uint32_t>(file.size());
  const uint32_t list = size - 12;
  const struct {
    uint16_t dtype;
    uint32_t count, valOff;
    const char* scalar;
    const char* failure;
  } scalars[] = {
      {typeShort, 2, list, "640", ""},
      {typeShort, 6, list, "640", ""},
      {typeShort, 7, list, "", "unexpected EOF"},
      {typeShort, 2, size, "", "EOF"},
      {typeLong, 3, list, "41943520", ""},
      {typeLong, 4, list, "", "unexpected EOF"},
      {typeShort, 0, size + 100, "", ""},
      {typeDouble, 2, list, "", ""},
  };
  // Without the file's size the list is measured by reading it, with the same outcomes.
  for (const auto& c : scalars) {
    for (bool sized : {true, false}) {
      SCOPED_TRACE(std::to_string(c.dtype) + " x" + std::to_string(c.count) + " at " +
                   std::to_string(c.valOff) + (sized ? "" : ", size unknown"));
      MemoryFile known(file);
      NoSizeFile unknown(file);
      TiffFile tf(sized ? static_cast<InputFile&>(known) : unknown);
      tf.setPosition(10);
      std::string failure = "unset";
      EXPECT_EQ(tiffReadScalar(tf, ByteOrder::Big, c.dtype, c.count, c.valOff, &failure),
                c.scalar);
      EXPECT_EQ(failure, c.failure);
      EXPECT_EQ(tf.position(), 10u);
    }
  }

  MemoryFile f(file);
  TiffFile tf(f);
  tf.setPosition(10);
  std::string failure;
  EXPECT_EQ(tiffReadFloatArray(tf, ByteOrder::Big, typeDouble, 1, size - 8, &failure),
            std::vector<double>{12.5});
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(tiffReadFloatArray(tf, ByteOrder::Big, typeDouble, 2, size - 8, &failure).empty());
  EXPECT_EQ(failure, "unexpected EOF");
  EXPECT_TRUE(tiffReadFloatArray(tf, ByteOrder::Big, typeRational, 1, size, &failure).empty());
  EXPECT_EQ(failure, "EOF");
  EXPECT_EQ(tf.position(), 10u);
}

TEST(TiffReader, LongFloatListIsReadWholeInOrder) {
  // Far more values than one read serves, lying beyond the first window.
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) values.push_back(i * 0.25);
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    TiffBuilder b(big);
    b.raw(tagImageWidth, typeShort, 40000, 300000).doubles(tagTiePoint, values);
    std::string file = b.build();
    file.resize(300000 + 80000, '\0');
    MemoryFile f(file);
    TiffFile tf(f);
    std::string failure;
    const uint32_t valOff = 8 + 2 + 2 * 12 + 4;
    std::vector<double> got = tiffReadFloatArray(tf, big ? ByteOrder::Big : ByteOrder::Little,
                                                 typeDouble, 20000, valOff, &failure);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(got, values);
    MemoryFile whole(file);
    tiffTags t = readTIFFFile(whole);
    EXPECT_EQ(t.ImageWidth, "0");
    EXPECT_EQ(t.ModelTiePoint.substr(0, 27), "0.000000 0.250000 0.500000 ");
    EXPECT_EQ(t.ModelTiePoint.substr(t.ModelTiePoint.size() - 12), " 4999.750000");
  }
}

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
// may be given up before an earlier list that would yield.
TEST(TiffReader, OverlongListsLeaveTheEarlierValue) {
  const uint32_t overlongValues = 14000;  // 1e308 takes 316 bytes: 4.4 MB of text
  const uint32_t listAt = 4096, unreadAt = listAt + overlongValues * 8;
  const struct {
    int overlong;
    bool unread;  // one more list, of zeros, too long to be read at all
    bool kept;
  } cases[] = {
      {1, false, true}, {4, false, true}, {15, false, true}, {15, true, true}, {16, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.overlong) + " over-long tie points after a valid one" +
                 (c.unread ? ", and one unread" : ""));
    TiffBuilder b(c.overlong % 2 == 0);
    b.doubles(tagTiePoint, {1, 2, 3});
    for (int i = 0; i < c.overlong; ++i) b.raw(tagTiePoint, typeDouble, overlongValues, listAt);
    if (c.unread) b.raw(tagTiePoint, typeDouble, maxFloatValues + 1, unreadAt);
    b.doubles(tagPixelScale, {4, 5, 6});
    std::string file = b.build();
    ASSERT_LT(file.size(), listAt);
    file.resize(listAt, '\0');
    for (uint32_t i = 0; i < overlongValues; ++i) file += b.u64(0x7FE1CCF385EBC8A0);  // 1e308
    SparseFile f(file, unreadAt + (uint64_t{maxFloatValues} + 1) * 8);
    expectTags(readTIFFFile(f), {c.kept ? "1.000000 2.000000 3.000000" : NA,
                                 "4.000000 5.000000 6.000000", NA, NA, ""});
  }
}

// The memory a list needs is asked of the file's allowance before any is taken.
class RecordingAllowance : public MemoryAllowance {
 public:
  explicit RecordingAllowance(bool grant) : grant_(grant) {}
  bool take(uint64_t bytes) override {
    asked = std::max(asked, bytes);
    return grant_;
  }
  uint64_t asked = 0;

 private:
  bool grant_;
};

TEST(TiffReader, LongListsAskTheAllowanceFirst) {
  const ValueRun nans{0, 1048576, 0};
  TiffBuilder b;
  b.entry(tagTiePoint, typeDouble, nans.count(), nans.bytes(b)).shorts(tagImageWidth, {7});
  const std::string file = b.build();
  for (bool grant : {true, false}) {
    SCOPED_TRACE(grant ? "granted" : "refused");
    MemoryFile f(file);
    RecordingAllowance allowance(grant);
    f.drawFrom(&allowance);
    const tiffTags t = readTIFFFile(f);
    EXPECT_TRUE(t.ModelTiePoint == (grant ? nans.text() : NA)) << t.ModelTiePoint.substr(0, 40);
    EXPECT_EQ(t.ImageWidth, "7");
    // The list's values and at most a value text's worth besides.
    EXPECT_GE(allowance.asked, uint64_t{8} * nans.count());
    EXPECT_LE(allowance.asked, uint64_t{8} * nans.count() + maxValueText + 1);
  }
}

TEST(TiffReader, ReadFailures) {
  TiffBuilder b;
  b.shorts(tagImageWidth, {20}).shorts(tagImageHeight, {30});
  b.doubles(tagTiePoint, {1, 2, 3, 4, 5, 6}).doubles(tagPixelScale, {7, 8, 9});
  const std::string file = b.build();
  const uint64_t scaleAt = file.size() - 24;
  const struct {
    const char* name;
    uint64_t failFrom;
    Expected want;
  } cases[] = {
      {"first read fails", 0, {NA, NA, NA, NA, "read x.tif: Input/output error"}},
      {"directory unreadable", 8 + 2 + 12, {NA, NA, NA, NA, "read x.tif: Input/output error"}},
      // Only bytes the walk asks for may fail it; a failure past them must not.
      {"pixel scale unreadable",
       scaleAt,
       {"1.000000 2.000000 3.000000 4.000000 5.000000 6.000000", NA, "20", "30", ""}},
      {"failure after the last byte",
       file.size(),
       {"1.000000 2.000000 3.000000 4.000000 5.000000 6.000000", "7.000000 8.000000 9.000000", "20",
        "30", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingFile f(file, c.failFrom);
    expectTags(readTIFFFile(f), c.want);
  }
}

TEST(TiffReader, DirectoryReadFailureNamesThePath) {
  const std::string dir = corpusDir() + "/images";
  tiffTags t = readOnDisk(dir, readTIFFFile);
  EXPECT_EQ(t.Err.rfind("read " + dir + ": ", 0), 0u) << t.Err;
  EXPECT_EQ(t.ImageWidth, NA);
}

TEST(TiffReader, Corpus) {
  int tiffs = 0;
  for (const CorpusEntry& e : loadCorpus()) {
    if (e.format != "TIFF" && e.format != "BigTIFF") continue;
    SCOPED_TRACE(e.file);
    ++tiffs;
    const Expected want{e.tiepoint.c_str(), e.pixelscale.c_str(), e.width.c_str(), e.height.c_str(),
                        e.format == "BigTIFF" ? "Invalid TIFF magic" : ""};
    expectTags(readOnDisk(e.file, readTIFFFile), want);
  }
  EXPECT_GT(tiffs, 0);
}

// The walk read by read, as plainly as it can be written, over bytes in memory: the cached
// reader must reach the same outcome on every input.
tiffTags plainWalk(const std::string& b) {
  auto at = [&](uint64_t off, uint64_t n, std::string* fail) -> const unsigned char* {
    *fail = off >= b.size() ? "EOF" : n > b.size() - off ? "unexpected EOF" : "";
    return fail->empty() ? reinterpret_cast<const unsigned char*>(b.data()) + off : nullptr;
  };
  std::string fail;
  const unsigned char* p = at(0, 4, &fail);
  if (!p) return failTags(fail);
  if (!(p[0] == p[1] && (p[0] == 'I' || p[0] == 'M'))) return failTags(errNotTiff);
  const ByteOrder o = p[0] == 'I' ? ByteOrder::Little : ByteOrder::Big;
  if (readU16(o, p + 2) != 42) return failTags(errInvalidTiffMagic);
  if (!(p = at(4, 4, &fail))) return failTags(fail);
  uint64_t pos = readU32(o, p);
  if (!(p = at(pos, 2, &fail))) return failTags(fail);
  const uint16_t n = readU16(o, p);
  tiffTags t;
  for (uint32_t i = 0; i < n; ++i) {
    if (!(p = at(pos + 2 + 12 * i, 12, &fail))) return failTags(fail);
    const uint16_t tag = readU16(o, p), type = readU16(o, p + 2);
    const uint32_t count = readU32(o, p + 4), off = readU32(o, p + 8);
    const uint64_t size = type == typeShort ? 2 : type == typeLong ? 4 : 8;
    std::string* field = tag == tagImageWidth    ? &t.ImageWidth
                         : tag == tagImageHeight ? &t.ImageHeight
                         : tag == tagPixelScale  ? &t.PixelScale
                         : tag == tagTiePoint    ? &t.ModelTiePoint
                                                 : nullptr;
    const bool scalar = tag == tagImageWidth || tag == tagImageHeight;
    if (!field || count == 0 || (scalar ? size == 8 : type != typeRational && type != typeDouble))
      continue;
    if (scalar && count == 1) {
      *field = std::to_string(type == typeLong         ? off
                              : o == ByteOrder::Little ? off & 0xFFFF
                                                       : off >> 16);
      continue;
    }
    const unsigned char* v = at(off, count * size, &fail);
    if (!v) continue;
    if (scalar) {
      *field = std::to_string(size == 2 ? readU16(o, v) : readU32(o, v));
      continue;
    }
    std::vector<double> values;
    for (uint32_t k = 0; k < count; ++k, v += 8) {
      uint32_t num = readU32(o, v), den = readU32(o, v + 4);
      uint64_t bits =
          o == ByteOrder::Little ? uint64_t{den} << 32 | num : uint64_t{num} << 32 | den;
      double d;
      std::memcpy(&d, &bits, 8);
      values.push_back(type == typeDouble ? d : den == 0 ? 0.0 : double(num) / den);
    }
    *field = joinFloats(values);
  }
  return t;
}

TEST(TiffReader, SameOutcomeAsAPlainWalkOnDamagedFiles) {
  std::vector<std::string> seeds;
  for (const CorpusEntry& e : loadCorpus()) {
    if (e.format != "TIFF") continue;
    std::ifstream in(e.file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 100000) seeds.push_back(bytes);
  }
  ASSERT_FALSE(seeds.empty());
  uint64_t state = 88172645463325252u;  // xorshift: the same inputs on every run and platform
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int run = 0; run < 20000; ++run) {
    std::string b = seeds[next() % seeds.size()];
    for (int m = 0, muts = 1 + next() % 6; m < muts && !b.empty(); ++m) {
      // Mostly in the header and the directory, where every byte steers the walk.
      const size_t pos = next() % (next() % 2 ? std::min<size_t>(b.size(), 512) : b.size());
      switch (next() % 3) {
        case 0:
          b[pos] = static_cast<char>(next());
          break;
        case 1:
          b[pos] = static_cast<char>(b[pos] ^ (1 << next() % 8));
          break;
        default:
          b.resize(pos);
          break;
      }
    }
    const tiffTags want = plainWalk(b);
    for (bool sized : {true, false}) {
      std::unique_ptr<MemoryFile> f =
          sized ? std::make_unique<MemoryFile>(b) : std::make_unique<NoSizeFile>(b);
      const tiffTags got = readTIFFFile(*f);
      ASSERT_TRUE(got.ModelTiePoint == want.ModelTiePoint && got.PixelScale == want.PixelScale &&
                  got.ImageWidth == want.ImageWidth && got.ImageHeight == want.ImageHeight &&
                  got.Err == want.Err)
          << "run " << run << (sized ? "" : " without size") << ": " << got.Err << " vs "
          << want.Err << ", " << got.ImageWidth << " vs " << want.ImageWidth << ", "
          << got.PixelScale << " vs " << want.PixelScale;
    }
  }
}

// A file in memory that also counts the times its size is asked: each is a call of the system
// (a round trip on a network share), like a read.
class CountingFile : public MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  bool size(uint64_t* out) override {
    ++sizeQueries;
    return MemoryFile::size(out);
  }
  int sizeQueries = 0;
};

// The header, the directory and the value lists of a typical GeoTIFF come in one read; one
// whose directory follows the image data costs one more. Lists that lie in the bytes read
// need no size of the file either.
TEST(TiffReader, FewReads) {
  const struct {
    const char* file;
    int reads;
  } cases[] = {
      {"lgt_byte.tif", 1},
      {"rio_cogeo.tif", 1},
      {"c2t_SP27GTIF.TIF", 2},
      {"c2t_rob.tif", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(corpusDir() + "/images/" + c.file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    CountingFile f(bytes);
    EXPECT_EQ(readTIFFFile(f).Err, "");
    EXPECT_EQ(f.reads, c.reads);
    EXPECT_EQ(f.sizeQueries, 0);
  }
}

// Once a read has met the end of the file, or the file's size has placed it, nothing past the
// end is read again: a device or a pipe may wait for data at every read.
TEST(TiffReader, TheEndIsReadOnce) {
  const struct {
    const char* name;
    uint64_t size;  // of the file: the directory, then zeros
    bool sized;
    uint64_t left;  // bytes between the start of the read for the first list and the end
    int reads;
  } cases[] = {
      // The first read takes the whole file and learns nothing of its end; the size does.
      {"file of exactly one window", TiffFile::maxRead, true, 100, 1},
      // Without a size, the read for the first list returns fewer bytes than asked.
      {"end found by a read of one byte", TiffFile::maxRead + 100, false, 1, 2},
      {"end found by a read of 100 bytes", TiffFile::maxRead + 100, false, 100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two lists past the end; a read for one starts 16 KiB before it.
    const uint32_t pastEnd = static_cast<uint32_t>(c.size - c.left + 16 * 1024);
    TiffBuilder b;
    b.raw(tagTiePoint, typeDouble, 6, pastEnd).raw(tagPixelScale, typeDouble, 3, pastEnd + 48);
    std::string file = b.build();
    file.resize(c.size, '\0');
    std::unique_ptr<MemoryFile> f =
        c.sized ? std::make_unique<MemoryFile>(file) : std::make_unique<NoSizeFile>(file);
    expectTags(readTIFFFile(*f), {NA, NA, NA, NA, ""});
    EXPECT_EQ(f->reads, c.reads);
  }
}

// A read served from the bytes already held says so, whatever an earlier read left behind.
TEST(TiffReader, ReadsFromTheCacheReportNoFailure) {
  TiffBuilder b;
  MemoryFile f(b.shorts(tagImageWidth, {5}).build());
  TiffFile tf(f);
  std::string failure;
  tf.setPosition(1000);
  EXPECT_EQ(tf.read(4, &failure), nullptr);
  EXPECT_EQ(failure, "EOF");
  tf.setPosition(0);
  const unsigned char* p = tf.read(4, &failure);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 2), "II");
  EXPECT_EQ(failure, "");
  EXPECT_EQ(f.reads, 1);
}

}  // namespace
}  // namespace veldmark
