// An InputFile over bytes in memory, for reader tests and fuzzing.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace veldmark {

class MemoryFile : public InputFile {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}

  int64_t readInto(uint64_t offset, void* buf, size_t n, size_t, std::string*) override {
    ++reads;
    if (offset >= bytes_.size()) return 0;
    size_t got = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, got);
    return static_cast<int64_t>(got);
  }

  bool size(uint64_t* out) override {
    *out = bytes_.size();
    return true;
  }

  int reads = 0;  // how many reads the reader asked for

 private:
  std::string bytes_;
};

}  // namespace veldmark
