// What the readers share.
#include "readers/reader_support.h"

#include <charconv>

namespace veldmark {

std::string decimalText(uint32_t value) {
  char buf[10];
  // Cannot fail: 4294967295 fills buf exactly.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string exactReadEnd(uint64_t end, uint64_t at, uint64_t n) {
  // Tested first so that end - at below cannot wrap; at + n, which could overflow, is never
  // formed.
  if (end <= at) return errEOF;
  return n > end - at ? errUnexpectedEOF : std::string();
}

}  // namespace veldmark
