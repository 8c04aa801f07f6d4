// What each reader must return for bytes held in memory, worked out straight from the format
// rules with no file interface, position handling or memory bounds in the way, plus a check of
// a record's shape. The fuzz harnesses and the truncation sweep hold the readers to it. The
// model shares nothing with the readers but the record and its outcome texts: the walk of a
// TIFF directory is the one the format's description gives (every entry in file order, the
// last that yields a value wins), and the two limits on a tie point's or pixel scale's text
// are written from the user documents (README.md, doc/design.md), not taken from the reader.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "readers/metadata.h"

namespace veldmark {
namespace oracle {

enum class Format { TIFF, JPEG, PNG };

namespace detail {

inline uint64_t get(std::string_view d, uint64_t off, unsigned n, bool littleEndian) {
  uint64_t v = 0;
  for (unsigned k = 0; k < n; ++k) {
    uint64_t byte = static_cast<unsigned char>(d[off + k]);
    v |= byte << (8 * (littleEndian ? k : n - 1 - k));
  }
  return v;
}

// The outcome of reading exactly `len` bytes at `off`: nullptr when they are all there.
// Both operands stay far below 2^64 (an offset is 32-bit, a list at most 8 * 2^32 bytes).
inline const char* shortRead(std::string_view d, uint64_t off, uint64_t len) {
  if (off + len <= d.size()) return nullptr;
  return off >= d.size() ? errEOF : errUnexpectedEOF;
}

// Room for one value's text: the largest double needs 309 integral digits.
constexpr size_t realTextRoom = 400;

// Writes one value's text into buf (realTextRoom bytes) and returns its length.
inline size_t formatReal(double v, char* buf) {
  const char* special = std::isnan(v) ? "NaN" : std::isinf(v) ? (v < 0 ? "-Inf" : "+Inf") : nullptr;
  if (special) {
    std::memcpy(buf, special, std::strlen(special));
    return std::strlen(special);
  }
  auto res = std::to_chars(buf, buf + realTextRoom, v, std::chars_format::fixed, 6);
  return static_cast<size_t>(res.ptr - buf);
}

// README.md: a tie point or pixel scale is "N/A" when its text would pass 4 MiB.
constexpr uint64_t textLimit = uint64_t{4} << 20;
// doc/design.md: each entry of a tag whose list is read (it lies in the file and holds at
// most 1,048,576 values) and whose text passes 4 MiB counts 4 MiB and one byte against
// 64 MiB for that value; once the entries after the one that wins (in file order) have
// counted that much, the value is "N/A".
constexpr uint64_t repeatedTextBound = uint64_t{64} << 20;
constexpr uint64_t mostValuesRead = 1048576;

struct TiffModel {
  std::string_view d;
  bool le;

  std::string scalar(uint64_t dtype, uint64_t count, uint64_t valOff) const {
    if (dtype == 3 && count == 1) return std::to_string(le ? (valOff & 0xFFFF) : (valOff >> 16));
    if (dtype == 4 && count == 1) return std::to_string(valOff);
    if ((dtype != 3 && dtype != 4) || count == 0) return "";
    const unsigned width = dtype == 3 ? 2 : 4;
    if (shortRead(d, valOff, width * count)) return "";
    return std::to_string(get(d, valOff, width, le));
  }

  double real(uint64_t dtype, uint64_t at) const {
    if (dtype == 12) {
      const uint64_t bits = get(d, at, 8, le);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    const uint64_t num = get(d, at, 4, le), den = get(d, at + 4, 4, le);
    return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
  }

  // Whether a RATIONAL or DOUBLE entry yields a list at all: the right type, values, and all
  // of them in the file.
  bool hasList(uint64_t dtype, uint64_t count, uint64_t valOff) const {
    return (dtype == 5 || dtype == 12) && count != 0 && !shortRead(d, valOff, 8 * count);
  }

  // Appends the list's text to *text (when `text` is given) or only counts it, and returns its
  // length, or textLimit + 1 as soon as it passes textLimit: a whole list of 32,768 huge
  // values (256 KiB) would take 10 MiB.
  uint64_t reals(uint64_t dtype, uint64_t count, uint64_t valOff, std::string* text) const {
    // Long lists are mostly one value over and over (a fuzzer's inputs more so), and a huge
    // value takes hundreds of digits: the same eight bytes give the same text again.
    char piece[realTextRoom];
    size_t pieceLen = 0;
    bool havePiece = false;
    uint64_t pieceBytes = 0, length = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t at = valOff + 8 * i;
      uint64_t raw;
      std::memcpy(&raw, d.data() + at, sizeof raw);
      if (!havePiece || raw != pieceBytes) {
        pieceLen = formatReal(real(dtype, at), piece);
        pieceBytes = raw;
        havePiece = true;
      }
      length += pieceLen + (i ? 1 : 0);
      if (length > textLimit) return textLimit + 1;
      if (text) {
        if (i) text->push_back(' ');
        text->append(piece, pieceLen);
      }
    }
    return length;
  }
};

// One value's walk over the entries of its tag, in file order: an entry whose list has a text
// within the limit replaces the value, as any entry that yields does in the format's walk;
// one whose text passes it leaves the value and counts towards the documented bound.
struct RealsWalk {
  bool found = false;
  uint64_t dtype = 0, count = 0, valOff = 0;  // the entry that yields the value
  uint64_t overlongAfter = 0;                 // text counted by over-long entries after it

  void entry(const TiffModel& model, uint64_t dt, uint64_t n, uint64_t off,
             std::map<std::tuple<uint64_t, uint64_t, uint64_t>, uint64_t>* lengths) {
    if (!model.hasList(dt, n, off)) return;
    // The same entry again (a fuzzer repeats them by the thousand) has the same text.
    const std::tuple<uint64_t, uint64_t, uint64_t> key{dt, n, off};
    auto it = lengths->find(key);
    if (it == lengths->end()) it = lengths->emplace(key, model.reals(dt, n, off, nullptr)).first;
    if (it->second > textLimit) {
      if (n <= mostValuesRead) overlongAfter += textLimit + 1;
      return;
    }
    found = true;
    dtype = dt, count = n, valOff = off;
    overlongAfter = 0;
  }

  void result(const TiffModel& model, std::string* field) const {
    field->clear();
    if (found && overlongAfter < repeatedTextBound) {
      model.reals(dtype, count, valOff, field);
    } else {
      field->assign("N/A");
    }
  }
};

}  // namespace detail

// The TIFF reader's record for `d` into *t, whose strings keep their capacity from call to
// call: a harness that reuses one record builds a 4 MiB value text without fresh pages.
inline void expectedTIFFInto(std::string_view d, tiffTags* t) {
  using detail::get;
  using detail::shortRead;
  for (std::string* v : {&t->ModelTiePoint, &t->PixelScale, &t->ImageWidth, &t->ImageHeight}) {
    v->assign("N/A");
  }
  t->Err.clear();
  auto failed = [t](const char* e) { t->Err.assign(e); };
  if (auto e = shortRead(d, 0, 4)) return failed(e);
  bool le;
  if (d.substr(0, 2) == "II") {
    le = true;
  } else if (d.substr(0, 2) == "MM") {
    le = false;
  } else {
    return failed(errNotTiff);
  }
  if (get(d, 2, 2, le) != 42) return failed(errInvalidTiffMagic);
  if (auto e = shortRead(d, 4, 4)) return failed(e);
  const uint64_t ifd0 = get(d, 4, 4, le);
  if (auto e = shortRead(d, ifd0, 2)) return failed(e);
  const uint64_t entries = get(d, ifd0, 2, le);

  // A directory cut short yields nothing, so the lists are looked at only once the whole
  // directory is known to be there: a cut directory of thousands of long lists costs nothing.
  for (uint64_t i = 0; i < entries; ++i) {
    if (auto e = shortRead(d, ifd0 + 2 + 12 * i, 12)) return failed(e);
  }
  const detail::TiffModel model{d, le};
  std::string width, height;
  detail::RealsWalk scale, tiePoint;
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, uint64_t> lengths;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t at = ifd0 + 2 + 12 * i;
    const uint64_t tag = get(d, at, 2, le), dtype = get(d, at + 2, 2, le);
    const uint64_t count = get(d, at + 4, 4, le), valOff = get(d, at + 8, 4, le);
    std::string v;
    switch (tag) {
      case 256:
        if (!(v = model.scalar(dtype, count, valOff)).empty()) width = v;
        break;
      case 257:
        if (!(v = model.scalar(dtype, count, valOff)).empty()) height = v;
        break;
      case 33550: scale.entry(model, dtype, count, valOff, &lengths); break;
      case 33922: tiePoint.entry(model, dtype, count, valOff, &lengths); break;
      default: break;
    }
  }
  if (!width.empty()) t->ImageWidth = width;
  if (!height.empty()) t->ImageHeight = height;
  tiePoint.result(model, &t->ModelTiePoint);
  scale.result(model, &t->PixelScale);
}

inline tiffTags expectedTIFF(std::string_view d) {
  tiffTags t;
  expectedTIFFInto(d, &t);
  return t;
}

namespace detail {

inline tiffTags jpegSize(std::string_view d, size_t ff) {
  tiffTags t;
  t.ImageHeight = std::to_string(get(d, ff + 5, 2, false));
  t.ImageWidth = std::to_string(get(d, ff + 7, 2, false));
  return t;
}

// A file that starts with a start-of-image marker is walked segment by segment, so that a
// thumbnail's or a stray byte pair's frame header inside a segment is never taken.
inline tiffTags walkJPEG(std::string_view d) {
  const size_t n = d.size();
  auto byte = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  size_t pos = 2;
  while (true) {
    while (pos < n && byte(pos) != 0xFF) ++pos;
    while (pos < n && byte(pos) == 0xFF) ++pos;
    if (pos >= n) break;
    const unsigned m = byte(pos);
    if (m >= 0xC0 && m <= 0xC3) {
      if (pos + 8 > n) break;  // the frame header's size fields run past the end
      return jpegSize(d, pos - 1);
    }
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      ++pos;
      continue;
    }
    if (m == 0xDA || m == 0xD9) break;
    if (pos + 3 > n) break;
    const uint64_t length = get(d, pos + 1, 2, false);
    if (length < 2) break;
    pos = pos + 1 + length;
  }
  return failTags(errSofNotFound);
}

}  // namespace detail

// Whether the data opens with another image format's signature: TIFF and BigTIFF, PNG, GIF,
// BMP, WebP, ISO base media (HEIF, AVIF), JPEG 2000 and JPEG XL.
inline bool opensAsAnotherFormat(std::string_view d) {
  auto at = [&](size_t pos, std::string_view bytes) {
    return d.size() >= pos + bytes.size() && d.compare(pos, bytes.size(), bytes) == 0;
  };
  using namespace std::string_view_literals;
  for (std::string_view tiff : {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv})
    if (at(0, tiff)) return true;
  return at(0, "\x89PNG\r\n\x1A\n"sv) || at(0, "GIF87a") || at(0, "GIF89a") || at(0, "BM") ||
         (at(0, "RIFF") && at(8, "WEBP")) || at(4, "ftyp") ||
         at(0, "\0\0\0\x0CjP  \r\n\x87\n"sv) || at(0, "\xFF\x4F\xFF\x51") ||
         at(0, "\xFF\x0A") || at(0, "\0\0\0\x0CJXL \r\n\x87\n"sv);
}

inline tiffTags expectedJPEG(std::string_view d) {
  if (d.size() >= 2 && d.substr(0, 2) == "\xFF\xD8") return detail::walkJPEG(d);
  if (opensAsAnotherFormat(d)) return failTags(errSofNotFound);
  // Anything else: the first FF C0..C3 whose frame header lies wholly inside the file.
  for (size_t i = 0; i + 10 <= d.size(); ++i) {
    const void* ff = std::memchr(d.data() + i, 0xFF, d.size() - 9 - i);
    if (!ff) break;
    i = static_cast<size_t>(static_cast<const char*>(ff) - d.data());
    const unsigned code = static_cast<unsigned char>(d[i + 1]);
    if (code >= 0xC0 && code <= 0xC3) return detail::jpegSize(d, i);
  }
  return failTags(errSofNotFound);
}

inline tiffTags expectedPNG(std::string_view d) {
  using detail::shortRead;
  if (auto e = shortRead(d, 0, 8)) return failTags(e);
  if (d.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return failTags(errInvalidPngSignature);
  }
  if (auto e = shortRead(d, 8, 8)) return failTags(e);
  const uint64_t length = detail::get(d, 8, 4, false);
  if (d.substr(12, 4) != "IHDR" || length < 8) return failTags(errIhdrNotFound);
  if (auto e = shortRead(d, 16, length)) return failTags(e);
  tiffTags t;
  t.ImageWidth = std::to_string(detail::get(d, 16, 4, false));
  t.ImageHeight = std::to_string(detail::get(d, 20, 4, false));
  return t;
}

inline tiffTags expected(Format f, std::string_view d) {
  switch (f) {
    case Format::TIFF: return expectedTIFF(d);
    case Format::JPEG: return expectedJPEG(d);
    case Format::PNG: break;
  }
  return expectedPNG(d);
}

// As expected, into *t, reusing its strings' capacity (see expectedTIFFInto).
inline void expectedInto(Format f, std::string_view d, tiffTags* t) {
  switch (f) {
    case Format::TIFF: return expectedTIFFInto(d, t);
    case Format::JPEG: *t = expectedJPEG(d); return;
    case Format::PNG: break;
  }
  *t = expectedPNG(d);
}

inline bool sameRecord(const tiffTags& a, const tiffTags& b) {
  return a.ModelTiePoint == b.ModelTiePoint && a.PixelScale == b.PixelScale &&
         a.ImageWidth == b.ImageWidth && a.ImageHeight == b.ImageHeight && a.Err == b.Err;
}

// For failure texts: a value's text can run to 4 MiB, so a long one shows its start and length.
inline std::string describe(const tiffTags& t) {
  auto brief = [](const std::string& v) {
    return v.size() <= 200 ? v : v.substr(0, 200) + "... (" + std::to_string(v.size()) + " bytes)";
  };
  return "{tie point \"" + brief(t.ModelTiePoint) + "\", pixel scale \"" + brief(t.PixelScale) +
         "\", width \"" + brief(t.ImageWidth) + "\", height \"" + brief(t.ImageHeight) +
         "\", err \"" + brief(t.Err) + "\"}";
}

namespace detail {

inline bool isDecimal(const std::string& s, uint64_t max) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= max;
}

// One value as the reals are printed: NaN, +Inf, -Inf or [-]digits.dddddd.
inline bool isRealText(std::string_view s) {
  if (s == "NaN" || s == "+Inf" || s == "-Inf") return true;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || s.size() - dot != 7) return false;
  if (dot > 1 && s[0] == '0') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != dot && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

inline bool isRealList(const std::string& s) {
  if (s.empty()) return false;
  // A value the same as the one before it was checked then: long lists repeat one value.
  std::string_view last;
  bool haveLast = false;
  size_t begin = 0;
  while (true) {
    size_t end = s.find(' ', begin);
    const std::string_view value = std::string_view(s).substr(begin, end - begin);
    if (!(haveLast && value == last) && !isRealText(value)) return false;
    if (end == std::string::npos) return true;
    last = value;
    haveLast = true;
    begin = end + 1;
  }
}

}  // namespace detail

// Why `t` cannot be a record the reader for `f` returns, or empty when its shape is sound.
// `failure` is the one system failure text the file in use could produce (empty for none).
inline std::string shapeProblem(Format f, const tiffTags& t, const std::string& failure) {
  for (const std::string* v : {&t.ModelTiePoint, &t.PixelScale, &t.ImageWidth, &t.ImageHeight}) {
    if (v->empty()) return "a value is empty";
  }
  const bool allNA = t.ModelTiePoint == "N/A" && t.PixelScale == "N/A" &&
                     t.ImageWidth == "N/A" && t.ImageHeight == "N/A";
  if (!t.Err.empty()) {
    if (!allNA) return "a failed read kept values";
    if (!failure.empty() && t.Err == failure) return "";
    const char* allowed[3][5] = {
        {errNotTiff, errInvalidTiffMagic, errEOF, errUnexpectedEOF, nullptr},
        {errSofNotFound, nullptr},
        {errInvalidPngSignature, errIhdrNotFound, errEOF, errUnexpectedEOF, nullptr},
    };
    for (const char* const* a = allowed[static_cast<int>(f)]; *a; ++a) {
      if (t.Err == *a) return "";
    }
    return "unknown failure text \"" + t.Err + "\"";
  }
  const uint64_t maxSize = f == Format::JPEG ? 65535 : 4294967295u;
  for (const std::string* v : {&t.ImageWidth, &t.ImageHeight}) {
    if (f == Format::TIFF && *v == "N/A") continue;
    if (!detail::isDecimal(*v, maxSize)) return "size \"" + *v + "\" is not a plain number";
  }
  for (const std::string* v : {&t.ModelTiePoint, &t.PixelScale}) {
    if (*v == "N/A") continue;
    if (f != Format::TIFF) return "a georeference outside TIFF";
    if (!detail::isRealList(*v)) return "real list \"" + *v + "\" is malformed";
  }
  return "";
}

}  // namespace oracle
}  // namespace veldmark
