// Tests of the record's helpers and the choice of reader by extension.
#include "readers/metadata.h"

#include <gtest/gtest.h>

#include "readers/unicode.h"

namespace veldmark {
namespace {

TEST(FailTags, CarriesTheTextWithFourNA) {
  tiffTags t = failTags("open x.tif: denied");
  EXPECT_EQ(t.ModelTiePoint, "N/A");
  EXPECT_EQ(t.PixelScale, "N/A");
  EXPECT_EQ(t.ImageWidth, "N/A");
  EXPECT_EQ(t.ImageHeight, "N/A");
  EXPECT_EQ(t.Err, "open x.tif: denied");
}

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
  // None of these exist: a reader would answer with an "open" failure instead.
  for (const char* path : {"photo.jfif", "scan.tif.bak", "archive.", "C:\\data.d\\image",
                           "maps/", "noext", "x.tıf"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(extractMetadata(path).Err, errUnsupported);
  }
}

TEST(ExtractMetadata, SupportedExtensionsInAnyCaseReachAReader) {
  // A missing file shows the reader was asked: it fails to open instead of being refused.
  for (const char* path : {"missing.tif", "missing.TIFF", "missing.Jpg", "missing.jpeg",
                           "missing.PNG", ".png", "MAP.T\xC4\xB0" "F"}) {
    SCOPED_TRACE(path);
    std::string err = extractMetadata(path).Err;
    EXPECT_EQ(err.rfind(std::string("open ") + path + ": ", 0), 0u) << err;
  }
}

}  // namespace
}  // namespace veldmark
