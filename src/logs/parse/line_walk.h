// The groups of a line that RE2 has matched, found by a walk over it.
//
// RE2 decides whether a line matches, with its DFA alone; the groups are then found by a
// walk over the matched line. Asking RE2 for the groups would run its capturing engines,
// several times slower than the DFA (they are most of the cost of a parse), and for these two
// patterns nothing is left to search for once the line is known to match: every group
// boundary is fixed by the characters around it (see the walks of the syslog and nginx
// parsers). The unit tests check the walks against RE2's own groups on tricky and on random
// lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quillmere::logs {

// RE2's \s in Latin-1 mode.
constexpr bool isRegexSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
constexpr bool isRegexDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A position in a line that matched; each step moves over one element of the pattern.
class Walk {
 public:
  explicit Walk(std::string_view text) : text_(text) {}

  std::size_t pos() const noexcept { return pos_; }
  char peek() const noexcept { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip(std::size_t n) noexcept { pos_ = std::min(pos_ + n, text_.size()); }
  template <class Pred>
  void skipWhile(Pred pred) noexcept {
    while (pos_ < text_.size() && pred(text_[pos_])) ++pos_;
  }
  void skipSpaces() noexcept { skipWhile(isRegexSpace); }
  void skipToken() noexcept {
    skipWhile([](char c) { return !isRegexSpace(c); });
  }
  // Moves to the next of `chars` (or to the end).
  void skipTo(std::string_view chars) noexcept {
    pos_ = std::min(text_.find_first_of(chars, pos_), text_.size());
  }
  std::string_view since(std::size_t from) const noexcept {
    return text_.substr(from, pos_ - from);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace quillmere::logs
