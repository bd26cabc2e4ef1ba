// The wire form of every agent API record and the reading of every answer.
#include "client/api.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quillmere::client {
namespace {

TEST(RecordJson, EnrollRequest) {
  EnrollRequest req{.Token = "t<&>",
                    .CSRPEM = "-----BEGIN-----\n",
                    .Host = "web-1",
                    .IPv4 = "",
                    .IPv6 = "2001:db8::1",
                    .ServerID = "",
                    .AgentID = ""};
  EXPECT_EQ(EncodeJson(req),
            R"({"token":"t\u003c\u0026\u003e","csr_pem":"-----BEGIN-----\n","host":"web-1",)"
            R"("ipv6":"2001:db8::1"})");
  EXPECT_EQ(EncodeJson(EnrollRequest{}), R"({"token":"","csr_pem":"","host":""})");
  EnrollRequest full{.Token = "a",
                     .CSRPEM = "b",
                     .Host = "c",
                     .IPv4 = "192.0.2.1",
                     .IPv6 = "::1",
                     .ServerID = "42",
                     .AgentID = "x"};
  EXPECT_EQ(EncodeJson(full),
            R"({"token":"a","csr_pem":"b","host":"c","ipv4":"192.0.2.1","ipv6":"::1",)"
            R"("server_id":"42","agent_id":"x"})");
}

TEST(RecordJson, Heartbeat) {
  struct Case {
    HeartbeatRequest req;
    const char* want;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.Host = "h", .IPv4 = "", .IPv6 = "", .PingMs = 0}, R"({"host":"h","ping_ms":0})"},
      {{.Host = "h", .IPv4 = "", .IPv6 = "", .PingMs = std::nullopt}, R"({"host":"h"})"},
      {{.Host = "h", .IPv4 = "192.0.2.1", .IPv6 = "2001:db8::1", .PingMs = 12},
       R"({"host":"h","ipv4":"192.0.2.1","ipv6":"2001:db8::1","ping_ms":12})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJson(c.req), c.want);
}

TEST(RecordJson, SyncReport) {
  SyncReportRequest onlyCounts;
  EXPECT_EQ(EncodeJson(onlyCounts), R"({"applied_count":0,"revoked_count":0})");

  SyncReportRequest full;
  full.AppliedCount = 2;
  full.RevokedCount = -1;
  full.Message = "line\u2028two";
  full.Metadata["z"] = json::Value::array({1, "x"});
  full.Metadata["a"] = json::Value{{"k", true}};
  full.Accounts = {{.UserID = 7, .SystemUsername = "alice_7", .Present = true},
                   {.UserID = 8, .SystemUsername = "bob_8", .Present = false}};
  EXPECT_EQ(EncodeJson(full), R"({"applied_count":2,"revoked_count":-1,"message":"line\u2028two",)"
                              R"("metadata":{"a":{"k":true},"z":[1,"x"]},"accounts":[)"
                              R"({"user_id":7,"system_username":"alice_7","present":true},)"
                              R"({"user_id":8,"system_username":"bob_8","present":false}]})");
}

TEST(RecordJson, InvalidUtf8BecomesReplacementCharacter) {
  HeartbeatRequest req;
  req.Host = std::string("a\xff") + "b";
  EXPECT_EQ(EncodeJson(req), R"({"host":"a\ufffdb"})");
}

TEST(DecodeAnswers, LogSourceConfigMembers) {
  StatusOr<std::vector<LogSourceConfig>> back = DecodeLogSourceConfigList(
      R"([{"source_id":"s1","kind":"journal","name":"","service_unit":"","file_path":"",)"
      R"("parser":"","include_matches":{"_SYSTEMD_UNIT":["ssh.service"]},)"
      R"("exclude_matches":{},"category":"","event_type":""}])");
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].SourceID, "s1");
  EXPECT_EQ((*back)[0].IncludeMatches, (MatchMap{{"_SYSTEMD_UNIT", {"ssh.service"}}}));
  EXPECT_EQ((*back)[0].Kind, "journal");
}

TEST(DecodeAnswers, TheLogConfigurationKeepsWhatItsSourcesAreReadFor) {
  // Members nothing reads are passed over however deep, the exact key still wins, a match
  // map is kept whole (its later duplicate key in its place) and "enabled" is not the
  // server's to set, whatever its kind.
  StatusOr<std::vector<LogSourceConfig>> got = DecodeLogSourceConfigList(
      R"([{"junk":{"deep":[1,{"kind":"file"}]},"KIND":"upper","kind":"journal","Name":"n",)"
      R"("include_matches":{"_SYSTEMD_UNIT":["a","b"],"PRIORITY":["3"],"PRIORITY":["6",null],)"
      R"("EMPTY":null},"enabled":{"x":[]},"exclude_matches":{}},null,{"file_path":"/p"}] x)");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  LogSourceConfig first;
  first.Kind = "journal";
  first.Name = "n";
  first.IncludeMatches = {{"_SYSTEMD_UNIT", {"a", "b"}}, {"PRIORITY", {"6", ""}}, {"EMPTY", {}}};
  EXPECT_EQ((*got)[0], first);
  EXPECT_EQ((*got)[1], LogSourceConfig{});
  EXPECT_EQ((*got)[2].FilePath, "/p");
  EXPECT_FALSE((*got)[0].Enabled.has_value());

  struct Refusal {
    const char* body;
    const char* error;
  };
  const Refusal refusals[] = {
      // The first value is parsed to its end before any source's error counts.
      {R"([{"kind":7},{"kind":)", "unexpected end of JSON input at offset 21"},
      {R"([{"kind":7},{"kind":"journal"}])",
       R"(cannot decode number into "kind" (expected a string))"},
      // Members are read in record order, a match map's lists in key order.
      {R"([{"category":5,"kind":[6]}])", R"(cannot decode array into "kind" (expected a string))"},
      {R"([{"include_matches":{"B":[2],"A":"x"}}])",
       R"(cannot decode string into "include_matches" (expected an array of strings))"},
      {R"([{"include_matches":{"K":[{"x":[1]}]}}])",
       R"(cannot decode object into "include_matches" (expected a string))"},
      {R"([{"exclude_matches":[["x"]]}])",
       R"(cannot decode array into "exclude_matches" (expected an object of string lists))"},
      {R"([[{"kind":"journal"}]])",
       "cannot decode array into LogSourceConfig (expected an object)"},
      {R"({"kind":"journal"})", "cannot decode object into []LogSourceConfig (expected an array)"},
      {R"(true)", "cannot decode boolean into []LogSourceConfig (expected an array)"},
  };
  for (const Refusal& r : refusals) {
    StatusOr<std::vector<LogSourceConfig>> refused = DecodeLogSourceConfigList(r.body);
    ASSERT_FALSE(refused) << r.body;
    EXPECT_EQ(refused.error().text(), r.error) << r.body;
    EXPECT_TRUE(refused.error().is(Errc::Decode)) << r.body;
  }
}

// Sources of `text`, `count` times, as a log configuration answer followed by `tail`.
std::string sources(const std::string& text, std::size_t count, const std::string& tail = "]") {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + text;
  return out + tail;
}

TEST(DecodeAnswers, TheLogConfigurationHoldsAtMostSoManySources) {
  const std::size_t most = kMaxLogSources;
  StatusOr<std::vector<LogSourceConfig>> full = DecodeLogSourceConfigList(sources("{}", most));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->size(), most);

  struct Refusal {
    std::string body;
    std::string error;
  };
  const std::string tooMany = "more than " + std::to_string(most) + " log sources";
  const Refusal refusals[] = {
      {sources("{}", most + 1), tooMany},
      {sources(R"({"kind":"journal"})", 10 * most), tooMany},
      // A source's own error before the count is reached is the answer's error; a syntax
      // error anywhere comes before both.
      {sources(R"({"kind":5})", most + 1),
       R"(cannot decode number into "kind" (expected a string))"},
      {sources("{}", most + 1, ",{]"),
       "syntax error at offset " + std::to_string(3 * (most + 1) + 3) +
           " while parsing object key - unexpected ']'; expected string literal"},
  };
  for (const Refusal& r : refusals) {
    StatusOr<std::vector<LogSourceConfig>> refused = DecodeLogSourceConfigList(r.body);
    ASSERT_FALSE(refused) << r.error;
    EXPECT_EQ(refused.error().text(), r.error);
    EXPECT_TRUE(refused.error().is(Errc::Decode)) << r.error;
  }
}

std::string repeated(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

// A source whose include_matches lists `count` empty strings under one key: three values
// (the source, the map, the list) and `count` more.
std::string matchValues(std::size_t count) {
  if (count == 0) return R"({"include_matches":{"K":[]}})";
  return R"({"include_matches":{"K":["")" + repeated(R"(,"")", count - 1) + "]}}";
}

TEST(DecodeAnswers, TheLogConfigurationHoldsAtMostSoManyValues) {
  const std::size_t most = kMaxLogSourceValues;
  const std::string tooMany = "more than " + std::to_string(most) + " values in []LogSourceConfig";
  const std::string unclosed = "[" + matchValues(most) + ",{]";
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"[" + matchValues(most - 3) + "]", ""},
      {"[" + matchValues(most - 2) + "]", tooMany},
      // All sources count together; what no decoder reads counts nothing.
      {"[" + matchValues(most - 3) + ",{}]", tooMany},
      {"[" + matchValues(most - 4) + R"(,{"x":[1,2,3]}])", ""},
      {R"([{"x":[1)" + repeated(",1", 2 * most) + R"(],"kind":"journal"}])", ""},
      // A later duplicate counts as well: the document held both as it was read.
      {R"([{"include_matches":{"K":[]},"include_matches":{"K":[)" +
           matchValues(most - 3).substr(std::strlen(R"({"include_matches":{"K":[)")) + "]",
       tooMany},
      // An earlier source's error, and a syntax error anywhere, come first.
      {R"([{"kind":5},)" + matchValues(most) + "]",
       R"(cannot decode number into "kind" (expected a string))"},
      {unclosed, "syntax error at offset " + std::to_string(unclosed.size()) +
                     " while parsing object key - unexpected ']'; expected string literal"},
  };
  for (const Case& c : cases) {
    StatusOr<std::vector<LogSourceConfig>> got = DecodeLogSourceConfigList(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_TRUE(got.error().is(Errc::Decode)) << c.error;
  }
}

TEST(DecodeAnswers, EnrollResponseMembers) {
  StatusOr<EnrollResponse> got = DecodeEnrollResponse(
      R"({"Server_ID":"42","client_cert_pem":"C","CA_CERT_PEM":"A","agent_api_token":"t",)"
      R"("unknown":{"deep":[1,2]},"display_name":null} trailing text)");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ServerID, "42");
  EXPECT_EQ(got->ClientCert, "C");
  EXPECT_EQ(got->CACert, "A");
  EXPECT_EQ(got->AgentToken, "t");
  EXPECT_EQ(got->DisplayName, "");
}

TEST(DecodeAnswers, ExactMatchWinsOverCaseInsensitive) {
  StatusOr<UserCAResponse> got =
      DecodeUserCAResponse(R"({"PUBLIC_KEY":"upper","public_key":"exact"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PublicKey, "exact");
}

TEST(DecodeAnswers, Lists) {
  for (const char* body : {"null", "[]", " [] ", "null garbage"}) {
    StatusOr<std::vector<AccountAccess>> got = DecodeAccountAccessList(body);
    ASSERT_TRUE(got) << body;
    EXPECT_TRUE(got->empty()) << body;
  }
  StatusOr<std::vector<AccountAccess>> got = DecodeAccountAccessList(
      R"([{"user_id":7,"username":"alice","email":"a@x","system_username":"alice_7",)"
      R"("keys":[{"public_key":"ssh-ed25519 AAAA","fingerprint":"SHA256:x"}]},)"
      R"({"user_id":8,"keys":null}])");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].UserID, 7);
  EXPECT_EQ((*got)[0].SystemUsername, "alice_7");
  ASSERT_EQ((*got)[0].Keys.size(), 1u);
  EXPECT_EQ((*got)[0].Keys[0].Fingerprint, "SHA256:x");
  EXPECT_EQ((*got)[1].UserID, 8);
  EXPECT_TRUE((*got)[1].Keys.empty());
}

TEST(DecodeAnswers, TheAccessListKeepsWhatItsEntriesAreReadFor) {
  // Members nothing reads are passed over however deep, and the exact key still wins.
  StatusOr<std::vector<AccountAccess>> junk = DecodeAccountAccessList(
      R"([{"junk":{"deep":[1,{"user_id":9}]},"USERNAME":"upper","username":"exact",)"
      R"("user_id":7,"keys":[{"public_key":"k","more":[[]]}]}])");
  ASSERT_TRUE(junk) << junk.error().text();
  ASSERT_EQ(junk->size(), 1u);
  EXPECT_EQ((*junk)[0].UserID, 7);
  EXPECT_EQ((*junk)[0].Username, "exact");
  ASSERT_EQ((*junk)[0].Keys.size(), 1u);
  EXPECT_EQ((*junk)[0].Keys[0].PublicKey, "k");

  // A later entry with an earlier one's user ID takes its place, as the sync reads the list;
  // a million empty entries are one.
  StatusOr<std::vector<AccountAccess>> repeated = DecodeAccountAccessList(
      R"([{"user_id":7,"username":"first"},{"user_id":8},{"user_id":7,"username":"last"}])");
  ASSERT_TRUE(repeated) << repeated.error().text();
  ASSERT_EQ(repeated->size(), 2u);
  EXPECT_EQ((*repeated)[0].UserID, 7);
  EXPECT_EQ((*repeated)[0].Username, "last");
  EXPECT_EQ((*repeated)[1].UserID, 8);
  std::string empties = "[";
  for (int i = 0; i < 1000000; ++i) empties += "{},";
  empties += "{}]";
  StatusOr<std::vector<AccountAccess>> empty = DecodeAccountAccessList(empties);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->size(), 1u);

  struct Refusal {
    const char* body;
    const char* error;
  };
  const Refusal refusals[] = {
      // The first value is parsed to its end before any entry's error counts.
      {R"([{"user_id":"7"},{"user_id":)", "unexpected end of JSON input at offset 29"},
      {R"([{"user_id":"7"},{"user_id":7}])",
       R"(cannot decode string into "user_id" (expected an integer in the signed 64-bit range))"},
      {R"({"user_id":7,"junk":[[[]]]})",
       "cannot decode object into []AccountAccess (expected an array)"},
      {R"("text")", "cannot decode string into []AccountAccess (expected an array)"},
      {R"([{"username":{"a":[1]}}])",
       R"(cannot decode object into "username" (expected a string))"},
      {R"([{"keys":{"public_key":"k"}}])", "cannot decode object into keys (expected an array)"},
      {R"([{"keys":[7]}])", "cannot decode number into AccountKey (expected an object)"},
      {R"([[{"user_id":7}]])", "cannot decode array into AccountAccess (expected an object)"},
  };
  for (const Refusal& r : refusals) {
    StatusOr<std::vector<AccountAccess>> got = DecodeAccountAccessList(r.body);
    ASSERT_FALSE(got) << r.body;
    EXPECT_EQ(got.error().text(), r.error) << r.body;
    EXPECT_TRUE(got.error().is(Errc::Decode)) << r.body;
  }
}

TEST(DecodeAnswers, DecodeErrors) {
  const char* accountBodies[] = {
      "",                                      // empty body: end of input
      "not json",                              // malformed
      R"([{"user_id":7,)",                     // truncated
      R"({"user_id":7})",                      // an object for a list
      R"([{"user_id":"7"}])",                  // a string for a number
      R"([{"user_id":7.5}])",                  // a fraction
      R"([{"user_id":1e3}])",                  // not an integer literal
      R"([{"user_id":9223372036854775808}])",  // beyond 64 bits
      R"([{"username":["a"]}])",               // a list for a string
      R"([{"keys":{}}])",                      // an object for a list
      R"([5])",                                // an element that is no object
  };
  for (const char* body : accountBodies) {
    StatusOr<std::vector<AccountAccess>> got = DecodeAccountAccessList(body);
    ASSERT_FALSE(got) << body;
    EXPECT_TRUE(got.error().is(Errc::Decode)) << body << ": " << got.error().text();
  }
  StatusOr<std::vector<LogSourceConfig>> matches =
      DecodeLogSourceConfigList(R"([{"include_matches":{"K":"not a list"}}])");
  ASSERT_FALSE(matches);
  EXPECT_TRUE(matches.error().is(Errc::Decode));
  StatusOr<UserCAResponse> empty = DecodeUserCAResponse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace quillmere::client
