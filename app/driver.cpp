// The command-line driver.
#include "app/driver.h"

#include <memory>

#include "app/report.h"
#include "platform/platform.h"
#include "readers/metadata.h"

namespace veldmark {

RunRequest parseArguments(const std::vector<std::string>& args) {
  RunRequest req;
  if (args.empty()) {
    req.useDialog = true;
  } else if (args[0] == "-a" || args[0] == "-b") {
    req.paths.assign(args.begin() + 1, args.end());
    req.useDialog = args[0] == "-a" && req.paths.empty();
    req.usageError = args[0] == "-b" && req.paths.empty();
  } else {
    req.paths = args;
  }
  return req;
}

int runDriver(const std::vector<std::string>& args) {
  writeConsole(ConsoleStream::Out, bannerLine);
  RunRequest req = parseArguments(args);
  if (req.useDialog) {
    std::string err;
    switch (showImageDialog(&req.paths, &err)) {
      case DialogOutcome::Cancelled:
        return 0;
      case DialogOutcome::Failed:
        writeConsole(ConsoleStream::Err, "Error opening file dialog: " + err + "\n");
        return 1;
      case DialogOutcome::Chosen:
        if (req.paths.empty()) return 0;
        break;
    }
  }
  if (req.usageError) {
    writeConsole(ConsoleStream::Err, "Usage: veldmark.exe -b <imagefile>\n");
    return 1;
  }

  std::string err;
  std::unique_ptr<Report> report = Report::open(&err);
  if (!report) {
    writeConsole(ConsoleStream::Err, "Failed to create output file: " + err + "\n");
    return 1;
  }

  const std::string total = std::to_string(req.paths.size());
  for (size_t i = 0; i < req.paths.size(); ++i) {
    const std::string& path = req.paths[i];
    if (!pathExists(path)) {
      report->writeNotFound(path);
      continue;
    }
    report->writeMetadata(path, extractMetadata(path));
    writeConsole(ConsoleStream::Out, "[" + std::to_string(i + 1) + "/" + total + "] Processed " +
                                         lastPathElement(path) + "\n");
  }

  // A report that lost a write must not be announced as written.
  if (!report->firstFailure().empty()) {
    writeConsole(ConsoleStream::Err, "Failed to write output file: " + report->firstFailure() + "\n");
    return 1;
  }
  writeConsole(ConsoleStream::Out, "\n\xE2\x9C\x85 Metadata for " + total +
                                       " image(s) written to " + report->path() + "\n");
  return 0;
}

}  // namespace veldmark
