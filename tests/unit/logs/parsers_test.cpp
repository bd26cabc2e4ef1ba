/*
 * Tests how applyParser chooses a parser by name, and that compilePattern ends the process on a
 * broken pattern.
 */
#include "logs/parse/parsers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "logs/event.h"
#include "parser_support.h"

namespace quillmere::logs {
namespace {

using testing::fileEvent;

TEST(ApplyParserTest, NamesAreNormalisedAndUnknownOnesRunNothing) {
  Event e = fileEvent(R"({"msg":"hi"})");
  EXPECT_TRUE(applyParser(e, " JSON "));
  EXPECT_EQ(e.Message, "hi");
  // "nginx" is not short for "nginx_access"; a name that selects nothing returns false and leaves
  // the event untouched.
  for (const char* name : {"nginx", "", "none", "regex"}) {
    Event untouched = fileEvent(R"({"msg":"hi"})");
    EXPECT_FALSE(applyParser(untouched, name)) << name;
    EXPECT_EQ(untouched.Message, R"({"msg":"hi"})");
    EXPECT_TRUE(untouched.Fields.empty());
  }
  Event line = fileEvent("Oct 11 22:14:15 web1 cron: job");
  EXPECT_TRUE(applyParser(line, "Syslog"));
  Event access = fileEvent(R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0200] "GET / HTTP/1.1" 200 5)");
  EXPECT_TRUE(applyParser(access, "nginx_access"));
}

// The statement runs in a child process, whose standard error is matched against a regular
// expression, hence the escaped parenthesis.
TEST(CompilePatternDeathTest, APatternThatDoesNotCompileStopsTheProgram) {
  EXPECT_DEATH(compilePattern("brokenPattern", "(unclosed"),
               "pattern brokenPattern does not compile: missing \\)");
}

}  // namespace
}  // namespace quillmere::logs
