// The checks every reader harness makes on one input: the record matches the format model,
// has a sound shape, is the same when the file's size is hidden, and a failed read anywhere
// becomes that read's failure text and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "readers/jpeg_reader.h"
#include "readers/png_reader.h"
#include "readers/tiff_reader.h"
#include "tests/fuzz/fault_file.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/reader_oracle.h"

namespace veldmark {
namespace fuzz {

inline tiffTags readWith(oracle::Format f, InputFile& file) {
  switch (f) {
    case oracle::Format::TIFF: return readTIFFFile(file);
    case oracle::Format::JPEG: return readJPEGFile(file);
    case oracle::Format::PNG: break;
  }
  return readPNGFile(file);
}

// Picks what varies from input to input (where the JPEG lands, which read fails and how),
// so that an input that breaks a check always breaks it again. The library's hash runs
// uninstrumented; a byte loop here paid for coverage counters on every byte of the input.
inline uint32_t inputHash(std::string_view bytes) {
  const size_t h = std::hash<std::string_view>{}(bytes);
  return static_cast<uint32_t>(h ^ (h >> 16 >> 16));
}

// The re-reads (size hidden, one read failed) of an input over this size run on a share of
// such inputs only, and only where the fuzzer asks for it (see rereadShare).
constexpr size_t rereadAlwaysUpTo = 4096;

// One in how many inputs over rereadAlwaysUpTo gets the re-reads, from VELDMARK_FUZZ_REREAD
// (fuzz_options.sh sets it for campaigns and CI's short run); 1, every input, when it is not
// set. A long value list costs the reader about 0.1 s per read under the sanitizers, far more
// than everything else an input costs, so re-reading all of them held a campaign to a small
// part of the inputs it can try. Which inputs get the re-reads follows from their bytes alone,
// and the replays run them on every input, so a crash always reproduces there.
inline uint32_t rereadShare() {
  static const uint32_t share = [] {
    const char* v = std::getenv("VELDMARK_FUZZ_REREAD");
    const unsigned long n = v ? std::strtoul(v, nullptr, 10) : 1;
    return n >= 1 && n <= 1024 ? static_cast<uint32_t>(n) : 1u;
  }();
  return share;
}

// The JPEG reader works through a file in 64 KiB blocks. The same bytes placed a little before
// or after the first block boundary, behind filler that the byte scan (zeros) or the segment
// walk (a start of image and comment segments) passes over, must still read as the model says.
inline void checkAcrossBlocks(std::string_view bytes, uint32_t h) {
  const size_t at = 65536 - 24 + h % 48;  // where the input's first byte lands
  // Kept from input to input (a harness runs one input at a time): two fresh buffers of up to
  // 128 KiB for every input cost more than all the reads of it.
  static std::string scanned, walked;
  scanned.assign(at, '\0');
  scanned += bytes;

  walked.assign("\xFF\xD8");
  for (size_t segment : {at - 2 - 100, size_t{100}}) {
    const size_t length = segment - 2;  // counts its own two bytes, not the marker
    walked += "\xFF\xFE";
    walked += static_cast<char>(length >> 8);
    walked += static_cast<char>(length & 0xFF);
    walked.append(length - 2, '\0');
  }
  walked += bytes;

  for (const std::string* padded : {&scanned, &walked}) {
    FaultFile file(*padded, padded->size());
    const tiffTags got = readJPEGFile(file);
    const tiffTags want = oracle::expected(oracle::Format::JPEG, *padded);
    if (!oracle::sameRecord(got, want)) {
      fail(std::string(padded == &scanned ? "behind zeros" : "behind comments") + " at " +
           std::to_string(at) + ": read " + oracle::describe(got) + ", the format says " +
           oracle::describe(want));
    }
  }
}

// Failure texts are built only on failure: a value list's text runs to 4 MiB, and joining two
// records' texts for every check of every input cost time and, in the doubling of the
// string, more than the 16 MiB a single allocation may take under the fuzzer.
inline void checkReader(oracle::Format f, const uint8_t* data, size_t size) {
  static const uint8_t none = 0;
  const std::string_view bytes(reinterpret_cast<const char*>(size ? data : &none), size);

  FaultFile plain(bytes, size);
  const tiffTags got = readWith(f, plain);
  const std::string shape = oracle::shapeProblem(f, got, "");
  if (!shape.empty()) fail(shape + " in " + oracle::describe(got));
  // Kept from input to input, so that a long value text is built without fresh pages.
  static tiffTags want;
  oracle::expectedInto(f, bytes, &want);
  if (!oracle::sameRecord(got, want)) {
    fail("read " + oracle::describe(got) + ", the format says " + oracle::describe(want));
  }

  const uint32_t h = inputHash(bytes);
  if (f == oracle::Format::JPEG) checkAcrossBlocks(bytes, h);

  // The share is taken from bits of the hash that the failed read's choice below leaves alone.
  if (size > rereadAlwaysUpTo && (h >> 20) % rereadShare() != 0) return;

  FaultFile sizeless(bytes, size);
  sizeless.sizeKnown = false;
  const tiffTags blind = readWith(f, sizeless);
  if (!oracle::sameRecord(blind, got)) {
    fail("without the size: " + oracle::describe(blind) + ", with it: " + oracle::describe(got));
  }

  if (plain.reads == 0) return;
  FaultFile faulty(bytes, size);
  faulty.failAt = static_cast<int>(h % static_cast<uint32_t>(plain.reads));
  faulty.failure = std::string(h & 0x10000 ? "seek" : "read") + " fuzz-input: Input/output error";
  const tiffTags hurt = readWith(f, faulty);
  const std::string hurtShape = oracle::shapeProblem(f, hurt, faulty.failure);
  if (!hurtShape.empty()) fail(hurtShape + " after a failed read: " + oracle::describe(hurt));
  if (hurt.Err != faulty.failure && hurt.Err != got.Err) {
    fail("failed read " + std::to_string(faulty.failAt) + " gave " + oracle::describe(hurt));
  }
  // Only the TIFF value lists may swallow a failure, and then just their own field.
  if (f != oracle::Format::TIFF && hurt.Err.empty() && !oracle::sameRecord(hurt, got)) {
    fail("a failed read changed the values: " + oracle::describe(hurt));
  }
}

}  // namespace fuzz
}  // namespace veldmark
