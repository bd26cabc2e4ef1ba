// Internal functions of the config package, for the package and its tests.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace quillmere::config {

// Fills the defaults into `cfg` in place (only an exactly empty text counts as empty).
void applyDefaults(Config& cfg);

// Refuses `cfg` with the first rule it breaks. Trims ServerID and AgentAPIToken in place
// first; changes nothing else.
Status validate(Config& cfg);

// True when `value`, trimmed, is not empty and holds "<" or ">" anywhere.
bool looksLikePlaceholder(std::string_view value);

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
bool isDecimalInt64(std::string_view value);

// The file's bytes: two-space indented JSON, fields in record order, no final newline.
std::string encode(const Config& cfg);

// The record read from the file's text. Errors name the position or the field and what
// was expected, never the content (the file may hold the agent token).
StatusOr<Config> decode(std::string_view text);

}  // namespace quillmere::config
