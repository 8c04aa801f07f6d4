// Tests of the record's helpers and the choice of reader by extension.
#include "readers/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "readers/unicode.h"
#include "tests/image_builders.h"
#include "tests/memory_file.h"
#include "tests/reader_checks.h"

namespace veldmark {
namespace {

// A failed read must leave no field blank: the four value fields all read N/A, and the message
// passes through unchanged.
TEST(FailTags, CarriesTheTextWithFourNA) {
  tiffTags t = failTags("open x.tif: denied");
  EXPECT_EQ(t.ModelTiePoint, "N/A");
  EXPECT_EQ(t.PixelScale, "N/A");
  EXPECT_EQ(t.ImageWidth, "N/A");
  EXPECT_EQ(t.ImageHeight, "N/A");
  EXPECT_EQ(t.Err, "open x.tif: denied");
}

// Blank is judged by whole UTF-8 characters, not by bytes: C2 A0 is a no-break space and becomes
// N/A, while a lone C2 is kept. Text with anything else in it comes back with its outer spaces.
TEST(EmptyToNA, BlankMeansNotFound) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "N/A"},
      {" \t\r\n\v\f", "N/A"},
      {"\xC2\x85\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", "N/A"},  // U+0085, U+00A0, U+3000, U+2028
      {" 12 ", " 12 "},                                     // kept untrimmed
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                     // zero width space is no white space
      {"\xC2", "\xC2"},                                     // a broken sequence is text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(emptyToNA(c.in), c.out);
  }
}

// The extension keeps its dot and its case. Both slashes end an element, so in C:\data.d\image the
// last dot belongs to a folder and the result is empty, while a name that is only .png is all
// extension.
TEST(PathExtension, LastDotOfTheLastElement) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"photo.JPEG", ".JPEG"},   {"map.final.TIF", ".TIF"}, {"scan.tif.bak", ".bak"},
      {".png", ".png"},          {"archive.", "."},         {"C:\\data.d\\image", ""},
      {"dir.tif/", ""},          {"a/b.c\\d", ""},          {"C:x.png", ".png"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathExtension(c.path), c.ext);
  }
}

TEST(ExtractMetadata, UnsupportedExtensionsNeverTouchTheFile) {
  // The last name holds a dotless i (U+0131), which does not match the i of tif. Its literal is
  // split because f is a hex digit and would otherwise join the escape before it.
  for (const char* path : {"photo.jfif", "scan.tif.bak", "archive.", "C:\\data.d\\image",
                           "maps/", "noext", "x.t\xC4\xB1" "f"}) {
    SCOPED_TRACE(path);
    // The content is a valid PNG, so only the name can cause the refusal.
    MemoryFile file(pngImage(123, 45));
    EXPECT_EQ(extractMetadata(path, file).Err, errUnsupported);
    // MemoryFile counts every readInto call, so zero shows the choice was made before any byte was
    // read.
    EXPECT_EQ(file.reads, 0);
  }
}

TEST(ExtractMetadata, ExtensionInAnyCasePicksItsReader) {
  // The same PNG bytes under every name: each reader answers them its own way.
  const struct {
    const char* path;
    const char* width;
    const char* err;
  } cases[] = {
      {"map.tif", "N/A", errNotTiff},
      {"map.TIFF", "N/A", errNotTiff},
      {"MAP.T\xC4\xB0" "F", "N/A", errNotTiff},  // capital I with dot above lower-cases to i
      {"photo.Jpg", "N/A", errSofNotFound},
      {"photo.jpeg", "N/A", errSofNotFound},
      {"photo.PNG", "123", ""},
      {".png", "123", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A width of 123 proves the PNG reader ran; the JPEG reader meets the PNG signature and
    // reports no frame header.
    MemoryFile file(pngImage(123, 45));
    const tiffTags t = extractMetadata(c.path, file);
    EXPECT_EQ(t.ImageWidth, c.width);
    EXPECT_EQ(t.Err, c.err);
  }
}

TEST(ExtractMetadata, FailuresNameThePath) {
  ScratchDir dir("veldmark_metadata_");
  const std::string missing = dir / "missing.tif";
  std::string err;
  EXPECT_FALSE(openInputFile(missing, &err));
  // rfind with position 0 matches only at the start, which pins our prefix and leaves the system's
  // own wording after it free.
  EXPECT_EQ(err.rfind("open " + missing + ": ", 0), 0u) << err;

  // A directory opens, and every reader fails at its first read.
  for (const char* name : {"maps.tif", "maps.jpg", "maps.png"}) {
    SCOPED_TRACE(name);
    const std::string folder = dir / name;
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::create_directory(folder, ec)) << ec.message();
    std::unique_ptr<InputFile> file = openInputFile(folder, &err);
    // Must stop the test here, since the next step dereferences the pointer.
    ASSERT_TRUE(file) << err;
    const tiffTags t = extractMetadata(folder, *file);
    EXPECT_EQ(t.Err.rfind("read " + folder + ": ", 0), 0u) << t.Err;
    EXPECT_EQ(t.ImageWidth, "N/A");
  }
}

}  // namespace
}  // namespace veldmark
