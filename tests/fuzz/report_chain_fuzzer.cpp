// Fuzzes the report's output chain (crlfWriter over the code page 1253 encoder) with arbitrary
// bytes, written whole and in two pieces, against an encoder built from the published table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/output_chain.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_units.h"

namespace veldmark {
namespace fuzz {
namespace {

// Code page 1253 as published: the character of each byte from 0x80, 0 where there is none.
constexpr uint16_t kHigh[128] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0, 0x2030, 0, 0x2039, 0, 0, 0, 0,  // 0x88
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0, 0x2122, 0, 0x203A, 0, 0, 0, 0,  // 0x98
    0x00A0, 0x0385, 0x0386, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x2015,  // 0xA8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x0384, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x0388, 0x0389, 0x038A, 0x00BB, 0x038C, 0x00BD, 0x038E, 0x038F,  // 0xB8
    0x0390, 0x0391, 0x0392, 0x0393, 0x0394, 0x0395, 0x0396, 0x0397,  // 0xC0
    0x0398, 0x0399, 0x039A, 0x039B, 0x039C, 0x039D, 0x039E, 0x039F,  // 0xC8
    0x03A0, 0x03A1, 0, 0x03A3, 0x03A4, 0x03A5, 0x03A6, 0x03A7,  // 0xD0
    0x03A8, 0x03A9, 0x03AA, 0x03AB, 0x03AC, 0x03AD, 0x03AE, 0x03AF,  // 0xD8
    0x03B0, 0x03B1, 0x03B2, 0x03B3, 0x03B4, 0x03B5, 0x03B6, 0x03B7,  // 0xE0
    0x03B8, 0x03B9, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BE, 0x03BF,  // 0xE8
    0x03C0, 0x03C1, 0x03C2, 0x03C3, 0x03C4, 0x03C5, 0x03C6, 0x03C7,  // 0xF0
    0x03C8, 0x03C9, 0x03CA, 0x03CB, 0x03CC, 0x03CD, 0x03CE, 0,  // 0xF8
};

// What the chain must put in the file for one write: line feeds as CR LF, every character
// as its code page byte, and one "?" for each character or stray byte the page lacks.
std::string expectedBytes(std::string_view text, bool* substituted) {
  std::string out;
  for (const Utf8Unit& u : utf8Units(text)) {
    if (u.cp == '\n') {
      out += "\r\n";
    } else if (u.cp >= 0 && u.cp < 0x80) {
      out += static_cast<char>(u.cp);
    } else {
      int byte = '?';
      for (int i = 0; i < 128; ++i) {
        if (kHigh[i] != 0 && kHigh[i] == u.cp) byte = 0x80 + i;
      }
      if (byte == '?') *substituted = true;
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
  bool substituted = false;
  const std::string want = expectedBytes(input, &substituted);
  const WriteResult r = chain.write(input);
  require(r.err.empty(), "a write to memory failed: " + r.err);
  require(r.unmappable == substituted, "the unmappable flag is wrong");
  require(file.writes == 1, "one write became " + std::to_string(file.writes) + " file writes");
  require(file.bytes == want, "the file bytes differ from the code page's");
  checkFileBytes(file.bytes);

  // The same encoder again, now in two writes: nothing may carry over from one to the next.
  const size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
  bool sub1 = false, sub2 = false;
  const std::string wantTwo =
      want + expectedBytes(input.substr(0, cut), &sub1) + expectedBytes(input.substr(cut), &sub2);
  require(chain.write(input.substr(0, cut)).unmappable == sub1, "first piece's flag is wrong");
  require(chain.write(input.substr(cut)).unmappable == sub2, "second piece's flag is wrong");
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
