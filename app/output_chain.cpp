// crlfWriter and the code page 1253 encoder.
#include "app/output_chain.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "readers/unicode.h"

namespace veldmark {
namespace {

// The published code page 1253 mapping of bytes 0x80 to 0xFF; 0 marks a byte that stands
// for no character.
constexpr uint16_t kCp1253High[128] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0, 0x2030, 0, 0x2039, 0, 0, 0, 0,  // 0x88
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0, 0x2122, 0, 0x203A, 0, 0, 0, 0,  // 0x98
    0x00A0, 0x0385, 0x0386, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x2015,  // 0xA8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x0384, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x0388, 0x0389, 0x038A, 0x00BB, 0x038C, 0x00BD, 0x038E, 0x038F,  // 0xB8
    0x0390, 0x0391, 0x0392, 0x0393, 0x0394, 0x0395, 0x0396, 0x0397,  // 0xC0
    0x0398, 0x0399, 0x039A, 0x039B, 0x039C, 0x039D, 0x039E, 0x039F,  // 0xC8
    0x03A0, 0x03A1, 0, 0x03A3, 0x03A4, 0x03A5, 0x03A6, 0x03A7,  // 0xD0
    0x03A8, 0x03A9, 0x03AA, 0x03AB, 0x03AC, 0x03AD, 0x03AE, 0x03AF,  // 0xD8
    0x03B0, 0x03B1, 0x03B2, 0x03B3, 0x03B4, 0x03B5, 0x03B6, 0x03B7,  // 0xE0
    0x03B8, 0x03B9, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BE, 0x03BF,  // 0xE8
    0x03C0, 0x03C1, 0x03C2, 0x03C3, 0x03C4, 0x03C5, 0x03C6, 0x03C7,  // 0xF0
    0x03C8, 0x03C9, 0x03CA, 0x03CB, 0x03CC, 0x03CD, 0x03CE, 0,  // 0xF8
};

struct Reverse {
  uint16_t cp;
  uint8_t byte;
};

// The same mapping sorted by character, for the encoder's lookups.
const std::array<Reverse, 128>& reverseTable() {
  static const std::array<Reverse, 128> table = [] {
    std::array<Reverse, 128> t{};
    for (int i = 0; i < 128; ++i)
      t[i] = {kCp1253High[i], static_cast<uint8_t>(0x80 + i)};
    std::sort(t.begin(), t.end(), [](const Reverse& a, const Reverse& b) { return a.cp < b.cp; });
    return t;
  }();
  return table;
}

int cp1253Byte(long cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  if (cp > 0xFFFF) return -1;
  const auto& t = reverseTable();
  auto it = std::lower_bound(t.begin(), t.end(), static_cast<uint16_t>(cp),
                             [](const Reverse& r, uint16_t c) { return r.cp < c; });
  return (it != t.end() && it->cp == cp) ? it->byte : -1;
}

}  // namespace

bool encodeCp1253(std::string_view text, std::string* out) {
  bool complete = true;
  out->reserve(out->size() + text.size());
  for (size_t i = 0; i < text.size();) {
    // Paths and values are nearly all ASCII, which passes unchanged: find each run eight
    // bytes at a time and copy it whole.
    size_t run = i;
    for (uint64_t word; text.size() - run >= 8; run += 8) {
      std::memcpy(&word, text.data() + run, 8);
      if (word & 0x8080808080808080u) break;
    }
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out->append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    size_t len;
    int byte = cp1253Byte(decodeUtf8(text, i, &len));
    if (byte < 0) {
      byte = '?';
      complete = false;
    }
    out->push_back(static_cast<char>(byte));
    i += len;
  }
  return complete;
}

WriteResult crlfWriter::write(std::string_view bytes) {
  std::string converted;
  converted.reserve(bytes.size() + 8);
  size_t from = 0;
  for (size_t lf; (lf = bytes.find('\n', from)) != std::string_view::npos; from = lf + 1) {
    converted.append(bytes.data() + from, lf - from);
    converted.append("\r\n", 2);
  }
  converted.append(bytes.data() + from, bytes.size() - from);
  return w->write(converted);
}

WriteResult Cp1253Encoder::write(std::string_view bytes) {
  WriteResult result;
  scratch_.clear();
  encodeCp1253(bytes, &scratch_);
  file_->write(scratch_.data(), scratch_.size(), &result.err);
  return result;
}

}  // namespace veldmark
