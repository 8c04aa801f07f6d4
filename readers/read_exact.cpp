// Exact reads with the readers' EOF outcomes.
#include "readers/read_exact.h"

#include "readers/metadata.h"

namespace veldmark {

std::string readExact(InputFile& file, uint64_t offset, void* buf, size_t n) {
  std::string err;
  int64_t got = file.readAt(offset, buf, n, &err);
  if (got < 0) return err;
  if (static_cast<uint64_t>(got) == n) return std::string();
  return got == 0 ? errEOF : errUnexpectedEOF;
}

}  // namespace veldmark
