// The TIFF reader: image size and GeoTIFF placement from a file's first image file directory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "readers/metadata.h"

namespace veldmark {

// The tags read; every other tag is skipped.
inline constexpr uint16_t tagImageWidth = 256;
inline constexpr uint16_t tagImageHeight = 257;
inline constexpr uint16_t tagPixelScale = 33550;  // GeoTIFF ModelPixelScaleTag
inline constexpr uint16_t tagTiePoint = 33922;    // GeoTIFF ModelTiepointTag

// The field types understood.
inline constexpr uint16_t typeShort = 3;
inline constexpr uint16_t typeLong = 4;
inline constexpr uint16_t typeRational = 5;
inline constexpr uint16_t typeDouble = 12;

// Longest text a tie point or pixel scale may take. Real files hold a few thousand tie points
// at most (well under 1 MiB of text), while a hostile list could otherwise turn every 8 bytes
// of file into up to 317 bytes of text. A longer list yields nothing, like one that cannot be
// read; whether a list fits is decided by the length of its text alone.
inline constexpr size_t maxValueText = size_t{4} << 20;
// The shortest value text is "NaN" and its separating space, so no list longer than this can
// fit in maxValueText; such a list is refused before anything is read or set aside.
inline constexpr uint32_t maxFloatValues = static_cast<uint32_t>((maxValueText + 1) / 4);
// The text formatted for one field's lists in one file, over-long ones included, before the
// lists not yet tried are given up. A field whose lists' texts add up to less never reaches
// it; sixteen lists that pass maxValueText do.
inline constexpr uint64_t maxFieldTextWork = uint64_t{64} << 20;

// The byte order chosen by the file's first two bytes, "II" or "MM".
enum class ByteOrder { Little, Big };

uint16_t readU16(ByteOrder order, const unsigned char* p);
uint32_t readU32(ByteOrder order, const unsigned char* p);

// The open file as the directory walk sees it: a read position, as a plain file handle has,
// over the platform's positioned reads. A few cached windows serve the header, the directory
// and the value lists near them, so a typical file costs one or two reads of the system,
// while every read keeps the outcome that a plain exact read at the position would have.
// Memory stays at the windows (under 200 KiB) whatever the file claims.
class TiffFile {
 public:
  explicit TiffFile(InputFile& file) : file_(file) {}
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  // The largest read served at once.
  static constexpr size_t maxRead = 64 * 1024;

  uint64_t position() const { return pos_; }
  // Positions are plain numbers here, so setting one cannot fail; a position past the end is
  // found by the next read, and a file that cannot be positioned says so ("seek ...") there.
  void setPosition(uint64_t offset) { pos_ = offset; }

  // Reads exactly n bytes (1 to maxRead) at the position and moves past them. Returns the
  // bytes, valid until the next call, with *failure empty; or nullptr with *failure = "EOF"
  // when the file ends before the first byte, "unexpected EOF" when it ends within them, or
  // the file's own failure text ("read ...", "seek ...").
  const unsigned char* read(size_t n, std::string* failure);

  // The outcome that reading exactly n bytes at the position would have ("" when they all lie
  // in the file), found from the file's size where it can be had and from bounded reads where
  // it cannot, without holding the bytes. The position does not move.
  std::string probe(uint64_t n);

  // The file's size when known without reading on (false otherwise).
  bool knownEnd(uint64_t* end);

  // Whether `bytes` of memory may be allocated for this file (the file's allowance decides;
  // see InputFile::setAside).
  bool setAside(uint64_t bytes) { return file_.setAside(bytes); }

 private:
  struct Window {
    std::unique_ptr<unsigned char[]> data;
    uint64_t start = 0;
    size_t len = 0;
    uint64_t lastUse = 0;
  };

  const unsigned char* fetch(uint64_t offset, size_t n, std::string* failure);
  Window* windowHolding(uint64_t offset, uint64_t n);
  void noteEnd(uint64_t end);

  InputFile& file_;
  uint64_t pos_ = 0;
  std::array<Window, 3> windows_;
  uint64_t clock_ = 0;
  bool endKnown_ = false;  // end_ is the file's size, learnt from a short read or from size()
  uint64_t end_ = 0;
  bool sizeAsked_ = false;
  uint64_t seenEnd_ = 0;  // every byte before this is known to exist
};

// Reads two bytes at the position and decodes them in `order`. On failure returns 0 with
// *failure set as TiffFile::read sets it.
uint16_t readU16r(TiffFile& file, ByteOrder order, std::string* failure);

// The first value of a SHORT or LONG entry in decimal, or "" when there is none. A count of 1
// is the value held in the entry itself; any other count makes valOff the offset of the list,
// which yields its first value only when the whole list lies in the file. *failure is empty or
// says why the list could not be read. The file's position is as it was on return.
std::string tiffReadScalar(TiffFile& file, ByteOrder order, uint16_t dtype, uint32_t count,
                           uint32_t valOff, std::string* failure);

// The values of a RATIONAL or DOUBLE list at valOff; empty for other types, for a count of 0,
// for a list that does not all lie in the file (*failure says why) and for one longer than
// maxFloatValues. A RATIONAL with denominator 0 is 0. The file's position is as it was.
std::vector<double> tiffReadFloatArray(TiffFile& file, ByteOrder order, uint16_t dtype,
                                       uint32_t count, uint32_t valOff, std::string* failure);

// Each value with six decimals, rounded exactly (ties to even), joined by single spaces:
// "NaN", "+Inf" and "-Inf" for the special values, and a "-" on every negative value, also
// one that rounds to zero. An empty list gives "".
std::string joinFloats(const std::vector<double>& values);

// Reads the open file; every failure comes back as an outcome record.
tiffTags readTIFFFile(InputFile& file);

}  // namespace veldmark
