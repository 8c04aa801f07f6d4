// Stands in for libFuzzer where it is not linked: runs the harness once over every file named
// on the command line, and over every file below each directory named there (in name order),
// so seeds and saved crashers replay in any build. Each input's name goes to standard error
// first, so the last name shown is the one that broke. A missing directory is skipped; no
// input at all is a failure, since it means the replay checked nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.u8string().c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "replay %s\n", file.u8string().c_str());
  static const uint8_t none = 0;
  LLVMFuzzerTestOneInput(bytes.empty() ? &none : reinterpret_cast<const uint8_t*>(bytes.data()),
                         bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t inputs = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
      if (!fs::exists(arg, ec)) {
        std::fprintf(stderr, "skipping missing %s\n", argv[i]);
        continue;
      }
      ok = replay(arg) && ok;
      ++inputs;
      continue;
    }
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
      ok = false;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      ok = replay(f) && ok;
      ++inputs;
    }
  }
  std::fprintf(stderr, "replayed %s inputs\n", std::to_string(inputs).c_str());
  return ok && inputs > 0 ? 0 : 1;
}
