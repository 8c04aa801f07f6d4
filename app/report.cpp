// The report's location, block layout and write bookkeeping.
#include "app/report.h"

#include <utility>

namespace veldmark {
namespace {

// "%-30s: %s\n": the label padded to 30 columns, so the colon stands in column 31.
void appendLine(const char* label, const std::string& value, std::string* out) {
  size_t start = out->size();
  out->append(label);
  // Measured from `start`, since *out already holds the lines before this one. "Pixel Scale" is 11
  // bytes, so 19 spaces follow; a label of 30 bytes or more gets none.
  size_t width = out->size() - start;
  if (width < 30) out->append(30 - width, ' ');
  out->append(": ");
  out->append(value);
  out->push_back('\n');
}

}  // namespace

std::string reportPath() { return joinPath(reportDirectory(), reportFileName); }

std::string notFoundBlock(const std::string& path) { return path + "\n? File not found\n"; }

std::string metadataBlock(const std::string& path, const tiffTags& tags) {
  std::string text;
  // Five lines of label, separator and line feed take 5 x 33 = 165 bytes, which leaves 91 for the
  // values before the text has to grow.
  text.reserve(path.size() + 256);
  text.append(path);
  text.push_back('\n');
  appendLine("Model Tie Point", tags.ModelTiePoint, &text);
  appendLine("Pixel Scale", tags.PixelScale, &text);
  appendLine("Image Width", tags.ImageWidth, &text);
  appendLine("Image Height", tags.ImageHeight, &text);
  // The four lines above appear even with empty values; this one only for a record that carries an
  // error.
  if (!tags.Err.empty()) appendLine("Error", tags.Err, &text);
  return text;
}

// out_ points at encoder_ inside this object, so a Report must stay at one address; file_ has to
// be initialized before encoder_ takes its pointer.
Report::Report(std::string path, std::unique_ptr<OutputFile> file)
    : path_(std::move(path)), file_(std::move(file)), encoder_(file_.get()), out_(&encoder_) {}

std::unique_ptr<Report> Report::open(
    std::string* err, const std::function<void(const std::string&)>& beforeWaiting) {
  createDirectories(reportDirectory());
  std::string path = reportPath();
  std::function<void()> told;
  // Captures by reference, so it is valid only during this call; without a callback `told` stays
  // empty.
  if (beforeWaiting) told = [&] { beforeWaiting(path); };
  std::unique_ptr<OutputFile> file = createReportFile(path, err, told);
  if (!file) return nullptr;
  return std::unique_ptr<Report>(new Report(std::move(path), std::move(file)));
}

void Report::writeNotFound(const std::string& path) { write(notFoundBlock(path)); }

void Report::writeMetadata(const std::string& path, tiffTags tags) {
  std::string block;
  {
    const tiffTags values = std::move(tags);  // freed here, before the chain makes its copies
    block = metadataBlock(path, values);
  }
  write(block);
}

void Report::write(const std::string& text) {
  WriteResult r = out_.write(text);
  // Later blocks are still attempted after a failure, but the first text is kept, and runDriver
  // turns it into exit status 1.
  if (!r.err.empty() && firstFailure_.empty()) firstFailure_ = std::move(r.err);
}

}  // namespace veldmark
