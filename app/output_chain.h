// The report's output chain: crlfWriter over the code page 1253 encoder over the file.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veldmark {

// What one write through the chain came to: `err` holds the system's failure text when the
// bytes did not all reach the file.
struct WriteResult {
  std::string err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult write(std::string_view bytes) = 0;
};

// Turns every line feed into CR LF, blind to what precedes it, and hands the result on in a
// single write; returns what the next stage returns.
struct crlfWriter : Writer {
  explicit crlfWriter(Writer* next) : w(next) {}
  WriteResult write(std::string_view bytes) override;
  Writer* w;
};

// Encodes UTF-8 into code page 1253 and writes each call's bytes to the file in one write.
// A character outside the code page, or a byte that is not valid UTF-8, becomes one "?".
class Cp1253Encoder : public Writer {
 public:
  explicit Cp1253Encoder(OutputFile* file) : file_(file) {}
  WriteResult write(std::string_view bytes) override;

 private:
  OutputFile* file_;
  std::string scratch_;  // reused between writes; never holds bytes back
};

// Appends the code page 1253 form of UTF-8 `text` to *out; false when a "?" stood in for a
// character or byte that has no form there.
bool encodeCp1253(std::string_view text, std::string* out);

}  // namespace veldmark
