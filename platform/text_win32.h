// Text conversions and system error texts shared by the Win32 platform files.
#pragma once

#include <string>

namespace veldmark {

// UTF-16 as the system holds it to UTF-8. An unpaired surrogate, which file names may hold,
// keeps a three-byte form of its own, so that toUtf16 gives back the very same name.
std::string toUtf8(const wchar_t* text, size_t n);
std::string toUtf8(const std::wstring& text);

// UTF-8 to UTF-16, the inverse of toUtf8. A byte that starts no valid sequence becomes U+FFFD.
std::wstring toUtf16(const std::string& text);

// The system's message for an error code (a Win32 error or an HRESULT), in US English where
// the system has it, without trailing line breaks; "winapi error #<code>" when there is none.
std::string systemMessage(unsigned long code);

}  // namespace veldmark
