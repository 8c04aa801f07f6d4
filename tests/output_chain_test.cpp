// Tests of crlfWriter and the code page 1253 encoder.
#include "app/output_chain.h"

#include <gtest/gtest.h>

#include "cp1253_iconv_table.h"
#include "readers/unicode.h"

namespace veldmark {
namespace {

// Collects what reaches the file, one entry per write; can be told to refuse.
class FakeFile : public OutputFile {
 public:
  // Records the bytes before looking at `fail`, so a refused write still counts as one that
  // reached the file. `err` is set on a refusal only.
  bool write(const void* data, size_t n, std::string* err) override {
    writes.emplace_back(static_cast<const char*>(data), n);
    if (fail) *err = "write report: No space left on device";
    return !fail;
  }
  std::vector<std::string> writes;
  bool fail = false;
};

TEST(Cp1253, EncodesTheCodePageAndMarksTheRest) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string bytes;
    bool complete;
  } cases[] = {
      {"ascii and controls", std::string("a\0b\x7F", 4), std::string("a\0b\x7F", 4), true},
      {"Greek", "\xCE\x91\xCF\x89\xCE\x86\xCE\x90", "\xC1\xF9\xA2\xC0", true},
      {"euro, quotes, dashes", "\xE2\x82\xAC\xE2\x80\x9C\xE2\x80\x94\xC2\xA0", "\x80\x93\x97\xA0",
       true},
      {"accented Latin", "caf\xC3\xA9", "caf?", false},
      {"emoji is one character", "a\xF0\x9F\x98\x80z", "a?z", false},
      {"C1 control is outside", "\xC2\x81", "?", false},
      {"invalid bytes, one each", "a\xFF\xFE" "b", "a??b", false},
      {"cut-short sequence", "x\xE2\x82", "x??", false},
      {"long ASCII runs around letters", "abcdefg\xCE\xA9hijklmnopqrstuvw\xC3\xA9xyz",
       "abcdefg\xD9hijklmnopqrstuvw?xyz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(encodeCp1253(c.utf8, &out), c.complete);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(Cp1253, EveryDefinedByteRoundTrips) {
  // The 111 characters above U+007F each have exactly one byte, the one the system's iconv
  // gives them; the 17 holes have none.
  int defined = 0;
  for (unsigned long cp = 0x80; cp < 0x10000; ++cp) {
    // Surrogates are no characters on their own and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Looks the character up backwards: entry `i` of the table belongs to byte 0x80 + i, and -1
    // stays when no entry holds it.
    int want = -1;
    for (int i = 0; i < 128; ++i)
      if (kIconvCp1253High[i] == cp) want = 0x80 + i;
    std::string utf8;
    appendUtf8(cp, &utf8);
    std::string out;
    const bool mapped = encodeCp1253(utf8, &out);
    EXPECT_EQ(want >= 0, mapped) << std::hex << "U+" << cp;
    if (mapped) {
      ++defined;
      ASSERT_EQ(out.size(), 1u);
      // Plain char may be signed, and byte 0x80 would then compare as -128 instead of 128.
      EXPECT_EQ(want, static_cast<unsigned char>(out[0])) << std::hex << "U+" << cp;
    } else {
      EXPECT_EQ("?", out) << std::hex << "U+" << cp;
    }
  }
  EXPECT_EQ(defined, 111);
}

TEST(CrlfWriter, EveryLineFeedBecomesCrLfInOneWrite) {
  FakeFile file;
  // The chain is built from the file backwards, since each stage takes a pointer to the next one.
  Cp1253Encoder enc(&file);
  crlfWriter out(&enc);
  WriteResult r = out.write("a\nb\r\n\n\xCE\xA9\n");
  EXPECT_TRUE(r.err.empty());
  ASSERT_EQ(file.writes.size(), 1u);
  // A CR already there is not joined with its line feed: "b\r\n" comes out as "b\r\r\n".
  EXPECT_EQ(file.writes[0], "a\r\nb\r\r\n\r\n\xD9\r\n");
}

TEST(CrlfWriter, TextAroundTheLineFeedsIsKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"no line feed", "abc", "abc"},
      {"leading and repeated", "\n\nx", "\r\n\r\nx"},
      {"text after the last", "a\nbc", "a\r\nbc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFile file;
    Cp1253Encoder enc(&file);
    crlfWriter out(&enc);
    out.write(c.in);
    // Empty text still reaches the file, as one write of no bytes.
    ASSERT_EQ(file.writes.size(), 1u);
    EXPECT_EQ(file.writes[0], c.out);
  }
}

TEST(CrlfWriter, UnmappableTextKeepsItsLineEnds) {
  FakeFile file;
  Cp1253Encoder enc(&file);
  crlfWriter out(&enc);
  WriteResult r = out.write("\xE4\xB8\xAD\n\xFF\n");
  // Text outside the code page is no write error, although encodeCp1253 returns false for it.
  EXPECT_TRUE(r.err.empty());
  ASSERT_EQ(file.writes.size(), 1u);
  EXPECT_EQ(file.writes[0], "?\r\n?\r\n");
}

TEST(CrlfWriter, PassesOnTheFilesFailure) {
  FakeFile file;
  file.fail = true;
  Cp1253Encoder enc(&file);
  crlfWriter out(&enc);
  EXPECT_EQ(out.write("x\n").err, "write report: No space left on device");
}

}  // namespace
}  // namespace veldmark
