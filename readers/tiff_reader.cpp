// The TIFF reader: header, first image file directory, and the values of the four tags wanted.
#include "readers/tiff_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "readers/reader_support.h"

namespace veldmark {
namespace {

static_assert(std::numeric_limits<double>::is_iec559, "DOUBLE values are IEEE 754 bit patterns");

// Writers that put the directory after the image data tend to put its value lists just ahead
// of it, so a window opened for a miss starts this far before the bytes asked for.
constexpr uint64_t lookBehind = 16 * 1024;

// The longest text of one value: a sign, 309 integral digits, the point and six decimals.
constexpr size_t maxRealText = 320;

uint64_t readU64(ByteOrder order, const unsigned char* p) {
  uint64_t hi = readU32(order, order == ByteOrder::Little ? p + 4 : p);
  uint64_t lo = readU32(order, order == ByteOrder::Little ? p : p + 4);
  return hi << 32 | lo;
}

// Writes one value's text into buf (maxRealText bytes) and returns its length.
size_t formatReal(double value, char* buf) {
  const char* special = nullptr;
  if (std::isnan(value)) {
    special = "NaN";
  } else if (std::isinf(value)) {
    special = value > 0 ? "+Inf" : "-Inf";
  }
  if (special) {
    size_t n = std::strlen(special);
    std::memcpy(buf, special, n);
    return n;
  }
  // Exact, ties to even, no locale, and the sign kept on negative zero and on negatives that
  // round to zero.
  auto r = std::to_chars(buf, buf + maxRealText, value, std::chars_format::fixed, 6);
  return static_cast<size_t>(r.ptr - buf);
}

// joinFloats into *out, giving up (false) once the text would pass `limit` bytes.
bool joinFloatsWithin(const std::vector<double>& values, size_t limit, std::string* out) {
  out->clear();
  char buf[maxRealText];
  for (size_t i = 0; i < values.size(); ++i) {
    size_t n = formatReal(values[i], buf);
    if (i == 0) {
      // Room for a list of values as long as the first, so that a long text is not copied
      // again at each doubling; at most the 4 MiB a value text may take.
      const size_t perValue = n + 1;
      const size_t most = std::min(limit, maxValueText);
      out->reserve(values.size() > most / perValue ? most : perValue * values.size());
    }
    if (out->size() + n + (i > 0) > limit) return false;
    if (i > 0) out->push_back(' ');
    out->append(buf, n);
  }
  return true;
}

double decodeReal(ByteOrder order, uint16_t dtype, const unsigned char* p) {
  if (dtype == typeDouble) {
    uint64_t bits = readU64(order, p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  uint32_t num = readU32(order, p);
  uint32_t den = readU32(order, p + 4);
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

// Puts the file's position back on every way out of a value reader, so that a walk through
// the directory goes on at the next entry.
class PositionGuard {
 public:
  explicit PositionGuard(TiffFile& file) : file_(file), saved_(file.position()) {}
  ~PositionGuard() { file_.setPosition(saved_); }
  PositionGuard(const PositionGuard&) = delete;
  PositionGuard& operator=(const PositionGuard&) = delete;

 private:
  TiffFile& file_;
  uint64_t saved_;
};

// One occurrence of a wanted tag in the directory.
struct Occurrence {
  uint16_t dtype;
  uint32_t count, valOff;
  bool operator==(const Occurrence& o) const {
    return dtype == o.dtype && count == o.count && valOff == o.valOff;
  }
};

// Adds `o` to *list, taking a larger list's memory from the file's allowance first: a
// directory may hold 65,535 entries of one tag. False when the file's read is given up.
bool record(TiffFile& file, std::vector<Occurrence>* list, const Occurrence& o) {
  if (list->size() == list->capacity()) {
    const size_t more = std::max<size_t>(8, 2 * list->capacity());
    if (!file.setAside(more * sizeof(Occurrence))) return false;
    list->reserve(more);
  }
  list->push_back(o);
  return true;
}

// The last occurrence of a tag that yields a value wins, so occurrences are tried from the
// last back and the search ends at the first that yields; a failure only leaves the field.
std::string lastScalar(TiffFile& file, ByteOrder order, const std::vector<Occurrence>& seen) {
  std::string ignored;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    std::string text = tiffReadScalar(file, order, it->dtype, it->count, it->valOff, &ignored);
    if (!text.empty()) return text;
  }
  return "N/A";
}

// As lastScalar. A list that lies in the file but whose text would pass maxValueText costs a
// full read and formatting before it is passed over, so each one counts maxValueText + 1
// bytes, no more than its text, against maxFieldTextWork: a directory of thousands of them
// cannot keep the reader busy for minutes, and a field whose lists' texts come to less than
// that is read exactly as if there were no bound. `overlong` holds the entries found too long
// so far, for both fields: an entry repeated as it stands is counted again without being
// read again.
std::string lastFloats(TiffFile& file, ByteOrder order, const std::vector<Occurrence>& seen,
                       std::vector<Occurrence>* overlong) {
  std::string ignored, text;
  uint64_t work = 0;
  for (auto it = seen.rbegin(); it != seen.rend() && work < maxFieldTextWork; ++it) {
    if (std::find(overlong->begin(), overlong->end(), *it) == overlong->end()) {
      std::vector<double> values =
          tiffReadFloatArray(file, order, it->dtype, it->count, it->valOff, &ignored);
      if (values.empty()) continue;
      if (joinFloatsWithin(values, maxValueText, &text)) return text;
      if (!record(file, overlong, *it)) break;
    }
    work += maxValueText + 1;
  }
  return "N/A";
}

}  // namespace

uint16_t readU16(ByteOrder order, const unsigned char* p) {
  return order == ByteOrder::Little ? static_cast<uint16_t>(p[0] | p[1] << 8)
                                    : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t readU32(ByteOrder order, const unsigned char* p) {
  if (order == ByteOrder::Little) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

const unsigned char* TiffFile::read(size_t n, std::string* failure) {
  const unsigned char* p = fetch(pos_, n, failure);
  if (p) pos_ += n;
  return p;
}

std::string TiffFile::probe(uint64_t n) {
  if (n == 0 || windowHolding(pos_, n)) return std::string();
  uint64_t end;
  if (knownEnd(&end)) return exactReadEnd(end, pos_, n);
  // No size to go by (a pipe or a device): read the bytes through, one window at a time.
  std::string failure;
  for (uint64_t done = 0; done < n;) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(n - done, maxRead));
    // Every byte before pos_ + done is there, so a piece that finds the end at its start
    // found it there.
    if (!fetch(pos_ + done, step, &failure)) {
      return failure == errEOF ? exactReadEnd(pos_ + done, pos_, n) : failure;
    }
    done += step;
  }
  return std::string();
}

bool TiffFile::knownEnd(uint64_t* end) {
  if (!endKnown_ && !sizeAsked_) {
    sizeAsked_ = true;
    uint64_t size;
    // A size below bytes already read is stale; the reads then go on deciding.
    if (file_.size(&size) && size >= seenEnd_) noteEnd(size);
  }
  if (endKnown_) *end = end_;
  return endKnown_;
}

void TiffFile::noteEnd(uint64_t end) {
  endKnown_ = true;
  end_ = end;
}

TiffFile::Window* TiffFile::windowHolding(uint64_t offset, uint64_t n) {
  for (Window& w : windows_) {
    if (w.data && offset >= w.start && offset - w.start <= w.len &&
        n <= w.len - (offset - w.start)) {
      return &w;
    }
  }
  return nullptr;
}

const unsigned char* TiffFile::fetch(uint64_t offset, size_t n, std::string* failure) {
  failure->clear();
  if (Window* hit = windowHolding(offset, n)) {
    hit->lastUse = ++clock_;
    return hit->data.get() + (offset - hit->start);
  }
  if (endKnown_) {
    *failure = exactReadEnd(end_, offset, n);
    if (!failure->empty()) return nullptr;
  }
  Window* w = nullptr;
  for (Window& c : windows_) {
    if (!c.data) {
      w = &c;
      break;
    }
    if (!w || c.lastUse < w->lastUse) w = &c;
  }
  if (!w->data) {
    if (!file_.setAside(maxRead)) {
      *failure = errGivenUp;
      return nullptr;
    }
    w->data.reset(new unsigned char[maxRead]);
  }
  w->len = 0;

  uint64_t start = offset - std::min<uint64_t>({offset, lookBehind, maxRead - n});
  size_t want = maxRead;
  if (endKnown_) want = static_cast<size_t>(std::min<uint64_t>(want, end_ - start));
  std::string err;
  int64_t got = file_.readAt(start, w->data.get(), want, &err);
  if (got < 0) {
    // The failure may lie in bytes nobody asked for; only a read of the request may fail it.
    start = offset;
    want = n;
    got = file_.readAt(start, w->data.get(), want, &err);
    if (got < 0) {
      *failure = err;
      return nullptr;
    }
  }
  // The platform returns fewer bytes than asked only at the end of the file. A read that
  // returns nothing only says the end lies at or before `start`, not where.
  if (got > 0 && static_cast<size_t>(got) < want) noteEnd(start + static_cast<uint64_t>(got));
  w->start = start;
  w->len = static_cast<size_t>(got);
  w->lastUse = ++clock_;
  seenEnd_ = std::max(seenEnd_, start + w->len);

  // Short of the bytes asked for, the window ends where the file does.
  *failure = exactReadEnd(start + w->len, offset, n);
  if (!failure->empty()) return nullptr;
  return w->data.get() + (offset - start);
}

uint16_t readU16r(TiffFile& file, ByteOrder order, std::string* failure) {
  const unsigned char* p = file.read(2, failure);
  return p ? readU16(order, p) : 0;
}

std::string tiffReadScalar(TiffFile& file, ByteOrder order, uint16_t dtype, uint32_t count,
                           uint32_t valOff, std::string* failure) {
  failure->clear();
  // Only a single value is taken from the entry itself, whatever the size of the values; a
  // SHORT sits in the entry's first two value bytes, which are the high half of valOff when
  // it was decoded big-endian.
  if (dtype == typeShort && count == 1) {
    return decimalText(order == ByteOrder::Little ? valOff & 0xFFFF : valOff >> 16);
  }
  if (dtype == typeLong && count == 1) return decimalText(valOff);

  PositionGuard guard(file);
  file.setPosition(valOff);
  const size_t width = dtype == typeShort ? 2 : dtype == typeLong ? 4 : 0;
  if (width == 0 || count == 0) return std::string();
  // The whole list must lie in the file although only its first value is used; the list is
  // checked against the file's size instead of being read, so a count of billions costs
  // nothing.
  *failure = file.probe(uint64_t{count} * width);
  if (!failure->empty()) return std::string();
  const unsigned char* p = file.read(width, failure);
  if (!p) return std::string();
  return decimalText(width == 2 ? readU16(order, p) : readU32(order, p));
}

std::vector<double> tiffReadFloatArray(TiffFile& file, ByteOrder order, uint16_t dtype,
                                       uint32_t count, uint32_t valOff, std::string* failure) {
  failure->clear();
  if (dtype != typeRational && dtype != typeDouble) return {};
  PositionGuard guard(file);
  if (count == 0) return {};
  file.setPosition(valOff);
  const uint64_t total = uint64_t{count} * 8;
  if (count > maxFloatValues) {
    uint64_t end;
    *failure = file.knownEnd(&end) ? exactReadEnd(end, valOff, total) : std::string();
    if (failure->empty()) *failure = "value list too long";
    return {};
  }
  // Nothing is set aside until the list is known to lie in the file.
  *failure = file.probe(total);
  if (!failure->empty()) return {};
  // The list and, at most, the text it may become.
  if (!file.setAside(total + std::min<uint64_t>(maxValueText, uint64_t{count} * maxRealText))) {
    *failure = errGivenUp;
    return {};
  }
  std::vector<double> values;
  values.reserve(count);
  for (uint64_t done = 0; done < total;) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(total - done, TiffFile::maxRead));
    const unsigned char* p = file.read(step, failure);
    if (!p) {
      if (*failure == errEOF) *failure = exactReadEnd(valOff + done, valOff, total);
      return {};
    }
    for (size_t i = 0; i < step; i += 8) values.push_back(decodeReal(order, dtype, p + i));
    done += step;
  }
  return values;
}

std::string joinFloats(const std::vector<double>& values) {
  std::string out;
  joinFloatsWithin(values, std::numeric_limits<size_t>::max(), &out);
  return out;
}

tiffTags readTIFFFile(InputFile& input) {
  TiffFile file(input);
  std::string failure;
  const unsigned char* p = file.read(4, &failure);
  if (!p) return failTags(failure);
  ByteOrder order;
  if (p[0] == 'I' && p[1] == 'I') {
    order = ByteOrder::Little;
  } else if (p[0] == 'M' && p[1] == 'M') {
    order = ByteOrder::Big;
  } else {
    return failTags(errNotTiff);
  }
  // BigTIFF (43) ends here too.
  if (readU16(order, p + 2) != 42) return failTags(errInvalidTiffMagic);
  p = file.read(4, &failure);
  if (!p) return failTags(failure);
  file.setPosition(readU32(order, p));
  const uint16_t entries = readU16r(file, order, &failure);
  if (!failure.empty()) return failTags(failure);

  // Values are read once the whole directory is: a directory cut short yields nothing anyway,
  // and the values need not be read for occurrences that a later one overrides.
  std::vector<Occurrence> widths, heights, scales, tiePoints;
  for (uint32_t i = 0; i < entries; ++i) {
    p = file.read(12, &failure);
    if (!p) return failTags(failure);
    std::vector<Occurrence>* seen = nullptr;
    switch (readU16(order, p)) {
      case tagImageWidth:
        seen = &widths;
        break;
      case tagImageHeight:
        seen = &heights;
        break;
      case tagPixelScale:
        seen = &scales;
        break;
      case tagTiePoint:
        seen = &tiePoints;
        break;
      default:
        break;
    }
    if (seen &&
        !record(file, seen, {readU16(order, p + 2), readU32(order, p + 4), readU32(order, p + 8)}))
      return failTags(errGivenUp);
  }
  tiffTags t;
  std::vector<Occurrence> overlong;
  t.ModelTiePoint = emptyToNA(lastFloats(file, order, tiePoints, &overlong));
  t.PixelScale = emptyToNA(lastFloats(file, order, scales, &overlong));
  t.ImageWidth = emptyToNA(lastScalar(file, order, widths));
  t.ImageHeight = emptyToNA(lastScalar(file, order, heights));
  return t;
}

}  // namespace veldmark
