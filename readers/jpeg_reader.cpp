// The JPEG reader: not built yet; it opens the file and says so instead of pretending.
#include "readers/jpeg_reader.h"

namespace veldmark {

tiffTags readJPEG(const std::string& path) {
  std::string err;
  auto file = openInputFile(path, &err);
  if (!file) return failTags(err);
  return readJPEGFile(*file);
}

tiffTags readJPEGFile(InputFile&) { return failTags("JPEG reading is not available yet"); }

}  // namespace veldmark
