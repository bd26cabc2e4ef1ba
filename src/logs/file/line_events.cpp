// The events of a file source's lines. The direct encoding writes the members in the order
// and with the omissions of Event::writeJson; the unit tests hold the two to the same bytes.
#include "logs/file/line_events.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "logs/journal/journal_entry.h"
#include "logs/parse/parsers.h"
#include "logs/shared/text.h"

namespace quillmere::logs {
Event lineEvent(const Event& readAt, const FileSource& source, std::string_view text,
                const std::string& inode, std::int64_t offset) {
  Event event = readAt;
  event.Category = source.Category;
  event.EventType = source.EventType;
  event.SourceKind = "file";
  event.SourceName = source.Name;
  event.Message = compactWhitespace(text);
  event.Raw = text;
  event.Fields.reserve(5);  // these three and the two a syslog line adds
  event.Fields.emplace("file_inode", inode);
  event.Fields.emplace("file_offset", std::to_string(offset));
  event.Fields.emplace("file_path", source.Path);
  applyNormalizedParser(event, source.Parser);
  return event;
}

LineEncoder::LineEncoder(const FileSource& source, std::string inode, const Time& readAt,
                         std::size_t maxTextBytes)
    : source_(source),
      inode_(std::move(inode)),
      maxTextBytes_(maxTextBytes),
      readAt_(readAt),
      readAtEvent_(NewEvent(readAt)),
      // A path that trims to nothing takes the other de-duplication key: left to the record.
      direct_(source.Parser != "json" && source.Parser != "nginx_access" &&
              !trimSpace(source.Path).empty()),
      syslog_(source.Parser == "syslog"),
      stamps_(readAt) {
  AppendedText members(sourceMembers_), fieldsHead(fieldsHead_), pathMember(pathMember_);
  writeMember(members, ",\"category\":", source.Category);
  writeMember(members, ",\"event_type\":", source.EventType);
  members.raw(",\"source_kind\":\"file\"");
  writeOptionalMember(members, ",\"source_name\":", source.Name);
  writeMember(fieldsHead, ",\"fields\":{\"file_inode\":", inode_);
  fieldsHead.raw(",\"file_offset\":\"");
  writeMember(pathMember, "\",\"file_path\":", source.Path);
  keyHead_.append("file:").append(trimSpace(source.Path)).append(":");
  keyHead_.append(trimSpace(inode_)).append(":");
}

bool LineEncoder::add(EventBatch& batch, std::string_view text, std::int64_t offset) {
  return add(batch, text, offset, text.size(), false);
}

bool LineEncoder::addFirst(EventBatch& batch, std::string_view text, std::int64_t offset,
                           std::size_t lineBytes) {
  return add(batch, text, offset, lineBytes, true);
}

bool LineEncoder::add(EventBatch& batch, std::string_view text, std::int64_t offset,
                      std::size_t lineBytes, bool first) {
  const std::string_view kept = cutText(text, maxTextBytes_);
  char digits[24];
  std::string_view truncated;
  if (lineBytes > kept.size()) {
    truncated = std::string_view(
        digits, static_cast<std::size_t>(
                    std::to_chars(digits, digits + sizeof digits, lineBytes).ptr - digits));
  }
  if (direct_) return addDirect(batch, kept, offset, truncated, first);
  Event event = lineEvent(readAtEvent_, source_, kept, inode_, offset);
  // Set after the parser, which may add fields of the line's own: this one says what the
  // line was.
  if (!truncated.empty()) event.Fields[kTruncatedField] = truncated;
  return first ? batch.addFirst(event) : batch.add(event);
}

bool LineEncoder::addDirect(EventBatch& batch, std::string_view text, std::int64_t offset,
                            std::string_view truncated, bool first) {
  // The message as lineEvent compacts it, then what the syslog parser makes of it.
  std::string_view message = text;
  // A plain line's values are all parts of it, and so written as they stand at their exact
  // size: the event goes straight where it belongs in the batch.
  const bool plainLine = isCompactPlainASCII(text);
  const bool compactLine = plainLine || isCompactASCII(text);
  if (!compactLine) {
    compactLine_.clear();
    appendCompactWhitespace(compactLine_, text);
    message = compactLine_;
  }
  std::optional<ParsedSyslog> parsed;
  if (syslog_) parsed = parseSyslog(message, stamps_);
  const bool matched = parsed && parsed->matched;

  const std::string* timestamp = &readAtEvent_.Timestamp;
  if (matched && parsed->time && !parsed->time->isZero()) {
    if (timestampOf_ != parsed->time) {
      timestamp_.clear();
      AppendRFC3339(timestamp_, *parsed->time);
      timestampOf_ = parsed->time;
    }
    timestamp = &timestamp_;
  }
  char severity[24];
  std::string_view priority;
  if (parsed && parsed->severity) {
    const auto end = std::to_chars(severity, severity + sizeof severity, *parsed->severity).ptr;
    priority = std::string_view(severity, static_cast<std::size_t>(end - severity));
  }
  ParsedMessage fromMessage;
  if (matched) {
    // The part of a compact line is compact too: it starts after blanks and ends at the
    // line's end, neither of which is a blank then.
    const std::string_view part =
        compactLine ? parsed->message : compactMessagePart(parsed->message, compactPart_);
    if (!part.empty()) message = part;
    fromMessage = parseMessage(source_.Category, message);
  }

  char digits[24];
  const std::string_view offsetText(
      digits,
      static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, offset).ptr - digits));
  const auto write = [&](auto& out) {
    // The time, the priority and the length are digits and signs: plain whatever the line.
    const auto plainMember = [&](std::string_view quotedKeyColon, std::string_view value) {
      out.raw(quotedKeyColon);
      out.plainQuoted(value);
    };
    const auto lineMember = [&](std::string_view quotedKeyColon, std::string_view value) {
      if (value.empty()) return;
      if (plainLine) {
        plainMember(quotedKeyColon, value);
      } else {
        writeMember(out, quotedKeyColon, value);
      }
    };
    plainMember("{\"timestamp\":", *timestamp);
    out.raw(sourceMembers_);
    if (source_.Name.empty() && matched) lineMember(",\"source_name\":", parsed->identifier);
    if (!priority.empty()) plainMember(",\"priority\":", priority);
    if (matched) lineMember(",\"hostname\":", parsed->host);
    lineMember(",\"username\":", fromMessage.username);
    lineMember(",\"source_ip\":", fromMessage.sourceIP);
    lineMember(",\"message\":", message);
    lineMember(",\"raw\":", text);
    out.raw(fieldsHead_);
    out.raw(offsetText);
    out.raw(pathMember_);
    if (matched) {
      lineMember(",\"syslog_identifier\":", parsed->identifier);
      lineMember(",\"syslog_pid\":", parsed->pid);
    }
    if (!truncated.empty()) plainMember(",\"truncated\":", truncated);
    out.raw("}}");
  };
  if (!(first ? batch.writeEventFirst(write) : batch.writeEvent(write))) return false;

  if (!batch.keepsKeys()) {
    batch.endEvent({});
    return true;
  }
  key_.assign(keyHead_).append(offsetText);
  batch.endEvent(key_);
  return true;
}

}  // namespace quillmere::logs
