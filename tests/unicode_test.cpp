// Tests of the Unicode character data.
#include "readers/unicode.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "unicode_data_table.h"

namespace veldmark {
namespace {

TEST(ToLowerSimple, OneToOneMappingInEveryScript) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {".TIFF", ".tiff"},
      {"\xC4\xB0", "i"},                       // capital I with dot above
      {"\xCE\x91\xCE\xA9", "\xCE\xB1\xCF\x89"},  // Greek Alpha Omega
      {"\xD0\x96", "\xD0\xB6"},                // Cyrillic Zhe
      {"\xE2\x84\xAA", "k"},                   // Kelvin sign
      {"\xC3\x9F", "\xC3\x9F"},                // sharp s has no simple lower form change
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, beyond the BMP
      {"\xFF\xC4", "\xFF\xC4"},                // not UTF-8: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toLowerSimple(c.in), c.out);
  }
}

// Every code point, against the Unicode Character Database as published (a table built
// apart from the program's own): its simple lower-case form, or itself where it has none,
// and whether it is White_Space. The database's version may be older than the program's
// (15.1): characters added since have no case mapping and are not White_Space.
TEST(UnicodeData, EveryCodePointAsTheDatabaseHasIt) {
  size_t next = 0, mapped = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    uint32_t want = cp;
    while (next < std::size(kUcdLower) && kUcdLower[next].cp < cp) ++next;
    if (next < std::size(kUcdLower) && kUcdLower[next].cp == cp) want = kUcdLower[next].lower;
    std::string in, out;
    appendUtf8(cp, &in);
    appendUtf8(want, &out);
    if (want != cp) ++mapped;
    ASSERT_EQ(out, toLowerSimple(in)) << std::hex << "U+" << cp;
    bool white = false;
    for (const UcdRange& r : kUcdWhiteSpace) white = white || (cp >= r.first && cp <= r.last);
    ASSERT_EQ(white, isUnicodeBlank(in)) << std::hex << "U+" << cp;
  }
  EXPECT_GT(mapped, 1400u) << "the database table looks empty";
}

TEST(DecodeUtf8, RejectsMalformedSequences) {
  struct Case {
    std::string bytes;
    long cp;
    size_t len;
  } cases[] = {
      {"A", 'A', 1},
      {"\xCE\xA9", 0x3A9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", -1, 1},          // overlong
      {"\xED\xA0\x80", -1, 1},      // surrogate
      {"\xF4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xE2\x82", -1, 1},          // cut short
      {"\x80", -1, 1},              // stray continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    size_t len = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, 0, &len), c.cp);
    EXPECT_EQ(len, c.len);
  }
}

}  // namespace
}  // namespace veldmark
