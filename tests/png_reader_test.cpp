// Tests of the PNG reader: signature, first chunk and the end of the file at every piece.
#include "readers/png_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/corpus.h"
#include "tests/image_builders.h"
#include "tests/memory_file.h"
#include "tests/reader_checks.h"

namespace veldmark {
namespace {

// The start of a PNG whose first chunk claims `length` bytes of type `type`.
std::string pngStart(uint32_t length, const std::string& type = "IHDR") {
  return pngSignature() + be32(length) + type;
}

TEST(PngReader, HeaderAndEveryWayItEnds) {
  const std::string eof = errEOF, cut = errUnexpectedEOF;
  const std::string ihdr = pngIhdrData(640, 480);
  const struct {
    const char* name;
    std::string bytes;
    const char* width;
    const char* height;
    std::string err;
  } cases[] = {
      {"standard image", pngImage(800, 600), "800", "600", ""},
      {"empty", "", "", "", eof},
      {"five bytes", pngSignature().substr(0, 5), "", "", cut},
      {"signature only", pngSignature(), "", "", eof},
      {"chunk header cut", pngSignature() + be32(13), "", "", cut},
      {"JPEG bytes", jpegImage(8, 8), "", "", errInvalidPngSignature},
      {"first byte off", "\x09" + pngImage(8, 8).substr(1), "", "", errInvalidPngSignature},
      {"lower-case ihdr", pngSignature() + pngChunk("ihdr", ihdr), "", "", errIhdrNotFound},
      {"data chunk first", pngSignature() + pngChunk("IDAT", ihdr), "", "", errIhdrNotFound},
      {"length 7", pngStart(7) + ihdr, "", "", errIhdrNotFound},
      {"length 8, nothing after", pngStart(8) + ihdr.substr(0, 8), "640", "480", ""},
      {"no CRC", pngStart(13) + ihdr, "640", "480", ""},
      {"no data", pngStart(13), "", "", eof},
      {"part of width and height", pngStart(13) + ihdr.substr(0, 5), "", "", cut},
      {"ends after 10 of 13 bytes", pngStart(13) + ihdr.substr(0, 10), "", "", cut},
      {"ends one byte short", pngStart(14) + ihdr, "", "", cut},
      {"claims 4 GiB", pngStart(0xFFFFFFFF) + ihdr, "", "", cut},
      {"above 2^31", pngStart(13) + be32(4294967295u) + be32(2147483648u) + ihdr.substr(8),
       "4294967295", "2147483648", ""},
      {"zero", pngImage(0, 0), "0", "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFile file(c.bytes);
    expectOutcome(readPNGFile(file), c.width, c.height, c.err);
    EXPECT_EQ(file.reads, 1);
    // A pipe has no size; its chunk data is read through instead.
    StreamFile pipe(c.bytes);
    expectOutcome(readPNGFile(pipe), c.width, c.height, c.err);
  }
}

TEST(PngReader, ChunkLengthCostsNoMemoryOrReads) {
  const std::string head = pngStart(0xFFFFFFFF) + pngIhdrData(70000, 50000);
  const uint64_t whole = 16 + uint64_t{0xFFFFFFFF};
  for (uint64_t size : {whole, whole + 4, whole - 1, uint64_t{30}}) {
    SCOPED_TRACE(size);
    SparseFile file(head, size);
    if (size >= whole) {
      expectOutcome(readPNGFile(file), "70000", "50000", "");
    } else {
      expectOutcome(readPNGFile(file), "", "", errUnexpectedEOF);
    }
    EXPECT_EQ(file.reads, 1);
    EXPECT_LE(file.largestRead, 64u);  // the header read, never the claimed data
  }

  // Through a pipe the data goes by in blocks: all there, one byte short, a failed read.
  const std::string big = pngStart(3000000) + pngIhdrData(5, 7) + std::string(3000000 - 13, 'd');
  StreamFile all(big);
  expectOutcome(readPNGFile(all), "5", "7", "");
  StreamFile shorter(big.substr(0, big.size() - 1));
  expectOutcome(readPNGFile(shorter), "", "", errUnexpectedEOF);
  StreamFile failing(big, 2000000);
  expectOutcome(readPNGFile(failing), "", "", "read stream: Input/output error");
}

TEST(PngReader, ReadFailuresCarryThePath) {
  ScratchDir dir("veldmark_png_");
  std::error_code ec;
  std::filesystem::create_directory(dir / "maps.png", ec);
  ASSERT_FALSE(ec);

  // A directory opens; its first read fails, before anything could look at its size.
  const std::string folder = dir / "maps.png";
  const tiffTags read = readOnDisk(folder, readPNGFile);
  EXPECT_EQ(read.Err.rfind("read " + folder + ": ", 0), 0u) << read.Err;
  EXPECT_EQ(read.ImageWidth, "N/A");

  const std::string real = dir / "real.png";
  std::ofstream(real, std::ios::binary) << pngImage(123, 45);
  expectOutcome(readOnDisk(real, readPNGFile), "123", "45", "");
}

TEST(PngReader, CorpusSizes) {
  int pngs = 0;
  for (const CorpusEntry& e : loadCorpus()) {
    const std::string& f = e.file;
    if (f.size() < 4 || f.compare(f.size() - 4, 4, ".png") != 0) continue;
    SCOPED_TRACE(f);
    const tiffTags t = readOnDisk(f, readPNGFile);
    if (e.format != "PNG") {
      expectOutcome(t, "", "", errInvalidPngSignature);  // a damaged signature
    } else if (e.width == "N/A") {
      expectOutcome(t, "", "", errIhdrNotFound);  // another chunk first
    } else {
      ++pngs;
      expectOutcome(t, e.width, e.height, "");
    }
  }
  EXPECT_GE(pngs, 35);
}

}  // namespace
}  // namespace veldmark
