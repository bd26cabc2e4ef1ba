/*
 * Pins the rules a configuration must meet and the order in which they are tried. Each row of
 * kValidateCases takes the valid record, makes one edit and states the exact message, or "" when
 * the record must still pass. Rows that break two rules at once fix which message wins. Separate
 * tests cover the side effect of validate, which trims some fields in the caller's record, and the
 * placeholder check on its own.
 */
#include <gtest/gtest.h>

#include "config/internal.h"

namespace quillmere::config {
namespace {

// Enabled stays unset, and the paths and units have no parameter, so rows that need them set them
// on the stored source afterwards. A row that gives a parser but no name has to pass "" for the
// name.
LogSource source(std::string kind, std::string name = "", std::string parser = "") {
  LogSource s;
  s.Kind = std::move(kind);
  s.Name = std::move(name);
  s.Parser = std::move(parser);
  return s;
}

// A record as LoadOrInit hands it to validate: defaults applied, valid unless a case breaks it.
Config valid() {
  // A row's expected error is meaningful only while this record passes by itself, which the
  // "defaults" row confirms.
  Config cfg;
  cfg.ServerURL = "https://mgmt.example/api/v1";
  applyDefaults(cfg);
  return cfg;
}

struct ValidateCase {
  const char* name;
  // A plain function pointer: the lambdas in the table convert to it because they capture nothing.
  void (*edit)(Config&);
  const char* want;  // empty: valid
};

constexpr const char* kPlaceholderID =
    "invalid server_id placeholder in config; remove server_id and re-enroll the agent";
constexpr const char* kNotNumericID =
    "invalid server_id in config; expected numeric server id from enrollment";
constexpr const char* kPlaceholderToken =
    "invalid agent_api_token placeholder in config; remove agent_api_token and re-enroll the "
    "agent";

// The id rows sit on both edges of the signed 64-bit range: 9223372036854775807 passes and the
// next number is refused. The bytes d9 a2 are the Arabic-Indic digit two, so a digit outside ASCII
// does not count. "12>" fails both id rules and must give the placeholder message, which shows
// that rule runs first.
const ValidateCase kValidateCases[] = {
    {"defaults", [](Config&) {}, ""},
    {"no server url", [](Config& c) { c.ServerURL.clear(); },
     "missing required config fields: [server_url]"},
    {"blank server url passes", [](Config& c) { c.ServerURL = std::string("   "); }, ""},
    {"numeric id", [](Config& c) { c.ServerID = std::string("42"); }, ""},
    {"signed ids", [](Config& c) { c.ServerID = std::string("-7"); }, ""},
    {"plus sign", [](Config& c) { c.ServerID = std::string("+7"); }, ""},
    {"largest id", [](Config& c) { c.ServerID = std::string("9223372036854775807"); }, ""},
    {"smallest id", [](Config& c) { c.ServerID = std::string("-9223372036854775808"); }, ""},
    {"id beyond 64 bits", [](Config& c) { c.ServerID = std::string("9223372036854775808"); },
     kNotNumericID},
    {"id below 64 bits", [](Config& c) { c.ServerID = std::string("-9223372036854775809"); },
     kNotNumericID},
    {"letters", [](Config& c) { c.ServerID = std::string("abc"); }, kNotNumericID},
    {"sign only", [](Config& c) { c.ServerID = std::string("-"); }, kNotNumericID},
    {"two signs", [](Config& c) { c.ServerID = std::string("+-1"); }, kNotNumericID},
    {"inner blank", [](Config& c) { c.ServerID = std::string("4 2"); }, kNotNumericID},
    {"non-ASCII digit", [](Config& c) { c.ServerID = std::string("4\xd9\xa2"); }, kNotNumericID},
    {"placeholder id", [](Config& c) { c.ServerID = std::string("<server-id>"); }, kPlaceholderID},
    {"placeholder beats numeric test", [](Config& c) { c.ServerID = std::string("12>"); },
     kPlaceholderID},
    {"token with >", [](Config& c) { c.AgentAPIToken = std::string("abc>def"); },
     kPlaceholderToken},
    {"plain token", [](Config& c) { c.AgentAPIToken = std::string("abc.def"); }, ""},
    {"interval 5", [](Config& c) { c.SyncIntervalSeconds = 5; }, ""},
    {"interval 4", [](Config& c) { c.SyncIntervalSeconds = 4; },
     "sync_interval_seconds must be >= 5"},
    {"kinds in any case and blanks",
     [](Config& c) {
       // Kinds are compared without regard to case or outer blanks. The file source needs its name
       // to pass; a journal source needs nothing more.
       c.LogSources = {source("File", "auth"), source(" JOURNAL\t")};
     },
     ""},
    {"file by path only",
     [](Config& c) {
       c.LogSources = {source("file")};
       c.LogSources[0].FilePath = "/var/log/auth.log";
     },
     ""},
    {"file with blank name and path",
     [](Config& c) {
       // Blanks alone count as empty, for the name and for the path.
       c.LogSources = {source("file", " ")};
       c.LogSources[0].FilePath = "\t";
     },
     "log_sources[0]: file source requires file_path or name"},
    {"service by unit only",
     [](Config& c) {
       c.LogSources = {source("service")};
       c.LogSources[0].ServiceUnit = "ssh.service";
     },
     ""},
    {"service with neither", [](Config& c) { c.LogSources = {source("service")}; },
     "log_sources[0]: service source requires service_unit or name"},
    {"unknown kind", [](Config& c) { c.LogSources = {source("syslog", "x")}; },
     "log_sources[0]: kind must be 'journal', 'service' or 'file'"},
    {"empty kind", [](Config& c) { c.LogSources = {source("", "x")}; },
     "log_sources[0]: kind must be 'journal', 'service' or 'file'"},
    {"parser in any case",
     [](Config& c) { c.LogSources = {source("journal", "", "Nginx_Access")}; }, ""},
    {"every parser",
     [](Config& c) {
       c.LogSources = {source("journal", "", "none"), source("journal", "", "json"),
                       source("journal", "", " syslog ")};
     },
     ""},
    {"unknown parser", [](Config& c) { c.LogSources = {source("journal", "", "nginx")}; },
     "log_sources[0]: parser must be one of none|syslog|nginx_access|json"},
    {"kind before parser", [](Config& c) { c.LogSources = {source("bogus", "x", "bogus")}; },
     "log_sources[0]: kind must be 'journal', 'service' or 'file'"},
    {"positions count disabled sources",
     [](Config& c) {
       // The position is the one in the configured list. If disabled sources were left out of the
       // count, the faulty entry would be reported as [1] and the operator would look at the wrong
       // one.
       c.LogSources = {source("journal"), source("journal"), source("file")};
       c.LogSources[0].Enabled = false;
     },
     "log_sources[2]: file source requires file_path or name"},
    {"a disabled source is checked too",
     [](Config& c) {
       c.LogSources = {source("bogus")};
       c.LogSources[0].Enabled = false;
     },
     "log_sources[0]: kind must be 'journal', 'service' or 'file'"},
    {"absolute log file roots",
     [](Config& c) {
       // The first character must be a slash; a blank further on, as in "/srv/ a", is part of the
       // path. The root "/" itself is accepted.
       c.LogFileRoots = {{"/var/log", "/", "/srv/ a"}};
     },
     ""},
    {"no log file roots", [](Config& c) { c.LogFileRoots = std::vector<std::string>{}; }, ""},
    {"relative log file root",
     [](Config& c) {
       c.LogFileRoots = {{"/var/log", "var/log"}};
     },
     "log_file_roots[1]: must be an absolute path"},
    {"empty log file root", [](Config& c) { c.LogFileRoots = {{""}}; },
     "log_file_roots[0]: must be an absolute path"},
    {"log file root with a blank before the slash",
     [](Config& c) { c.LogFileRoots = {{" /var/log"}}; },
     "log_file_roots[0]: must be an absolute path"},
    {"log file roots after the sources",
     [](Config& c) {
       // Both the source and the root are wrong here, and the source's message must win.
       c.LogSources = {source("x")};
       c.LogFileRoots = {{"x"}};
     },
     "log_sources[0]: kind must be 'journal', 'service' or 'file'"},
    {"splay 0", [](Config& c) { c.SyncSplaySeconds = 0; }, ""},
    {"splay longer than the interval", [](Config& c) { c.SyncSplaySeconds = 86400; }, ""},
    {"negative splay", [](Config& c) { c.SyncSplaySeconds = -1; },
     "sync_splay_seconds must be >= 0"},
    {"compression none", [](Config& c) { c.LogCompression = "none"; }, ""},
    {"compression gzip in any case and blanks", [](Config& c) { c.LogCompression = " GZip "; }, ""},
    {"compression unknown", [](Config& c) { c.LogCompression = "zstd"; },
     "log_compression must be 'none' or 'gzip'"},
    {"compression blank", [](Config& c) { c.LogCompression = " "; }, ""},
    {"log file roots before the splay",
     [](Config& c) {
       // Both are wrong again, now fixing that the roots are checked before the splay.
       c.LogFileRoots = {{"x"}};
       c.SyncSplaySeconds = -1;
     },
     "log_file_roots[0]: must be an absolute path"},
    {"first broken entry wins",
     [](Config& c) {
       // Entry 0 has a good kind and a bad parser, entry 1 a bad kind. Getting the parser message
       // shows that one source is checked in full before the next, not one rule across all
       // sources.
       c.LogSources = {source("journal", "", "x"), source("x")};
     },
     "log_sources[0]: parser must be one of none|syslog|nginx_access|json"},
};

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, RefusesWithTheFirstBrokenRule) {
  Config cfg = valid();
  // The edit works on a fresh record for each row, so rows cannot affect one another.
  GetParam().edit(cfg);
  Status s = validate(cfg);
  if (std::string(GetParam().want).empty()) {
    EXPECT_TRUE(s) << s.error().text();
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, ValidateTest, ::testing::ValuesIn(kValidateCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and wants them unique. "no server url" becomes "no_server_url",
                           // and two row names that differ only in punctuation would clash.
                           for (char& c : name) {
                             // The cast is needed because isalnum is undefined for the negative
                             // values a plain char can hold.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(Validate, TrimsServerIDAndTokenInPlaceAndNothingElse) {
  Config cfg = valid();
  // U+3000 is the ideographic space, so trimming has to know Unicode blanks and not just ASCII
  // ones. The blank inside "tok en" stays.
  cfg.ServerID = " 42\u3000";
  cfg.AgentAPIToken = "\ttok en \n";
  cfg.ServerURL = " https://x ";
  cfg.LogSources = {source(" File ", "n", " JSON ")};
  ASSERT_TRUE(validate(cfg));
  EXPECT_EQ(cfg.ServerID, "42");
  EXPECT_EQ(cfg.AgentAPIToken, "tok en");
  EXPECT_EQ(cfg.ServerURL, " https://x ");
  // Kind and Parser are trimmed and folded only for the comparison. The record keeps the
  // operator's spelling, so a later save would write it unchanged.
  EXPECT_EQ(cfg.LogSources[0].Kind, " File ");
  EXPECT_EQ(cfg.LogSources[0].Parser, " JSON ");
}

// A refusal does not undo the trimming: the id is already "7" in the caller's record when the
// interval of 2 is turned down.
TEST(Validate, TrimsBeforeALaterRuleRefuses) {
  Config cfg = valid();
  cfg.ServerID = " 7 ";
  cfg.SyncIntervalSeconds = 2;
  ASSERT_FALSE(validate(cfg));
  EXPECT_EQ(cfg.ServerID, "7");
}

// Either bracket is enough, at any place in the value. An empty or blank value is not a
// placeholder, so an agent with no id or token yet is not told to re-enroll.
TEST(LooksLikePlaceholder, NeedsAnAngleBracketInANonBlankValue) {
  EXPECT_TRUE(looksLikePlaceholder("<token>"));
  EXPECT_TRUE(looksLikePlaceholder("  a>b "));
  EXPECT_FALSE(looksLikePlaceholder(""));
  EXPECT_FALSE(looksLikePlaceholder(" \t "));
  EXPECT_FALSE(looksLikePlaceholder("token"));
}

}  // namespace
}  // namespace quillmere::config
