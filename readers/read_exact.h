// What the readers share: exact reads with their EOF outcomes, opening by path, numbers as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "readers/metadata.h"

namespace veldmark {

// Reads exactly n bytes at `offset`. Returns an empty text on success; otherwise "EOF" when
// the file ends before the first byte, "unexpected EOF" when it ends within them, or the
// file's own failure text. A failure after some bytes gives the failure text, not EOF.
std::string readExact(InputFile& file, uint64_t offset, void* buf, size_t n);

// Opens `path` and hands the file to `reader`; a failed open becomes the "open" outcome.
tiffTags readPath(const std::string& path, tiffTags (*reader)(InputFile&));

// An unsigned number in decimal: digits only, no sign, no leading zeros.
std::string decimalText(uint32_t value);

}  // namespace veldmark
