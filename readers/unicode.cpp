// Simple lower-case mapping and White_Space, from tables of our own (Unicode 15.1 data).
#include "readers/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace veldmark {
namespace {

// Runs of characters that share one lower-case offset: `count` code points from `first`,
// `stride` apart, each mapping to itself plus `delta`. Sorted by `first`.
struct LowerRun {
  // Lowest code point of the run. Lookup searches on this field alone, so a run has to end before
  // the next one begins.
  uint32_t first;
  uint16_t count;
  // 1 where neighbouring characters all map, 2 where only every other one does, as in blocks that
  // alternate upper and lower case. lowerSimple divides by it, so it can't be 0.
  uint8_t stride;
  // Signed, because some lower-case forms lie below their capitals: U+0130 with -199 gives U+0069.
  int32_t delta;
};

// An entry placed inside another's span would hide the rest of that span, since lowerSimple looks
// at one run only: the last that starts at or before the character.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 26, 1, 32}, {0x00C0, 23, 1, 32}, {0x00D8, 7, 1, 32}, {0x0100, 24, 2, 1},
    {0x0130, 1, 1, -199}, {0x0132, 3, 2, 1}, {0x0139, 8, 2, 1}, {0x014A, 23, 2, 1},
    {0x0178, 1, 1, -121}, {0x0179, 3, 2, 1}, {0x0181, 1, 1, 210}, {0x0182, 2, 2, 1},
    {0x0186, 1, 1, 206}, {0x0187, 1, 1, 1}, {0x0189, 2, 1, 205}, {0x018B, 1, 1, 1},
    {0x018E, 1, 1, 79}, {0x018F, 1, 1, 202}, {0x0190, 1, 1, 203}, {0x0191, 1, 1, 1},
    {0x0193, 1, 1, 205}, {0x0194, 1, 1, 207}, {0x0196, 1, 1, 211}, {0x0197, 1, 1, 209},
    {0x0198, 1, 1, 1}, {0x019C, 1, 1, 211}, {0x019D, 1, 1, 213}, {0x019F, 1, 1, 214},
    {0x01A0, 3, 2, 1}, {0x01A6, 1, 1, 218}, {0x01A7, 1, 1, 1}, {0x01A9, 1, 1, 218},
    {0x01AC, 1, 1, 1}, {0x01AE, 1, 1, 218}, {0x01AF, 1, 1, 1}, {0x01B1, 2, 1, 217},
    {0x01B3, 2, 2, 1}, {0x01B7, 1, 1, 219}, {0x01B8, 1, 1, 1}, {0x01BC, 1, 1, 1},
    {0x01C4, 1, 1, 2}, {0x01C5, 1, 1, 1}, {0x01C7, 1, 1, 2}, {0x01C8, 1, 1, 1},
    {0x01CA, 1, 1, 2}, {0x01CB, 9, 2, 1}, {0x01DE, 9, 2, 1}, {0x01F1, 1, 1, 2},
    {0x01F2, 2, 2, 1}, {0x01F6, 1, 1, -97}, {0x01F7, 1, 1, -56}, {0x01F8, 20, 2, 1},
    {0x0220, 1, 1, -130}, {0x0222, 9, 2, 1}, {0x023A, 1, 1, 10795}, {0x023B, 1, 1, 1},
    {0x023D, 1, 1, -163}, {0x023E, 1, 1, 10792}, {0x0241, 1, 1, 1}, {0x0243, 1, 1, -195},
    {0x0244, 1, 1, 69}, {0x0245, 1, 1, 71}, {0x0246, 5, 2, 1}, {0x0370, 2, 2, 1},
    {0x0376, 1, 1, 1}, {0x037F, 1, 1, 116}, {0x0386, 1, 1, 38}, {0x0388, 3, 1, 37},
    {0x038C, 1, 1, 64}, {0x038E, 2, 1, 63}, {0x0391, 17, 1, 32}, {0x03A3, 9, 1, 32},
    {0x03CF, 1, 1, 8}, {0x03D8, 12, 2, 1}, {0x03F4, 1, 1, -60}, {0x03F7, 1, 1, 1},
    {0x03F9, 1, 1, -7}, {0x03FA, 1, 1, 1}, {0x03FD, 3, 1, -130}, {0x0400, 16, 1, 80},
    {0x0410, 32, 1, 32}, {0x0460, 17, 2, 1}, {0x048A, 27, 2, 1}, {0x04C0, 1, 1, 15},
    {0x04C1, 7, 2, 1}, {0x04D0, 48, 2, 1}, {0x0531, 38, 1, 48}, {0x10A0, 38, 1, 7264},
    {0x10C7, 1, 1, 7264}, {0x10CD, 1, 1, 7264}, {0x13A0, 80, 1, 38864}, {0x13F0, 6, 1, 8},
    {0x1C90, 43, 1, -3008}, {0x1CBD, 3, 1, -3008}, {0x1E00, 75, 2, 1}, {0x1E9E, 1, 1, -7615},
    {0x1EA0, 48, 2, 1}, {0x1F08, 8, 1, -8}, {0x1F18, 6, 1, -8}, {0x1F28, 8, 1, -8},
    {0x1F38, 8, 1, -8}, {0x1F48, 6, 1, -8}, {0x1F59, 4, 2, -8}, {0x1F68, 8, 1, -8},
    {0x1F88, 8, 1, -8}, {0x1F98, 8, 1, -8}, {0x1FA8, 8, 1, -8}, {0x1FB8, 2, 1, -8},
    {0x1FBA, 2, 1, -74}, {0x1FBC, 1, 1, -9}, {0x1FC8, 4, 1, -86}, {0x1FCC, 1, 1, -9},
    {0x1FD8, 2, 1, -8}, {0x1FDA, 2, 1, -100}, {0x1FE8, 2, 1, -8}, {0x1FEA, 2, 1, -112},
    {0x1FEC, 1, 1, -7}, {0x1FF8, 2, 1, -128}, {0x1FFA, 2, 1, -126}, {0x1FFC, 1, 1, -9},
    {0x2126, 1, 1, -7517}, {0x212A, 1, 1, -8383}, {0x212B, 1, 1, -8262}, {0x2132, 1, 1, 28},
    {0x2160, 16, 1, 16}, {0x2183, 1, 1, 1}, {0x24B6, 26, 1, 26}, {0x2C00, 48, 1, 48},
    {0x2C60, 1, 1, 1}, {0x2C62, 1, 1, -10743}, {0x2C63, 1, 1, -3814}, {0x2C64, 1, 1, -10727},
    {0x2C67, 3, 2, 1}, {0x2C6D, 1, 1, -10780}, {0x2C6E, 1, 1, -10749}, {0x2C6F, 1, 1, -10783},
    {0x2C70, 1, 1, -10782}, {0x2C72, 1, 1, 1}, {0x2C75, 1, 1, 1}, {0x2C7E, 2, 1, -10815},
    {0x2C80, 50, 2, 1}, {0x2CEB, 2, 2, 1}, {0x2CF2, 1, 1, 1}, {0xA640, 23, 2, 1},
    {0xA680, 14, 2, 1}, {0xA722, 7, 2, 1}, {0xA732, 31, 2, 1}, {0xA779, 2, 2, 1},
    {0xA77D, 1, 1, -35332}, {0xA77E, 5, 2, 1}, {0xA78B, 1, 1, 1}, {0xA78D, 1, 1, -42280},
    {0xA790, 2, 2, 1}, {0xA796, 10, 2, 1}, {0xA7AA, 1, 1, -42308}, {0xA7AB, 1, 1, -42319},
    {0xA7AC, 1, 1, -42315}, {0xA7AD, 1, 1, -42305}, {0xA7AE, 1, 1, -42308}, {0xA7B0, 1, 1, -42258},
    {0xA7B1, 1, 1, -42282}, {0xA7B2, 1, 1, -42261}, {0xA7B3, 1, 1, 928}, {0xA7B4, 8, 2, 1},
    {0xA7C4, 1, 1, -48}, {0xA7C5, 1, 1, -42307}, {0xA7C6, 1, 1, -35384}, {0xA7C7, 2, 2, 1},
    {0xA7D0, 1, 1, 1}, {0xA7D6, 2, 2, 1}, {0xA7F5, 1, 1, 1}, {0xFF21, 26, 1, 32},
    {0x10400, 40, 1, 40}, {0x104B0, 36, 1, 40}, {0x10570, 11, 1, 39}, {0x1057C, 15, 1, 39},
    {0x1058C, 7, 1, 39}, {0x10594, 2, 1, 39}, {0x10C80, 51, 1, 64}, {0x118A0, 32, 1, 32},
    {0x16E40, 32, 1, 32}, {0x1E900, 34, 1, 34},
};

// Code points with the White_Space property.
constexpr uint32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Finds the one run that could hold cp by binary search, then checks that cp is a member of it.
// U+0102 lands in the run from U+0100 with stride 2: span 2, index 1 of 24, so it becomes U+0103.
// U+0101 has span 1, falls between the strides and stays as it is.
uint32_t lowerSimple(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](uint32_t c, const LowerRun& r) { return c < r.first; });
  // std::prev below needs a run before `it`.
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *std::prev(it);
  uint32_t span = cp - r.first;
  // The second test catches the gaps after a run: U+00D7 is 23 past U+00C0, whose run holds
  // indexes 0 to 22, so it is returned unchanged.
  if (span % r.stride != 0 || span / r.stride >= r.count) return cp;
  return static_cast<uint32_t>(static_cast<int32_t>(cp) + r.delta);
}

}  // namespace

// The lead byte fixes the length, its own payload bits and the smallest value that length may
// encode; each following byte then adds six bits. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
// The caller must pass i below text.size(), as the first byte is read without a check.
long decodeUtf8(std::string_view text, size_t i, size_t* len) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  unsigned long cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte with no lead (0x80 to 0xBF), or 0xF8 and above.
    return -1;
  }
  // Refuses a sequence cut off by the end of the text before the loop can read past it.
  if (text.size() - i < n) return -1;
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum of 0x80, and F4 90 80 80 to 0x110000; both are
  // refused here. *len is still 1, so a caller resumes at the very next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = n;
  return static_cast<long>(cp);
}

// Picks the shortest form, the only one decodeUtf8 accepts. cp is not checked: keeping out
// surrogates and values above U+10FFFF is up to the caller.
void appendUtf8(unsigned long cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The result may differ in length from the input: U+023A grows from two bytes to three as U+2C65,
// while U+212A shrinks from three to one as "k". The reserve is therefore only an estimate, and
// offsets into one string don't carry over to the other.
std::string toLowerSimple(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    long cp = decodeUtf8(text, i, &len);
    if (cp < 0) {
      // Only this byte is copied, since len is 1 here; the bytes after it are decoded afresh, so a
      // valid character following a stray byte is still mapped.
      out.push_back(text[i]);
    } else {
      appendUtf8(lowerSimple(static_cast<uint32_t>(cp)), &out);
    }
    i += len;
  }
  return out;
}

bool isUnicodeBlank(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t len;
    long cp = decodeUtf8(text, i, &len);
    // An invalid byte makes the text non-blank. It is tested first, so that -1 is never cast and
    // looked up. The binary search relies on kWhiteSpace being in ascending order.
    if (cp < 0 || !std::binary_search(std::begin(kWhiteSpace), std::end(kWhiteSpace),
                                      static_cast<uint32_t>(cp)))
      return false;
    i += len;
  }
  return true;
}

}  // namespace veldmark
