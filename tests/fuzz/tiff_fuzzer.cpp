// Fuzzes the TIFF reader in memory; see reader_harness.h for what is checked.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veldmark::fuzz::checkReader(veldmark::oracle::Format::TIFF, data, size);
  return 0;
}
