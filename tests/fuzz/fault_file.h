// An InputFile in front of a MemoryFile that shows only a prefix of it, can hide its size the
// way a device or a pipe does, and can fail one chosen read with a system failure text: the
// ways a real file differs from a buffer, without touching the disk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "tests/memory_file.h"

namespace veldmark {

class FaultFile : public InputFile {
 public:
  FaultFile(MemoryFile& base, uint64_t length) : base_(base), length_(length) {}

  int64_t readAt(uint64_t offset, void* buf, size_t n, std::string* err) override {
    if (reads++ == failAt) {
      *err = failure;
      return -1;
    }
    if (offset >= length_) return 0;
    return base_.readAt(offset, buf, static_cast<size_t>(std::min<uint64_t>(n, length_ - offset)),
                        err);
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
  MemoryFile& base_;
  uint64_t length_;
};

}  // namespace veldmark
