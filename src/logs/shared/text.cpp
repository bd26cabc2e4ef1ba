// The package's text helpers: white-space compaction and the hex digest of identities and
// fingerprints. Every line of every source is compacted, and nearly all of them are ASCII:
// those are compacted in one pass without decoding. Text with other bytes takes the Unicode
// path, which knows the no-break and other wide spaces.
#include "logs/shared/text.h"

#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/strings.h"

namespace quillmere::logs {

namespace {

enum class ByteClass : unsigned char { Word, Space, NonASCII };
constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) classes[c] = ByteClass::Space;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = ByteClass::NonASCII;
  return classes;
}();

ByteClass classOf(char c) noexcept { return kByteClasses[static_cast<unsigned char>(c)]; }

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// 0x80 in every byte of `x` that is zero, 0 in the others (no carry crosses a byte).
constexpr std::uint64_t zeroBytes(std::uint64_t x) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

}  // namespace

namespace {

// The bytes a JSON string does not hold as they stand, besides control bytes and those above
// 0x7F: the writer of every quoted value escapes them.
constexpr std::array<char, 5> kEscapedPrintable = {'"', '\\', '<', '>', '&'};

// True when `value` holds only printable ASCII words split by single spaces, with no space at
// either end: it is then its own compact form, which most log lines are; with `Plain`, also
// none of kEscapedPrintable. Sixteen or eight bytes are tested at a time; any control byte or
// byte above 0x7F sends the text down the full path.
template <bool Plain>
bool compactASCII(std::string_view value) noexcept {
  if (value.empty()) return true;
  if (value.front() == ' ' || value.back() == ' ') return false;
  const char* p = value.data();
  const std::size_t n = value.size();
  std::uint64_t spaceBefore = 0;  // 0x80 when the previous block ended with a space
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen at a time where the processor has SSE2 (every x86-64).
  {
    const __m128i control = _mm_set1_epi8(0x20);
    const __m128i blank = _mm_set1_epi8(' ');
    unsigned spaceCarry = 0;  // 1 when the previous block ended with a space
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // Signed: below 0x20 is a control byte or one above 0x7F.
      __m128i refused = _mm_cmplt_epi8(x, control);
      if constexpr (Plain) {
        for (const char c : kEscapedPrintable) {
          refused = _mm_or_si128(refused, _mm_cmpeq_epi8(x, _mm_set1_epi8(c)));
        }
      }
      const auto notPrintable = static_cast<unsigned>(_mm_movemask_epi8(refused));
      const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, blank)));
      if (notPrintable != 0 || (spaces & ((spaces << 1) | spaceCarry)) != 0) return false;
      spaceCarry = spaces >> 15;
    }
    spaceBefore = spaceCarry != 0 ? 0x80 : 0;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, p + i, 8);
    // A byte below 0x20 sets its high bit in x - 0x20...; a borrow only follows such a byte.
    std::uint64_t notPrintable = (x | (x - 0x20 * kEachByte)) & kHighBits;
    if constexpr (Plain) {
      for (const char c : kEscapedPrintable) {
        notPrintable |= zeroBytes(x ^ (static_cast<std::uint64_t>(c) * kEachByte));
      }
    }
    const std::uint64_t spaces = zeroBytes(x ^ (' ' * kEachByte));
    if (notPrintable != 0 || (spaces & ((spaces << 8) | spaceBefore)) != 0) return false;
    spaceBefore = spaces >> 56;
  }
  bool space = spaceBefore != 0;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || (c == ' ' && space)) return false;
    if constexpr (Plain) {
      for (const char e : kEscapedPrintable) {
        if (static_cast<char>(c) == e) return false;
      }
    }
    space = c == ' ';
  }
  return true;
}

}  // namespace

bool isCompactASCII(std::string_view value) noexcept { return compactASCII<false>(value); }

bool isCompactPlainASCII(std::string_view value) noexcept { return compactASCII<true>(value); }

void appendCompactWhitespace(std::string& out, std::string_view value) {
  if (isCompactASCII(value)) {
    out.append(value);
    return;
  }
  const std::size_t start = out.size();
  std::size_t i = 0;
  while (i < value.size()) {
    const ByteClass cls = classOf(value[i]);
    if (cls == ByteClass::NonASCII) {
      out.resize(start);
      out.append(strings::CompactWhitespace(value));
      return;
    }
    if (cls == ByteClass::Space) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < value.size() && classOf(value[end]) == ByteClass::Word) ++end;
    if (out.size() > start) out += ' ';
    out.append(value.data() + i, end - i);
    i = end;
  }
}

std::string compactWhitespace(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendCompactWhitespace(out, value);
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{2} * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

std::size_t cutLength(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text.size();
  // A cut at `max` splits a character only when a valid sequence starts in the three bytes
  // before it and runs past it; the first character found going back decides, since no byte
  // inside a valid sequence can start one.
  for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
    const std::size_t start = max - back;
    const auto lead = static_cast<unsigned char>(text[start]);
    if (lead < 0x80) return max;
    if (lead < 0xC0) continue;  // a continuation byte: its lead lies further back
    const strings::Rune rune = strings::DecodeRune(text.substr(start));
    if (rune.value == strings::kReplacementChar && rune.size == 1) return max;  // invalid
    return rune.size > back ? start : max;
  }
  return max;
}

}  // namespace quillmere::logs
