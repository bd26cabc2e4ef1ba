// The command line: nine options, two of them with a short alias bound to the same value,
// so that whichever form is given last wins.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace quillmere::agent {

struct Options {
  std::string ConfigPath = config::kDefaultConfigPath;
  std::string ServerURL;
  std::string EnrollToken;
  bool ForceEnroll = false;
  bool Check = false;       // the checks that change nothing, then exit
  bool Once = false;        // one cycle, then exit
  bool ShowStatus = false;  // the last cycle's status, then exit
  bool JSON = false;        // with ShowStatus: the status file as it is
  bool Version = false;
};

struct ParsedFlags {
  enum class Outcome {
    Run,    // the options are in `options`
    Help,   // -h or -help: show the usage listing, exit 0
    Error,  // `error` says what was wrong: show it and the listing, exit 2
  };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;
};

// Parses the arguments after the program's name. An option has one or two leading dashes;
// a text option takes the next argument or the text after "="; a boolean option is set by
// its name alone or takes a boolean after "=". Parsing stops at the first argument that is
// not an option ("-" alone counts as one) or after "--"; the rest is ignored. At most one of
// -check, -once and -status may be set, and -json only with -status.
ParsedFlags ParseFlags(std::span<const std::string_view> args);

// Every option with its usage text and its default where that is not empty or false.
std::string Usage();

}  // namespace quillmere::agent
