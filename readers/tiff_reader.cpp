// The TIFF reader: not built yet; it opens the file and says so instead of pretending.
#include "readers/tiff_reader.h"

namespace veldmark {

tiffTags readTIFF(const std::string& path) {
  std::string err;
  auto file = openInputFile(path, &err);
  if (!file) return failTags(err);
  return readTIFFFile(*file);
}

tiffTags readTIFFFile(InputFile&) { return failTags("TIFF reading is not available yet"); }

}  // namespace veldmark
