#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/internal.h"

namespace quillmere::config {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndNeighbourSwaps) {
  struct Case {
    std::string_view a, b;
    std::size_t want;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"kind", "kind", 0},
      {"sync_interval_secnds", "sync_interval_seconds", 1},  // a letter dropped
      {"parsre", "parser", 1},                               // neighbours swapped
      {"stat_dir", "state_dir", 1},
      {"statedir", "state_dir", 1},
      {"naem", "name", 1},
      {"nmae", "name", 1},
      {"kind", "name", 4},
      {"abc", "ca", 3},  // no edit may touch a swapped pair again
      {"enabeld", "enabled", 1},
      {"server", "server_url", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(editDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

std::vector<std::pair<std::string, std::string>> unknownOf(std::string_view text) {
  StatusOr<json::Value> root = json::Parse(text);
  EXPECT_TRUE(root) << text;
  std::vector<std::pair<std::string, std::string>> out;
  if (!root) return out;
  for (const UnknownKey& k : unknownKeys(*root)) out.emplace_back(k.key, k.suggestion);
  return out;
}

TEST(UnknownKeys, NamesEachIgnoredKeyWithTheNearestKnownOne) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(unknownOf(R"({"server_url": "x", "SERVER_ID": "1", "Log_Batch_Size": 3})"), Pairs{});
  EXPECT_EQ(unknownOf("null"), Pairs{});
  EXPECT_EQ(unknownOf(R"({"sync_interval_secnds": 5, "SYNC_INTERVAL_SECNDS": 6,
                          "colour": 1, "stat_dir": "/x", "server": "y"})"),
            (Pairs{{"SYNC_INTERVAL_SECNDS", "sync_interval_seconds"},
                   {"colour", ""},
                   {"server", ""},
                   {"stat_dir", "state_dir"},
                   {"sync_interval_secnds", "sync_interval_seconds"}}));
  // Inside the policy and every source, against the keys of that object; a source that is no
  // object has no keys to name.
  EXPECT_EQ(unknownOf(R"({"account_policy": {"create_hom": true, "server_url": "x"},
                          "log_sources": [{"kind": "file", "file_pth": "/a"}, "x",
                                          {"parsr": "json", "enabeld": true}]})"),
            (Pairs{{"account_policy.create_hom", "create_home"},
                   {"account_policy.server_url", ""},
                   {"log_sources[0].file_pth", "file_path"},
                   {"log_sources[2].enabeld", "enabled"},
                   {"log_sources[2].parsr", "parser"}}));
  // A tie goes to the first key in record order.
  EXPECT_EQ(unknownOf(R"({"log_sources": [{"nand": 1, "enclude_matches": {}, "xyzw": 3}]})"),
            (Pairs{{"log_sources[0].enclude_matches", "include_matches"},
                   {"log_sources[0].nand", "kind"},
                   {"log_sources[0].xyzw", ""}}));
}

// The lists of known keys are the keys the file is written with: a field added to the record
// but not to them would be reported as unknown in every file that sets it.
TEST(UnknownKeys, EveryKeyTheEncoderWritesIsKnown) {
  Config cfg;
  cfg.ServerURL = "https://x";
  cfg.ServerID = "1";
  cfg.AgentAPIToken = "t";
  cfg.ServerCAPath = "/ca";
  cfg.SyncIntervalSeconds = 30;
  cfg.LogBatchSize = 5;
  LogSource s{"id",           "file",         "n",   "u", "/f", "json",
              {{"a", {"b"}}}, {{"c", {"d"}}}, "cat", "e", true};
  cfg.LogSources = {s};
  cfg.LogFileRoots = std::vector<std::string>{"/var/log"};
  cfg.StateDir = "/s";
  const std::string text = encode(cfg);
  StatusOr<json::Value> root = json::Parse(text);
  ASSERT_TRUE(root);
  EXPECT_EQ((*root).size(), 10u) << text;
  EXPECT_EQ((*root)["log_sources"][0].size(), 11u) << text;
  EXPECT_EQ((*root)["account_policy"].size(), 5u) << text;
  EXPECT_TRUE(unknownKeys(*root).empty()) << text;
}

}  // namespace
}  // namespace quillmere::config
