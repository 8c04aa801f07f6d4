// Fuzzes the path rules: the extension that picks a reader, its lower-casing, and the last
// element of a path shown in progress lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "readers/metadata.h"
#include "readers/unicode.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_units.h"

namespace veldmark {
namespace fuzz {
namespace {

bool isSlash(char c) { return c == '/' || c == '\\'; }

void checkExtension(const std::string& path) {
  const std::string ext = pathExtension(path);
  if (ext.empty()) {
    for (size_t i = path.size(); i-- > 0 && !isSlash(path[i]);) {
      require(path[i] != '.', "no extension found in a last element with a dot");
    }
    return;
  }
  require(ext[0] == '.', "the extension does not start at a dot");
  require(ext.size() <= path.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0,
          "the extension is not the path's end");
  for (size_t i = 1; i < ext.size(); ++i) {
    require(ext[i] != '.' && !isSlash(ext[i]), "the extension runs past a dot or separator");
  }
}

// Lower-casing maps character for character: ASCII by the plain rule, stray bytes kept, and
// a second pass changes nothing.
void checkLowerCase(const std::string& text) {
  const std::string lower = toLowerSimple(text);
  require(toLowerSimple(lower) == lower, "lower-casing twice changes the text");
  const std::vector<Utf8Unit> in = utf8Units(text), out = utf8Units(lower);
  require(in.size() == out.size(), "lower-casing changed the number of characters");
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].cp < 0) {
      require(out[i].cp < 0 && out[i].bytes == in[i].bytes, "a stray byte was changed");
    } else if (in[i].cp < 0x80) {
      const long c = in[i].cp;
      require(out[i].cp == (c >= 'A' && c <= 'Z' ? c + 32 : c), "ASCII lower-cased wrongly");
    } else {
      require(out[i].cp >= 0, "a character became a stray byte");
    }
  }
}

void checkLastElement(const std::string& path) {
  // Which separators this platform knows, learnt from its own rule.
  static const bool backslashSeparates = lastPathElement("a\\b") == "b";
  auto separates = [](char c) { return c == '/' || (backslashSeparates && c == '\\'); };

  const std::string last = lastPathElement(path);
  require(!last.empty(), "the last element is empty");
  if (last.size() == 1 && separates(last[0])) return;  // nothing but separators or a root
  for (char c : last) require(!separates(c), "the last element holds a separator");
  require(path.find(last) != std::string::npos, "the last element is not part of the path");

  // For plain relative names both platforms agree on the answer.
  if (path.empty() || separates(path[0])) return;
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!plain && c != '/') return;
  }
  const size_t end = path.find_last_not_of('/');
  const size_t begin = path.rfind('/', end);
  const std::string want = path.substr(begin == std::string::npos ? 0 : begin + 1,
                                       begin == std::string::npos ? end + 1 : end - begin);
  require(last == want, "last element \"" + last + "\", expected \"" + want + "\"");
}

}  // namespace
}  // namespace fuzz
}  // namespace veldmark

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  veldmark::fuzz::checkExtension(path);
  veldmark::fuzz::checkLowerCase(path);
  veldmark::fuzz::checkLastElement(path);
  return 0;
}
