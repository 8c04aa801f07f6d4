// Exact reads on top of the platform's positioned reads, with the readers' EOF outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace veldmark {

// Reads exactly n bytes at `offset`. Returns an empty text on success; otherwise "EOF" when
// the file ends before the first byte, "unexpected EOF" when it ends within them, or the
// file's own failure text. A failure after some bytes gives the failure text, not EOF.
std::string readExact(InputFile& file, uint64_t offset, void* buf, size_t n);

}  // namespace veldmark
