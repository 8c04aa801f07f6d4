// What the readers share.
#include "readers/read_exact.h"

#include <charconv>

namespace veldmark {

std::string readExact(InputFile& file, uint64_t offset, void* buf, size_t n) {
  std::string err;
  int64_t got = file.readAt(offset, buf, n, &err);
  if (got < 0) return err;
  if (static_cast<uint64_t>(got) == n) return std::string();
  return got == 0 ? errEOF : errUnexpectedEOF;
}

tiffTags readPath(const std::string& path, tiffTags (*reader)(InputFile&)) {
  std::string err;
  std::unique_ptr<InputFile> file = openInputFile(path, &err);
  if (!file) return failTags(std::move(err));
  return reader(*file);
}

std::string decimalText(uint32_t value) {
  char buf[10];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace veldmark
