// Unicode-aware text helpers with the agent's exact rules: white space is the 25 code
// points of the Unicode White_Space property; lower-casing is the simple lower-case
// mapping; case-insensitive equality is simple case folding. An invalid UTF-8 byte counts
// as one character (U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::strings {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;    // kReplacementChar for an invalid byte
  std::size_t size;  // bytes consumed: 1 for an invalid byte, 0 only for empty input
};

// Decodes the first character of `s`.
Rune DecodeRune(std::string_view s) noexcept;
// Appends the UTF-8 form of `c` to `out`.
void AppendRune(std::string& out, char32_t c);

bool IsSpace(char32_t c) noexcept;
std::string_view TrimSpace(std::string_view s) noexcept;
std::string_view TrimLeftSpace(std::string_view s) noexcept;
std::string_view TrimRightSpace(std::string_view s) noexcept;
// The white-space separated words of `s` (Unicode white space).
std::vector<std::string_view> Fields(std::string_view s);
// The words of `s` joined with single blanks.
std::string CompactWhitespace(std::string_view s);

// Simple lower-case mapping; invalid bytes become U+FFFD (ASCII-only text is copied fast).
std::string ToLower(std::string_view s);
char32_t ToLowerRune(char32_t c) noexcept;
char32_t ToUpperRune(char32_t c) noexcept;
// True when the Unicode case tables (the C.UTF-8 locale object) are there; without them
// only ASCII letters change case. The entry checks this once at start.
bool CaseMappingAvailable() noexcept;
// Case-insensitive equality by simple case folding (ſ matches s, ς matches σ).
bool EqualFold(std::string_view a, std::string_view b) noexcept;

bool HasPrefix(std::string_view s, std::string_view prefix) noexcept;
bool HasSuffix(std::string_view s, std::string_view suffix) noexcept;
// `s` in double quotes with Go-style escapes (the %q of messages).
std::string Quote(std::string_view s);
// Whether Quote shows `c` as it is: a visible character or the blank, not a control, other
// white space, or an invisible or format character.
bool IsPrintable(char32_t c) noexcept;

// How much of a value from outside (a server-named path, a user name, a key) a log line or an
// error text cites, so that no single line grows without bound.
inline constexpr std::size_t kMaxCitedBytes = 256;
// `s` itself when it has at most `max` bytes; otherwise its first bytes up to `max` (never
// splitting a UTF-8 character) followed by "... (N bytes cut)".
std::string Clip(std::string_view s, std::size_t max = kMaxCitedBytes);

}  // namespace quillmere::strings
