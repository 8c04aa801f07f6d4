// Tests of how the TIFF reader reads its file: long lists across reads, the same outcome as a
// plain walk on damaged files, few reads, the end read once, and reads served from the cache.
#include "readers/tiff_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/corpus.h"
#include "tests/memory_file.h"
#include "tests/tiff_builder.h"
#include "tests/tiff_checks.h"

namespace veldmark {
namespace {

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
      // A read that returns nothing places the end nowhere: each list costs one read, and
      // that read is not tried again for the list's bytes alone.
      {"reads that find nothing", TiffFile::maxRead + 100, false, 0, 3},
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
