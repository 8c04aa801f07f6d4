// End-to-end tests of where the report goes on Linux: $TMPDIR when it is an absolute path,
// else /tmp, with the same refusal of a link at the report's name in either place.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_tmp_test.h"
#include "sandbox.h"

namespace veldmark_e2e {
namespace {

const std::string kBanner = "Veldmark v1.0.0 - Copyright (c) 2026 Orterra. Licensed under the MIT License.\n";
const std::string kPrivate = std::string(kWork) + "/private";  // an existing folder in the sandbox
const std::string kName = "/veldmarkmetadata.txt";

const std::string kBlock =
    "a.txt\r\n"
    "Model Tie Point               : N/A\r\n"
    "Pixel Scale                   : N/A\r\n"
    "Image Width                   : N/A\r\n"
    "Image Height                  : N/A\r\n"
    "Error                         : Unsupported file type (use .tif/.tiff/.jpg/.jpeg/.png)\r\n";

std::string fileOrAbsent(const std::string& path) {
  std::string bytes;
  return readFile(path, &bytes) ? bytes : "<no file>";
}

class ReportFolderTest : public PrivateTmpTest {
 protected:
  void SetUp() override {
    PrivateTmpTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(0, ::mkdir(kPrivate.c_str(), 0700)) << std::strerror(errno);
    writeFile(work("a.txt"), "not an image\n");
  }
};

TEST_F(ReportFolderTest, TmpdirWhenAbsoluteElseTmp) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string folder;  // where the report must land
  };
  const std::vector<Case> cases = {
      {"no TMPDIR", {}, "/tmp"},
      {"empty TMPDIR", {"TMPDIR="}, "/tmp"},
      // Relative to the working directory this names an existing folder; it must not be used.
      {"relative TMPDIR", {"TMPDIR=private"}, "/tmp"},
      {"absolute TMPDIR", {"TMPDIR=" + kPrivate}, kPrivate},
      {"trailing slashes", {"TMPDIR=" + kPrivate + "//"}, kPrivate},
      {"missing folder is created", {"TMPDIR=" + kPrivate + "/new/deeper"},
       kPrivate + "/new/deeper"},
  };
  const std::vector<std::string> places = {"/tmp", kPrivate, kPrivate + "/new/deeper"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& place : places) ::unlink((place + kName).c_str());
    RunResult r = runVeldmark({"a.txt"}, Streams::Piped, c.env);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(kBanner + "[1/1] Processed a.txt\n\n\xE2\x9C\x85 Metadata for 1 image(s) written to " +
                  c.folder + kName + "\n",
              r.out);
    EXPECT_EQ(kBlock, fileOrAbsent(c.folder + kName));
    for (const std::string& place : places) {
      if (place != c.folder) {
        EXPECT_EQ("<no file>", fileOrAbsent(place + kName)) << place;
      }
    }
  }
}

// $TMPDIR gets the safeguards of /tmp: a link at the report's name is never followed, and a
// TMPDIR that is no folder stops the run before any path.
TEST_F(ReportFolderTest, FailuresInTmpdirStopTheRun) {
  const std::string target = kPrivate + "/target.txt";
  const std::string notAFolder = kPrivate + "/plain";
  struct Case {
    const char* name;
    std::string tmpdir;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"link at the report's name", kPrivate, std::strerror(ELOOP)},
      {"TMPDIR names a file", notAFolder, std::strerror(ENOTDIR)},
  };
  ASSERT_EQ(0, ::symlink(target.c_str(), (kPrivate + kName).c_str()));
  writeFile(target, "keep me\n");
  writeFile(notAFolder, "plain\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runVeldmark({"a.txt"}, Streams::Piped, {"TMPDIR=" + c.tmpdir});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ("Failed to create output file: open " + c.tmpdir + kName + ": " + c.message + "\n",
              r.err);
    EXPECT_EQ("keep me\n", fileOrAbsent(target));
    EXPECT_EQ("<no file>", fileOrAbsent(std::string("/tmp") + kName));
  }
}

}  // namespace
}  // namespace veldmark_e2e
