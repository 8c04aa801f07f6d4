// The loop over the paths: what each path comes to, worked out one file at a time or with
// several files in flight, and handed to the caller strictly in the list's order.
#pragma once

#include <chrono>
#include <cstddef>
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
// for a type that is not read at all.
PathOutcome examinePath(const std::string& path);

// The files in flight that the setting `value` asks for: a whole number from 2 to 256, else
// 1 (one at a time), whatever the text, so that a mistyped setting never stops a batch.
int jobsFromSetting(const char* value);

// Calls emit(i, outcome) for every path, in the list's order, on the calling thread.
// With jobs == 1 each path is examined only after the previous emit has returned. With more,
// the paths are still examined one at a time until two in a row take `slowFile` or longer
// (storage that answers at once gains nothing from threads); from then on worker threads
// examine up to `jobs` paths at once and at most `jobs` outcomes wait. A path that opens onto
// the file `report` or a console stream's file (or onto a file whose identity cannot be told),
// or whose open or read runs short of descriptors or memory, is examined only at its turn,
// after every earlier emit has returned, so that it reads what a one-at-a-time run would.
// `report` null means one at a time.
using EmitOutcome = std::function<void(size_t index, const PathOutcome& outcome)>;
constexpr std::chrono::microseconds slowFileDefault{250};
void examineAll(const std::vector<std::string>& paths, int jobs, const FileIdentity* report,
                const EmitOutcome& emit, std::chrono::microseconds slowFile = slowFileDefault);

}  // namespace veldmark
