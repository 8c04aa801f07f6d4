// What the readers share: numbers as text, and how a read that found the end of the file ends.
#pragma once

#include <cstdint>
#include <string>

#include "readers/metadata.h"

namespace veldmark {

// An unsigned number in decimal: digits only, no sign, no leading zeros.
std::string decimalText(uint32_t value);

// How a read of exactly n bytes at `at` ends in a file found to end at `end`: "" when all n
// bytes lie before it, "EOF" when it comes at or before `at`, "unexpected EOF" when it comes
// within them.
std::string exactReadEnd(uint64_t end, uint64_t at, uint64_t n);

// The failure of a read whose file was refused memory (InputFile::setAside): the read was
// given up, and its outcome is thrown away, so the text never reaches a report.
inline constexpr const char errGivenUp[] = "read given up";

}  // namespace veldmark
