// The keys the configuration file may hold, and the ones it holds beyond them: a misspelt key
// is ignored like any unknown one, so the operator is told which setting did not apply and
// what was probably meant.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_source.h"
#include "common/strings.h"
#include "config/internal.h"

namespace quillmere::config {
namespace {

// In record order, as decode reads them and encode writes them.
constexpr std::array<std::string_view, 14> kConfigKeys{"server_url",
                                                       "server_id",
                                                       "agent_api_token",
                                                       "server_ca_path",
                                                       "sync_interval_seconds",
                                                       "log_batch_size",
                                                       "log_max_event_bytes",
                                                       "log_batch_max_bytes",
                                                       "log_sources",
                                                       "log_file_roots",
                                                       "state_dir",
                                                       "account_policy",
                                                       "sync_splay_seconds",
                                                       "log_compression"};
constexpr auto kLogSourceKeys = [] {
  std::array<std::string_view, kLogSourceMembers.size()> keys;
  std::ranges::transform(kLogSourceMembers, keys.begin(), &LogSourceMember::key);
  return keys;
}();
constexpr std::array<std::string_view, 6> kAccountPolicyKeys{
    "username_template", "default_shell",  "admin_group",
    "create_home",       "lock_on_revoke", "adopt_existing_accounts"};

// Two edits catch a dropped, doubled, swapped or wrong letter or two, and still leave
// "name" and "kind" apart from each other.
constexpr std::size_t kMaxSuggestionEdits = 2;

bool isKnown(std::string_view key, std::span<const std::string_view> known) {
  return std::ranges::any_of(known, [&](std::string_view k) { return strings::EqualFold(key, k); });
}

// The nearest known key within kMaxSuggestionEdits, the first in record order on a tie.
std::string closestKey(std::string_view key, std::span<const std::string_view> known) {
  const std::string lower = strings::ToLower(key);
  std::string_view best;
  std::size_t bestDistance = kMaxSuggestionEdits + 1;
  for (std::string_view candidate : known) {
    const std::size_t d = editDistance(lower, candidate);
    if (d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  return std::string(best);
}

void collect(const json::Value& object, std::string_view place,
             std::span<const std::string_view> known, std::vector<UnknownKey>& out) {
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    if (isKnown(key, known)) continue;
    out.push_back(
        UnknownKey{.key = std::string(place) + key, .suggestion = closestKey(key, known)});
  }
}

}  // namespace

std::size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the distance table: two back for a swap of neighbours.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<UnknownKey> unknownKeys(const json::Value& root) {
  std::vector<UnknownKey> out;
  collect(root, "", kConfigKeys, out);
  if (const json::Value* policy = json::Member(root, "account_policy")) {
    collect(*policy, "account_policy.", kAccountPolicyKeys, out);
  }
  if (const json::Value* sources = json::Member(root, "log_sources");
      sources != nullptr && sources->is_array()) {
    for (std::size_t i = 0; i < sources->size(); ++i) {
      collect((*sources)[i], "log_sources[" + std::to_string(i) + "].", kLogSourceKeys, out);
    }
  }
  return out;
}

}  // namespace quillmere::config
