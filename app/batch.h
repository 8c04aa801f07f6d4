// The loop over the paths: what each path comes to, worked out one file at a time or with
// several files in flight, and handed to the caller strictly in the list's order. Why files
// go in flight, when, and what is read ahead: doc/design.md, "Files in flight".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pacing.h"
#include "platform/platform.h"
#include "readers/metadata.h"

namespace veldmark {

// What one path came to: not found (its status could not be read), or the record read.
struct PathOutcome {
  bool found = false;
  tiffTags meta;
};

// The existence check and the read of one path. A file that opens exists, so its status is
// asked only when the open fails (to tell a missing path from one that cannot be opened) and
// for a type that is not read at all. Memory that runs out while the file is read becomes
// the file's error ("read <path>: <message>").
PathOutcome examinePath(const std::string& path);

// What a read of a path ahead of its turn came to: the outcome one file at a time would give,
// or a path to be read at its turn (anything but a regular file on an ordinary file system, a
// file with one of the identities `own` by file number, a read that ran short of memory), or
// read at its turn with no other thread left (a path that shows the process itself).
enum class Ahead { Read, AtItsTurn, Alone };

// Reads `path` ahead of its turn, its allocations drawn from `allowance`. *out is the outcome
// when the result is Ahead::Read; *file is the file opened, if any, for the caller to close
// once the outcome is handed over (on a share a close is a round trip of its own).
Ahead examineAhead(const std::string& path, const std::vector<FileIdentity>& own,
                   MemoryAllowance& allowance, PathOutcome* out,
                   std::unique_ptr<InputFile>* file);

// The heap bytes an outcome holds.
uint64_t bytesHeld(const PathOutcome& outcome);

// The files in flight that the setting `value` asks for: a whole number from 2 to 256, else
// 1 (one at a time), whatever the text, so that a mistyped setting never stops a batch.
int jobsFromSetting(const char* value);

// Calls emit(i, outcome) for every path, in the list's order, on the calling thread, with the
// outcomes one file at a time would give. With jobs > 1 up to `jobs` files are read ahead on
// other threads where `pacing` finds the storage slow; outcomes read ahead hold at most
// `aheadMemory` bytes between them, beyond the memory of the file whose turn it is. `report`
// is the identity of the report, which is never read ahead; null means one at a time.
// emit may take the outcome's texts.
using EmitOutcome = std::function<void(size_t index, PathOutcome&& outcome)>;
constexpr uint64_t aheadMemoryDefault = uint64_t{8} << 20;
void examineAll(const std::vector<std::string>& paths, int jobs, const FileIdentity* report,
                const EmitOutcome& emit, PacingSettings pacing = {},
                uint64_t aheadMemory = aheadMemoryDefault);

}  // namespace veldmark
