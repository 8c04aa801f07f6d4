// The record's helpers and the choice of reader by extension.
#include "readers/metadata.h"

#include "readers/jpeg_reader.h"
#include "readers/png_reader.h"
#include "readers/tiff_reader.h"
#include "readers/unicode.h"

namespace veldmark {

tiffTags failTags(std::string failure) {
  tiffTags t;
  t.Err = std::move(failure);
  return t;
}

std::string emptyToNA(std::string text) {
  // Taken by value and handed back: a value list's text runs to megabytes, and a copy of it
  // cost as much as reading the list.
  if (isUnicodeBlank(text)) return "N/A";
  return text;
}

std::string pathExtension(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') return path.substr(i);
  }
  return std::string();
}

FileReader readerFor(const std::string& path) {
  const std::string ext = toLowerSimple(pathExtension(path));
  if (ext == ".tif" || ext == ".tiff") return readTIFFFile;
  if (ext == ".jpg" || ext == ".jpeg") return readJPEGFile;
  if (ext == ".png") return readPNGFile;
  return nullptr;
}

tiffTags extractMetadata(const std::string& path, InputFile& file) {
  FileReader reader = readerFor(path);
  if (!reader) return failTags(errUnsupported);
  return reader(file);
}

}  // namespace veldmark
