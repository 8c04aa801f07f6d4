// The PNG reader: not built yet; it opens the file and says so instead of pretending.
#include "readers/png_reader.h"

namespace veldmark {

tiffTags readPNG(const std::string& path) {
  std::string err;
  auto file = openInputFile(path, &err);
  if (!file) return failTags(err);
  return readPNGFile(*file);
}

tiffTags readPNGFile(InputFile&) { return failTags("PNG reading is not available yet"); }

}  // namespace veldmark
