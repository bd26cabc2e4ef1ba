#include "agent/flags.h"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include "common/strings.h"

namespace quillmere::agent {
namespace {

using TextField = std::string Options::*;
using BoolField = bool Options::*;

struct OptionDef {
  std::string_view name;
  std::variant<TextField, BoolField> field;
  std::string_view usage;
};

// Aliases are options of their own that share their long form's field.
constexpr std::array<OptionDef, 12> kOptions{{
    {"config", &Options::ConfigPath, "Path to agent config JSON"},
    {"c", &Options::ConfigPath, "Path to agent config JSON (shorthand)"},
    {"server-url", &Options::ServerURL, "Quillmere server URL (first boot)"},
    {"enroll-token", &Options::EnrollToken, "Enrollment token (first boot)"},
    {"t", &Options::EnrollToken, "Enrollment token (first boot, shorthand)"},
    {"force-enroll", &Options::ForceEnroll, "Force re-enrollment even if already bootstrapped"},
    {"f", &Options::ForceEnroll, "Force re-enrollment even if already bootstrapped (shorthand)"},
    {"check", &Options::Check,
     "Check configuration, identity and server connection, change nothing, and exit (0: all "
     "ok)"},
    {"once", &Options::Once, "Run one cycle and exit (0: all three steps succeeded)"},
    {"status", &Options::ShowStatus,
     "Print the status of the last cycle and exit (0: no error, 1: an error, 3: no status)"},
    {"json", &Options::JSON, "With -status: print the status file as it is"},
    {"version", &Options::Version, "Print version and exit"},
}};

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid.
const OptionDef* findOption(std::string_view name) {
  const auto it = std::ranges::find(kOptions, name, &OptionDef::name);
  return it == kOptions.end() ? nullptr : &*it;
}

// The spellings a strict boolean parser takes.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  // Kept apart from false, so that the caller can refuse a word such as "yes" instead of reading
  // it as a no.
  return std::nullopt;
}

// "-name", "--name", "-name=value" or "--name=value" (at least two characters, the first
// "-"), taken apart; nullopt for a name that is empty or starts with "-" or "=".
struct OptionArg {
  std::string_view name;
  // Present but empty for "-config=", absent for "-config": the first sets an empty text, the
  // second takes the next argument.
  std::optional<std::string_view> value;
};
std::optional<OptionArg> splitOption(std::string_view arg) {
  std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
  if (body.empty() || body[0] == '-' || body[0] == '=') return std::nullopt;
  OptionArg out{body, std::nullopt};
  if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
    // Only the first "=" separates: "-server-url=a=b" gives the name server-url and the value
    // "a=b".
    out.name = body.substr(0, eq);
    out.value = body.substr(eq + 1);
  }
  return out;
}

// Starts from a fresh ParsedFlags, so options read before the error are not handed on.
ParsedFlags failure(std::string message) {
  ParsedFlags parsed;
  parsed.outcome = ParsedFlags::Outcome::Error;
  parsed.error = std::move(message);
  return parsed;
}

std::string defaultText(const OptionDef& option) {
  // A default Options is the source, so the listing follows the initialisers in the struct.
  static const Options defaults;
  if (const auto* text = std::get_if<TextField>(&option.field)) {
    const std::string& value = defaults.*(*text);
    return value.empty() ? std::string() : strings::Quote(value);
  }
  return defaults.*std::get<BoolField>(option.field) ? "true" : "";
}

std::string synopsis(const OptionDef& option) {
  std::string s = "-";
  s.append(option.name);
  if (std::holds_alternative<TextField>(option.field)) s.append(" string");
  return s;
}

// The options that say what the run is, checked once all are read (the last word counts).
std::optional<std::string> conflict(const Options& o) {
  if (int(o.Check) + int(o.Once) + int(o.ShowStatus) > 1) {
    return "options -check, -once and -status exclude each other";
  }
  if (o.JSON && !o.ShowStatus) return "option -json needs -status";
  return std::nullopt;
}

}  // namespace

ParsedFlags ParseFlags(std::span<const std::string_view> args) {
  ParsedFlags parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    if (arg == "--") break;
    const std::optional<OptionArg> split = splitOption(arg);
    if (!split) return failure("bad option syntax: " + std::string(arg));
    const auto [name, inlineValue] = *split;
    const OptionDef* option = findOption(name);
    if (option == nullptr) {
      // Reached only for names the table lacks. It returns at once, so later arguments are not
      // read and conflicts not checked.
      if (name == "h" || name == "help") {
        parsed.outcome = ParsedFlags::Outcome::Help;
        return parsed;
      }
      return failure("option provided but not defined: -" + std::string(name));
    }
    if (const auto* text = std::get_if<TextField>(&option->field)) {
      std::string_view value;
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        // Taken whatever it looks like: "-c -once" sets the path to "-once" and leaves Once false.
        // The increment keeps the loop from reading it again as an option.
        value = args[++i];
      } else {
        return failure("option needs an argument: -" + std::string(name));
      }
      parsed.options.*(*text) = std::string(value);
      continue;
    }
    // A boolean does not take the next argument: in "-once false" Once is set, and "false" ends
    // the options.
    bool flag = true;
    if (inlineValue) {
      const std::optional<bool> given = parseBool(*inlineValue);
      if (!given) {
        return failure("invalid boolean value " + strings::Quote(*inlineValue) + " for -" +
                       std::string(name) + ": parse error");
      }
      flag = *given;
    }
    parsed.options.*std::get<BoolField>(option->field) = flag;
  }
  if (std::optional<std::string> error = conflict(parsed.options)) return failure(*error);
  return parsed;
}

std::string Usage() {
  std::size_t width = 0;
  // The longest form, "-enroll-token string", has 20 characters, so "-c string" with 9 gets 13
  // spaces and both usage texts start in the same column.
  for (const OptionDef& option : kOptions) width = std::max(width, synopsis(option).size());
  std::string out = "Usage: quillmere-agent [options]\n";
  for (const OptionDef& option : kOptions) {
    const std::string left = synopsis(option);
    out += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(option.usage);
    if (const std::string def = defaultText(option); !def.empty()) out += " (default " + def + ")";
    out += "\n";
  }
  return out;
}

}  // namespace quillmere::agent
