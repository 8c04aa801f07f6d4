// What the TIFF reader tests share: the check of a whole record against the texts expected,
// and a file in memory whose size cannot be had.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "readers/metadata.h"
#include "tests/memory_file.h"

namespace veldmark {

inline constexpr const char* NA = "N/A";

struct Expected {
  const char* tiePoint;
  const char* pixelScale;
  const char* width;
  const char* height;
  const char* err;
};

inline void expectTags(const tiffTags& t, const Expected& e) {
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

}  // namespace veldmark
