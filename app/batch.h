// The loop over the paths: what each path comes to, worked out one file at a time or with
// several files in flight, and handed to the caller strictly in the list's order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// The files in flight that the setting `value` asks for: a whole number from 2 to 256, else
// 1 (one at a time), whatever the text, so that a mistyped setting never stops a batch.
int jobsFromSetting(const char* value);

// Calls emit(i, outcome) for every path, in the list's order, on the calling thread.
// With jobs == 1 each path is examined only after the previous emit has returned. With more,
// a worker reads the first path while the calling thread waits; when it takes less than
// `slowFile`, the paths after it are examined one at a time until one takes `slowFile` or
// longer (storage that answers at once gains nothing from threads); from then on workers read up to
// `jobs` paths ahead at once and at most `jobs` outcomes wait. Only a regular file on an
// ordinary file system is read ahead, and only where the system can tell one (canLookAhead);
// every other path is examined at its turn, after every earlier emit has returned, so that it
// reads what a one-at-a-time run would: a FIFO, a device, a socket, a missing path, the file
// `report` or a console stream's file. A path that shows the process itself (/proc, cgroups,
// the links to its open files) is examined at its turn with no worker running. The outcomes
// that wait hold at most `aheadMemory` bytes of value lists and texts between them; a file
// that needs more is read at its turn instead. `report` null means one at a time.
// The outcome is handed over: emit may take its texts, so that a block of several MiB need
// not be held twice.
using EmitOutcome = std::function<void(size_t index, PathOutcome&& outcome)>;
constexpr std::chrono::microseconds slowFileDefault{250};
constexpr uint64_t aheadMemoryDefault = uint64_t{8} << 20;
void examineAll(const std::vector<std::string>& paths, int jobs, const FileIdentity* report,
                const EmitOutcome& emit, std::chrono::microseconds slowFile = slowFileDefault,
                uint64_t aheadMemory = aheadMemoryDefault);

}  // namespace veldmark
