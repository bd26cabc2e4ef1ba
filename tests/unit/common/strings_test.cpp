/*
 * Checks the Unicode string helpers against fixed inputs: trimming and splitting on white space,
 * case mapping and folding, UTF-8 decoding, quoting and clipping. Most tests walk a local table
 * and call one helper per row, with the quoted input attached to a failure so the broken row can
 * be told from its neighbours. Quote is thus both a tested function and the label maker for other
 * tests. The tests share no state and need no order.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmere::strings {
namespace {

TEST(Strings, CaseTablesAreAvailable) { EXPECT_TRUE(CaseMappingAvailable()); }

TEST(Strings, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, want;
  };
  // Only the ends are trimmed; the blank inside "a b" stays. Bytes that are not valid UTF-8 count
  // as text and come back unchanged.
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\u00a0no-break\u00a0", "no-break"},
      {"\u3000\u2028x\u2029\u202f\u205f", "x"},
      {"\u0085\u1680\u2000\u200ax\v\f\r", "x"},
      {"\u200bzero-width is not space\u200b", "\u200bzero-width is not space\u200b"},
      {" \xff ", "\xff"},
      {"\xe2\x80 ", "\xe2\x80"},  // a torn U+2028 is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Strings, AllTwentyFiveWhiteSpaceCodePoints) {
  int count = 0;
  // The sweep covers the whole code space, surrogates included. A count alone would miss one wrong
  // entry cancelling a missing one, so single code points are probed afterwards.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += IsSpace(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_TRUE(IsSpace(0x2007));
  EXPECT_FALSE(IsSpace(0x180E));  // Mongolian vowel separator left the property
  EXPECT_FALSE(IsSpace(0x200B));
}

TEST(Strings, FieldsAndCompactWhitespace) {
  // A run of mixed white space shrinks to one plain space, and runs at the ends vanish.
  EXPECT_EQ(CompactWhitespace("  one\t two\u00a0\u00a0three\n"), "one two three");
  EXPECT_EQ(CompactWhitespace(" \u3000 "), "");
  const auto words = Fields("a\u2003b  c");
  // Stops the test here on a wrong size, so that words[1] is not read out of range.
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1], "b");
}

TEST(Strings, ToLowerSimpleMapping) {
  struct Case {
    std::string_view in, want;
  };
  // Each broken byte comes out as U+FFFD. "A\xff" and "B" are separate literals because a hex
  // escape would otherwise take the B as another digit.
  const Case cases[] = {
      {"ABC-xyz_09", "abc-xyz_09"},
      {"ÄÖÜ ÉÈ", "äöü éè"},
      {"ΣΑΣ", "σασ"},   // simple mapping: no final-sigma rule
      {"\u212a", "k"},  // Kelvin sign
      {"ǅ", "ǆ"},
      {"İ", "i"},  // simple mapping of U+0130 is plain i
      {"ß", "ß"},
      {"A\xff"
       "B",
       "a\uFFFDb"},
      {"\xc3", "\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
}

TEST(Strings, EqualFoldBySimpleCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Simple folding maps one character to one character, so "ß" does not match "ss". The "a" and
  // "ab" row shows that a common prefix is not enough.
  const Case cases[] = {
      {"Server_URL", "server_url", true},
      {"ſ", "s", true},
      {"ſ", "S", true},
      {"ς", "σ", true},
      {"ς", "Σ", true},
      {"\u212a", "k", true},
      {"ÄB", "äb", true},
      {"ß", "ss", false},
      {"a", "ab", false},
      {"", "", true},
      {"key", "kex", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    // The swapped call checks that the result does not depend on argument order.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

TEST(Strings, DecodeCountsAnInvalidByteAsOneCharacter) {
  struct Case {
    std::string_view in;
    std::size_t runes;
    bool valid;
  };
  const Case cases[] = {
      {"héllo", 5, true},
      {"\xff\xfe", 2, false},
      {"\xc0\xaf", 2, false},          // overlong "/"
      {"\xed\xa0\x80", 3, false},      // an encoded surrogate
      {"\xf4\x90\x80\x80", 4, false},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", 1, true},
      {"\xe2\x82", 2, false},
  };
  for (const Case& c : cases) {
    std::size_t runes = 0;
    bool valid = true;
    // The loop ends only because DecodeRune consumes at least one byte of non-empty input, even
    // when that byte is invalid.
    for (std::string_view rest = c.in; !rest.empty(); ++runes) {
      const Rune r = DecodeRune(rest);
      // A genuine U+FFFD in the text takes three bytes, so the size of 1 is what marks a decoding
      // error.
      valid = valid && !(r.value == kReplacementChar && r.size == 1);
      rest.remove_prefix(r.size);
    }
    EXPECT_EQ(runes, c.runes) << Quote(c.in);
    EXPECT_EQ(valid, c.valid) << Quote(c.in);
  }
  std::string out;
  AppendRune(out, 0x1F600);
  // A surrogate has no valid UTF-8 form, so U+FFFD is appended in its place.
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\uFFFD");
}

TEST(Strings, QuoteEscapesLikeAMessageQuote) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\u0085", R"("\u0085")"},
      {"\u2028", R"("\u2028")"},
      {"\u200b\u00ad", R"("\u200b\u00ad")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\u00a0", R"("\u00a0")"},
      {"日本 é", "\"日本 é\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Strings, ClipCutsLongOutsideValuesAtACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // The count in the suffix is what was dropped: 300 - 256 = 44. "abü" has 4 bytes and a limit of
  // 3 falls inside "ü", so the cut moves back to 2 and 2 bytes are reported.
  const Case cases[] = {
      {"short", 256, "short"},
      {std::string(256, 'a'), 256, std::string(256, 'a')},
      {std::string(300, 'a'), 256, std::string(256, 'a') + "... (44 bytes cut)"},
      // "ü" is two bytes: a cut through it keeps the character whole or not at all.
      {"abü", 3, "ab... (2 bytes cut)"},
      {"abüc", 4, "abü... (1 bytes cut)"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Clip(c.in, c.max), c.want) << Quote(c.in);
  // Without a second argument the limit is 256, hence 100000000 - 256 = 99999744. Comparing sizes
  // keeps a failure from printing the huge string.
  EXPECT_EQ(Clip(std::string(100'000'000, 'x')).size(),
            256 + std::string("... (99999744 bytes cut)").size());
}

}  // namespace
}  // namespace quillmere::strings
