// The streaming JSON writer. It is the hot path of log batches, so strings are copied in
// runs of bytes that need no escape, found sixteen or eight bytes at a time; only a string
// shorter than sixteen is looked at byte by byte, which costs less than a call.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

void appendEscape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// 0x80 in some byte when a byte of `x` is zero (exact as a whole: set when and only when one
// is; the byte it marks may be off after the first zero, which does not matter here).
constexpr std::uint64_t anyZeroByte(std::uint64_t x) noexcept {
  return (x - kEachByte) & ~x & kHighBits;
}
constexpr std::uint64_t anyByteEqual(std::uint64_t x, unsigned char c) noexcept {
  return anyZeroByte(x ^ (c * kEachByte));
}

// True when the eight bytes of `x` are all copied as they are (class 0 of kByteClasses): no
// control byte, none of `" \ < > &`, nothing above 0x7F. A byte below 0x20 has its high bit
// set in x - 0x20 whatever borrow reaches it, a byte above 0x7F has it in x; a borrow only
// marks the byte after one of those, so a block is never taken for plain when it is not.
constexpr bool plainBlock(std::uint64_t x) noexcept {
  // x - 0x20 in every byte borrows into the high bit of a byte below 0x20, and only a byte
  // that is itself below 0x20 or above 0x7F (caught by `x` itself) starts a borrow.
  const std::uint64_t special = ((x - 0x20 * kEachByte) | x) & kHighBits;
  return (special | anyByteEqual(x, '"') | anyByteEqual(x, '\\') | anyByteEqual(x, '<') |
          anyByteEqual(x, '>') | anyByteEqual(x, '&')) == 0;
}

// The end of the run of plain bytes at `i`, eight at a time: at most seven plain bytes before
// the next byte that is not are left for the caller's byte-wise look.
std::size_t skipPlainWords(const char* data, std::size_t i, std::size_t size) noexcept {
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, data + i, 8);
    if (!plainBlock(x)) break;
  }
  return i;
}

#if defined(__SSE2__)
// Sixteen at a time where the processor has SSE2 (every x86-64), stopping at the first byte
// that is not plain; the rest of a string shorter than sixteen goes eight at a time.
std::size_t skipPlainBlocks(const char* data, std::size_t i, std::size_t size) noexcept {
  const __m128i control = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= size; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Signed: below 0x20 is a control byte or one above 0x7F.
    __m128i special = _mm_cmplt_epi8(x, control);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, amp));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  return skipPlainWords(data, i, size);
}
#else
std::size_t skipPlainBlocks(const char* data, std::size_t i, std::size_t size) noexcept {
  return skipPlainWords(data, i, size);
}
#endif

template <class T>
void appendChars(std::string& out, T value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The end of the plain bytes at the start of `s`. A string shorter than a block, most of
// the members of an event, is looked at byte by byte without a call.
std::size_t plainPrefix(std::string_view s) noexcept {
  std::size_t i = s.size() < 16 ? 0 : skipPlainBlocks(s.data(), 0, s.size());
  while (i < s.size() && kByteClasses[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

// AppendQuoted from byte `i` of `s`, the first that is not copied as it is: kept out of line,
// so that the plain case, nearly every string of a log batch, is a short call.
[[gnu::noinline]] void appendQuotedFrom(std::string& out, std::string_view s, std::size_t i) {
  const char* const data = s.data();
  const std::size_t size = s.size();
  out += '"';
  std::size_t runStart = 0;
  while (i < size) {
    i = skipPlainBlocks(data, i, size);
    if (i == size) break;
    const auto b = static_cast<unsigned char>(data[i]);
    const unsigned char cls = kByteClasses[b];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      out.append(data + runStart, i - runStart);
      appendEscape(out, b);
      runStart = ++i;
      continue;
    }
    const strings::Rune r = strings::DecodeRune(s.substr(i));
    if (r.size == 1) {  // an invalid byte
      out.append(data + runStart, i - runStart);
      out.append("\\ufffd", 6);
      runStart = ++i;
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(data + runStart, i - runStart);
      out.append(r.value == 0x2028 ? "\\u2028" : "\\u2029", 6);
      runStart = i += r.size;
    } else {
      i += r.size;
    }
  }
  out.append(data + runStart, size - runStart);
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  const std::size_t size = s.size();
  if (const std::size_t i = plainPrefix(s); i != size) return appendQuotedFrom(out, s, i);
  // Nearly every string of a log batch: written in one step, quotes and all.
  const char* const data = s.data();
  const std::size_t at = out.size();
  const std::size_t end = at + size + 2;
  out.resize_and_overwrite(end, [&](char* p, std::size_t) {
    p[at] = '"';
    std::memcpy(p + at + 1, data, size);
    p[end - 1] = '"';
    return end;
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
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t length = static_cast<std::size_t>(result.ptr - buffer);
  // "e-07" -> "e-7": a one-digit negative exponent has no leading zero.
  if (exponent && length >= 4 && buffer[length - 4] == 'e' && buffer[length - 3] == '-' &&
      buffer[length - 2] == '0') {
    buffer[length - 2] = buffer[length - 1];
    --length;
  }
  out_.append(buffer, length);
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
