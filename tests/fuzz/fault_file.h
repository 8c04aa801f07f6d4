// An InputFile over bytes in memory that shows only a prefix of them, can hide its size the
// way a device or a pipe does, and can fail one chosen read with a system failure text: the
// ways a real file differs from a buffer, without touching the disk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "tests/memory_file.h"

namespace veldmark {

class FaultFile : public InputFile {
 public:
  // Over bytes that outlive this file, without copying them: the fuzz harnesses read each
  // input several ways, and a copy per read of inputs up to 256 KiB was most of their time.
  FaultFile(std::string_view bytes, uint64_t length) : bytes_(bytes), length_(length) {}
  FaultFile(MemoryFile& base, uint64_t length) : base_(&base), length_(length) {}

  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t, std::string* err) override {
    if (reads++ == failAt) {
      *err = failure;
      return -1;
    }
    if (offset >= length_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, length_ - offset));
    if (base_) return base_->readAt(offset, buf, n, err);
    if (offset >= bytes_.size()) return 0;
    n = std::min(n, bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, bytes_.data() + offset, n);
    return static_cast<int64_t>(n);
  }

  bool size(uint64_t* out) override {
    if (!sizeKnown) return false;
    *out = length_;
    return true;
  }

  bool sizeKnown = true;
  int failAt = -1;      // index of the read that fails; -1 for none
  std::string failure;  // its text
  int reads = 0;        // reads asked for so far

 private:
  MemoryFile* base_ = nullptr;
  std::string_view bytes_;
  uint64_t length_;
};

}  // namespace veldmark
