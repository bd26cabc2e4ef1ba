/*
 * Walks UTF-8 text one character at a time: DecodeRune yields a code point and the bytes it took,
 * and the trimming, splitting, folding and quoting loops advance by that size. Malformed input
 * still counts one byte, so the loops end on arbitrary bytes. Beyond ASCII, case mapping and the
 * printable test rest on one shared locale object, and fall back to ASCII-only behaviour without
 * it. Trimming and splitting return views into the caller's buffer, which must outlive them.
 */
#include "common/strings.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

namespace quillmere::strings {
namespace {

// The C.UTF-8 locale object for the Unicode case mappings, made once. The global locale
// is never changed: other code (and libraries) may depend on it staying "C".
locale_t caseLocale() noexcept {
  // Initialised once even when threads race here, and kept until the process ends. A failed
  // newlocale leaves a null object that is not retried, so each caller tests for null before it
  // uses a *_l function.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

bool isAscii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The start of the last character of `s` (an invalid trailing byte is its own character).
std::size_t lastRuneStart(std::string_view s) noexcept {
  // Needs a non-empty `s`, or end - 1 would wrap; TrimRightSpace calls it only while text is left.
  const std::size_t end = s.size();
  std::size_t start = end - 1;
  // A UTF-8 character has at most four bytes, so the walk back goes no further than that.
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // The candidate counts only if it decodes to exactly the remaining bytes. In "a\x80" the walk
  // stops at 'a', which has size 1 and not 2, so the stray 0x80 is returned as its own character.
  if (DecodeRune(s.substr(start)).size == end - start) return start;
  return end - 1;
}

void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first: two digits use shifts 4 and 0, so 0x1B gives "1b". Bits above the
  // requested digits are dropped, so the caller must choose a sufficient width.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Characters that a quoted message shows as they are. Invisible and format characters
// would hide what a value really holds, so they are escaped like controls.
bool isPrintable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (c == ' ') return true;
  if (IsSpace(c)) return false;
  // Soft hyphen, zero-width characters, direction controls, byte order mark, annotation marks and
  // tags. They are refused before the locale is asked, so its tables have no say in them.
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      (c >= 0xE0000 && c <= 0xE007F)) {
    return false;
  }
  const locale_t locale = caseLocale();
  if (locale == locale_t{}) return c < 0x7F;
  return iswprint_l(static_cast<wint_t>(c), locale) != 0;
}

// The two-character escape of a quote, a backslash or a C control character; empty for
// every other character.
std::string_view shortEscape(char32_t c) noexcept {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

// A character that is not shown as it is, by its code: \xHH for ASCII controls, else
// \uHHHH or \UHHHHHHHH.
void appendCodeEscape(std::string& out, char32_t c) {
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

}  // namespace

Rune DecodeRune(std::string_view s) noexcept {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t value;
  char32_t min;
  // The lead byte sets how many continuation bytes follow, its own payload bits and the smallest
  // value that length may carry. C0 and C1 could only begin overlong forms, and F5 and above would
  // exceed U+10FFFF, so they count as invalid, like a stray continuation byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // Keeps s[need] in bounds. A cut-off character is consumed byte by byte: "\xE2\x82" at the end
  // gives two replacement characters.
  if (s.size() <= need) return {kReplacementChar, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past the Unicode
  // range. Only one byte is consumed, so the bytes after it are examined afresh.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kReplacementChar, 1};
  }
  return {value, need + 1};
}

void AppendRune(std::string& out, char32_t c) {
  // Replaced because UTF-8 has no form for these values; what is appended can be read back by
  // DecodeRune.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsSpace(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    // The last byte alone cannot tell: U+3000 is E3 80 80, so the whole character must be found
    // first.
    const std::size_t start = lastRuneStart(s);
    if (!IsSpace(DecodeRune(s.substr(start)).value)) break;
    s = s.substr(0, start);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) noexcept { return TrimRightSpace(TrimLeftSpace(s)); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t wordStart = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    if (IsSpace(r.value)) {
      if (inWord) words.push_back(s.substr(wordStart, i - wordStart));
      inWord = false;
    } else if (!inWord) {
      wordStart = i;
      inWord = true;
    }
    i += r.size;
  }
  // A word that reaches the end of the text has no white space to close it in the loop.
  if (inWord) words.push_back(s.substr(wordStart));
  return words;
}

std::string CompactWhitespace(std::string_view s) {
  std::string out;
  // Enough for the whole result, since each joining blank stands for at least one byte of white
  // space in the input.
  out.reserve(s.size());
  for (std::string_view word : Fields(s)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

char32_t ToLowerRune(char32_t c) noexcept {
  if (c < 0x80) return static_cast<char32_t>(asciiLower(static_cast<char>(c)));
  const locale_t locale = caseLocale();
  if (locale == locale_t{}) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

char32_t ToUpperRune(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  const locale_t locale = caseLocale();
  if (locale == locale_t{}) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

bool CaseMappingAvailable() noexcept {
  const locale_t locale = caseLocale();
  // Tries a real pair, Greek capital alpha to small alpha, so a locale without such mappings also
  // counts as unavailable.
  return locale != locale_t{} && towlower_l(0x0391, locale) == 0x03B1;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (isAscii(s)) {
    std::transform(s.begin(), s.end(), std::back_inserter(out), asciiLower);
    return out;
  }
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    // The length can change, as an invalid byte grows to the three bytes of U+FFFD; the reserved
    // size is only a first guess.
    AppendRune(out, ToLowerRune(r.value));
    i += r.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  while (!a.empty() && !b.empty()) {
    const Rune ra = DecodeRune(a);
    const Rune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    // Invalid bytes all decode to U+FFFD, so two different ones match here.
    if (ra.value == rb.value) continue;
    // Going up and then down joins letters that share a capital: ς and σ both become Σ, then σ.
    // Lower-casing alone would keep them apart.
    if (ToLowerRune(ToUpperRune(ra.value)) != ToLowerRune(ToUpperRune(rb.value))) return false;
  }
  return a.empty() && b.empty();
}

bool HasPrefix(std::string_view s, std::string_view prefix) noexcept {
  return s.starts_with(prefix);
}
bool HasSuffix(std::string_view s, std::string_view suffix) noexcept { return s.ends_with(suffix); }

bool IsPrintable(char32_t c) noexcept { return isPrintable(c); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    const std::string_view bytes = s.substr(i, r.size);
    i += r.size;
    // The size tells an invalid byte from a genuine U+FFFD in the text, which takes three bytes
    // and goes on to the tests below.
    if (r.value == kReplacementChar && r.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
    } else if (const std::string_view escape = shortEscape(r.value); !escape.empty()) {
      out += escape;
    } else if (isPrintable(r.value)) {
      out.append(bytes);
    } else {
      appendCodeEscape(out, r.value);
    }
  }
  out += '"';
  return out;
}

std::string Clip(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t keep = max;
  // Back up over continuation bytes so the cut falls before a character's lead byte.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  // With max 2, "aé" (three bytes) backs up from the second byte of é to 1 and gives "a... (2
  // bytes cut)". The suffix comes on top of `max`, so the result can be longer than the limit.
  return fmt::format("{}... ({} bytes cut)", s.substr(0, keep), s.size() - keep);
}

}  // namespace quillmere::strings
