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

struct OptionSpec {
  std::string_view name;
  std::variant<TextField, BoolField> field;
  std::string_view usage;
};

// Aliases are options of their own that share their long form's field.
constexpr std::array<OptionSpec, 8> kOptions{{
    {"config", &Options::ConfigPath, "Path to agent config JSON"},
    {"c", &Options::ConfigPath, "Path to agent config JSON (shorthand)"},
    {"server-url", &Options::ServerURL, "Quillmere server URL (first boot)"},
    {"enroll-token", &Options::EnrollToken, "Enrollment token (first boot)"},
    {"t", &Options::EnrollToken, "Enrollment token (first boot, shorthand)"},
    {"force-enroll", &Options::ForceEnroll, "Force re-enrollment even if already bootstrapped"},
    {"f", &Options::ForceEnroll, "Force re-enrollment even if already bootstrapped (shorthand)"},
    {"version", &Options::Version, "Print version and exit"},
}};

const OptionSpec* findOption(std::string_view name) {
  const auto it = std::ranges::find(kOptions, name, &OptionSpec::name);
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
  return std::nullopt;
}

ParsedFlags failure(std::string message) {
  ParsedFlags parsed;
  parsed.outcome = ParsedFlags::Outcome::Error;
  parsed.error = std::move(message);
  return parsed;
}

std::string defaultText(const OptionSpec& spec) {
  static const Options defaults;
  if (const auto* text = std::get_if<TextField>(&spec.field)) {
    const std::string& value = defaults.*(*text);
    return value.empty() ? std::string() : strings::Quote(value);
  }
  return defaults.*std::get<BoolField>(spec.field) ? "true" : "";
}

std::string synopsis(const OptionSpec& spec) {
  std::string s = "-";
  s.append(spec.name);
  if (std::holds_alternative<TextField>(spec.field)) s.append(" string");
  return s;
}

}  // namespace

ParsedFlags ParseFlags(std::span<const std::string_view> args) {
  ParsedFlags parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    if (arg == "--") break;
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure("bad option syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const OptionSpec* spec = findOption(body);
    if (spec == nullptr) {
      if (body == "h" || body == "help") {
        parsed.outcome = ParsedFlags::Outcome::Help;
        return parsed;
      }
      return failure("option provided but not defined: -" + std::string(body));
    }
    if (const auto* text = std::get_if<TextField>(&spec->field)) {
      if (!value) {
        if (i + 1 >= args.size()) return failure("option needs an argument: -" + std::string(body));
        value = args[++i];
      }
      parsed.options.*(*text) = std::string(*value);
      continue;
    }
    bool flag = true;
    if (value) {
      const std::optional<bool> b = parseBool(*value);
      if (!b) {
        return failure("invalid boolean value " + strings::Quote(*value) + " for -" +
                       std::string(body) + ": parse error");
      }
      flag = *b;
    }
    parsed.options.*std::get<BoolField>(spec->field) = flag;
  }
  return parsed;
}

std::string Usage() {
  std::size_t width = 0;
  for (const OptionSpec& spec : kOptions) width = std::max(width, synopsis(spec).size());
  std::string out = "Usage: quillmere-agent [options]\n";
  for (const OptionSpec& spec : kOptions) {
    const std::string left = synopsis(spec);
    out += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(spec.usage);
    if (const std::string def = defaultText(spec); !def.empty()) out += " (default " + def + ")";
    out += "\n";
  }
  return out;
}

}  // namespace quillmere::agent
