// UTF-16 and UTF-8 conversions and the system's error messages, for the Win32 platform files.
#include <windows.h>

#include "platform/text_win32.h"

namespace veldmark {

// Each unit yields at least one byte, so reserving n is a lower bound; text outside ASCII may make
// the string grow.
std::string toUtf8(const wchar_t* text, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned long cp = static_cast<unsigned short>(text[i]);
    // The bound on i + 1 keeps the look-ahead inside the text. A high surrogate at the end, or one
    // without a low surrogate after it, stays as it is and takes the three-byte branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n) {
      unsigned long low = static_cast<unsigned short>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string toUtf8(const std::wstring& text) { return toUtf8(text.data(), text.size()); }

std::wstring toUtf16(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned long cp = s[i];
    // Zero marks a byte that cannot lead: a continuation byte, C0 or C1 (only overlong forms), or
    // F5 and up (past U+10FFFF).
    size_t len = cp < 0x80 ? 1 : cp >= 0xC2 && cp <= 0xDF ? 2 : cp >= 0xE0 && cp <= 0xEF ? 3
               : cp >= 0xF0 && cp <= 0xF4 ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Strips the length bits from the lead byte: the mask is 0x1F, 0x0F or 0x07 for two, three
      // or four bytes.
      cp &= 0x7F >> len;
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      // Overlong forms and values past U+10FFFF are no characters; surrogates pass, as
      // toUtf8 writes them for unpaired ones.
      ok = cp >= (len == 3 ? 0x800ul : len == 4 ? 0x10000ul : 0x80ul) && cp <= 0x10FFFF;
    }
    if (!ok) {
      // Only one byte is skipped, so decoding resumes at the very next one: E2 82 41 becomes two
      // U+FFFD and then "A".
      out.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string systemMessage(unsigned long code) {
  // US English first, so that reports read the same on every system that has it; then
  // whatever language the system picks.
  const DWORD languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  for (DWORD lang : languages) {
    wchar_t buf[300];
    // No arguments are passed, so inserts such as %1 must stay as text. A message too long for buf
    // also returns 0 and moves on to the next language.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, lang, buf, 300, nullptr);
    if (n == 0) continue;
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
    return toUtf8(buf, n);
  }
  return "winapi error #" + std::to_string(code);
}

}  // namespace veldmark
