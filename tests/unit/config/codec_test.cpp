/*
 * Pins the configuration file format from both directions: encode is compared with exact text,
 * decode with field values and exact error messages, and several tests feed one into the other to
 * show that a save keeps what was read. Much of it turns on the difference between a key that is
 * absent, null, zero or empty, because that decides what a save writes back. Table rows carry the
 * input text and the expected result, and a loop or a parameterized test runs them. Changing a
 * key's name, its place in the record or the wording of an error breaks literals here.
 */
#include <gtest/gtest.h>

#include "config/internal.h"

namespace quillmere::config {
namespace {

// The whole text is compared, so key order, two-space indent and the lack of a final newline all
// count. Fields that applyDefaults leaves empty, such as ServerID, produce no key, while the false
// booleans of the policy are written.
TEST(Encode, FirstBootRecordIsByteExact) {
  Config cfg;
  cfg.ServerURL = "https://mgmt.example/api/v1";
  applyDefaults(cfg);
  EXPECT_EQ(encode(cfg), R"({
  "server_url": "https://mgmt.example/api/v1",
  "sync_interval_seconds": 30,
  "log_batch_size": 500,
  "state_dir": "/var/lib/quillmere-agent",
  "account_policy": {
    "username_template": "{{username}}_{{user_id}}",
    "default_shell": "/bin/bash",
    "admin_group": "sudo",
    "create_home": false,
    "lock_on_revoke": false
  }
})");
}

TEST(Encode, EveryFieldInRecordOrderWithEscapesAndSortedMatchKeys) {
  Config cfg;
  cfg.ServerURL = "https://a&b/<x>";
  cfg.ServerID = "42";
  cfg.AgentAPIToken = "tok";
  cfg.ServerCAPath = "/etc/ca.pem";
  cfg.SyncIntervalSeconds = 60;
  cfg.LogBatchSize = -3;  // written as it is: only zero is left out
  LogSource full;
  full.SourceID = "s1";
  full.Kind = "file";
  full.Name = "n";
  full.ServiceUnit = "u";
  full.FilePath = "/var/log/x";
  full.Parser = "json";
  full.IncludeMatches = {{"b", {"2"}}, {"A", {"1", "\xff"}}};
  full.ExcludeMatches = {{"k", {}}};
  full.Category = "c";
  full.EventType = "e";
  // An explicit false has to reach the file. The bare source below leaves Enabled unset and gets
  // no "enabled" key, so the two states stay apart.
  full.Enabled = false;
  LogSource bare;  // only "kind" is always written, even empty
  cfg.LogSources = {full, bare};
  cfg.StateDir = "/srv/state";
  cfg.AccountPolicy = {"t", "/bin/sh", "wheel", true, true};
  EXPECT_EQ(encode(cfg), R"({
  "server_url": "https://a\u0026b/\u003cx\u003e",
  "server_id": "42",
  "agent_api_token": "tok",
  "server_ca_path": "/etc/ca.pem",
  "sync_interval_seconds": 60,
  "log_batch_size": -3,
  "log_sources": [
    {
      "source_id": "s1",
      "kind": "file",
      "name": "n",
      "service_unit": "u",
      "file_path": "/var/log/x",
      "parser": "json",
      "include_matches": {
        "A": [
          "1",
          "\ufffd"
        ],
        "b": [
          "2"
        ]
      },
      "exclude_matches": {
        "k": []
      },
      "category": "c",
      "event_type": "e",
      "enabled": false
    },
    {
      "kind": ""
    }
  ],
  "state_dir": "/srv/state",
  "account_policy": {
    "username_template": "t",
    "default_shell": "/bin/sh",
    "admin_group": "wheel",
    "create_home": true,
    "lock_on_revoke": true
  }
})");
}

TEST(Encode, LogFileRootsAreWrittenOnlyWhenTheFileHadThem) {
  Config cfg;
  cfg.ServerURL = "https://x";
  // The field is optional, which gives three cases to tell apart: a filled list, an empty list
  // that is still written, and no value, which writes no key.
  cfg.LogFileRoots = std::vector<std::string>{"/var/log", "/srv/app/logs"};
  EXPECT_EQ(encode(cfg), R"({
  "server_url": "https://x",
  "log_file_roots": [
    "/var/log",
    "/srv/app/logs"
  ],
  "account_policy": {
    "username_template": "",
    "default_shell": "",
    "admin_group": "",
    "create_home": false,
    "lock_on_revoke": false
  }
})");
  // An empty list is the operator's word that no server-named file may be read: kept.
  cfg.LogFileRoots = std::vector<std::string>{};
  EXPECT_NE(encode(cfg).find(R"("log_file_roots": [])"), std::string::npos) << encode(cfg);
  // Clearing the optional is what removes the key; assigning an empty list, as above, does not.
  cfg.LogFileRoots.reset();
  EXPECT_EQ(encode(cfg).find("log_file_roots"), std::string::npos);
}

// These two keys come after "account_policy", so a file that does not set them keeps the same
// bytes as before them in the record order.
TEST(Encode, SplayAndCompressionAreWrittenLastAndOnlyWhenSet) {
  Config cfg;
  cfg.ServerURL = "https://x";
  cfg.SyncSplaySeconds = 30;
  cfg.LogCompression = "gzip";
  EXPECT_EQ(encode(cfg), R"({
  "server_url": "https://x",
  "account_policy": {
    "username_template": "",
    "default_shell": "",
    "admin_group": "",
    "create_home": false,
    "lock_on_revoke": false
  },
  "sync_splay_seconds": 30,
  "log_compression": "gzip"
})");
  StatusOr<Config> back = decode(encode(cfg));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->SyncSplaySeconds, 30);
  EXPECT_EQ(back->LogCompression, "gzip");
  StatusOr<json::Value> root = json::Parse(encode(cfg));
  ASSERT_TRUE(root);
  // The list of known keys is kept apart from the encoder, so this checks that both new keys were
  // added there too and a saved file raises no unknown-key report.
  EXPECT_TRUE(unknownKeys(*root).empty());
}

TEST(Decode, SplayAndCompressionReadLikeEveryOtherKey) {
  struct Case {
    const char* text;
    std::int64_t splay;
    const char* compression;
    const char* error;  // empty: decodes
  };
  // Key case is ignored and null leaves the empty value, 0 or "". A fraction or a quoted number is
  // refused, not rounded or converted: 1.5 does not become 1, and "30" does not become 30.
  const Case cases[] = {
      {R"({"Sync_Splay_Seconds": 7, "LOG_COMPRESSION": "gzip"})", 7, "gzip", ""},
      {R"({"sync_splay_seconds": null, "log_compression": null})", 0, "", ""},
      {R"({"sync_splay_seconds": 1.5})", 0, "", "sync_splay_seconds"},
      {R"({"sync_splay_seconds": "30"})", 0, "", "sync_splay_seconds"},
      {R"({"log_compression": true})", 0, "", "log_compression"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StatusOr<Config> cfg = decode(c.text);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(cfg) << cfg.error().text();
      EXPECT_EQ(cfg->SyncSplaySeconds, c.splay);
      EXPECT_EQ(cfg->LogCompression, c.compression);
    } else {
      ASSERT_FALSE(cfg);
      // Only the key's name is looked for here; the full wording of such errors is pinned by
      // kBadInputs.
      EXPECT_NE(cfg.error().text().find(c.error), std::string::npos) << cfg.error().text();
    }
  }
}

TEST(Decode, LogFileRootsReadLikeEveryOtherKey) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> want;
  };
  // A null list reads as no value, while [] reads as a list with no entries. A null inside the
  // list is kept as an empty string, so ["/a", null] has two entries.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"log_file_roots": null})", std::nullopt},
      {R"({"LOG_File_Roots": ["/var/log", "/srv/log"]})",
       std::vector<std::string>{"/var/log", "/srv/log"}},
      {R"({"log_file_roots": []})", std::vector<std::string>{}},
      {R"({"log_file_roots": ["/a", null]})", std::vector<std::string>{"/a", ""}},
  };
  for (const Case& c : cases) {
    StatusOr<Config> cfg = decode(c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().text();
    EXPECT_EQ(cfg->LogFileRoots, c.want) << c.text;
  }
  // The inner decode is dereferenced without a check because the loop above has already asserted
  // that this row decodes. An ASSERT that fails there ends the test before this line.
  StatusOr<Config> back = decode(encode(*decode(cases[2].text)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LogFileRoots, cases[2].want);
}

// Absent means true and is never written, so the first-boot file keeps its bytes; what the
// file said, true or false, is kept by a save.
TEST(Decode, AdoptExistingAccountsIsAbsentTrueOrFalse) {
  // Here want is the stored optional and adopts is the answer the policy gives. They differ for an
  // absent key: nothing is stored, yet the answer is true.
  struct Case {
    const char* text;
    std::optional<bool> want;
    bool adopts;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, true},
      {R"({"account_policy": {}})", std::nullopt, true},
      {R"({"account_policy": {"adopt_existing_accounts": null}})", std::nullopt, true},
      {R"({"account_policy": {"adopt_existing_accounts": true}})", true, true},
      {R"({"account_policy": {"Adopt_Existing_Accounts": false}})", false, false},
  };
  for (const Case& c : cases) {
    StatusOr<Config> cfg = decode(c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().text();
    EXPECT_EQ(cfg->AccountPolicy.AdoptExistingAccounts, c.want) << c.text;
    EXPECT_EQ(cfg->AccountPolicy.AdoptsExistingAccounts(), c.adopts) << c.text;
    StatusOr<Config> back = decode(encode(*cfg));
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->AccountPolicy.AdoptExistingAccounts, c.want) << c.text;
    // The key must appear exactly when the optional holds a value. Writing the effective true for
    // an absent key would pass the check on adopts but change the file on its first save.
    EXPECT_EQ(encode(*cfg).find("adopt_existing_accounts") != std::string::npos, c.want.has_value())
        << encode(*cfg);
  }
  // An error inside the policy starts with the object's name, so the message tells where the key
  // sits as well as which key it is.
  StatusOr<Config> wrong = decode(R"({"account_policy": {"adopt_existing_accounts": "no"}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().text(),
      R"(account_policy: cannot decode string into "adopt_existing_accounts" (expected a boolean))");
}

TEST(Encode, AdoptExistingAccountsFollowsThePolicy) {
  Config cfg;
  // Only the optional is set, so the key shows up after "lock_on_revoke", as the last member of
  // the policy.
  cfg.AccountPolicy.AdoptExistingAccounts = false;
  EXPECT_EQ(encode(cfg), R"({
  "server_url": "",
  "account_policy": {
    "username_template": "",
    "default_shell": "",
    "admin_group": "",
    "create_home": false,
    "lock_on_revoke": false,
    "adopt_existing_accounts": false
  }
})");
}

// The two log bounds read like every other integer, are written back only when set, after
// "log_batch_size", and default (65536 bytes a text, 8 MiB a batch) when absent, zero or
// negative, without the defaults ever being written into the file.
TEST(Decode, LogBoundsAreWrittenOnlyWhenSetAndDefaultWhenBelowOne) {
  // The value as read and the value in use are checked apart. For -5 the field keeps -5 and
  // LogBatchMaxBytesOrDefault gives 8388608, which is 8 * 1024 * 1024, so a save does not replace
  // the number in the file.
  const struct {
    const char* text;
    std::int64_t eventBytes, batchBytes;  // as read
    std::int64_t eventOrDefault, batchOrDefault;
  } cases[] = {
      {R"({})", 0, 0, 65536, 8388608},
      {R"({"log_max_event_bytes": 1024, "Log_Batch_Max_Bytes": 1048576})", 1024, 1048576, 1024,
       1048576},
      {R"({"log_max_event_bytes": 0, "log_batch_max_bytes": -5})", 0, -5, 65536, 8388608},
  };
  for (const auto& c : cases) {
    StatusOr<Config> cfg = decode(c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().text();
    EXPECT_EQ(cfg->LogMaxEventBytes, c.eventBytes) << c.text;
    EXPECT_EQ(cfg->LogBatchMaxBytes, c.batchBytes) << c.text;
    EXPECT_EQ(cfg->LogMaxEventBytesOrDefault(), c.eventOrDefault) << c.text;
    EXPECT_EQ(cfg->LogBatchMaxBytesOrDefault(), c.batchOrDefault) << c.text;
  }
  Config cfg;
  cfg.ServerURL = "https://x";
  cfg.LogBatchSize = 100;
  cfg.LogMaxEventBytes = 1024;
  cfg.LogBatchMaxBytes = 1048576;
  // Matching the three lines as one piece proves both their order and that no other key stands
  // between them. The closing line break is part of the match.
  EXPECT_NE(encode(cfg).find(R"(  "log_batch_size": 100,
  "log_max_event_bytes": 1024,
  "log_batch_max_bytes": 1048576,
)"),
            std::string::npos)
      << encode(cfg);
  // The assignment clears the record and hands the same object to applyDefaults, so the bounds set
  // above are gone. Neither key may come back through the defaults.
  applyDefaults(cfg = Config{});
  EXPECT_EQ(encode(cfg).find("log_max_event_bytes"), std::string::npos);
  EXPECT_EQ(encode(cfg).find("log_batch_max_bytes"), std::string::npos);
  const char* bad = R"({"log_batch_max_bytes": 1.5})";
  ASSERT_FALSE(decode(bad));
  EXPECT_EQ(
      decode(bad).error().text(),
      R"(cannot decode number into "log_batch_max_bytes" (expected an integer in the signed 64-bit range))");
}

// Even with nothing set, "server_url" and the five plain policy keys are written. Zero numbers,
// empty lists and the other empty strings are left out.
TEST(Encode, EmptyRecordKeepsServerURLAndPolicy) {
  EXPECT_EQ(encode(Config{}), R"({
  "server_url": "",
  "account_policy": {
    "username_template": "",
    "default_shell": "",
    "admin_group": "",
    "create_home": false,
    "lock_on_revoke": false
  }
})");
}

TEST(Decode, ReadsWhatEncodeWrote) {
  Config cfg;
  cfg.ServerURL = "https://x";
  cfg.ServerID = "7";
  cfg.SyncIntervalSeconds = 45;
  LogSource s;
  s.Kind = "journal";
  s.IncludeMatches = {{"_SYSTEMD_UNIT", {"ssh.service"}}};
  s.Enabled = true;
  cfg.LogSources = {s};
  cfg.AccountPolicy.CreateHome = true;
  StatusOr<Config> back = decode(encode(cfg));
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the two texts covers all that encode writes for this record, without a check for
  // each field.
  EXPECT_EQ(encode(*back), encode(cfg));
}

TEST(Decode, KeysIgnoreCaseNullIsEmptyUnknownKeysAreIgnored) {
  // Each null sits on a different kind of field: strings, an optional boolean and a match list.
  // None is an error, and the unknown key may hold nested values of its own.
  StatusOr<Config> cfg = decode(R"({
    "SERVER_URL": "https://x", "Server_Id": null, "sync_interval_SECONDS": 9,
    "unknown": {"deep": [1, 2, {"x": null}]}, "state_dir": null,
    "log_sources": [{"KIND": "file", "Enabled": null, "include_matches": {"a": null}},
                    {"kind": "journal", "enabled": false}],
    "Account_Policy": {"CREATE_HOME": true, "default_shell": null}
  })");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->ServerURL, "https://x");
  EXPECT_EQ(cfg->ServerID, "");
  EXPECT_EQ(cfg->SyncIntervalSeconds, 9);
  EXPECT_EQ(cfg->StateDir, "");
  ASSERT_EQ(cfg->LogSources.size(), 2u);
  EXPECT_EQ(cfg->LogSources[0].Kind, "file");
  // A null leaves Enabled without a value, unlike the false of the second source, which is stored.
  EXPECT_FALSE(cfg->LogSources[0].Enabled.has_value());
  // A null match list keeps its key and gives it an empty list; the entry is not dropped.
  EXPECT_EQ(cfg->LogSources[0].IncludeMatches, (MatchMap{{"a", {}}}));
  EXPECT_EQ(cfg->LogSources[1].Enabled, std::optional<bool>(false));
  EXPECT_TRUE(cfg->AccountPolicy.CreateHome);
  EXPECT_EQ(cfg->AccountPolicy.DefaultShell, "");
}

// A bare null document counts as an empty object. Comparing with encode(Config{}) shows that no
// field was touched in either case.
TEST(Decode, NullDocumentAndNullMembersGiveAnEmptyRecord) {
  for (const char* text : {"null", R"({"log_sources": null, "account_policy": null})"}) {
    StatusOr<Config> cfg = decode(text);
    ASSERT_TRUE(cfg) << text;
    EXPECT_EQ(encode(*cfg), encode(Config{})) << text;
  }
}

// One refused document for DecodeErrorTest, with the message compared in full and not by a part of
// it.
struct BadInput {
  const char* text;
  const char* want;  // the whole error text
};

// A message names the JSON type found, the key and the type expected, after a prefix for the
// enclosing object. Array positions count from zero, so a fault in the second source reads
// log_sources[1]. 9223372036854775808 is one above the largest signed 64-bit value and is refused,
// not wrapped or rounded. A wrong element of "log_file_roots" is reported under the list's key,
// without its position.
const BadInput kBadInputs[] = {
    {R"({"server_url": 5})", R"(cannot decode number into "server_url" (expected a string))"},
    {R"({"sync_interval_seconds": "30"})",
     R"(cannot decode string into "sync_interval_seconds" (expected an integer in the signed 64-bit range))"},
    {R"({"sync_interval_seconds": 2.5})",
     R"(cannot decode number into "sync_interval_seconds" (expected an integer in the signed 64-bit range))"},
    {R"({"log_batch_size": 9223372036854775808})",
     R"(cannot decode number into "log_batch_size" (expected an integer in the signed 64-bit range))"},
    {R"({"log_sources": {}})", R"(cannot decode object into "log_sources" (expected an array))"},
    {R"({"log_sources": [{"kind": "file"}, {"enabled": "yes"}]})",
     R"(log_sources[1]: cannot decode string into "enabled" (expected a boolean))"},
    {R"({"log_sources": ["file"]})",
     "log_sources[0]: cannot decode string into log source (expected an object)"},
    {R"({"log_sources": [{"include_matches": {"a": "b"}}]})",
     R"(log_sources[0]: cannot decode string into "include_matches" (expected an array of strings))"},
    {R"({"account_policy": {"create_home": "true"}})",
     R"(account_policy: cannot decode string into "create_home" (expected a boolean))"},
    {R"({"account_policy": []})",
     R"(account_policy: cannot decode array into "account_policy" (expected an object))"},
    {R"(["server_url"])", "cannot decode array into the configuration (expected an object)"},
    {R"({"log_file_roots": "/var/log"})",
     R"(cannot decode string into "log_file_roots" (expected an array of strings))"},
    {R"({"log_file_roots": ["/var/log", 7]})",
     R"(cannot decode number into "log_file_roots" (expected a string))"},
};

class DecodeErrorTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(DecodeErrorTest, NamesTheFieldAndWhatWasExpected) {
  StatusOr<Config> cfg = decode(GetParam().text);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), GetParam().want);
}

// Runs DecodeErrorTest once for each row of kBadInputs, so a new row becomes a test with no other
// change. With no name function, GoogleTest tells the rows apart by index.
INSTANTIATE_TEST_SUITE_P(Kinds, DecodeErrorTest, ::testing::ValuesIn(kBadInputs));

TEST(Decode, SyntaxErrorsNameThePositionButNeverTheContent) {
  const char* secret = "s3cr3t-t0ken";
  // The four texts break at different places: inside an unclosed string, at an unquoted value,
  // after a complete value, and after a complete document. The token is in the text each time, and
  // a parser message that quotes what it last read would carry it into the error.
  for (const std::string& text : {std::string(R"({"agent_api_token": "s3cr3t-t0ken)"),
                                  std::string(R"({"agent_api_token": s3cr3t-t0ken})"),
                                  std::string(R"({"agent_api_token": "s3cr3t-t0ken" "x"})"),
                                  std::string(R"({"agent_api_token": "s3cr3t-t0ken"} trailing)")}) {
    StatusOr<Config> cfg = decode(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_EQ(cfg.error().text().find(secret), std::string::npos) << cfg.error().text();
    EXPECT_NE(cfg.error().text().find("offset"), std::string::npos) << cfg.error().text();
    EXPECT_TRUE(cfg.error().is(Errc::Decode));
  }
}

// A NUL byte does not end the file: what follows it is part of the text, and here not JSON.
TEST(Decode, ANulByteDoesNotEndTheFile) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of the literal, including the NUL. As a plain char pointer
  // the text would end at the NUL, and decode would see a valid object. The object takes 26 bytes,
  // so offset 27 in the message is the NUL itself, counted from one.
  StatusOr<Config> cfg = decode("{\"server_url\":\"https://a\"}\0garbage"s);
  // The streamed text is evaluated only when the assertion fails, which is when cfg does hold a
  // Config.
  ASSERT_FALSE(cfg) << cfg->ServerURL;
  EXPECT_EQ(
      cfg.error().text(),
      "syntax error at offset 27 while parsing value - invalid literal; expected end of input");
}

TEST(Decode, InvalidUTF8InStringsBecomesReplacementCharacters) {
  StatusOr<Config> cfg = decode("{\"server_url\": \"https://x\xff\"}");
  ASSERT_TRUE(cfg) << cfg.error().text();
  // EF BF BD is U+FFFD in UTF-8. The bad byte is replaced and the text around it kept, so one
  // stray byte does not make the whole file unreadable.
  EXPECT_EQ(cfg->ServerURL, "https://x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillmere::config
