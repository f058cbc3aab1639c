#pragma once
// Text forms of the reference library: %q quoting and its UTF-8 reading.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::wire {

// strconv.Quote: double-quoted, printable runes kept, the rest escaped
// (\n \t ..., \xNN for bytes that are not UTF-8, \uXXXX and \UXXXXXXXX).
std::string Quote(std::string_view s);

// Decodes one rune at s[i]; an invalid sequence gives U+FFFD with size 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size);
void AppendRune(std::string& out, char32_t r);
// unicode.IsPrint
bool IsPrint(char32_t r);

// Text that no stored field may hold: NUL characters (raw or as \u0000),
// bytes that are not UTF-8, and \u escapes of lone surrogates. Request
// bodies are refused with this before they are decoded; the message says why.
Status CheckBodyText(std::string_view json);
// The same rule for plain text from outside a body (a path segment, a
// multipart file name): no NUL characters, nothing that is not UTF-8.
Status CheckText(std::string_view text);

}  // namespace vostrel::wire
