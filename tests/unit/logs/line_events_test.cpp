#include "logs/file/line_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "logs/batch.h"
#include "logs/collect/dedup.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/instant.h"

namespace quillmere::logs {
namespace {

FileSource source(std::string parser, std::string name, std::string category,
                  std::string path = "/var/log/auth.log") {
  return FileSource{.ID = "id",
                    .Path = std::move(path),
                    .Name = std::move(name),
                    .Parser = std::move(parser),
                    .Category = std::move(category),
                    .EventType = "file.line"};
}

// The lines the direct encoding must get exactly as the record does: every branch of the
// syslog parser, compaction of blanks of every kind, escapes and bytes that are not UTF-8.
const std::string_view kLines[] = {
    "Dec 22 10:00:01 web1 sshd[123]: Accepted password for alice from 10.0.0.1 port 22 ssh2",
    "<38>Dec 22 10:00:01 web1 sshd[123]: Failed password for invalid user bob from 10.0.0.2 "
    "port 41 ssh2",
    "<13>not a syslog line",
    "<-3>Dec  2 01:02:03 host cron: msg",
    "< 7 >Dec  2 01:02:03 host CRON[9]: pam_unix(cron:session): session opened for user root",
    "Dec 22 10:00:01 host tag:    ",
    "Dec 22 10:00:01 host tag[12]:",
    "Dec 22 10:00:01 host  [x]: y",
    "Dec 22 10:00:01 host :colon first",
    "Feb 30 10:00:01 host x: a day that does not exist",
    "Dec 22 10:00:01 host sshd[1]: message with  double  spaces,\ttabs and é",
    "Dec 22 10:00:01 host sshd[1]: \xc2\xa0 no-break\xc2\xa0space \xe2\x80\xa8",
    "Dec 22 10:00:01 h\xff st sshd[1]: bad byte \xff in the host",
    "   leading and   inner   spaces   ",
    "tabs\tand\x0bvertical\x0c feed",
    "non-ASCII h\xc3\xa9llo  w\xc3\xb6rld",
    "invalid \xff\xfe bytes \xed\xa0\x80",
    "quotes \" and \\ backslash <tag> & amp",
    "controls \x01\x02\x1f\x7f",
    "     ",
    "x",
    R"({"msg":"json line","level":"info","time":"2024-01-02T03:04:05Z"})",
    R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0200] "GET /x?a=<b> HTTP/1.1" 200 123)",
    // Compact lines with one byte each that JSON escapes, among lines that need none, and
    // stamps that repeat, change and come back.
    "Dec 22 10:00:01 web1 sshd[123]: quote \" in it",
    "Dec 22 10:00:01 web1 sshd[123]: backslash \\ in it",
    "Dec 22 10:00:01 web1 sshd[123]: less < in it",
    "Dec 22 10:00:02 web1 sshd[123]: greater > in it",
    "Dec 22 10:00:02 web1 sshd[123]: ampersand & in it",
    "Dec 22 10:00:02 web1 sshd[123]: Accepted publickey for carol from 10.0.0.3 port 2 ssh2",
    "Dec 22 10:00:01 web1 sshd[123]: an earlier stamp again",
    "Dec 31 23:59:59 web1 sshd[123]: a stamp of a year before or after",
    "Dec 31 23:59:59 web1 sshd[123]: the same stamp once more",
    "Dec 22 10:00:01 web1 sshd[123]: x",
};

// The direct encoding against the record's, byte for byte, with the same keys.
TEST(LineEncoderTest, WritesWhatTheRecordWouldBeEncodedAs) {
  const FileSource sources[] = {
      source("syslog", "auth.log", "auth"),
      source("syslog", "", "access"),  // named by the identifier; user and address read
      source("", "plain", "system"),
      source("json", "app", "app"),
      source("nginx_access", "nginx", "system"),
      source("syslog", "n\"a<m>e", "c\\at\xc3\xa9", "/var/log/\"odd\" p\xc3\xa4th\x01"),
      source("syslog", "blank path", "auth", "  "),
  };
  for (const FileSource& s : sources) {
    const Time readAt = Now();
    const Event readAtEvent = NewEvent(readAt);
    const std::string inode = "4711";
    // After the batch's events, and before them: the order of a file pass, newest first.
    for (const bool first : {false, true}) {
      for (DedupKeys keys : {DedupKeys::Kept, DedupKeys::Dropped}) {
        EventBatch batch(keys);
        LineEncoder encoder(s, inode, readAt);
        std::vector<Event> records;
        std::int64_t offset = 0;
        for (std::string_view line : kLines) {
          if (first) {
            encoder.addFirst(batch, line, offset, line.size());
          } else {
            encoder.add(batch, line, offset);
          }
          records.push_back(lineEvent(readAtEvent, s, line, inode, offset));
          offset += static_cast<std::int64_t>(line.size()) + 1;
        }
        if (first) std::reverse(records.begin(), records.end());
        ASSERT_EQ(batch.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
          const std::vector<Event> one = {records[i]};
          std::string alone(1, '[');
          alone.append(batch.eventJson(i)).push_back(']');
          EXPECT_EQ(alone, EncodeEvents(one)) << "parser " << strings::Quote(s.Parser) << ", line "
                                              << strings::Quote(records[i].Raw);
          EXPECT_EQ(batch.key(i), keys == DedupKeys::Kept ? eventDedupKey(records[i]) : "");
        }
        EXPECT_EQ(std::move(batch).take(), EncodeEvents(records));
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::logs
