// A strict UTF-8 reading of arbitrary bytes for the harnesses: each unit is one well-formed
// character or one byte that does not start a well-formed sequence (overlong forms,
// surrogates and values above U+10FFFF are not well-formed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veldmark {
namespace fuzz {

struct Utf8Unit {
  long cp;          // the character, or -1 for a stray byte
  std::string_view bytes;
};

inline std::vector<Utf8Unit> utf8Units(std::string_view s) {
  std::vector<Utf8Unit> units;
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned b = at(i);
    size_t len = 0;
    long cp = -1;
    if (b < 0x80) {
      len = 1, cp = static_cast<long>(b);
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      len = 2, cp = static_cast<long>(((b & 0x1F) << 6) | (at(i + 1) & 0x3F));
    } else if (b >= 0xE0 && b <= 0xEF &&
               cont(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(i + 2)) {
      len = 3;
      cp = static_cast<long>(((b & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F));
    } else if (b >= 0xF0 && b <= 0xF4 &&
               cont(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(i + 2) &&
               cont(i + 3)) {
      len = 4;
      cp = static_cast<long>(((b & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) |
                             ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F));
    } else {
      len = 1;
    }
    units.push_back({cp, s.substr(i, len)});
    i += len;
  }
  return units;
}

}  // namespace fuzz
}  // namespace veldmark
