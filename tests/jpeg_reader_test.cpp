// Tests of the JPEG reader: the segment walk of JPEG files, the byte scan of anything else.
#include "readers/jpeg_reader.h"
#include "readers/reader_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/corpus.h"
#include "tests/image_builders.h"
#include "tests/memory_file.h"
#include "tests/reader_checks.h"

namespace veldmark {
namespace {

constexpr size_t kBlock = 64 * 1024;  // the reader's block; the boundary tests straddle it

// Reads `bytes` both as a file read at any offset and as a pipe: the answer must not differ.
void expectJpeg(const std::string& bytes, const std::string& width, const std::string& height,
                const std::string& err) {
  MemoryFile file(bytes);
  {
    SCOPED_TRACE("file");
    expectOutcome(readJPEGFile(file), width, height, err);
  }
  StreamFile pipe(bytes);
  {
    SCOPED_TRACE("pipe");
    expectOutcome(readJPEGFile(pipe), width, height, err);
  }
}

const std::string kSofNotFound = errSofNotFound;
const std::string kTen = bytes({0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x00});

struct Case {
  const char* name;
  std::string bytes;
  const char* width;
  const char* height;
  std::string err;
};

TEST(JpegReader, ByteScanOfFilesThatDoNotStartAsJpeg) {
  const Case cases[] = {
      {"ten bytes from the marker", kTen, "640", "480", ""},
      {"nine bytes: width on the last byte", kTen.substr(0, 9), "", "", kSofNotFound},
      {"empty", "", "", "", kSofNotFound},
      {"fill byte before the code", bytes({0xFF}) + kTen, "640", "480", ""},
      {"extended", bytes({0xFF, 0xC1}) + kTen.substr(2), "640", "480", ""},
      {"progressive", bytes({0xFF, 0xC2}) + kTen.substr(2), "640", "480", ""},
      {"lossless", bytes({0xFF, 0xC3}) + kTen.substr(2), "640", "480", ""},
      {"arithmetic only", bytes({0xFF, 0xC9}) + kTen.substr(2), "", "", kSofNotFound},
      {"huffman table is no frame", bytes({0xFF, 0xC4, 0, 0, 8, 0, 1, 0, 1, 0}) + kTen, "640",
       "480", ""},
      {"zero and largest", bytes({0xFF, 0xC0, 0, 0x11, 8, 0, 0, 0xFF, 0xFF, 0}), "65535", "0", ""},
      // Without a start-of-image marker nothing says where segments are: first match wins.
      {"first match wins", "junk" + jpegFrame(0xC0, 160, 120) + jpegFrame(0xC0, 3072, 2304),
       "160", "120", ""},
      {"end-of-image start", jpegMarker(0xD9) + jpegFrame(0xC2, 7, 9) + "pad", "7", "9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectJpeg(c.bytes, c.width, c.height, c.err);
  }
}

// A file that starts as another image format holds no frame header, whatever its data holds;
// one that only nearly does is still scanned.
TEST(JpegReader, OtherFormatsUnderAJpegNameGiveNoSize) {
  const std::string frame = jpegFrame(0xC0, 640, 480);
  const std::string riff = "RIFF" + bytes({0x24, 0, 0, 0});
  const std::string box = bytes({0, 0, 0, 0x0C});
  const struct {
    const char* name;
    std::string start;
    bool other;
  } cases[] = {
      {"TIFF, little-endian", bytes({'I', 'I', 42, 0}), true},
      {"TIFF, big-endian", bytes({'M', 'M', 0, 42}), true},
      {"BigTIFF, little-endian", bytes({'I', 'I', 43, 0}), true},
      {"BigTIFF, big-endian", bytes({'M', 'M', 0, 43}), true},
      {"PNG", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), true},
      {"GIF87a", "GIF87a", true},
      {"GIF89a", "GIF89a", true},
      {"BMP", "BM", true},
      {"WebP", riff + "WEBPVP8 ", true},
      {"HEIF", bytes({0, 0, 0, 0x18}) + "ftypheic", true},
      {"AVIF", bytes({0, 0, 0, 0x1C}) + "ftypavif", true},
      {"JPEG 2000 file", box + "jP  " + bytes({0x0D, 0x0A, 0x87, 0x0A}), true},
      {"JPEG 2000 codestream", bytes({0xFF, 0x4F, 0xFF, 0x51}), true},
      {"JPEG XL codestream", bytes({0xFF, 0x0A}), true},
      {"JPEG XL file", box + "JXL " + bytes({0x0D, 0x0A, 0x87, 0x0A}), true},
      // Near misses: scanned for the frame as before.
      {"TIFF magic of another number", bytes({'I', 'I', 44, 0}), false},
      {"mixed byte order", bytes({'I', 'M', 42, 0}), false},
      {"GIF of no version", "GIF88a", false},
      {"RIFF of another kind", riff + "WAVEfmt ", false},
      {"WEBP without RIFF", "RIFX" + bytes({0x24, 0, 0, 0}) + "WEBPVP8 ", false},
      {"ftyp at the start", "ftypheic", false},
      {"JPEG 2000 box of another size", bytes({0, 0, 0, 0x0D}) + "jP  " +
           bytes({0x0D, 0x0A, 0x87, 0x0A}), false},
      {"lower-case bm", "bm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other) {
      expectJpeg(c.start + frame, "", "", kSofNotFound);
    } else {
      expectJpeg(c.start + frame, "640", "480", "");
    }
  }
  // The first bytes of a signature are not the signature.
  expectJpeg(bytes({'B'}) + kTen, "640", "480", "");
  expectJpeg(bytes({'M', 'M', 0}) + kTen, "640", "480", "");
}

TEST(JpegReader, WalkFindsTheMainFrame) {
  const std::string soi = jpegMarker(0xD8);
  const std::string app0 = jpegSegment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  const std::string frame = jpegFrame(0xC0, 640, 480);
  const Case cases[] = {
      {"plain image", jpegImage(640, 480, app0), "640", "480", ""},
      {"EXIF thumbnail ahead of the frame", jpegImage(3072, 2304, jpegExifThumbnail(160, 120)),
       "3072", "2304", ""},
      // ICC profiles and maker notes hold stray FF C0 pairs that are no frame.
      {"frame bytes inside a segment", soi + jpegSegment(0xE2, kTen + kTen) + frame, "640", "480",
       ""},
      {"fill bytes", soi + bytes({0xFF, 0xFF, 0xFF}) + app0 + bytes({0xFF, 0xFF}) + frame, "640",
       "480", ""},
      // The walk lands where the segment ends, not on its last byte.
      {"segment ending in 0xFF", soi + jpegSegment(0xE1, "ab\xFF") + bytes({0xC0, 0, 0x11, 8}) +
                                     bytes({0, 1, 0, 1, 0}) + frame,
       "640", "480", ""},
      {"junk between segments", soi + "junk" + app0 + bytes({0, 0x12, 0xC0}) + frame, "640",
       "480", ""},
      {"standalone markers", soi + bytes({0xFF, 0x01, 0xFF, 0xD0, 0xFF, 0xD7, 0xFF, 0xD8}) +
                                 bytes({0xFF, 0x00}) + frame,
       "640", "480", ""},
      {"extended", soi + jpegFrame(0xC1, 149, 227), "149", "227", ""},
      {"progressive", soi + jpegFrame(0xC2, 300, 225), "300", "225", ""},
      {"lossless", soi + jpegFrame(0xC3, 17, 19), "17", "19", ""},
      {"zero and largest", soi + jpegFrame(0xC0, 65535, 0), "65535", "0", ""},
      {"empty segment", soi + jpegSegment(0xFE, "") + frame, "640", "480", ""},
      {"frame ends with the width", soi + kTen.substr(0, 9), "640", "480", ""},
      {"arithmetic frame is skipped", soi + jpegFrame(0xC9, 227, 149) + jpegScan(), "", "",
       kSofNotFound},
      {"scan before any frame", soi + app0 + jpegScan() + frame, "", "", kSofNotFound},
      {"end of image before any frame", soi + jpegMarker(0xD9) + bytes({0, 4, 0, 0}) + frame, "",
       "", kSofNotFound},
      {"start of image only", soi, "", "", kSofNotFound},
      {"frame cut short", soi + kTen.substr(0, 8), "", "", kSofNotFound},
      {"segment runs past the end", soi + bytes({0xFF, 0xE1, 0x10, 0x00}) + frame, "", "",
       kSofNotFound},
      {"length cut off", soi + bytes({0xFF, 0xE1, 0x00}), "", "", kSofNotFound},
      {"length 0", soi + bytes({0xFF, 0xE1, 0x00, 0x00}) + frame, "", "", kSofNotFound},
      {"length 1", soi + bytes({0xFF, 0xE1, 0x00, 0x01}) + frame, "", "", kSofNotFound},
      {"only fill after the start", soi + std::string(100, '\xFF'), "", "", kSofNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectJpeg(c.bytes, c.width, c.height, c.err);
  }
}

// The scan carries its look-ahead from block to block; the walk reads on where a segment ends.
TEST(JpegReader, MarkersAcrossBlockBoundaries) {
  for (size_t base : {kBlock, 2 * kBlock - 9}) {
    for (size_t at = base - 12; at <= base + 2; ++at) {
      SCOPED_TRACE("frame marker at " + std::to_string(at));
      const std::string zeros(at, '\0');
      expectJpeg(zeros + kTen, "640", "480", "");
      expectJpeg(zeros + kTen.substr(0, 9), "", "", kSofNotFound);

      // A start of image and a comment that ends where the frame begins.
      const std::string head = jpegMarker(0xD8) + jpegSegment(0xFE, std::string(at - 6, 'c'));
      expectJpeg(head + kTen.substr(0, 9), "640", "480", "");
      expectJpeg(head + kTen.substr(0, 8), "", "", kSofNotFound);
    }
  }
}

// Grants what a reader asks for and counts it, or refuses everything, as a run that is
// ending does.
class CountingAllowance : public MemoryAllowance {
 public:
  explicit CountingAllowance(bool grants) : grants_(grants) {}
  bool take(uint64_t bytes) override {
    ++asked;
    if (grants_) taken += bytes;
    return grants_;
  }
  uint64_t taken = 0;
  int asked = 0;

 private:
  bool grants_;
};

// A file whose every read waits, as on a network share. Whole milliseconds: Windows sleeps
// in those, and rounds a shorter sleep down to none.
class WaitingFile : public MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t capacity,
                   std::string* err) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return MemoryFile::readInto(offset, buf, n, capacity, err);
  }
};

TEST(JpegReader, SkipsSegmentsWithoutReadingThem) {
  // Ten segments of the largest size, as a large colour profile comes: one block a segment
  // takes eleven reads. Where reads wait, each after the first is twice the last (64, 128,
  // 256, 512 KiB): four reads. Where reads come at once the walk reads a block a segment (fewer
  // where a slow machine made one wait).
  std::string jpeg = jpegMarker(0xD8);
  for (int i = 0; i < 10; ++i) jpeg += jpegSegment(0xE2, std::string(65533, '\xFF'));
  jpeg += jpegFrame(0xC2, 4000, 3000);
  {
    MemoryFile file(jpeg);
    expectOutcome(readJPEGFile(file), "4000", "3000", "");
    EXPECT_LE(file.reads, 11);
  }
  {
    // A pipe is read through; that it has no size is asked once, not at every block.
    StreamFile pipe(jpeg);
    expectOutcome(readJPEGFile(pipe), "4000", "3000", "");
    EXPECT_EQ(pipe.sizeQueries, 1);
  }
  {
    // Every block is taken from the file's allowance before it is allocated.
    WaitingFile file(jpeg);
    CountingAllowance allowance(true);
    file.drawFrom(&allowance);
    expectOutcome(readJPEGFile(file), "4000", "3000", "");
    EXPECT_EQ(file.reads, 4);
    EXPECT_EQ(allowance.taken, uint64_t{(64 + 128 + 256 + 512) * 1024});
  }
  {
    // Refused, the read is given up before anything is allocated or read.
    WaitingFile file(jpeg);
    CountingAllowance allowance(false);
    file.drawFrom(&allowance);
    EXPECT_EQ(readJPEGFile(file).Err, errGivenUp);
    EXPECT_EQ(file.reads, 0);
    EXPECT_EQ(allowance.asked, 1);
  }

  // A small image takes a single read.
  MemoryFile small(jpegImage(3072, 2304, jpegExifThumbnail(160, 120)));
  expectOutcome(readJPEGFile(small), "3072", "2304", "");
  EXPECT_EQ(small.reads, 1);

  // So does a small file of other content that holds no frame: its one read already met the
  // end, and a device would wait at another.
  MemoryFile other(std::string(1000, 'x'));
  expectOutcome(readJPEGFile(other), "", "", kSofNotFound);
  EXPECT_EQ(other.reads, 1);
}

TEST(JpegReader, FailedReadsAreReportedNotMistakenForTheEnd) {
  std::string walk = jpegMarker(0xD8) + jpegSegment(0xE1, std::string(65000, 'x')) +
                     jpegSegment(0xE2, std::string(30000, 'y')) + jpegFrame(0xC0, 8, 8);
  std::string scan = std::string(200000, '\0') + kTen;
  for (const std::string* bytes : {&walk, &scan}) {
    FailingFile disk(*bytes, 70000);
    expectOutcome(readJPEGFile(disk), "", "", "read disk: Input/output error");
    StreamFile pipe(*bytes, 70000);
    expectOutcome(readJPEGFile(pipe), "", "", "read stream: Input/output error");
  }
  FailingFile first(walk, 0);
  expectOutcome(readJPEGFile(first), "", "", "read disk: Input/output error");

  // A frame header whose width lies in the block that cannot be read.
  std::string straddling = jpegMarker(0xD8) + jpegSegment(0xFE, std::string(kBlock - 10, 'c')) +
                           jpegFrame(0xC0, 8, 8);
  FailingFile torn(straddling, kBlock);
  expectOutcome(readJPEGFile(torn), "", "", "read disk: Input/output error");
}

TEST(JpegReader, ReadFailuresCarryThePath) {
  ScratchDir dir("veldmark_jpeg_");
  std::error_code ec;
  std::filesystem::create_directory(dir / "maps.jpg", ec);
  ASSERT_FALSE(ec);

  const std::string folder = dir / "maps.jpg";
  const tiffTags read = readOnDisk(folder, readJPEGFile);
  EXPECT_EQ(read.Err.rfind("read " + folder + ": ", 0), 0u) << read.Err;
  EXPECT_EQ(read.ImageWidth, "N/A");

  const std::string empty = dir / "empty.jpg";
  std::ofstream(empty, std::ios::binary).close();
  expectOutcome(readOnDisk(empty, readJPEGFile), "", "", kSofNotFound);
}

// ------------------------------------------------------------------------------------------
// Real files.

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool isJpegName(const std::string& file) {
  std::string ext = file.substr(file.rfind('.') + 1);
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext == "jpg" || ext == "jpeg";
}

TEST(JpegReader, CorpusSizesAreTheMainImages) {
  const std::regex frameAt("frame header at ([0-9]+)");
  int jpegs = 0;
  for (const CorpusEntry& e : loadCorpus()) {
    if (!isJpegName(e.file)) continue;
    SCOPED_TRACE(e.file);
    const std::string bytes = slurp(e.file);
    ASSERT_FALSE(bytes.empty());
    MemoryFile file(bytes);
    const tiffTags t = readJPEGFile(file);
    const tiffTags viaPath = readOnDisk(e.file, readJPEGFile);
    EXPECT_EQ(viaPath.ImageWidth, t.ImageWidth);
    EXPECT_EQ(viaPath.Err, t.Err);

    const bool arithmetic = e.file.find("ljt_testimgari.jpg") != std::string::npos;
    if (e.format != "JPEG") {
      // Another format under a JPEG name (a phone's HEIC photo, a PNG): no size from its data.
      expectOutcome(t, "", "", kSofNotFound);
    } else if (arithmetic) {
      expectOutcome(t, "", "", kSofNotFound);
    } else {
      ++jpegs;
      expectOutcome(t, e.width, e.height, "");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(e.notes, m, frameAt));
      // Reads never overlap and each covers a block, so they stop at the frame header.
      EXPECT_LE(file.reads, static_cast<int>((std::stoull(m[1]) + 9) / kBlock + 1));
    }
  }
  EXPECT_GE(jpegs, 60);
}

// The corpus also says what a plain byte scan finds in each JPEG: without its start-of-image
// marker, a file must be scanned to exactly that.
TEST(JpegReader, CorpusByteScanOfJpegsWithoutTheirStart) {
  for (const CorpusEntry& e : loadCorpus()) {
    if (e.format != "JPEG") continue;
    SCOPED_TRACE(e.file);
    std::string bytes = slurp(e.file);
    ASSERT_GE(bytes.size(), 2u);
    bytes[0] = bytes[1] = '\0';
    if (e.firstSofWidth == "NOT_FOUND") {
      expectJpeg(bytes, "", "", kSofNotFound);
    } else {
      expectJpeg(bytes, e.firstSofWidth, e.firstSofHeight, "");
    }
  }
}

}  // namespace
}  // namespace veldmark
