// The streaming JSON writer. It is the hot path of log batches, so strings are copied in
// runs of bytes that need no escape, sixteen bytes at a time, each block stored before it is
// known to be plain (the room of QuotedSizeBound covers the bytes stored past the run); what
// is left of a run, fewer than sixteen bytes, takes two overlapping words.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/json.h"
#include "common/strings.h"

namespace quillmere::json {
namespace {

// For each byte: 0 when it is copied as it is, 1 when it starts a multi-byte character
// that must be checked, 2 when it is written as an escape.
constexpr std::array<unsigned char, 256> makeByteClasses() {
  std::array<unsigned char, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = 2;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) classes[b] = 2;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = 1;
  return classes;
}
constexpr std::array<unsigned char, 256> kByteClasses = makeByteClasses();

// Writes the escape of byte `b` (class 2 of kByteClasses) at `out`; returns its end.
char* writeEscape(char* out, unsigned char b) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  char shortForm = 0;
  switch (b) {
    case '"':
      shortForm = '"';
      break;
    case '\\':
      shortForm = '\\';
      break;
    case '\n':
      shortForm = 'n';
      break;
    case '\r':
      shortForm = 'r';
      break;
    case '\t':
      shortForm = 't';
      break;
    case '\b':
      shortForm = 'b';
      break;
    case '\f':
      shortForm = 'f';
      break;
    default:
      out[0] = '\\';
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[b >> 4];
      out[5] = kHex[b & 0xF];
      return out + 6;
  }
  out[0] = '\\';
  out[1] = shortForm;
  return out + 2;
}

char* writeText(char* out, std::string_view text) noexcept {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// A word with 0x01 in every byte, and one with 0x80 in every byte.
template <class Word>
constexpr Word kEachByte = static_cast<Word>(~Word{0}) / 0xFF;
template <class Word>
constexpr Word kHighBits = kEachByte<Word> * 0x80;

// 0x80 in some byte when a byte of `x` is zero (exact as a whole: set when and only when one
// is; the byte it marks may be off after the first zero, which does not matter here).
template <class Word>
constexpr Word anyZeroByte(Word x) noexcept {
  const Word borrowed = x - kEachByte<Word>;
  return borrowed & ~x & kHighBits<Word>;
}
template <class Word>
constexpr Word anyByteEqual(Word x, unsigned char c) noexcept {
  return anyZeroByte<Word>(x ^ (c * kEachByte<Word>));
}

// True when the bytes of `x` are all copied as they are (class 0 of kByteClasses): no
// control byte, none of `" \ < > &`, nothing above 0x7F.
template <class Word>
constexpr bool plainWord(Word x) noexcept {
  // x - 0x20 in every byte borrows into the high bit of a byte below 0x20, and only a byte
  // that is itself below 0x20 or above 0x7F (caught by `x` itself) starts a borrow: a word is
  // never taken for plain when it is not.
  const Word special = ((x - 0x20 * kEachByte<Word>) | x) & kHighBits<Word>;
  return (special | anyByteEqual(x, '"') | anyByteEqual(x, '\\') | anyByteEqual(x, '<') |
          anyByteEqual(x, '>') | anyByteEqual(x, '&')) == 0;
}

template <class Word>
Word load(const char* p) noexcept {
  Word x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The `end - in` bytes at `in`, at least one word and at most two, copied as two words that
// overlap when both are plain; false (and nothing moved) otherwise.
template <class Word>
bool copyAsTwoWords(const char*& in, const char* end, char*& out) noexcept {
  const auto left = static_cast<std::size_t>(end - in);
  const auto first = load<Word>(in), last = load<Word>(end - sizeof(Word));
  if (!plainWord(first) || !plainWord(last)) return false;
  std::memcpy(out, &first, sizeof(Word));
  std::memcpy(out + left - sizeof(Word), &last, sizeof(Word));
  in = end;
  out += left;
  return true;
}

// What is left of a run of plain bytes when fewer than sixteen remain: two words that overlap
// cover eight to fifteen bytes (or four to seven) in one test each; a word that holds a byte
// that is not plain, or the last three bytes, are looked at one by one.
void copyPlainTail(const char*& in, const char* end, char*& out) noexcept {
  const auto left = static_cast<std::size_t>(end - in);
  if (left >= 8 ? copyAsTwoWords<std::uint64_t>(in, end, out)
                : left >= 4 && copyAsTwoWords<std::uint32_t>(in, end, out)) {
    return;
  }
  while (in != end && kByteClasses[static_cast<unsigned char>(*in)] == 0) *out++ = *in++;
}

// Copies the run of plain bytes at `in` to `out`, up to the first byte that is not plain or
// `end`. A block of sixteen is stored whole before it is known to be all plain: the bytes it
// writes past the run are written over by what follows, and they fit in the room of
// QuotedSizeBound because at least sixteen bytes of the text were still to come.
void copyPlainRun(const char*& in, const char* end, char*& out) noexcept {
#if defined(__SSE2__)
  const __m128i control = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - in >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
    // Signed: below 0x20 is a control byte or one above 0x7F.
    __m128i special = _mm_cmplt_epi8(x, control);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, amp));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      const auto plain = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      in += plain;
      out += plain;
      return;
    }
    in += 16;
    out += 16;
  }
#else
  while (end - in >= 16) {
    const auto x = load<std::uint64_t>(in);
    if (!plainWord(x)) break;
    std::memcpy(out, &x, 8);
    in += 8;
    out += 8;
  }
  if (end - in >= 16) {  // a word that is not all plain
    while (kByteClasses[static_cast<unsigned char>(*in)] == 0) *out++ = *in++;
    return;
  }
#endif
  copyPlainTail(in, end, out);
}

// The character at `in`, which starts with a byte above 0x7F: copied when it is valid UTF-8
// other than U+2028 and U+2029, escaped otherwise. Kept out of line: most text has none.
[[gnu::noinline]] char* writeNonASCII(char* out, const char*& in, const char* end) noexcept {
  const strings::Rune r = strings::DecodeRune(std::string_view(in, end));
  if (r.size == 1) {  // an invalid byte
    ++in;
    return writeText(out, "\\ufffd");
  }
  const char* const start = in;
  in += r.size;
  if (r.value == 0x2028 || r.value == 0x2029) {
    return writeText(out, r.value == 0x2028 ? "\\u2028" : "\\u2029");
  }
  return writeText(out, std::string_view(start, r.size));
}

template <class T>
void appendChars(std::string& out, T value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

char* WriteQuoted(char* out, std::string_view s) noexcept {
  const char* in = s.data();
  const char* const end = in + s.size();
  *out++ = '"';
  for (;;) {
    copyPlainRun(in, end, out);
    if (in == end) break;
    const auto b = static_cast<unsigned char>(*in);
    if (kByteClasses[b] == 2) {
      out = writeEscape(out, b);
      ++in;
    } else {
      out = writeNonASCII(out, in, end);
    }
  }
  *out++ = '"';
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + QuotedSizeBound(s.size()), [&](char* p, std::size_t) noexcept {
    return static_cast<std::size_t>(WriteQuoted(p + at, s) - p);
  });
}

void Writer::newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * static_cast<std::size_t>(indent_), ' ');
}

// Places the separator before an element: nothing after a key (it wrote its own), a comma
// between elements, and the line break of the indented form.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  newline();
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::endObject() {
  --depth_;
  if (!first_) newline();
  out_ += '}';
  first_ = false;
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::endArray() {
  --depth_;
  if (!first_) newline();
  out_ += ']';
  first_ = false;
}

void Writer::key(std::string_view k) {
  beforeValue();
  AppendQuoted(out_, k);
  if (indent_ > 0) {
    out_.append(": ", 2);
  } else {
    out_ += ':';
  }
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

void Writer::int64(std::int64_t v) {
  beforeValue();
  appendChars(out_, v);
}

void Writer::boolean(bool v) {
  beforeValue();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::null() {
  beforeValue();
  out_.append("null", 4);
}

// The shortest digits that read back, laid out as plain decimals in the everyday range and
// with an exponent outside it ("1e+21", "1e-7"). JSON has no form for NaN or infinities:
// they are written as null rather than as an unreadable document.
void Writer::number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    out_.append("null", 4);
    return;
  }
  const double magnitude = std::fabs(v);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  if (!exponent) {
    char buffer[kPlainDecimalRoom];
    out_.append(buffer, WritePlainDecimal(buffer, v));
    return;
  }
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  std::size_t length = static_cast<std::size_t>(result.ptr - buffer);
  // "e-07" -> "e-7": a one-digit negative exponent has no leading zero.
  if (length >= 4 && buffer[length - 4] == 'e' && buffer[length - 3] == '-' &&
      buffer[length - 2] == '0') {
    buffer[length - 2] = buffer[length - 1];
    --length;
  }
  out_.append(buffer, length);
}

char* WritePlainDecimal(char* out, double v) noexcept {
  // The scientific form's digits are the shortest that read back; only the point moves.
  char sci[32];
  const char* const end =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* first = sci;
  if (*first == '-') *out++ = *first++;
  const char* const e = std::find(first, end, 'e');
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);  // from_chars takes no '+'
  char digits[24];
  std::size_t count = 0;
  digits[count++] = *first;
  for (const char* d = first + 2; d < e; ++d) digits[count++] = *d;  // after "d."
  const std::string_view all(digits, count);
  const auto copy = [&out](std::string_view text) {
    out = std::copy(text.begin(), text.end(), out);
  };
  const int wholeDigits = exponent + 1;
  if (wholeDigits <= 0) {
    copy("0.");
    out = std::fill_n(out, -wholeDigits, '0');
    copy(all);
  } else if (static_cast<std::size_t>(wholeDigits) >= count) {
    copy(all);
    out = std::fill_n(out, static_cast<std::size_t>(wholeDigits) - count, '0');
  } else {
    copy(all.substr(0, static_cast<std::size_t>(wholeDigits)));
    *out++ = '.';
    copy(all.substr(static_cast<std::size_t>(wholeDigits)));
  }
  return out;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      null();
      return;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      int64(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      beforeValue();
      appendChars(out_, v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      number(v.get<double>());
      return;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      beginArray();
      for (const Value& element : v) value(element);
      endArray();
      return;
    case Value::value_t::object:
      // nlohmann keeps members in a std::map: ascending byte order already.
      beginObject();
      for (const auto& [k, element] : v.items()) {
        key(k);
        value(element);
      }
      endObject();
      return;
  }
}

void Writer::member(std::string_view k, const std::map<std::string, std::vector<std::string>>& m) {
  key(k);
  beginObject();
  for (const auto& [mapKey, list] : m) member(mapKey, list);
  endObject();
}

void Writer::member(std::string_view k, const std::vector<std::string>& list) {
  key(k);
  beginArray();
  for (const std::string& item : list) string(item);
  endArray();
}

}  // namespace quillmere::json
