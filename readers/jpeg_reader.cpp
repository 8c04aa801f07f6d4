// The JPEG reader: the main image's frame size, found by reading only as far as the answer needs.
#include "readers/jpeg_reader.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "readers/reader_support.h"

namespace veldmark {
namespace {

using namespace std::string_view_literals;

// One read of this size holds every header of most files.
constexpr size_t kBlock = 64 * 1024;
// The largest read of the segment walk: see Cursor::grow.
constexpr size_t kMaxBlock = 512 * 1024;
// A read that took this long waited for the storage (a round trip on a network share); one
// served from memory takes a few microseconds.
constexpr std::chrono::microseconds kWaitedRead{250};

// Whether a read started at `start` waited for the storage.
bool waitedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start >= kWaitedRead;
}

bool isFrameMarker(unsigned code) { return code >= 0xC0 && code <= 0xC3; }

// `frame` points at a frame header's height, followed by its width, both big-endian.
tiffTags frameSize(const unsigned char* frame) {
  tiffTags t;
  t.ImageHeight = decimalText(frame[0] << 8 | frame[1]);
  t.ImageWidth = decimalText(frame[2] << 8 | frame[3]);
  return t;
}

// A forward-only window of one block on the file. A file that can be read at any offset is
// read only where the walk lands; one that cannot (a pipe) is read through in order.
class Cursor {
 public:
  // `buf`, kBlock bytes, holds the file's first `have` bytes; `waited`: their read waited.
  Cursor(InputFile& file, unsigned char* buf, size_t have, bool waited)
      : file_(file), buf_(buf), len_(have), end_(have < kBlock), waited_(waited) {}

  // Makes byte `pos` available as (*this)[pos]; `pos` never lies before the window. False
  // when the file ends before it or a read failed (stopped() then says which).
  bool reach(uint64_t pos) {
    while (pos - start_ >= len_) {
      if (end_) return false;
      if (!load(seekable() ? pos : start_ + len_)) return false;
    }
    return true;
  }

  unsigned char operator[](uint64_t pos) const { return buf_[pos - start_]; }

  // Moves *pos forward to the first byte at or after it that is (or, with ff false, is not)
  // 0xFF. False as for reach().
  bool find(uint64_t* pos, bool ff) {
    for (;;) {
      if (!reach(*pos)) return false;
      const unsigned char* from = buf_ + (*pos - start_);
      const unsigned char* to = buf_ + len_;
      const unsigned char* hit;
      if (ff) {
        hit = static_cast<const unsigned char*>(std::memchr(from, 0xFF, static_cast<size_t>(to - from)));
        if (!hit) hit = to;
      } else {
        hit = from;
        while (hit != to && *hit == 0xFF) ++hit;
      }
      *pos = start_ + static_cast<uint64_t>(hit - buf_);
      if (hit != to) return true;
    }
  }

  // The outcome when reach() or find() gave false.
  tiffTags stopped() const { return failTags(err_.empty() ? errSofNotFound : err_); }

 private:
  // Asked only once the walk leaves the first block, which most files never do.
  bool seekable() {
    if (seekable_ < 0) {
      uint64_t size;
      seekable_ = file_.size(&size) ? 1 : 0;
    }
    return seekable_ == 1;
  }

  bool load(uint64_t pos) {
    if (waited_ && seekable()) grow();
    const auto start = std::chrono::steady_clock::now();
    int64_t got = file_.readAt(pos, buf_, size_, &err_);
    waited_ = waitedSince(start);
    if (got < 0) return false;
    start_ = pos;
    len_ = static_cast<size_t>(got);
    end_ = len_ < size_;
    return true;
  }

  // After a read that waited, the next is twice its size, up to kMaxBlock (a file in flight
  // may wait for that memory). Headers that run past the first block mostly run long: a
  // large colour profile or an extended XMP packet comes as a chain of 64 KiB segments, which
  // one block a segment would read in as many round trips, each a wait on a network share.
  // Where reads come from memory, a larger buffer would only cost its fresh pages (more than
  // the reads it saves).
  void grow() {
    if (size_ >= kMaxBlock || !file_.setAside(2 * size_)) return;
    std::unique_ptr<unsigned char[]> bigger(new (std::nothrow) unsigned char[2 * size_]);
    if (!bigger) return;
    own_ = std::move(bigger);
    buf_ = own_.get();
    size_ *= 2;
  }

  InputFile& file_;
  int seekable_ = -1;  // unknown until needed
  unsigned char* buf_;
  std::unique_ptr<unsigned char[]> own_;  // buf_ once it has grown
  size_t size_ = kBlock;                  // buf_'s size
  uint64_t start_ = 0;                    // file offset of buf_[0]
  size_t len_;                            // bytes held
  bool end_;                              // the file ends at start_ + len_
  bool waited_;                           // the last read waited for the storage
  std::string err_;
};

// Walks the segments of a file that starts with a start-of-image marker, the way a decoder
// finds the frame: a frame header inside metadata (an EXIF or JFXX thumbnail, an embedded
// preview, or bytes of an ICC profile that happen to look like one) is skipped with its
// segment, so the size is the main image's.
tiffTags walkSegments(Cursor& c) {
  uint64_t pos = 2;
  for (;;) {
    // Bytes between segments that are not 0xFF are junk, and 0xFF repeated is fill.
    if (!c.find(&pos, true)) return c.stopped();
    ++pos;
    if (!c.find(&pos, false)) return c.stopped();
    const uint64_t marker = pos - 1;  // the last 0xFF of the run
    const unsigned code = c[pos];

    if (isFrameMarker(code)) {
      // Length (2), precision (1), then height and width.
      unsigned char frame[4];
      for (int i = 0; i < 4; ++i) {
        if (!c.reach(marker + 5 + i)) return c.stopped();
        frame[i] = c[marker + 5 + i];
      }
      return frameSize(frame);
    }
    if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
      // A stuffed zero or a marker without a segment.
      ++pos;
      continue;
    }
    // The frame header always comes before the first scan.
    if (code == 0xDA || code == 0xD9) return failTags(errSofNotFound);

    unsigned length = 0;
    for (int i = 1; i <= 2; ++i) {
      if (!c.reach(pos + i)) return c.stopped();
      length = length << 8 | c[pos + i];
    }
    // The length counts its own two bytes; less cannot be a segment.
    if (length < 2) return failTags(errSofNotFound);
    pos += 1 + length;
  }
}

// The first 0xFF followed by a frame marker code anywhere in the file, for files that are no
// JPEG by their first bytes. A match counts only with ten bytes from its 0xFF in the file, so
// nine bytes are carried from one block into the next. `buf` holds the file's first `len`
// bytes, and `end` says that is all of it.
tiffTags scanBytes(InputFile& file, unsigned char* buf, size_t len, bool end) {
  constexpr size_t kAhead = 9;
  uint64_t next = len;  // file offset of the byte after the buffer
  for (;;) {
    const unsigned char* p = buf;
    for (size_t i = 0; len > kAhead && i < len - kAhead; ++i) {
      auto* hit = static_cast<const unsigned char*>(std::memchr(p + i, 0xFF, len - kAhead - i));
      if (!hit) break;
      i = static_cast<size_t>(hit - p);
      if (isFrameMarker(p[i + 1])) return frameSize(p + i + 5);
    }
    if (end) return failTags(errSofNotFound);

    const size_t keep = len < kAhead ? len : kAhead;
    std::memmove(buf, buf + len - keep, keep);
    std::string err;
    const size_t want = kBlock - keep;
    int64_t got = file.readAt(next, buf + keep, want, &err);
    if (got < 0) return failTags(err);
    next += static_cast<uint64_t>(got);
    len = keep + static_cast<size_t>(got);
    end = static_cast<size_t>(got) < want;
  }
}

// Files that name themselves another image format in their first bytes. Renamed to .jpg (a
// phone's HEIC photo, a GeoTIFF saved under the wrong name), such a file holds no frame
// header, and a byte scan of its compressed data would report a size that looks real. Each
// format is known by its first bytes, or by bytes a little further on, or by both.
struct Signature {
  std::string_view start;
  size_t at = 0;
  std::string_view mark = {};
};
constexpr Signature kOtherFormats[] = {
    {"II*\0"sv}, {"MM\0*"sv},                // TIFF
    {"II+\0"sv}, {"MM\0+"sv},                // BigTIFF
    {"\x89PNG\r\n\x1a\n"sv},                 // PNG
    {"GIF87a"sv}, {"GIF89a"sv},              // GIF
    {"BM"sv},                                // BMP
    {"RIFF"sv, 8, "WEBP"sv},                 // WebP
    {""sv, 4, "ftyp"sv},                     // ISO base media: HEIF, AVIF
    {"\0\0\0\x0cjP  \r\n\x87\n"sv},          // JPEG 2000 file
    {"\xff\x4f\xff\x51"sv},                  // JPEG 2000 codestream
    {"\0\0\0\x0cJXL \r\n\x87\n"sv},          // JPEG XL file
    {"\xff\x0a"sv},                          // JPEG XL codestream
};

bool startsAsAnotherFormat(const unsigned char* buf, size_t len) {
  const std::string_view head(reinterpret_cast<const char*>(buf), len);
  for (const Signature& s : kOtherFormats) {
    if (head.substr(0, s.start.size()) == s.start && head.size() >= s.at + s.mark.size() &&
        head.substr(s.at, s.mark.size()) == s.mark)
      return true;
  }
  return false;
}

}  // namespace

tiffTags readJPEGFile(InputFile& file) {
  if (!file.setAside(kBlock)) return failTags(errGivenUp);
  // Left uninitialised: filling 64 KiB for every file costs more than reading most of them.
  std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock]);
  unsigned char* buf = block.get();
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  int64_t got = file.readAt(0, buf, kBlock, &err);
  const bool waited = waitedSince(start);
  if (got < 0) return failTags(err);
  const size_t len = static_cast<size_t>(got);

  if (len >= 2 && buf[0] == 0xFF && buf[1] == 0xD8) {
    Cursor c(file, buf, len, waited);
    return walkSegments(c);
  }
  if (startsAsAnotherFormat(buf, len)) return failTags(errSofNotFound);
  return scanBytes(file, buf, len, len < kBlock);
}

}  // namespace veldmark
