// The pure pieces of the client: token normalisation, the retry rule and what the client
// takes from the server URL.
#include <gtest/gtest.h>

#include "../common/error_chain.h"
#include "client/errors.h"
#include "client/internal.h"

namespace quillmere::client {
namespace {

TEST(NormalizeAgentToken, Table) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"  abc \n", "abc"},
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER    abc  ", "abc"},
      {"Bearer Bearer abc", "Bearer abc"},  // only one prefix is removed
      {"Bearer ", "Bearer"},                // trimmed first, so no blank is left
      {"Bearer", "Bearer"},
      {"Bearer\tabc", "Bearer\tabc"},  // the prefix ends in a blank, not a tab
      {"\u00a0abc\u3000", "abc"},      // Unicode white space
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeAgentToken(c.raw), c.want) << c.raw;
}

TEST(IsRetriable, Table) {
  struct Case {
    int status;  // 0: no status error
    bool want;
  };
  const Case statuses[] = {{404, true},  {408, true},  {429, true},  {500, true},  {502, true},
                           {503, true},  {504, true},  {400, false}, {401, false}, {403, false},
                           {409, false}, {501, false}, {301, false}};
  for (const Case& c : statuses) {
    Error status = MakeHTTPStatusError(c.status, std::to_string(c.status) + " X");
    EXPECT_EQ(IsRetriable(status), c.want) << c.status;
    EXPECT_EQ(IsRetriable(Error::Wrap("send host update", status)), c.want) << c.status;
  }
  EXPECT_FALSE(IsRetriable(nullptr));
  EXPECT_FALSE(IsRetriable(Error("plain")));
  EXPECT_TRUE(IsRetriable(Error::Wrap("fetch user ca", MakeTransportError("refused"))));
  EXPECT_TRUE(IsRetriable(Error::Wrap("x", testutil::DeadlineError())));
  EXPECT_FALSE(IsRetriable(CanceledError()));
  // A status error decides alone, even below a link of transport kind.
  Error transportAbove("send log batch: x",
                       Error::Wrap("y", MakeHTTPStatusError(401, "401 Unauthorized")),
                       Errc::Transport);
  EXPECT_FALSE(IsRetriable(transportAbove));
}

TEST(TrimTrailingSlashes, Table) {
  EXPECT_EQ(trimTrailingSlashes("https://h/api/v1/"), "https://h/api/v1");
  EXPECT_EQ(trimTrailingSlashes("https://h///"), "https://h");
  EXPECT_EQ(trimTrailingSlashes("///"), "");
  EXPECT_EQ(trimTrailingSlashes("https://h"), "https://h");
}

TEST(ParseServerAddress, Table) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* addr;
  };
  const Case cases[] = {
      {"https://192.0.2.10/api/v1", "https", "192.0.2.10", "192.0.2.10:443"},
      {"http://192.0.2.10", "http", "192.0.2.10", "192.0.2.10:80"},
      {"https://[2001:db8::1]:8443/api", "https", "2001:db8::1", "[2001:db8::1]:8443"},
      {"https://[2001:db8::1]", "https", "2001:db8::1", "[2001:db8::1]:443"},
      {"HTTP://Server.Example:8080/x?y#z", "http", "Server.Example", "Server.Example:8080"},
      {"https://user:secret@host.example", "https", "host.example", "host.example:443"},
      {"ftp://host.example", "ftp", "host.example", "host.example:443"},
      {"//host.example/api", "https", "host.example", "host.example:443"},
      {"https://host.example:", "https", "host.example", "host.example:443"},
  };
  for (const Case& c : cases) {
    StatusOr<ServerAddress> got = parseServerAddress(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().text();
    EXPECT_EQ(got->scheme, c.scheme) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->addr, c.addr) << c.url;
  }
}

TEST(ParseServerAddress, Errors) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"server.example", "server url missing host"},  // a bare name is a path
      {"localhost:8443", "server url missing host"},  // scheme "localhost", no authority
      {"/api/v1", "server url missing host"},
      {"https://host:port", "parse server url: invalid port \":port\" after host"},
      {"https://[::1]x", "parse server url: invalid port \"x\" after host"},
      {"https://[::1", "parse server url: missing ']' in host"},
      {"https://ho st", "parse server url: invalid character \" \" in host name"},
      {"https://host\n", "parse server url: invalid control character in URL"},
      {":8443", "parse server url: missing protocol scheme"},
  };
  for (const Case& c : cases) {
    StatusOr<ServerAddress> got = parseServerAddress(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().text(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace quillmere::client
