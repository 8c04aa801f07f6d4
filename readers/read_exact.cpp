// What the readers share.
#include "readers/read_exact.h"

#include <charconv>

namespace veldmark {

tiffTags readPath(const std::string& path, tiffTags (*reader)(InputFile&)) {
  std::string err;
  // The file stays owned here until the reader has returned, so a reader must not keep the
  // reference.
  std::unique_ptr<InputFile> file = openInputFile(path, &err);
  if (!file) return failTags(std::move(err));
  return reader(*file);
}

std::string decimalText(uint32_t value) {
  // Ten digits fit the largest value, 4294967295; no terminator is written.
  char buf[10];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace veldmark
