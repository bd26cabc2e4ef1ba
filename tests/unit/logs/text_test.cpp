#include "logs/shared/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/json.h"
#include "common/strings.h"

namespace quillmere::logs {
namespace {

TEST(CompactWhitespaceTest, MatchesTheUnicodeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" \t a \v\f b\r\n", "a b"},
      {"one  two\t\tthree", "one two three"},
      {"no\xc2\xa0"
       "break",
       "no break"},
      {"em\xe2\x80\x83space \xe3\x80\x80 ideographic", "em space ideographic"},
      {"next\xc2\x85line", "next line"},
      {"bad \xff  byte", "bad \xff byte"},
      {"\x1c\x1d\x1e\x1f", "\x1c\x1d\x1e\x1f"},  // separators, not white space
      {"caf\xc3\xa9  au  lait", "caf\xc3\xa9 au lait"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(compactWhitespace(in), want) << in;
    EXPECT_EQ(compactWhitespace(in), strings::CompactWhitespace(in)) << in;
  }
}

// Text is tested sixteen or eight bytes at a time: a double space, a tab, a line end or a
// non-ASCII byte must be found at every position within and across those blocks (two of
// sixteen, one of eight and the rest byte by byte).
TEST(CompactWhitespaceTest, FindsEveryLooseByteAtEveryPosition) {
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  const std::string breakers[] = {"  ",       "\t",   " \t", "\r",   "\n",  "\v",
                                  "\xc2\xa0", "\xff", " ",   "\x7f", "\x01"};
  for (const std::string& breaker : breakers) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      const std::string in = base.substr(0, at) + breaker + base.substr(at);
      EXPECT_EQ(compactWhitespace(in), strings::CompactWhitespace(in))
          << "breaker " << testing::PrintToString(breaker) << " at " << at;
    }
  }
  // Which of them the quick test takes as compact text as it stands.
  for (const std::string& breaker : breakers) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      const std::string in = base.substr(0, at) + breaker + base.substr(at);
      const bool inner = at > 0 && at < base.size();
      const bool compact = breaker == "\x7f" || (breaker == " " && inner);
      EXPECT_EQ(isCompactASCII(in), compact)
          << "breaker " << testing::PrintToString(breaker) << " at " << at;
    }
  }
  for (std::size_t words = 1; words < 20; ++words) {
    std::string in = "w";
    for (std::size_t i = 1; i < words; ++i) in += i % 3 == 0 ? " wo" : " w";
    EXPECT_EQ(compactWhitespace(in), in);
    EXPECT_TRUE(isCompactASCII(in)) << in;
  }
}

// A plain line is quoted as it stands: every byte at every position of the blocks the test
// reads, against what the JSON writer makes of the text.
TEST(CompactWhitespaceTest, PlainTextIsExactlyWhatJSONQuotesAsItStands) {
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      const std::string in = base.substr(0, at) + static_cast<char>(b) + base.substr(at);
      std::string quoted;
      json::AppendQuoted(quoted, in);
      const bool asItStands = quoted == "\"" + in + "\"";
      EXPECT_EQ(isCompactPlainASCII(in), isCompactASCII(in) && asItStands)
          << "byte " << b << " at " << at;
    }
  }
  EXPECT_TRUE(isCompactPlainASCII(""));
  EXPECT_TRUE(isCompactPlainASCII("Accepted password for alice from 10.0.0.1 port 22 ssh2"));
  EXPECT_FALSE(isCompactPlainASCII("two  spaces"));
}

TEST(TrimSpaceTest, MatchesTheUnicodeRules) {
  const std::string cases[] = {
      "",
      " ",
      "a",
      " a ",
      "\ta b\r\n",
      "\v\fx\f\v",
      "x\x1f",
      "\x1fx",
      "\xc2\xa0"
      "a",
      "a\xc2\xa0",
      "a\xc2\x85",
      "\xe2\x80\x83"
      "a\xe3\x80\x80",
      "\xff",
      "a\xff",
      "\xc3\xa9",
      "\xc3\xa9 ",
      "  \xc3",
      "ok",
  };
  for (const std::string& in : cases) {
    EXPECT_EQ(trimSpace(in), strings::TrimSpace(in)) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace quillmere::logs
