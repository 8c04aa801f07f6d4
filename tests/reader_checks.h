// What the reader tests share: the check of a size record, a scratch folder on disk for the
// cases that need a real path (a directory, a missing file), and a read of a file on disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "platform/platform.h"
#include "readers/metadata.h"

namespace veldmark {

// Checks a whole record: the size with an empty Err, or four "N/A" with `err`.
inline void expectOutcome(const tiffTags& t, const std::string& width, const std::string& height,
                          const std::string& err) {
  EXPECT_EQ(t.ModelTiePoint, "N/A");
  EXPECT_EQ(t.PixelScale, "N/A");
  EXPECT_EQ(t.ImageWidth, err.empty() ? width : "N/A");
  EXPECT_EQ(t.ImageHeight, err.empty() ? height : "N/A");
  EXPECT_EQ(t.Err, err);
}

// A fresh folder under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() /
              (prefix + std::to_string(std::random_device{}()))) {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The full path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Opens `path` as the program does (a directory opens too) and hands it to `reader`. A path
// that does not open fails the test: the readers never open a file themselves.
inline tiffTags readOnDisk(const std::string& path, FileReader reader) {
  std::string err;
  std::unique_ptr<InputFile> file = openInputFile(path, &err);
  if (!file) {
    ADD_FAILURE() << err;
    return failTags(err);
  }
  return reader(*file);
}

}  // namespace veldmark
