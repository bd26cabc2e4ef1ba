// Internal functions of the config package, for the package and its tests.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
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

// The record read from the file's text (decodeRecord: from its parsed form). Errors name the
// position or the field and what was expected, never the content (the file may hold the agent
// token).
StatusOr<Config> decode(std::string_view text);
StatusOr<Config> decodeRecord(const json::Value& root);

// The keys of the file's objects (the top level, "account_policy", each entry of
// "log_sources") that name no field, each with the known key it most resembles.
std::vector<UnknownKey> unknownKeys(const json::Value& root);

// The optimal string alignment distance (insertions, deletions, substitutions and swaps of
// neighbours, each one edit) between two texts, byte by byte.
std::size_t editDistance(std::string_view a, std::string_view b);

}  // namespace quillmere::config
