// De-duplication within a collection pass: one key per event (its journal cursor, its file
// position, or what it says), and one set of keys for all the sources of a pass.
#include "logs/collect/dedup.h"

#include <string_view>
#include <utility>

#include "logs/shared/text.h"

namespace quillmere::logs {

std::string eventDedupKey(const Event& event) {
  if (!event.Fields.empty()) {
    auto field = [&event](const char* key) {
      const auto it = event.Fields.find(key);
      return it == event.Fields.end() ? std::string_view() : trimSpace(it->second);
    };
    if (const std::string_view cursor = field("journal_cursor"); !cursor.empty()) {
      return "journal:" + std::string(cursor);
    }
    const std::string_view path = field("file_path");
    const std::string_view offset = field("file_offset");
    if (!path.empty() && !offset.empty()) {
      std::string key = "file:";
      key.append(path).append(":").append(field("file_inode")).append(":").append(offset);
      return key;
    }
  }
  if (event.SourceKind.empty() || event.SourceName.empty() || event.Timestamp.empty() ||
      event.Message.empty()) {
    return {};
  }
  return "fallback|" + event.SourceKind + "|" + event.SourceName + "|" + event.Timestamp + "|" +
         event.Message;
}

}  // namespace quillmere::logs
