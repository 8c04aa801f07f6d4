// The PNG reader.
#pragma once

#include <string>

#include "platform/platform.h"
#include "readers/metadata.h"

namespace veldmark {

// Reads the file at `path`; every failure comes back as an outcome record.
tiffTags readPNG(const std::string& path);

// The same over an already open file (tests and fuzzing use memory-backed files).
tiffTags readPNGFile(InputFile& file);

}  // namespace veldmark
