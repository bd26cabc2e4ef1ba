// The events of a file source's lines, encoded into a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logs/batch.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/parse/timestamps.h"

namespace quillmere::logs {

// The event of one line of `source` as a record, its time `readAt`'s: the general form, which
// every parser can work on.
Event lineEvent(const Event& readAt, const FileSource& source, std::string_view text,
                const std::string& inode, std::int64_t offset);

// Encodes the events of one pass over a file source's lines into a batch, each exactly as
// lineEvent's record would be encoded. Lines without a parser or with the syslog parser (the
// bulk of every host's logs) are written straight from the line and the parser's views of it,
// with the members that are the same for the whole source encoded once; lines of the other
// parsers go through the record. A line longer than `maxTextBytes` is cut to that (never
// inside a UTF-8 character), and its event's fields say how long it was ("truncated").
class LineEncoder {
 public:
  LineEncoder(const FileSource& source, std::string inode, const Time& readAt,
              std::size_t maxTextBytes = kDefaultMaxEventBytes);
  // The event of the line `text` (the line, or its first bytes of `lineBytes` when the reader
  // saw more than it keeps), after the batch's events, or before them: a pass reads its lines
  // oldest first and sends them newest first. False when the batch's budget refused it.
  bool add(EventBatch& batch, std::string_view text, std::int64_t offset);
  bool addFirst(EventBatch& batch, std::string_view text, std::int64_t offset,
                std::size_t lineBytes);

 private:
  bool add(EventBatch& batch, std::string_view text, std::int64_t offset, std::size_t lineBytes,
           bool first);
  bool addDirect(EventBatch& batch, std::string_view text, std::int64_t offset,
                 std::string_view truncated, bool first);

  const FileSource& source_;
  const std::string inode_;
  const std::size_t maxTextBytes_;
  const Time readAt_;
  const Event readAtEvent_;  // an event of the reading time alone
  const bool direct_;        // lines are encoded without a record
  const bool syslog_;
  SyslogStamps stamps_;  // of the reading time
  // Encoded once: the quoted members from "category" to "source_name", the fields' members
  // up to the offset's value, and the path's member after it.
  std::string sourceMembers_;
  std::string fieldsHead_;
  std::string pathMember_;
  std::string keyHead_;  // the de-duplication key up to the offset
  // Reused from line to line, so that a line needs no allocation of its own.
  std::string compactLine_, compactPart_, timestamp_, key_;
  std::optional<Time> timestampOf_;  // the time timestamp_ holds, as consecutive lines share it
};

}  // namespace quillmere::logs
