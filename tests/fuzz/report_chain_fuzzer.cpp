// Fuzzes the report's output chain (crlfWriter over the code page 1253 encoder) with arbitrary
// bytes, written whole and in two pieces, against code page 1253 as glibc's iconv reads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/output_chain.h"
#include "cp1253_iconv_table.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_units.h"

namespace veldmark {
namespace fuzz {
namespace {

// Code page 1253 from iconv, made at build time: the character of each byte from 0x80.
constexpr const uint32_t (&kHigh)[128] = kIconvCp1253High;

// What the chain must put in the file for one write: line feeds as CR LF, every character
// as its code page byte, and one "?" for each character or stray byte the page lacks.
std::string expectedBytes(std::string_view text) {
  std::string out;
  for (const Utf8Unit& u : utf8Units(text)) {
    if (u.cp == '\n') {
      out += "\r\n";
    } else if (u.cp >= 0 && u.cp < 0x80) {
      out += static_cast<char>(u.cp);
    } else {
      int byte = '?';
      for (int i = 0; i < 128; ++i) {
        if (kHigh[i] != 0 && kHigh[i] == static_cast<uint32_t>(u.cp)) byte = 0x80 + i;
      }
      out += static_cast<char>(byte);
    }
  }
  return out;
}

struct MemoryOutput : OutputFile {
  bool write(const void* data, size_t n, std::string* err) override {
    ++writes;
    if (!failure.empty()) {
      *err = failure;
      return false;
    }
    bytes.append(static_cast<const char*>(data), n);
    return true;
  }
  std::string bytes, failure;
  int writes = 0;
};

void checkFileBytes(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(out[i]);
    require(b < 0x80 || kHigh[b - 0x80] != 0, "byte " + std::to_string(b) + " has no character");
    require(b != '\n' || (i > 0 && out[i - 1] == '\r'), "a line feed without CR");
  }
}

void checkChain(std::string_view input) {
  MemoryOutput file;
  Cp1253Encoder encoder(&file);
  crlfWriter chain(&encoder);
  const std::string want = expectedBytes(input);
  const WriteResult r = chain.write(input);
  require(r.err.empty(), "a write to memory failed: " + r.err);
  require(file.writes == 1, "one write became " + std::to_string(file.writes) + " file writes");
  require(file.bytes == want, "the file bytes differ from the code page's");
  checkFileBytes(file.bytes);

  // The same encoder again, now in two writes: nothing may carry over from one to the next.
  const size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
  const std::string wantTwo =
      want + expectedBytes(input.substr(0, cut)) + expectedBytes(input.substr(cut));
  require(chain.write(input.substr(0, cut)).err.empty(), "first piece's write failed");
  require(chain.write(input.substr(cut)).err.empty(), "second piece's write failed");
  require(file.bytes == wantTwo, "split writes differ from the code page's bytes");

  MemoryOutput broken;
  broken.failure = "write fuzz-report: No space left on device";
  Cp1253Encoder brokenEncoder(&broken);
  crlfWriter brokenChain(&brokenEncoder);
  require(brokenChain.write(input).err == broken.failure, "a failed write went unreported");
}

}  // namespace
}  // namespace fuzz
}  // namespace veldmark

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veldmark::fuzz::checkChain(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
