// The command-line driver.
#include "app/driver.h"

#include <memory>

#include "app/batch.h"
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
  // Without a word, a run that waits for another (stopped, or held at an input) would look
  // hung after its banner.
  std::unique_ptr<Report> report = Report::open(&err, [](const std::string& path) {
    writeConsole(ConsoleStream::Err, "Waiting for another run of Veldmark that is using " + path +
                                         "...\n");
  });
  if (!report) {
    writeConsole(ConsoleStream::Err, "Failed to create output file: " + err + "\n");
    return 1;
  }

  const std::string total = std::to_string(req.paths.size());
  // Files in flight pay off only where each operation is a round trip (a network share, a
  // slow disk), so they are asked for, never assumed. Without the report's identity no path
  // could be told apart from the report, and every one is read in turn.
  std::string setting;
  int jobs = environmentVariable("VELDMARK_JOBS", &setting) ? jobsFromSetting(setting.c_str()) : 1;
  FileIdentity reportId;
  const bool known = jobs > 1 && report->identity(&reportId);
  examineAll(req.paths, jobs, known ? &reportId : nullptr,
             [&](size_t i, PathOutcome&& outcome) {
               const std::string& path = req.paths[i];
               if (!outcome.found) {
                 report->writeNotFound(path);
                 return;
               }
               report->writeMetadata(path, std::move(outcome.meta));
               writeConsole(ConsoleStream::Out, "[" + std::to_string(i + 1) + "/" + total +
                                                    "] Processed " + lastPathElement(path) + "\n");
             });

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
