// The PNG reader.
#pragma once

#include <string>

#include "platform/platform.h"
#include "readers/metadata.h"

namespace veldmark {

// Reads the open file; every failure comes back as an outcome record.
tiffTags readPNGFile(InputFile& file);

}  // namespace veldmark
