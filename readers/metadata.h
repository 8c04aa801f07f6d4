// The record every reader returns, the fixed outcomes, and the dispatch by file extension.
#pragma once

#include <string>

namespace veldmark {

// One file's metadata. The four values are never empty ("N/A" when not found); Err is empty
// when the reader finished, and when it is not, the four values are all "N/A".
struct tiffTags {
  std::string ModelTiePoint = "N/A";
  std::string PixelScale = "N/A";
  std::string ImageWidth = "N/A";
  std::string ImageHeight = "N/A";
  std::string Err;
};

// The fixed outcome texts.
inline constexpr const char errUnsupported[] =
    "Unsupported file type (use .tif/.tiff/.jpg/.jpeg/.png)";
inline constexpr const char errNotTiff[] = "Not a TIFF";
inline constexpr const char errInvalidTiffMagic[] = "Invalid TIFF magic";
inline constexpr const char errSofNotFound[] = "SOF marker not found";
inline constexpr const char errInvalidPngSignature[] = "Invalid PNG signature";
inline constexpr const char errIhdrNotFound[] = "IHDR not found";
inline constexpr const char errEOF[] = "EOF";
inline constexpr const char errUnexpectedEOF[] = "unexpected EOF";

// The record for a failure: four "N/A" values and Err = the failure's text.
tiffTags failTags(std::string failure);

// "N/A" when `text` is empty or holds only Unicode white space; otherwise `text` unchanged.
std::string emptyToNA(std::string text);

// The extension of `path`: from its last dot to the end, or empty when the last element
// (after the last slash or backslash) holds no dot.
std::string pathExtension(const std::string& path);

// A format's reader over an open file; never fails towards the caller.
class InputFile;
using FileReader = tiffTags (*)(InputFile& file);

// The reader that the extension of `path` picks, or nullptr for an unsupported type (whose
// file need not be opened at all).
FileReader readerFor(const std::string& path);

// Reads `file`, opened from `path`, with the reader the extension of `path` picks; for an
// unsupported type, the unsupported-type outcome without touching the file. Never fails
// towards the caller.
tiffTags extractMetadata(const std::string& path, InputFile& file);

}  // namespace veldmark
