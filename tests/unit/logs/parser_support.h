// What the parser tests share: an event as a file source builds it, and a pattern's groups as
// RE2 itself finds them, the reference that the walks over a matched line must agree with.
#pragma once

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "logs/event.h"

namespace quillmere::logs::testing {

inline Event fileEvent(std::string message) {
  Event e;
  e.Timestamp = "kept";
  e.SourceKind = "file";
  e.Category = "file";
  e.EventType = "file.line";
  e.Message = std::move(message);
  return e;
}

template <std::size_t N>
std::optional<std::array<std::string, N>> referenceGroups(const RE2& re, std::string_view line) {
  std::array<re2::StringPiece, N + 1> groups;
  if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, groups.data(), N + 1)) return std::nullopt;
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = std::string(groups[i + 1].data(), groups[i + 1].size());
  }
  return out;
}

// Random lines from pieces the pattern cares about; returns how many matched.
template <class Check>
int randomLines(const std::string& start, std::span<const std::string> pieces, Check check) {
  std::mt19937 rng(20231011);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line = start;
    for (int n = length(rng); n > 0; --n) line += pieces[pick(rng)];
    matched += check(line);
    if (::testing::Test::HasFailure()) break;
  }
  return matched;
}

}  // namespace quillmere::logs::testing
