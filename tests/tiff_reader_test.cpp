// Tests of the TIFF reader's outcomes: header and directory failures, the value rules in both
// byte orders, the value readers, read failures, and the corpus of real files.
#include "readers/tiff_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/corpus.h"
#include "tests/memory_file.h"
#include "tests/reader_checks.h"
#include "tests/tiff_builder.h"
#include "tests/tiff_checks.h"

namespace veldmark {
namespace {

// A file whose reads fail once they touch byte `failFrom` or later, like a bad sector.
class FailingFile : public MemoryFile {
 public:
  // Reads that stay below failFrom are served as usual, so a test picks the first byte that cannot
  // be read and sees how far the reader gets.
  FailingFile(std::string bytes, uint64_t failFrom)
      : MemoryFile(std::move(bytes)), failFrom_(failFrom) {}
  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t capacity,
                   std::string* err) override {
    // The test is on the length asked for, not on the bytes the file holds. With failFrom at the
    // file's size, a read of the whole content passes, while a longer one fails outright instead
    // of coming back short.
    if (offset + n > failFrom_) {
      // This path never reaches the base class, so the failed read has to be counted here.
      ++reads;
      *err = "read x.tif: Input/output error";
      // A failure is -1 with a message, as distinct from 0, which means the end of the file.
      return -1;
    }
    return MemoryFile::readInto(offset, buf, n, capacity, err);
  }

 private:
  uint64_t failFrom_;
};

// A file that shrank after its size was taken: the size claims `claimed` bytes.
class ShrunkFile : public MemoryFile {
 public:
  // The bytes are the real content and may be fewer than claimed. Only size() uses the claim, so
  // reads still end where the content does.
  ShrunkFile(std::string bytes, uint64_t claimed)
      : MemoryFile(std::move(bytes)), claimed_(claimed) {}
  bool size(uint64_t* out) override {
    *out = claimed_;
    return true;
  }

 private:
  uint64_t claimed_;
};

TEST(TiffReader, HeaderAndDirectoryFailures) {
  using std::string;
  // Strings with zero bytes are built with an explicit length, since a plain literal would stop at
  // the first one. The errors follow the walk's steps, 4 bytes, 4 bytes, 2 bytes, then 12 for an
  // entry: a step that starts at or past the end gives "EOF", one cut within gives "unexpected
  // EOF". So a 4-byte header gives "EOF" for the directory offset, and a 6-byte one, with two of
  // its four bytes there, "unexpected EOF".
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

// Width and height are among the entries still readable, yet neither may be reported: a directory
// that cannot be walked to its last entry fails the whole file.
TEST(TiffReader, DirectoryCutShortDropsEverythingFound) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    TiffBuilder b(big);
    b.shorts(tagImageWidth, {300}).shorts(tagImageHeight, {200}).shorts(258, {8});
    b.shorts(259, {1}).shorts(262, {1});
    const std::string file = b.build();
    // The header takes 8 bytes, the entry count 2 and three entries 36, so the fourth entry starts
    // at 46. A file of 46 bytes has nothing of it, and one of 51 has five of its twelve bytes.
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
  // The builders are lambdas without captures, so that they fit a plain function pointer and can
  // be run again for the other byte order.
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
         // The width's offset points at the height's own list, so both fields give its first
         // value, 7.
         b.raw(tagImageWidth, typeShort, 2, 38).shorts(tagImageHeight, {7, 8, 9});
       },
       {NA, NA, "7", "7", ""}},
      {"two SHORTs held in the entry as writers do are not read from it",
       [](TiffBuilder& b) {
         // Read as an offset, the bytes of 640 and 1 are 66176 in II and 41943041 in MM. Both lie
         // far past the end of this small file, so the list fails in either order.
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
         // Offset 8 lies inside the file, so it is the count alone that makes these entries yield
         // nothing.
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
         // Three SHORTs need six bytes and exactly six are there. Together with the case before,
         // which has four, this pins the bound: a list may end at the file's size but not beyond
         // it.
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
         // A zero denominator gives 0 rather than an infinity. The numerator is unsigned, so
         // 4294967295 must not turn into -1, and 1/4294967295 is too small to show in six
         // decimals.
         b.rationals(tagTiePoint, {{1, 3}, {7, 0}, {4294967295u, 1}, {1, 4294967295u}});
       },
       {"0.333333 0.000000 4294967295.000000 0.000000", NA, NA, NA, ""}},
      {"DOUBLE NaN, infinities and negative zero pass through",
       [](TiffBuilder& b) {
         // A NaN prints without its sign, while negative zero keeps its own. The last value is the
         // smallest positive double, which rounds to zero in the text.
         b.doubles(tagPixelScale, {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL,
                                   -0.0, -std::numeric_limits<double>::quiet_NaN(), 5e-324});
       },
       {NA, "NaN +Inf -Inf -0.000000 NaN 0.000000", NA, NA, ""}},
      {"pixel scale past the end leaves the rest",
       [](TiffBuilder& b) {
         b.shorts(tagImageWidth, {20}).shorts(tagImageHeight, {30});
         // A list that cannot be read costs only its own field. The walk goes on, and the tie
         // point in the entry after it is still found.
         b.raw(tagPixelScale, typeDouble, 3, 0x10000000).doubles(tagTiePoint, {1, 2, 3, 4, 5, 6});
       },
       {"1.000000 2.000000 3.000000 4.000000 5.000000 6.000000", NA, "20", "30", ""}},
      {"DOUBLE list running past the end, first values inside",
       [](TiffBuilder& b) {
         // Two whole values and half of the third are present. A list is taken whole or not at
         // all, so the two are not reported.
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
         // The second width is readable, but RATIONAL is not a type taken for a width.
         b.shorts(tagImageWidth, {300}).rationals(tagImageWidth, {{1, 1}});
         // Three DOUBLEs from 0xFFFFFFF0 end at 4294967320. Held in 32 bits that end would wrap to
         // 8 and seem to lie inside the file, so the sum needs 64 bits.
         b.doubles(tagPixelScale, {1, 1, 0}).raw(tagPixelScale, typeDouble, 3, 0xFFFFFFF0u);
         b.doubles(tagTiePoint, {1, 1, 0}).shorts(tagTiePoint, {5, 5, 5});
       },
       {"1.000000 1.000000 0.000000", "1.000000 1.000000 0.000000", "300", NA, ""}},
      {"types not understood yield nothing",
       [](TiffBuilder& b) {
         // Which types count depends on the field: width and height take SHORT and LONG, tie point
         // and pixel scale take RATIONAL and DOUBLE. The RATIONAL and SHORT entries here are each
         // on the wrong side of that.
         b.rationals(tagImageWidth, {{300, 1}}).entry(tagImageHeight, 8, 1, b.u16(200));   // SSHORT
         b.shorts(tagTiePoint, {1, 2, 3}).entry(tagPixelScale, 11, 1, b.u32(0x3F800000));  // FLOAT
         b.entry(tagImageHeight, 1, 1, "\x05");                                            // BYTE
       },
       {NA, NA, NA, NA, ""}},
      {"unsorted entries and other tags",
       [](TiffBuilder& b) {
         // The entries are out of tag order, so the walk must not stop at a tag higher than the
         // one it looks for.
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
  // The last 12 bytes serve as a list of any type: 640 and 480 as SHORTs, then 12.5 as a DOUBLE.
  const uint32_t list = size - 12;
  // Six SHORTs or three LONGs fill the 12 bytes exactly, and one more overruns them. As a LONG the
  // first four bytes are 640 * 65536 + 480 = 41943520. A count of 0, or a type not taken for a
  // scalar, gives an empty text with no failure, even where the list would not fit.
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
      // Starting from a text that no case expects shows that the reader clears the failure on
      // success and does not merely leave it alone.
      std::string failure = "unset";
      EXPECT_EQ(tiffReadScalar(tf, ByteOrder::Big, c.dtype, c.count, c.valOff, &failure),
                c.scalar);
      EXPECT_EQ(failure, c.failure);
      // The directory walk goes on from its own position after a value is read, so that position
      // must survive failures as well as successes.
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
  // The first of the two values is there, but a list cut short returns nothing at all.
  EXPECT_TRUE(tiffReadFloatArray(tf, ByteOrder::Big, typeDouble, 2, size - 8, &failure).empty());
  EXPECT_EQ(failure, "unexpected EOF");
  EXPECT_TRUE(tiffReadFloatArray(tf, ByteOrder::Big, typeRational, 1, size, &failure).empty());
  EXPECT_EQ(failure, "EOF");
  EXPECT_EQ(tf.position(), 10u);

  // A list that the size places in the file, whose end a read meets within it, a whole read
  // from its start.
  ShrunkFile shrunk(file + std::string(TiffFile::maxRead, '\0'), size + 2 * TiffFile::maxRead);
  TiffFile ts(shrunk);
  // The list needs two full reads' worth of bytes, and the claimed size has room for exactly that,
  // so the check against the size passes. Only one read's worth exists. The end then shows up as a
  // failure of the list, "unexpected EOF" because the list began before it.
  const uint32_t values = 2 * TiffFile::maxRead / 8;
  EXPECT_TRUE(tiffReadFloatArray(ts, ByteOrder::Big, typeDouble, values, size, &failure).empty());
  EXPECT_EQ(failure, "unexpected EOF");
}

TEST(TiffReader, ReadFailures) {
  TiffBuilder b;
  b.shorts(tagImageWidth, {20}).shorts(tagImageHeight, {30});
  b.doubles(tagTiePoint, {1, 2, 3, 4, 5, 6}).doubles(tagPixelScale, {7, 8, 9});
  const std::string file = b.build();
  // The pixel scale is added last, so its three DOUBLEs are the file's final 24 bytes.
  const uint64_t scaleAt = file.size() - 24;
  // Where the failure falls decides its reach: in the header or directory it becomes the file's
  // error and drops the width already found, in a value list it costs that field alone.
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
  // Only the start of the message is compared, because the rest is the system's own wording.
  // Calling rfind with position 0 tests for a prefix.
  EXPECT_EQ(t.Err.rfind("read " + dir + ": ", 0), 0u) << t.Err;
  EXPECT_EQ(t.ImageWidth, NA);
}

TEST(TiffReader, Corpus) {
  int tiffs = 0;
  for (const CorpusEntry& e : loadCorpus()) {
    if (e.format != "TIFF" && e.format != "BigTIFF") continue;
    SCOPED_TRACE(e.file);
    ++tiffs;
    // Expected only borrows these texts from the corpus entry, which outlives it within the loop.
    const Expected want{e.tiepoint.c_str(), e.pixelscale.c_str(), e.width.c_str(), e.height.c_str(),
                        e.format == "BigTIFF" ? "Invalid TIFF magic" : ""};
    expectTags(readOnDisk(e.file, readTIFFFile), want);
  }
  // Without this, a corpus that came back empty or held no TIFF would let the test pass with
  // nothing checked.
  EXPECT_GT(tiffs, 0);
}

}  // namespace
}  // namespace veldmark
