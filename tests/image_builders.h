// Small JPEG and PNG files built in tests (and usable as fuzz seeds), and two stand-in files:
// one that reads like a pipe and one that is huge without holding its bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/platform.h"

namespace veldmark {

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string be16(unsigned v) { return bytes({int(v >> 8 & 0xFF), int(v & 0xFF)}); }

inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// JPEG --------------------------------------------------------------------------------------

// A marker without a segment: FF code.
inline std::string jpegMarker(int code) { return bytes({0xFF, code}); }

// A marker with its segment: FF code, the big-endian length (payload + 2), the payload.
inline std::string jpegSegment(int code, const std::string& payload) {
  return jpegMarker(code) + be16(static_cast<unsigned>(payload.size() + 2)) + payload;
}

// A frame header (code C0..C3 for the kinds a size is read from) of a 3-component image.
inline std::string jpegFrame(int code, unsigned width, unsigned height) {
  std::string payload = bytes({8}) + be16(height) + be16(width) + bytes({3});
  for (int id = 1; id <= 3; ++id) payload += bytes({id, 0x11, 0});
  return jpegSegment(code, payload);
}

// A scan header and a little entropy-coded data, with a stuffed FF 00 in it.
inline std::string jpegScan() {
  return jpegSegment(0xDA, bytes({1, 1, 0, 0, 0x3F, 0})) + bytes({0x12, 0xFF, 0x00, 0x34});
}

// A whole small image: start, an optional run of segments, frame, scan, end.
inline std::string jpegImage(unsigned width, unsigned height, const std::string& before = "") {
  return jpegMarker(0xD8) + before + jpegSegment(0xDB, std::string(65, '\1')) +
         jpegFrame(0xC0, width, height) + jpegSegment(0xC4, std::string(20, '\2')) + jpegScan() +
         jpegMarker(0xD9);
}

// An APP1 segment holding EXIF data with a thumbnail image, as cameras write ahead of the frame.
inline std::string jpegExifThumbnail(unsigned width, unsigned height) {
  return jpegSegment(0xE1, std::string("Exif\0\0", 6) + "II*" + std::string(40, '\0') +
                               jpegImage(width, height));
}

// PNG ---------------------------------------------------------------------------------------

inline std::string pngSignature() { return bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}); }

inline uint32_t pngCrc(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A chunk: length, type, data, CRC.
inline std::string pngChunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(pngCrc(type + data));
}

inline std::string pngIhdrData(uint32_t width, uint32_t height) {
  return be32(width) + be32(height) + bytes({8, 2, 0, 0, 0});
}

// A whole small image: signature, IHDR, an empty IDAT, IEND.
inline std::string pngImage(uint32_t width, uint32_t height) {
  return pngSignature() + pngChunk("IHDR", pngIhdrData(width, height)) +
         pngChunk("IDAT", bytes({0x78, 0x9C, 3, 0, 0, 0, 0, 1})) + pngChunk("IEND", "");
}

// Stand-in files -----------------------------------------------------------------------------

// Reads like a pipe: no size, and only in order from the start; any other read fails the way
// the platform fails it. A read that reaches `failFrom` fails as a bad disk would.
class StreamFile : public InputFile {
 public:
  explicit StreamFile(std::string bytes, uint64_t failFrom = UINT64_MAX)
      : bytes_(std::move(bytes)), failFrom_(failFrom) {}

  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t, std::string* err) override {
    if (offset != pos_) {
      *err = "seek stream: Illegal seek";
      return -1;
    }
    size_t got = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - pos_));
    if (got > 0 && pos_ + got > failFrom_) {
      *err = "read stream: Input/output error";
      return -1;
    }
    std::memcpy(buf, bytes_.data() + pos_, got);
    pos_ += got;
    return static_cast<int64_t>(got);
  }

  bool size(uint64_t*) override {
    ++sizeQueries;
    return false;
  }

  int sizeQueries = 0;  // each a call of the system, though it has no size to give

 private:
  std::string bytes_;
  uint64_t failFrom_;
  uint64_t pos_ = 0;
};

// A file in memory, read at any offset, whose reads fail once they reach `failFrom`.
class FailingFile : public InputFile {
 public:
  FailingFile(std::string bytes, uint64_t failFrom)
      : bytes_(std::move(bytes)), failFrom_(failFrom) {}

  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t, std::string* err) override {
    if (offset >= bytes_.size()) return 0;
    size_t got = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
    if (offset + got > failFrom_) {
      *err = "read disk: Input/output error";
      return -1;
    }
    std::memcpy(buf, bytes_.data() + offset, got);
    return static_cast<int64_t>(got);
  }

  bool size(uint64_t* out) override {
    *out = bytes_.size();
    return true;
  }

 private:
  std::string bytes_;
  uint64_t failFrom_;
};

// A file of `size` bytes that begins with `head` and holds zeros after it, as a sparse file
// does, without keeping them. Records how it is read.
class SparseFile : public InputFile {
 public:
  SparseFile(std::string head, uint64_t size) : head_(std::move(head)), size_(size) {}

  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t, std::string*) override {
    ++reads;
    largestRead = std::max(largestRead, n);
    if (offset >= size_) return 0;
    const size_t got = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    auto* out = static_cast<char*>(buf);
    for (size_t i = 0; i < got; ++i) {
      out[i] = offset + i < head_.size() ? head_[offset + i] : '\0';
    }
    return static_cast<int64_t>(got);
  }

  bool size(uint64_t* out) override {
    *out = size_;
    return true;
  }

  int reads = 0;
  size_t largestRead = 0;

 private:
  std::string head_;
  uint64_t size_;
};

}  // namespace veldmark
