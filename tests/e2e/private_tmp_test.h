// The fixture of every end-to-end test: a private mount namespace with a fresh /tmp and the
// runs' working directory in it.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "app/version.h"
#include "sandbox.h"
#include "slow_files.h"

namespace veldmark_e2e {

class PrivateTmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /tmp";
    std::string err;
    ASSERT_TRUE(enterPrivateMounts(&err)) << err;
    ASSERT_TRUE(pushMount("/tmp", "", &err)) << err;
    ASSERT_EQ(0, ::mkdir(kWork, 0755)) << std::strerror(errno);
    startSlowFiles();
  }
  void TearDown() override {
    if (!IsSkipped()) expectFilesWereInFlight();
    popAllMounts();
  }

  static std::string work(const std::string& name) { return std::string(kWork) + "/" + name; }
};

// What the tests of the report's place and hold expect of a run over one text file, `a.txt`.
// The version is the build's (app/version.h, from the project's); the rest is spelt out.
inline const std::string kBanner = "Veldmark v" VELDMARK_VERSION
                                   " - Copyright (c) 2026 Orterra. Licensed under the MIT License.\n";
inline const std::string kBlock =
    "a.txt\r\n"
    "Model Tie Point               : N/A\r\n"
    "Pixel Scale                   : N/A\r\n"
    "Image Width                   : N/A\r\n"
    "Image Height                  : N/A\r\n"
    "Error                         : Unsupported file type (use .tif/.tiff/.jpg/.jpeg/.png)\r\n";

// The console output of that run, with the report at `report`.
inline std::string summary(const std::string& report) {
  return kBanner + "[1/1] Processed a.txt\n\n\xE2\x9C\x85 Metadata for 1 image(s) written to " +
         report + "\n";
}

inline std::string fileOrAbsent(const std::string& path) {
  std::string bytes;
  return readFile(path, &bytes) ? bytes : "<no file>";
}

}  // namespace veldmark_e2e
