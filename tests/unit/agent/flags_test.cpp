#include "agent/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::agent {
namespace {

ParsedFlags parse(std::vector<std::string_view> args) { return ParseFlags(args); }

struct FlagCase {
  // Becomes the test's name through testName, so two rows must still differ once punctuation and
  // spaces are replaced.
  const char* name;
  std::vector<std::string_view> args;
  Options want;
};

// Starts from default Options, so a row states just the fields that differ. The parameter is a
// plain function pointer, which means the lambdas in the table cannot capture anything.
Options with(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

const FlagCase kFlagCases[] = {
    {"none", {}, Options{}},
    {"single dash and next argument", {"-c", "/srv/a.json"}, with([](Options& o) {
       o.ConfigPath = "/srv/a.json";
     })},
    {"double dash and equals", {"--config=/srv/a.json"}, with([](Options& o) {
       o.ConfigPath = "/srv/a.json";
     })},
    {"value after equals may hold equals and be empty",
     {"-server-url=https://x/?a=b", "-t="},
     with([](Options& o) { o.ServerURL = "https://x/?a=b"; })},
    {"next argument is taken even when it looks like an option", {"-t", "-f"}, with([](Options& o) {
       o.EnrollToken = "-f";
     })},
    {"config then c: the last wins", {"-config", "/a", "-c", "/b"}, with([](Options& o) {
       o.ConfigPath = "/b";
     })},
    {"c then config: the last wins", {"-c", "/b", "--config", "/a"}, with([](Options& o) {
       o.ConfigPath = "/a";
     })},
    {"token alias shares storage", {"-enroll-token=one", "-t=two"}, with([](Options& o) {
       o.EnrollToken = "two";
     })},
    {"boolean by name", {"-f", "--version"}, with([](Options& o) {
       o.ForceEnroll = o.Version = true;
     })},
    {"boolean set then cleared by its alias", {"-force-enroll", "-f=false"}, Options{}},
    {"boolean spellings", {"-f=T", "-version=1"}, with([](Options& o) {
       o.ForceEnroll = o.Version = true;
     })},
    {"false spellings", {"-f=TRUE", "-f=F", "-version=True", "-version=0"}, Options{}},
    {"stops at the first non-option", {"-f", "run", "-version"}, with([](Options& o) {
       o.ForceEnroll = true;
     })},
    {"a lone dash is a non-option", {"-", "-f"}, Options{}},
    {"stops after --", {"--", "-f"}, Options{}},
    {"unknown options after the stop are ignored", {"x", "-bogus"}, Options{}},
    {"the reports and the single cycle", {"--check"}, with([](Options& o) { o.Check = true; })},
    {"once with a forced enrollment", {"-once", "-f"}, with([](Options& o) {
       o.Once = o.ForceEnroll = true;
     })},
    {"status as JSON, in either order", {"-json", "--status=true"}, with([](Options& o) {
       o.ShowStatus = o.JSON = true;
     })},
    {"a report option cleared again counts as not given",
     {"-check", "-check=false", "-once"},
     with([](Options& o) { o.Once = true; })},
    {"the version beside a report", {"-check", "-version"}, with([](Options& o) {
       o.Check = o.Version = true;
     })},
};

class FlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, Parses) {
  const ParsedFlags parsed = parse(GetParam().args);
  ASSERT_EQ(parsed.outcome, ParsedFlags::Outcome::Run) << parsed.error;
  const Options& got = parsed.options;
  const Options& want = GetParam().want;
  EXPECT_EQ(got.ConfigPath, want.ConfigPath);
  EXPECT_EQ(got.ServerURL, want.ServerURL);
  EXPECT_EQ(got.EnrollToken, want.EnrollToken);
  EXPECT_EQ(got.ForceEnroll, want.ForceEnroll);
  EXPECT_EQ(got.Check, want.Check);
  EXPECT_EQ(got.Once, want.Once);
  EXPECT_EQ(got.ShowStatus, want.ShowStatus);
  EXPECT_EQ(got.JSON, want.JSON);
  EXPECT_EQ(got.Version, want.Version);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "stops after --"
// becomes "stops_after___".
std::string testName(const ::testing::TestParamInfo<FlagCase>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    // The cast matters because std::isalnum is undefined for a negative char value other than EOF.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rules, FlagsTest, ::testing::ValuesIn(kFlagCases), testName);

struct ErrorCase {
  std::vector<std::string_view> args;
  const char* want;
};

// Messages cite an option with one dash even when it was given with two: "--bogus=1" is reported
// as "-bogus". A bad value or a missing argument is reported for the option concerned, while the
// last rows test rules between options.
const ErrorCase kErrorCases[] = {
    {{"-bogus"}, "option provided but not defined: -bogus"},
    {{"--bogus=1"}, "option provided but not defined: -bogus"},
    {{"-f", "-c"}, "option needs an argument: -c"},
    {{"--server-url"}, "option needs an argument: -server-url"},
    {{"-f=maybe"}, "invalid boolean value \"maybe\" for -f: parse error"},
    {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
    {{"-f=yes"}, "invalid boolean value \"yes\" for -f: parse error"},
    {{"---c"}, "bad option syntax: ---c"},
    {{"-=x"}, "bad option syntax: -=x"},
    {{"-check", "-once"}, "options -check, -once and -status exclude each other"},
    {{"-status", "-check"}, "options -check, -once and -status exclude each other"},
    {{"-once", "--status", "-json"}, "options -check, -once and -status exclude each other"},
    {{"-json"}, "option -json needs -status"},
    {{"-check", "-json"}, "option -json needs -status"},
    {{"-status", "-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
};

TEST(Flags, ErrorsSayWhatWasWrong) {
  for (const ErrorCase& c : kErrorCases) {
    const ParsedFlags parsed = parse(c.args);
    EXPECT_EQ(parsed.outcome, ParsedFlags::Outcome::Error) << c.want;
    EXPECT_EQ(parsed.error, c.want);
  }
}

TEST(Flags, HelpInEitherForm) {
  // Help is found behind "-f" and ends the parsing at once, otherwise the "-bogus" after it would
  // turn the outcome into an error.
  for (std::string_view arg : {"-h", "--h", "-help", "--help"}) {
    EXPECT_EQ(parse({"-f", arg, "-bogus"}).outcome, ParsedFlags::Outcome::Help) << arg;
  }
}

TEST(Flags, UsageListsEveryOptionWithItsTextAndNonEmptyDefault) {
  const std::string usage = Usage();
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Text after the last line end is dropped, so a usage text without a final line end fails the
    // count below.
    for (std::size_t nl; (nl = usage.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(usage.substr(start, nl - start));
    }
    return out;
  }();
  struct Want {
    const char* option;
    const char* text;
  };
  const Want wants[] = {
      {"-config string", "Path to agent config JSON (default \"/etc/quillmere/agent.json\")"},
      {"-c string",
       "Path to agent config JSON (shorthand) (default \"/etc/quillmere/agent.json\")"},
      {"-server-url string", "Quillmere server URL (first boot)"},
      {"-enroll-token string", "Enrollment token (first boot)"},
      {"-t string", "Enrollment token (first boot, shorthand)"},
      {"-force-enroll", "Force re-enrollment even if already bootstrapped"},
      {"-f", "Force re-enrollment even if already bootstrapped (shorthand)"},
      {"-check",
       "Check configuration, identity and server connection, change nothing, and exit (0: all "
       "ok)"},
      {"-once", "Run one cycle and exit (0: all three steps succeeded)"},
      {"-status",
       "Print the status of the last cycle and exit (0: no error, 1: an error, 3: no status)"},
      {"-json", "With -status: print the status file as it is"},
      {"-version", "Print version and exit"},
  };
  // One line more than the table, for the heading. The assertion also keeps lines[i + 1] in range.
  ASSERT_EQ(lines.size(), std::size(wants) + 1) << usage;
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const std::string& line = lines[i + 1];
    // rfind from position 0 is a prefix test. The space after the option keeps "-f" from matching
    // the line of "-force-enroll".
    EXPECT_EQ(line.rfind(std::string("  ") + wants[i].option + " ", 0), 0u) << line;
    const std::string text = wants[i].text;
    // Compares the end of the line. The min keeps substr in range when a line is shorter than the
    // text, so the check fails instead of throwing.
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), text.size())), text) << line;
  }
}

}  // namespace
}  // namespace quillmere::agent
