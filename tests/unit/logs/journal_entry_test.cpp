/*
 * Checks how a journal entry's fields become an event: which category and event type it gets, what
 * is read from its text, and which fields are written out. Most tests build a JournalEntry and
 * pass it through fromEntry, then compare single members or the JSON from encode. The later tests
 * call the steps below that directly: compactJournalLine for the message line, parseMessage for
 * the login or session, extractBetween for the names inside the text. Expected values are written
 * out by hand, so a change in trimming, precedence or member order shows up as a failed
 * comparison.
 */
#include "logs/journal/journal_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "common/strings.h"
#include "logs/event.h"
#include "logs/journal.h"

namespace quillmere::logs {
namespace {

// The writer appends to the string it is given, so out has to outlive it. Comparing the finished
// text also pins the order of the members and which empty ones are left out, which comparing Event
// members would not show.
std::string encode(const Event& event) {
  std::string out;
  json::Writer w(out);
  event.writeJson(w);
  return out;
}

// Sets no _UID and no cursor. Without a recorded sender the message text is still read for a login
// or session, so tests that need a sender add _UID themselves.
JournalEntry sshdEntry(std::string message) {
  JournalEntry entry;
  entry.Fields = {{"MESSAGE", std::move(message)},
                  {"SYSLOG_IDENTIFIER", "sshd"},
                  {"_PID", "812"},
                  {"_SYSTEMD_UNIT", "sshd.service"},
                  {"PRIORITY", "6"},
                  {"_HOSTNAME", "web1"}};
  // Microseconds since 1970: 1700000000 seconds is 2023-11-14T22:13:20Z, and the remaining 123456
  // becomes the fraction.
  entry.RealtimeMicros = 1700000000123456;
  return entry;
}

TEST(FromEntryTest, SSHLoginBecomesAnAccessEvent) {
  JournalEntry entry =
      sshdEntry("  Accepted publickey for alice from 203.0.113.5 port 50022 ssh2 ");
  entry.Cursor = "s=abc;i=1";
  // The boot id is padded to show that attributes are trimmed, and the blank _GID is nothing but
  // padding, so no gid is expected. SYSLOG_FACILITY is not among the fields an event carries and
  // must not appear either.
  entry.Fields.insert({{"_BOOT_ID", " 0123456789abcdef "},
                       {"_TRANSPORT", "syslog"},
                       {"_COMM", "sshd"},
                       {"_EXE", "/usr/sbin/sshd"},
                       {"_UID", "0"},
                       {"_GID", "  "},
                       {"SYSLOG_FACILITY", "10"}});
  const Event e = fromEntry(entry);
  // Raw is the trimmed text without the sshd[812] prefix, and the cursor is listed among the
  // fields as journal_cursor. Members without a value, such as the session and the source, do not
  // appear at all.
  EXPECT_EQ(
      encode(e),
      R"({"timestamp":"2023-11-14T22:13:20.123456Z","category":"access",)"
      R"("event_type":"ssh.login.success","unit":"sshd.service","priority":"6",)"
      R"("hostname":"web1","username":"alice","source_ip":"203.0.113.5",)"
      R"("message":"sshd[812]: Accepted publickey for alice from 203.0.113.5 port 50022 ssh2",)"
      R"("raw":"Accepted publickey for alice from 203.0.113.5 port 50022 ssh2",)"
      R"("fields":{"boot_id":"0123456789abcdef","comm":"sshd","exe":"/usr/sbin/sshd",)"
      R"("journal_cursor":"s=abc;i=1","pid":"812","transport":"syslog","uid":"0"}})");
}

// The category comes from the identifier or the unit, so an entry named other still counts as
// access through sshd.service, while sudo stays auth even with a login text. An access message
// with no known phrase gets the type ssh; the other categories use their own name as the type.
// Usernames are whatever stands between the markers, which is why "invalid user bob" and
// "alice(uid=1001)" come out whole.
TEST(FromEntryTest, Classification) {
  const struct {
    std::string identifier, unit, message;
    std::string category, eventType, username, sourceIP;
  } cases[] = {
      {"sshd", "", "Failed password for invalid user bob from 198.51.100.7 port 4242 ssh2",
       "access", "ssh.login.fail", "invalid user bob", "198.51.100.7"},
      {"sshd", "", "pam_unix(sshd:session): session opened for user alice(uid=1001) by (uid=0)",
       "access", "ssh.session.open", "alice(uid=1001)", ""},
      {"sshd", "", "pam_unix(sshd:session): session closed for user alice", "access",
       "ssh.session.close", "alice", ""},
      {"sshd", "", "ACCEPTED something", "access", "ssh.login.success", "", ""},
      {"other", "sshd.service", "Accepted password for carol from ::1 port 22 ssh2", "access",
       "ssh.login.success", "carol", "::1"},
      {"sudo", "", "Accepted publickey for alice from 203.0.113.5 port 50022 ssh2", "auth", "auth",
       "", ""},
      {"sshd", "", "Connection closed by 203.0.113.5 port 50022", "access", "ssh", "", ""},
      {"NetworkManager", "", "device up", "network", "network", "", ""},
      {"cron", "cron.service", "job ran", "system", "system", "", ""},
  };
  for (const auto& c : cases) {
    JournalEntry entry;
    entry.Fields = {{"MESSAGE", c.message}, {"SYSLOG_IDENTIFIER", c.identifier}};
    // Cases without a unit leave the field out of the entry instead of storing an empty one.
    if (!c.unit.empty()) entry.Fields["_SYSTEMD_UNIT"] = c.unit;
    const Event e = fromEntry(entry);
    EXPECT_EQ(e.Category, c.category) << c.message;
    EXPECT_EQ(e.EventType, c.eventType) << c.message;
    EXPECT_EQ(e.Username, c.username) << c.message;
    EXPECT_EQ(e.SourceIP, c.sourceIP) << c.message;
    EXPECT_EQ(e.SessionID, "") << c.message;
  }
}

// Only an entry whose recorded sender may be sshd (root, or no sender recorded) is read for a
// login or session; the category still follows the unit and identifier.
TEST(FromEntryTest, ClassifiesOnlyWhatRootMayHaveSent) {
  // The sender is trimmed and then compared as text, not as a number: a tab and a blank around 0
  // still mean root, but "-0" and "0 1" do not. An empty value counts the same as no recorded
  // sender.
  const struct {
    const char* uid;  // nullptr: no _UID
    std::string eventType, username;
  } cases[] = {
      {nullptr, "ssh.session.open", "root"},
      {"0", "ssh.session.open", "root"},
      {"\t0 ", "ssh.session.open", "root"},
      {"", "ssh.session.open", "root"},
      {"1000", "ssh", ""},
      {"0 1", "ssh", ""},
      {"-0", "ssh", ""},
  };
  for (const auto& c : cases) {
    JournalEntry entry = sshdEntry("session opened for user root by (uid=0)");
    // Assigning a null pointer to a string is undefined, so the nullptr case must skip this line.
    // That also keeps a missing field apart from the case that stores an empty one.
    if (c.uid != nullptr) entry.Fields["_UID"] = c.uid;
    const Event e = fromEntry(entry);
    EXPECT_EQ(e.Category, "access") << (c.uid ? c.uid : "none");
    EXPECT_EQ(e.EventType, c.eventType) << (c.uid ? c.uid : "none");
    EXPECT_EQ(e.Username, c.username) << (c.uid ? c.uid : "none");
  }
}

// Raw is kept when compacting or the prefix changed the text. "hello" without an identifier is its
// own message line, so raw stays empty; " a\t\tb  c " under app becomes "app: a b c", and raw
// holds the trimmed text with its inner tabs and blanks. A pid without an identifier adds nothing,
// so the entry with just pid 5 has an empty message.
TEST(FromEntryTest, MessageAndRaw) {
  const struct {
    std::string identifier, pid, message, wantMessage, wantRaw;
  } cases[] = {
      {"cron", "77", "", "cron[77]", ""},
      {"", "", "", "", ""},
      {"", "5", "", "", ""},
      {"", "", "hello", "hello", ""},
      {"app", "", " a\t\tb  c ", "app: a b c", "a\t\tb  c"},
      {"", "", "a\t\tb", "a b", "a\t\tb"},
  };
  for (const auto& c : cases) {
    JournalEntry entry;
    if (!c.identifier.empty()) entry.Fields["SYSLOG_IDENTIFIER"] = c.identifier;
    if (!c.pid.empty()) entry.Fields["_PID"] = c.pid;
    // MESSAGE is stored even when empty, unlike the two fields above, so the first three cases
    // cover a present but empty text.
    entry.Fields["MESSAGE"] = c.message;
    const Event e = fromEntry(entry);
    EXPECT_EQ(e.Message, c.wantMessage) << c.message;
    EXPECT_EQ(e.Raw, c.wantRaw) << c.message;
  }
}

TEST(FromEntryTest, WithoutAttributesThereIsNoFieldsMember) {
  JournalEntry entry;
  // The blank _PID trims to nothing, which leaves no attribute to write. No time is set either,
  // and the event shows the start of 1970 without a fraction.
  entry.Fields = {{"MESSAGE", "hi"}, {"_PID", " "}};
  const Event e = fromEntry(entry);
  EXPECT_TRUE(e.Fields.empty());
  EXPECT_EQ(encode(e),
            R"({"timestamp":"1970-01-01T00:00:00Z","category":"system","event_type":"system",)"
            R"("message":"hi"})");
}

TEST(FromEntryTest, RealtimeBeyondWhatCanBeWrittenLeavesTheTimestampEmpty) {
  JournalEntry entry;
  entry.RealtimeMicros = 253402300800000000;  // 10000-01-01
  EXPECT_EQ(fromEntry(entry).Timestamp, "");
  // As a signed 64-bit number this would be -1, so the upper limit has to be checked before any
  // such conversion.
  entry.RealtimeMicros = UINT64_MAX;
  EXPECT_EQ(fromEntry(entry).Timestamp, "");
  // One microsecond below the first rejected value, so the limit is exact.
  entry.RealtimeMicros = 253402300799999999;
  EXPECT_EQ(fromEntry(entry).Timestamp, "9999-12-31T23:59:59.999999Z");
}

// The fields an event is built from are found among others whose names sort next to theirs.
TEST(FromEntryTest, FindsItsFieldsAmongSimilarNames) {
  // "_PI" is a prefix of "_PID", and "MESSAGEZ" starts with "MESSAGE", so a lookup that compares
  // just part of a name would pick up an x. "A" and "zz" put strangers at both ends of the sort
  // order.
  JournalEntry entry = sshdEntry("session opened for user root by (uid=0)");
  entry.Fields.insert({{"A", "x"},
                       {"MESSAGE_ID", "x"},
                       {"MESSAGEZ", "x"},
                       {"PRIORITY_", "x"},
                       {"SYSLOG_IDENTIFIER2", "x"},
                       {"_", "x"},
                       {"_BOOT", "x"},
                       {"_BOOT_ID", "b1"},
                       {"_GID_", "x"},
                       {"_PI", "x"},
                       {"_SYSTEMD_UNIT_", "x"},
                       {"_UID", "0"},
                       {"_UIDS", "x"},
                       {"__CURSOR", "x"},
                       {"zz", "x"}});
  const Event e = fromEntry(entry);
  EXPECT_EQ(e.Message, "sshd[812]: session opened for user root by (uid=0)");
  EXPECT_EQ(e.Priority, "6");
  EXPECT_EQ(e.Hostname, "web1");
  EXPECT_EQ(e.Unit, "sshd.service");
  EXPECT_EQ(e.EventType, "ssh.session.open");
  // No gid is expected, because "_GID_" is present but "_GID" is not. The wanted values that were
  // added, b1 and 0, must be found between their neighbours.
  EXPECT_EQ(e.Fields, (FieldMap{{"boot_id", "b1"}, {"pid", "812"}, {"uid", "0"}}));
  EXPECT_EQ(compactJournalFields(entry), e.Fields);
}

TEST(CompactJournalLineTest, Shapes) {
  // The line is identifier[pid]: text, and parts drop out with their punctuation. A blank text
  // leaves "cron[77]" without a colon, and a missing identifier drops the pid too, so 812 with
  // "bare" gives "bare". Runs of white space, including U+2003 and U+00A0, shrink to one plain
  // blank, and those at the ends go.
  const struct {
    std::string identifier, pid, message, want;
  } cases[] = {
      {"sshd", "812", "Accepted publickey for alice from 203.0.113.5 port 50022 ssh2",
       "sshd[812]: Accepted publickey for alice from 203.0.113.5 port 50022 ssh2"},
      {" sshd ", " 812 ", " two  words ", "sshd[812]: two words"},
      {"kernel", "", "oops", "kernel: oops"},
      {"", "812", "bare", "bare"},
      {"cron", "77", " \t ", "cron[77]"},
      {"cron", "", "", "cron"},
      {"", "", "", ""},
      {"", "9", " \n ", ""},
      {"app", "", "\u2003caf\u00e9 \t au  lait\u00a0", "app: caf\u00e9 au lait"},
      {"app", "1", "line\u00a0with\u2003unicode\nspace", "app[1]: line with unicode space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compactJournalLine(c.identifier, c.pid, c.message), c.want) << c.message;
  }
}

TEST(ParseMessageTest, LowersNonASCIIByTheUnicodeRules) {
  // U+0130 (capital I with dot above) lowers to an ASCII i by the Unicode rules.
  const bool dottedILowersToI = strings::ToLower("\xc4\xb0") == "i";
  // The first two cases expect whatever strings::ToLower does with U+0130, so the phrase search
  // has to agree with it. The last two put 600 bytes behind the phrase, once letters to lower and
  // once 0xff, which is not valid in UTF-8; neither may hide the match.
  const struct {
    std::string message;
    std::string eventType;
  } cases[] = {
      {"FA\xc4\xb0LED PASSWORD for bob from 192.0.2.1 port 1",
       dottedILowersToI ? "ssh.login.fail" : ""},
      {"SESS\xc4\xb0ON OPENED for user dave by x", dottedILowersToI ? "ssh.session.open" : ""},
      {"SESSION OPENED for user carol by x " + std::string(600, 'A'), "ssh.session.open"},
      {"Accepted publickey for erin from 192.0.2.9 port 2 " + std::string(600, '\xff'),
       "ssh.login.success"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMessage("access", c.message).eventType, c.eventType) << c.message;
  }
}

TEST(ExtractBetweenTest, Markers) {
  // A missing start marker gives nothing, while a missing end marker takes the rest of the text,
  // as in "session closed for user alice". The first end marker after the start counts: "for  bob
  // from x from y" yields " bob ", which is trimmed to "bob".
  const struct {
    std::string msg, start, end, want;
  } cases[] = {
      {"Accepted key for alice from 1.2.3.4 port 22", "for ", " from", "alice"},
      {"session closed for user alice", "for user ", " by", "alice"},
      {"no marker here", "for ", " from", ""},
      {"for  bob  from x from y", "for ", " from", "bob"},
      {"x for ", "for ", " from", ""},
      {"Accepted", "for ", " from", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractBetween(c.msg, c.start, c.end), c.want) << c.msg;
}

// The category is compared exactly, so "Access" is not access, and a mismatch gives an all-empty
// result. The row that matched also decides the markers: in the last case "accepted" looks for
// "for " and " from", finds no " from", and so takes "user x by y; accepted" as the username.
TEST(ParseMessageTest, OnlyAccessMessagesAreClassified) {
  EXPECT_EQ(parseMessage("access", ""), ParsedMessage{});
  EXPECT_EQ(parseMessage("auth", "Accepted publickey for alice from 1.2.3.4 port 1"),
            ParsedMessage{});
  EXPECT_EQ(parseMessage("Access", "Accepted publickey for alice from 1.2.3.4 port 1"),
            ParsedMessage{});
  EXPECT_EQ(parseMessage("access", "Accepted publickey for alice from 1.2.3.4 port 1"),
            (ParsedMessage{"ssh.login.success", "alice", "1.2.3.4", ""}));
  // The phrase is found in any case, the markers only as written.
  EXPECT_EQ(parseMessage("access", "FAILED PASSWORD FOR root FROM 1.2.3.4 PORT 1"),
            (ParsedMessage{"ssh.login.fail", "", "", ""}));
  // The first row wins: "accepted" before "session opened".
  EXPECT_EQ(parseMessage("access", "session opened for user x by y; accepted"),
            (ParsedMessage{"ssh.login.success", "user x by y; accepted", "", ""}));
}

}  // namespace
}  // namespace quillmere::logs
