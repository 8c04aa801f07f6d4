// End-to-end tests of the veldmark executable: console bytes, exit status and report bytes.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "app/version.h"

#include "private_tmp_test.h"
#include "sandbox.h"

namespace veldmark_e2e {
namespace {

// The version is the build's (app/version.h, from the project's); the rest is spelt out.
const std::string kBanner = "Veldmark v" VELDMARK_VERSION
                            " - Copyright (c) 2026 Orterra. Licensed under the MIT License.\n";

// The expected texts are spelt out here rather than taken from the program's own code, so that
// a change there cannot silently change what is expected.
std::string progress(int n, int total, const std::string& name) {
  return "[" + std::to_string(n) + "/" + std::to_string(total) + "] Processed " + name + "\n";
}

std::string summary(int total) {
  return "\n\xE2\x9C\x85 Metadata for " + std::to_string(total) +
         " image(s) written to /tmp/veldmarkmetadata.txt\n";
}

// Paths are given already encoded as the report holds them.
std::string notFoundBlock(const std::string& path) { return path + "\r\n? File not found\r\n"; }

std::string unsupportedBlock(const std::string& path) {
  return path +
         "\r\n"
         "Model Tie Point               : N/A\r\n"
         "Pixel Scale                   : N/A\r\n"
         "Image Width                   : N/A\r\n"
         "Image Height                  : N/A\r\n"
         "Error                         : Unsupported file type (use .tif/.tiff/.jpg/.jpeg/.png)\r\n";
}

std::string reportOrAbsent() {
  std::string bytes;
  return readFile(kReport, &bytes) ? bytes : "<no report>";
}

using E2eTest = PrivateTmpTest;

// The earlier report: longer than anything the runs below write, so that a report that was
// overwritten instead of emptied shows its tail.
const std::string kEarlier = "earlier run\r\n" + std::string(4000, 'x') + "\r\n";

TEST_F(E2eTest, ModeTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;
    bool errIsPrefix;  // the dialog's failure text after the prefix is the system's
    int status;
    std::optional<std::string> report;  // nullopt: the run must leave the report alone
  };
  const std::string dialogFailed = "Error opening file dialog: ";
  const std::vector<Case> cases = {
      {"no arguments opens the dialog", {}, kBanner, dialogFailed, true, 1, std::nullopt},
      {"-a alone opens the dialog", {"-a"}, kBanner, dialogFailed, true, 1, std::nullopt},
      {"-a with paths", {"-a", "a.txt", "b.txt"},
       kBanner + progress(1, 2, "a.txt") + progress(2, 2, "b.txt") + summary(2), "", false, 0,
       unsupportedBlock("a.txt") + unsupportedBlock("b.txt")},
      {"-b alone is a usage error", {"-b"}, kBanner, "Usage: veldmark.exe -b <imagefile>\n",
       false, 1, std::nullopt},
      {"-b with a path", {"-b", "a.txt"}, kBanner + progress(1, 1, "a.txt") + summary(1), "",
       false, 0, unsupportedBlock("a.txt")},
      {"a bare path", {"a.txt"}, kBanner + progress(1, 1, "a.txt") + summary(1), "", false, 0,
       unsupportedBlock("a.txt")},
      {"an unknown flag is a path", {"-x"}, kBanner + summary(1), "", false, 0,
       notFoundBlock("-x")},
      {"flags are case sensitive", {"-A", "a.txt"}, kBanner + progress(2, 2, "a.txt") + summary(2),
       "", false, 0, notFoundBlock("-A") + unsupportedBlock("a.txt")},
      {"-b then -a", {"-b", "-a"}, kBanner + summary(1), "", false, 0, notFoundBlock("-a")},
      {"-a then -b", {"-a", "-b"}, kBanner + summary(1), "", false, 0, notFoundBlock("-b")},
      {"a flag after a path is a path", {"a.txt", "-b"},
       kBanner + progress(1, 2, "a.txt") + summary(2), "", false, 0,
       unsupportedBlock("a.txt") + notFoundBlock("-b")},
  };
  writeFile(work("a.txt"), "not an image\n");
  writeFile(work("b.txt"), "");
  for (const Case& c : cases) {
    // Once over an earlier report, once with none: a run that stops early must neither
    // create nor empty it, and one that gets going must leave nothing of the old one.
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", earlier report" : ", no report"));
      ::unlink(kReport);
      if (earlier) writeFile(kReport, kEarlier);
      RunResult r = runVeldmark(c.args);
      EXPECT_EQ(c.status, r.status);
      EXPECT_EQ(c.out, r.out);
      if (c.errIsPrefix) {
        EXPECT_EQ(0u, r.err.rfind(c.err, 0)) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
      } else {
        EXPECT_EQ(c.err, r.err);
      }
      std::string none = earlier ? kEarlier : "<no report>";
      EXPECT_EQ(c.report.value_or(none), reportOrAbsent());
    }
  }
}

// Missing, repeated and odd paths in one run: N counts them all, only existing ones get a
// progress line, and each gets its block in order.
TEST_F(E2eTest, PathsOfEveryKind) {
  writeFile(work("a.txt"), "x");
  ASSERT_EQ(0, ::mkdir(work("sub").c_str(), 0755));
  ASSERT_EQ(0, ::symlink("a.txt", work("alias.txt").c_str()));
  ASSERT_EQ(0, ::symlink("gone.txt", work("dangling.txt").c_str()));
  const std::string tooLong(5000, 'n');
  const std::vector<std::string> args = {
      "a.txt", "missing.txt", "a.txt", "",        "sub",     "sub//", "/",
      "a.txt/", "alias.txt",  "dangling.txt", tooLong, "./a.txt"};
  RunResult r = runVeldmark(args);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kBanner + progress(1, 12, "a.txt") + progress(3, 12, "a.txt") +
                progress(5, 12, "sub") + progress(6, 12, "sub") + progress(7, 12, "/") +
                progress(9, 12, "alias.txt") + progress(12, 12, "a.txt") + summary(12),
            r.out);
  EXPECT_EQ(unsupportedBlock("a.txt") + notFoundBlock("missing.txt") + unsupportedBlock("a.txt") +
                notFoundBlock("") + unsupportedBlock("sub") + unsupportedBlock("sub//") +
                unsupportedBlock("/") + notFoundBlock("a.txt/") + unsupportedBlock("alias.txt") +
                notFoundBlock("dangling.txt") + notFoundBlock(tooLong) +
                unsupportedBlock("./a.txt"),
            reportOrAbsent());
}

// Paths reach the console as the bytes they are and the report in code page 1253, with one
// "?" for each character it lacks and each byte that is not UTF-8.
TEST_F(E2eTest, PathEncoding) {
  struct Case {
    const char* name;
    std::string path, inReport;
  };
  const std::vector<Case> cases = {
      {"Greek", "Αθήνα ω.txt", "\xC1\xE8\xDE\xED\xE1 \xF9.txt"},
      {"Greek capitals with accents", "ΆΈΐΰ.txt", "\xA2\xB8\xC0\xE0.txt"},
      {"euro, quotes and dash", "€ “q” – x.txt", "\x80 \x93q\x94 \x96 x.txt"},
      {"outside the code page", "café😀Ж.txt", "caf???.txt"},
      {"C1 control", "a\xC2\x85z.txt", "a?z.txt"},
      {"invalid UTF-8", "bad\xFFname\xC0\xAF.txt", "bad?name??.txt"},
      {"line break inside", "two\r\nlines.txt", "two\r\r\nlines.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(work(c.path), "");
    RunResult r = runVeldmark({c.path, "missing " + c.path});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kBanner + progress(1, 2, c.path) + summary(2), r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(unsupportedBlock(c.inReport) + notFoundBlock("missing " + c.inReport),
              reportOrAbsent());
  }
}

// An existing report is emptied in place: same file, same permissions, nothing of the old run.
TEST_F(E2eTest, SecondRunLeavesOnlyItsOwnBlocks) {
  writeFile(work("a.txt"), "");
  RunResult first = runVeldmark({"a.txt", "missing-one", "missing-two"});
  ASSERT_EQ(0, first.status);
  ASSERT_EQ(0, ::chmod(kReport, 0640));
  struct stat before, after;
  ASSERT_EQ(0, ::stat(kReport, &before));

  RunResult second = runVeldmark({"b"});
  EXPECT_EQ(0, second.status);
  EXPECT_EQ(notFoundBlock("b"), reportOrAbsent());
  ASSERT_EQ(0, ::stat(kReport, &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mode, after.st_mode);
}

// Something else at the report's name: the run stops before any path, and whatever a link
// points to is left alone (nor created when it does not exist).
TEST_F(E2eTest, ReportNameTaken) {
  const std::string prefix = "Failed to create output file: open /tmp/veldmarkmetadata.txt: ";
  const std::string target = work("target.txt");
  struct Case {
    const char* name;
    bool directory;
    bool targetExists;  // for a link
    std::string message;
  };
  const std::vector<Case> cases = {
      {"directory", true, false, "is a directory"},
      {"link to a file", false, true, std::strerror(ELOOP)},
      {"dangling link", false, false, std::strerror(ELOOP)},
  };
  writeFile(work("a.txt"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(kReport);
    ::rmdir(kReport);
    ::unlink(target.c_str());
    if (c.directory) {
      ASSERT_EQ(0, ::mkdir(kReport, 0755));
    } else {
      ASSERT_EQ(0, ::symlink(target.c_str(), kReport));
      if (c.targetExists) writeFile(target, "keep me\n");
    }
    RunResult r = runVeldmark({"a.txt"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ(prefix + c.message + "\n", r.err);
    std::string bytes;
    if (c.directory) {
      struct stat st;
      EXPECT_TRUE(::stat(kReport, &st) == 0 && S_ISDIR(st.st_mode));
    } else if (c.targetExists) {
      EXPECT_TRUE(readFile(target, &bytes));
      EXPECT_EQ("keep me\n", bytes);
    } else {
      EXPECT_FALSE(readFile(target, &bytes)) << "the link's target was created";
    }
  }
}

// Without usable standard streams the run still completes, and the report never ends up on a
// descriptor that stood for one of them.
TEST_F(E2eTest, MissingStandardStreams) {
  struct Case {
    const char* name;
    Streams streams;
  };
  const std::vector<Case> cases = {
      {"stdout and stderr closed", Streams::Closed12},
      {"all three closed", Streams::Closed012},
      {"stdout reader gone", Streams::BrokenStdout},
  };
  writeFile(work("a.txt"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(kReport);
    RunResult r = runVeldmark({"a.txt", "missing", "a.txt"}, c.streams);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(unsupportedBlock("a.txt") + notFoundBlock("missing") + unsupportedBlock("a.txt"),
              reportOrAbsent());
  }
}

// A report that cannot be written in full is not announced as written: every path is still
// handled, then the first failure goes to stderr and the status is 1.
TEST_F(E2eTest, FullFileSystem) {
  struct Case {
    const char* name;
    bool fullBeforeTheRun;
  };
  const std::vector<Case> cases = {
      {"no room at all", true},
      {"room runs out during the run", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    // One page for the report; the inputs live on a file system of their own.
    ASSERT_TRUE(pushMount("/tmp", "size=4k", &err)) << err;
    ASSERT_EQ(0, ::mkdir(kWork, 0755));
    ASSERT_TRUE(pushMount(kWork, "", &err)) << err;
    writeFile(work("a.txt"), "");
    if (c.fullBeforeTheRun) {
      int fd = ::open("/tmp/filler", O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      const std::string chunk(512, 'f');
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      ::close(fd);
    }

    const int total = 40;
    std::vector<std::string> args;
    std::string out = kBanner, blocks;
    for (int i = 1; i <= total; ++i) {
      args.push_back(i == 20 ? "missing" : "a.txt");
      if (i != 20) out += progress(i, total, "a.txt");
      blocks += i == 20 ? notFoundBlock("missing") : unsupportedBlock("a.txt");
    }
    ASSERT_GT(blocks.size(), 4096u);
    RunResult r = runVeldmark(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(out, r.out);
    EXPECT_EQ("Failed to write output file: write /tmp/veldmarkmetadata.txt: " +
                  std::string(std::strerror(ENOSPC)) + "\n",
              r.err);
    std::string report = reportOrAbsent();
    if (c.fullBeforeTheRun) {
      EXPECT_EQ("", report);
    } else {
      // What did fit is the start of the report, unchanged.
      EXPECT_FALSE(report.empty());
      EXPECT_LT(report.size(), blocks.size());
      EXPECT_EQ(blocks.substr(0, report.size()), report);
    }
    popAllMounts();
    ASSERT_TRUE(pushMount("/tmp", "", &err)) << err;
    ASSERT_EQ(0, ::mkdir(kWork, 0755));
  }
}

// A file size limit is a write that fails like a full disk (EFBIG), not a signal that kills
// the run in mid-block before it can say so.
TEST_F(E2eTest, FileSizeLimit) {
  writeFile(work("a.txt"), "");
  const int total = 40;
  std::vector<std::string> args(total, "a.txt");
  std::string out = kBanner, blocks;
  for (int i = 1; i <= total; ++i) {
    out += progress(i, total, "a.txt");
    blocks += unsupportedBlock("a.txt");
  }
  ASSERT_GT(blocks.size(), 4096u);
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit limited = saved;
  limited.rlim_cur = 4096;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
  RunResult r = runVeldmark(args);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &saved));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(out, r.out);
  EXPECT_EQ("Failed to write output file: write /tmp/veldmarkmetadata.txt: " +
                std::string(std::strerror(EFBIG)) + "\n",
            r.err);
  std::string report = reportOrAbsent();
  EXPECT_EQ(blocks.substr(0, report.size()), report);
  EXPECT_LE(report.size(), 4096u);
}

// The report is written through, block by block: while the program waits on the second path
// (a FIFO that nobody writes to yet), the first block must already be in the file.
TEST_F(E2eTest, EachBlockIsInTheFileBeforeTheNextPath) {
  writeFile(work("a.txt"), "");
  ASSERT_EQ(0, ::mkfifo(work("pipe.png").c_str(), 0644));
  Child run({"a.txt", "pipe.png"});
  const std::string first = unsupportedBlock("a.txt");
  std::string report;
  for (int i = 0; i < 500 && !run.ended(); ++i) {
    if (readFile(kReport, &report) && report == first) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(first, report.substr(0, first.size()));
  // Let the reader through: open the FIFO's writing end once it has a reader, then hang up.
  for (int i = 0; i < 500 && !run.ended(); ++i) {
    int fd = ::open(work("pipe.png").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RunResult r = run.finish();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kBanner + progress(1, 2, "a.txt") + progress(2, 2, "pipe.png") + summary(2), r.out);
  EXPECT_EQ(0u, reportOrAbsent().rfind(first + "pipe.png\r\n", 0)) << reportOrAbsent();
}

// A real GeoTIFF gets a whole block: its path, the four labelled values and no error line.
// The values themselves are the reader's tests' business.
TEST_F(E2eTest, CorpusGeoTiffGetsACompleteBlock) {
  const std::string path = std::string(VELDMARK_CORPUS_DIR) + "/images/lgt_byte.tif";
  ASSERT_EQ(0, ::access(path.c_str(), R_OK)) << path;
  RunResult r = runVeldmark({path});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kBanner + progress(1, 1, "lgt_byte.tif") + summary(1), r.out);

  const std::string report = reportOrAbsent();
  std::vector<std::string> lines;
  for (size_t start = 0; start < report.size();) {
    size_t end = report.find("\r\n", start);
    ASSERT_NE(std::string::npos, end) << "unterminated last line: " << report;
    lines.push_back(report.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(5u, lines.size()) << report;
  EXPECT_EQ(path, lines[0]);
  const char* labels[] = {"Model Tie Point", "Pixel Scale", "Image Width", "Image Height"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(labels[i]);
    std::string head = labels[i];
    head.resize(30, ' ');
    head += ": ";
    const std::string& line = lines[i + 1];
    ASSERT_EQ(head, line.substr(0, head.size()));
    const std::string value = line.substr(head.size());
    EXPECT_NE("N/A", value);
    EXPECT_EQ(std::string::npos, value.find_first_of("\r\n")) << value;
  }
}

}  // namespace
}  // namespace veldmark_e2e
