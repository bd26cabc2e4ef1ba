// The text helpers every concern of the package uses, with fast paths for the ASCII that nearly
// every log line is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/strings.h"

namespace quillmere::logs {

// strings::TrimSpace, with the common case decided by two bytes: text that starts and ends with
// an ASCII byte that is not white space is returned as it is (no rune is decoded).
inline std::string_view trimSpace(std::string_view s) noexcept {
  auto plain = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u != ' ' && (u < '\t' || u > '\r');
  };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  return strings::TrimSpace(s);
}

// Every run of white space made one blank, none at either end.
std::string compactWhitespace(std::string_view value);
// Appends the compact form of `value` to `out`.
void appendCompactWhitespace(std::string& out, std::string_view value);
// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// The length of `text` cut to at most `max` bytes without splitting a UTF-8 character (an
// invalid byte is a character of its own): `text`'s own length when it is no longer.
std::size_t cutLength(std::string_view text, std::size_t max) noexcept;
// `text` cut so.
inline std::string_view cutText(std::string_view text, std::size_t max) noexcept {
  return text.substr(0, cutLength(text, max));
}

// True when `value` is printable ASCII words split by single blanks, with none at either end:
// its own compact form. False for anything else, even text that is compact by other rules.
bool isCompactASCII(std::string_view value) noexcept;
// The same, and no byte of it is one that a JSON string escapes: it is quoted as it stands.
bool isCompactPlainASCII(std::string_view value) noexcept;

}  // namespace quillmere::logs
