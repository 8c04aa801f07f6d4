// The two pieces of Unicode character data the readers need, locale-free.
#pragma once

#include <string>
#include <string_view>

namespace veldmark {

// Replaces every character of the UTF-8 text by its simple (one-to-one) lower-case mapping.
// Bytes that are not valid UTF-8 pass through unchanged.
std::string toLowerSimple(const std::string& text);

// True when the UTF-8 text is empty or every character has the White_Space property.
bool isUnicodeBlank(const std::string& text);

// Decodes one UTF-8 character at text[i]. Returns the code point and sets *len to its byte
// length, or returns -1 with *len = 1 for a byte that does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
long decodeUtf8(std::string_view text, size_t i, size_t* len);

// Appends the UTF-8 form of code point cp to *out.
void appendUtf8(unsigned long cp, std::string* out);

}  // namespace veldmark
