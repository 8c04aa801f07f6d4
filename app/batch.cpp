// The loop over the paths, one at a time or with several files in flight.
#include "app/batch.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <new>
#include <system_error>

#include "app/in_flight.h"

namespace veldmark {
namespace {

constexpr int maxJobs = 256;
// A reader's deepest calls, a reader's and the C library's number formatting, take a few KiB;
// the rest is margin, for builds that check memory too.
constexpr size_t readerStack = 256 * 1024;

// The reader's record, or the file's error when memory ran out while it read.
tiffTags readGuarded(FileReader reader, InputFile& file, const std::string& path) {
  try {
    return reader(file);
  } catch (const std::bad_alloc&) {
    return failTags("read " + path + ": " +
                    std::make_error_code(std::errc::not_enough_memory).message());
  }
}

}  // namespace

Ahead examineAhead(const std::string& path, const std::vector<FileIdentity>& own,
                   MemoryAllowance& allowance, PathOutcome* out,
                   std::unique_ptr<InputFile>* file) {
  try {
    const FileReader reader = readerFor(path);
    FileIdentity id;
    const AheadLook look = lookAhead(path, &id, reader ? file : nullptr);
    if (look == AheadLook::Alone) return Ahead::Alone;
    // A file this run writes while it reads (the report, a console stream's file). The file
    // number alone decides: an overlay shows the same file under another device number, and
    // a chance match only sends a path to its turn.
    const auto ownFile = [&](const FileIdentity& o) { return o.file == id.file; };
    if (look != AheadLook::Regular || std::any_of(own.begin(), own.end(), ownFile))
      return Ahead::AtItsTurn;
    out->found = true;
    if (!reader) {
      out->meta = failTags(errUnsupported);
      return Ahead::Read;
    }
    (*file)->drawFrom(&allowance);
    out->meta = reader(**file);
    (*file)->drawFrom(nullptr);
    return Ahead::Read;
  } catch (const std::bad_alloc&) {
    // With other files in flight; at its turn it gets what it would alone.
    if (*file) (*file)->drawFrom(nullptr);
    *out = PathOutcome();
    return Ahead::AtItsTurn;
  }
}

uint64_t bytesHeld(const PathOutcome& o) {
  const tiffTags& t = o.meta;
  return t.ModelTiePoint.capacity() + t.PixelScale.capacity() + t.ImageWidth.capacity() +
         t.ImageHeight.capacity() + t.Err.capacity();
}

PathOutcome examinePath(const std::string& path) {
  PathOutcome result;
  const FileReader reader = readerFor(path);
  std::string err;
  std::unique_ptr<InputFile> file = reader ? openInputFile(path, &err) : nullptr;
  if (!file) {
    result.found = pathExists(path);
    if (result.found) result.meta = failTags(reader ? std::move(err) : errUnsupported);
    return result;
  }
  result.found = true;
  result.meta = readGuarded(reader, *file, path);
  return result;
}

int jobsFromSetting(const char* value) {
  if (!value || !*value) return 1;
  const char* end = value;
  while (*end) ++end;
  unsigned n = 0;
  auto r = std::from_chars(value, end, n);
  if (r.ec != std::errc() || r.ptr != end || n < 2 || n > maxJobs) return 1;
  return static_cast<int>(n);
}

void examineAll(const std::vector<std::string>& paths, int jobs, const FileIdentity* report,
                const EmitOutcome& emit, PacingSettings pacing, uint64_t aheadMemory) {
  // One path gains nothing from a second thread, and costs its start. A reader holds two
  // descriptors at once for a moment: the look at the path and the open file.
  size_t inFlight = std::min(paths.size(), static_cast<size_t>(jobs > 1 ? jobs : 1));
  if (report && inFlight > 1)
    inFlight = static_cast<size_t>(inputFileBudget(static_cast<int>(2 * inFlight)) / 2);
  if (!report || inFlight < 2 || !canLookAhead()) {
    for (size_t i = 0; i < paths.size(); ++i) emit(i, examinePath(paths[i]));
    return;
  }
  std::vector<FileIdentity> own{*report};
  for (ConsoleStream stream : {ConsoleStream::Out, ConsoleStream::Err}) {
    FileIdentity id;
    if (consoleIdentity(stream, &id)) own.push_back(id);
  }
  setThreadStackSize(readerStack);
  examineInFlight(paths, inFlight, std::move(own), aheadMemory, pacing, emit);
}

}  // namespace veldmark
