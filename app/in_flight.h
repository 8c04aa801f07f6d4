// Files in flight: the engine behind examineAll when files are read ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/batch.h"

namespace veldmark {

// Emits every path's outcome in order, as examineAll does, with at most `jobs` files read
// ahead at once. A path whose file has one of the identities `own` (by file number) is read
// at its turn, as is anything but a regular file on an ordinary file system.
void examineInFlight(const std::vector<std::string>& paths, size_t jobs,
                     std::vector<FileIdentity> own, uint64_t memory, PacingSettings pacing,
                     const EmitOutcome& emit);

}  // namespace veldmark
