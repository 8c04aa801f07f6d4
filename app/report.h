// The report file: where it lives, its blocks, and the first write that failed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/output_chain.h"
#include "platform/platform.h"
#include "readers/metadata.h"

namespace veldmark {

inline constexpr char reportFileName[] = "veldmarkmetadata.txt";

// The full path of the report in the platform's report directory.
std::string reportPath();

// The text of one block, before line ends and encoding.
std::string notFoundBlock(const std::string& path);
std::string metadataBlock(const std::string& path, const tiffTags& tags);

class Report {
 public:
  // Creates the report directory (ignoring failures) and creates or empties the report,
  // waiting while another run holds it; `beforeWaiting` gets the report's path once just
  // before such a wait. nullptr with *err = "open <path>: <message>" when the file cannot be
  // created.
  static std::unique_ptr<Report> open(
      std::string* err, const std::function<void(const std::string&)>& beforeWaiting = {});

  // Each block goes to the system in one write before this returns.
  void writeNotFound(const std::string& path);
  // Takes the record: its texts are let go once the block holds them.
  void writeMetadata(const std::string& path, tiffTags tags);

  // The system's text for the first write that failed, or empty when none did.
  const std::string& firstFailure() const { return firstFailure_; }
  const std::string& path() const { return path_; }
  // The report file's identity; false when the system cannot tell.
  bool identity(FileIdentity* out) const { return file_->identity(out); }

 private:
  Report(std::string path, std::unique_ptr<OutputFile> file);
  void write(const std::string& text);

  std::string path_;
  std::unique_ptr<OutputFile> file_;
  Cp1253Encoder encoder_;
  crlfWriter out_;
  std::string firstFailure_;
};

}  // namespace veldmark
