// What the readers share: opening by path, numbers as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "readers/metadata.h"

namespace veldmark {

// Opens `path` and hands the file to `reader`; a failed open becomes the "open" outcome.
tiffTags readPath(const std::string& path, tiffTags (*reader)(InputFile&));

// An unsigned number in decimal: digits only, no sign, no leading zeros.
std::string decimalText(uint32_t value);

}  // namespace veldmark
