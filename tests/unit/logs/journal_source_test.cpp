/*
 * Checks how journal entries are selected for a source and encoded into a batch. Selection runs
 * through fieldMatchesAny and journalEntryMatchesSource; encoding runs through buildJournalEvent,
 * which makes a record, and JournalEncoder, which writes into an EventBatch. The record serves as
 * the reference: the encoder's bytes and keys must equal what EncodeEvents and eventDedupKey give
 * for it. Fields arrive either as a JournalEntry's map or through EntryFields, which a reader
 * fills one field at a time and clears between entries, and both ways must give the same answer.
 */
#include "logs/journal/journal_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "logs/batch.h"
#include "logs/collect/dedup.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/journal.h"
#include "logs/source_config.h"

namespace quillmere::logs {
namespace {

namespace fs = std::filesystem;

// In the form currentBootID returns: 32 digits without dashes. The last test reads this same id
// from a file that has the dashes.
constexpr const char* kBootID = "c6613c60ae934b0ab39f05aa0a2c4592";
constexpr const char* kOtherBootID = "0123456789abcdef0123456789abcdef";

// Both sides are trimmed before comparing, and a value that is blank afterwards matches nothing,
// not even another blank. The long s "ſ" must match "S"; lowering both sides would miss this,
// since "ſ" has no other lower-case form.
TEST(FieldMatchesAny, TrimsAndIgnoresCase) {
  struct Case {
    const char* value;
    std::vector<std::string> values;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"3", {"3"}, true},        {" Sshd ", {"x", " SSHD\t"}, true}, {"", {""}, false},
      {"  ", {" ", "a"}, false}, {"4", {"3", "5"}, false},           {"ſ", {"S"}, true},
      {"sshd", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fieldMatchesAny(c.value, c.values), c.expected) << c.value;
  }
}

TEST(JournalEntryMatchesSource, BootUnitIncludeAndExclude) {
  // The base source has no unit and no matches, so it accepts the entry, and the cases differ from
  // it just in what they name.
  JournalSource base{.ID = "x",
                     .Kind = "journal",
                     .Unit = "",
                     .Name = "journal",
                     .Parser = "none",
                     .Category = "system",
                     .EventType = "system",
                     .IncludeMatches = {},
                     .ExcludeMatches = {}};
  // Boot id and unit are padded and in another case than the values they are compared with, so
  // these tests must trim and ignore case.
  JournalFields fields{{"_BOOT_ID", " C6613C60AE934B0AB39F05AA0A2C4592 "},
                       {"_SYSTEMD_UNIT", "SSHD.service "},
                       {"PRIORITY", "3"}};
  struct Case {
    const char* name;
    std::string unit;
    MatchMap include;
    MatchMap exclude;
    bool currentBootOnly;
    std::string bootID;
    bool expected;
  };
  // A missing field fails an include but passes an exclude. An empty boot id means the running
  // boot is unknown, and then the entry passes even with currentBootOnly set, so a host where the
  // id cannot be read still ships its journal.
  const std::vector<Case> cases = {
      {"nothing to test", "", {}, {}, false, "", true},
      {"same boot ignoring case and blanks", "", {}, {}, true, kBootID, true},
      {"other boot", "", {}, {}, true, kOtherBootID, false},
      {"other boot without the restriction", "", {}, {}, false, kOtherBootID, true},
      {"unknown running boot drops the restriction", "", {}, {}, true, "", true},
      {"unit ignoring case", " sshd.service", {}, {}, false, "", true},
      {"other unit", "cron.service", {}, {}, false, "", false},
      {"include hit", "", {{"PRIORITY", {"3"}}}, {}, false, "", true},
      {"include miss", "", {{"PRIORITY", {"4"}}}, {}, false, "", false},
      {"include on a missing field", "", {{"_COMM", {"sshd"}}}, {}, false, "", false},
      {"exclude hit", "", {}, {{"PRIORITY", {"2", "3"}}}, false, "", false},
      {"exclude on a missing field", "", {}, {{"_COMM", {"sshd"}}}, false, "", true},
  };
  for (const Case& c : cases) {
    // Works on a copy, so the unit and matches of one case do not carry over into the next.
    JournalSource source = base;
    source.Unit = c.unit;
    source.IncludeMatches = c.include;
    source.ExcludeMatches = c.exclude;
    EXPECT_EQ(journalEntryMatchesSource(fields, source, c.currentBootOnly, c.bootID), c.expected)
        << c.name;
    // The same from a reader's visit, which may name a field twice (the last value counts)
    // and brings fields nothing tests.
    EntryFields visited(matchedFieldNames(source));
    // The loop below reports PRIORITY again as 3, so this 9 must be replaced. If the first value
    // stayed, "include hit" would fail and "exclude hit" would let the entry through.
    visited.field("PRIORITY", "9");
    // Looks like _COMM but is another field. If it were taken for _COMM, the include on that
    // missing field would match.
    visited.field("_COMM_X", "sshd");
    for (const auto& [name, value] : fields) visited.field(name, value);
    EXPECT_EQ(journalEntryMatchesSource(visited, source, c.currentBootOnly, c.bootID), c.expected)
        << c.name << " (visited)";
  }
}

// The source's category replaces the one from translation, which for sshd would be access. The
// event type works the other way round: a type found in the text is kept over the source's
// "custom".
TEST(BuildJournalEvent, StampsTheSourceOnTheTranslatedEntry) {
  JournalSource source{.ID = "x",
                       .Kind = "service",
                       .Unit = "sshd.service",
                       .Name = "ssh logins",
                       .Parser = "none",
                       .Category = "auth",
                       .EventType = "custom",
                       .IncludeMatches = {},
                       .ExcludeMatches = {}};
  JournalEntry e;
  e.Cursor = "s=abc;i=1";
  e.Fields = {{"MESSAGE", "Accepted publickey for alice from 192.0.2.1 port 5555 ssh2"},
              {"SYSLOG_IDENTIFIER", "sshd"},
              {"_PID", "812"},
              {"_SYSTEMD_UNIT", "sshd.service"}};
  Event event = buildJournalEvent(e, source);
  EXPECT_EQ(event.SourceKind, "service");
  EXPECT_EQ(event.SourceName, "ssh logins");
  EXPECT_EQ(event.Category, "auth");
  // Translation classified the login; the source's type does not replace it.
  EXPECT_EQ(event.EventType, "ssh.login.success");
  EXPECT_EQ(event.Username, "alice");
  EXPECT_EQ(event.Message, "sshd[812]: Accepted publickey for alice from 192.0.2.1 port 5555 ssh2");
}

// Unit and matches stay empty. "custom" is a type that translation does not produce in these
// tests, so seeing it in an event shows that the source's type was used.
JournalSource sourceWith(std::string kind, std::string name, std::string parser,
                         std::string category) {
  return JournalSource{.ID = "x",
                       .Kind = std::move(kind),
                       .Unit = "",
                       .Name = std::move(name),
                       .Parser = std::move(parser),
                       .Category = std::move(category),
                       .EventType = "custom",
                       .IncludeMatches = {},
                       .ExcludeMatches = {}};
}

// An entry whose recorded sender is not root ships as any other entry of its source would: in
// the source's category, with the source's event type, and nothing read from its text.
TEST(BuildJournalEvent, AnEntryFromASenderOtherThanRootIsAnOrdinaryEventOfItsSource) {
  // As in fromEntry, the sender is compared as text after trimming, so "00" is not root although
  // its number is 0, and a blank _UID counts as none. For a rejected sender the type falls back
  // first to the source's own, then to its category: 65534 with an empty type gives "auth".
  const struct {
    std::string uid;  // "-": the entry has no _UID
    std::string sourceType, eventType, username;
  } cases[] = {
      {"-", "custom", "ssh.login.success", "alice"},
      {"0", "custom", "ssh.login.success", "alice"},
      {" 0 ", "custom", "ssh.login.success", "alice"},
      {"  ", "custom", "ssh.login.success", "alice"},
      {"1000", "custom", "custom", ""},
      {"00", "custom", "custom", ""},
      {"65534", "", "auth", ""},  // a source without a type of its own: its category's
  };
  for (const auto& c : cases) {
    JournalSource source = sourceWith("journal", "j", "none", "auth");
    source.EventType = c.sourceType;
    JournalEntry e;
    e.Fields = {{"MESSAGE", "Accepted publickey for alice from 192.0.2.1 port 5555 ssh2"},
                {"SYSLOG_IDENTIFIER", "sshd"}};
    // The "-" case must not create the field at all; an empty or blank _UID is a different input,
    // covered by its own row.
    if (c.uid != "-") e.Fields["_UID"] = c.uid;
    const Event event = buildJournalEvent(e, source);
    EXPECT_EQ(event.Category, "auth") << "uid " << c.uid;
    EXPECT_EQ(event.EventType, c.eventType) << "uid " << c.uid;
    EXPECT_EQ(event.Username, c.username) << "uid " << c.uid;
    // Username and address are read from the same text, so they are either both set or both empty.
    EXPECT_EQ(event.SourceIP, c.username.empty() ? "" : "192.0.2.1") << "uid " << c.uid;
  }
}

// The direct encoding against the record's, byte for byte, with the same keys: entries with
// and without each member, blanks to trim and compact, escapes and bytes that are not UTF-8.
TEST(JournalEncoderTest, WritesWhatTheRecordWouldBeEncodedAs) {
  using Fields = decltype(JournalEntry::Fields);
  // The third and fourth sets carry a sender other than root, which sends the encoder down the
  // branch where nothing is read from the text. The fifth mixes quotes, a backslash, markup
  // characters, invalid bytes and U+2028, and the host name with \x01 needs a control character
  // escaped. The empty set leaves out whatever an entry can leave out.
  const Fields fieldSets[] = {
      {{"MESSAGE", "  Accepted publickey for alice from 192.0.2.1 port 5555 ssh2 "},
       {"SYSLOG_IDENTIFIER", "sshd"},
       {"_PID", "812"},
       {"_SYSTEMD_UNIT", "sshd.service"},
       {"PRIORITY", "6"},
       {"_HOSTNAME", "web1"},
       {"_BOOT_ID", " c6613c60 "},
       {"_COMM", "sshd"},
       {"_EXE", "/usr/sbin/sshd"},
       {"_GID", "  "},
       {"_UID", "0"},
       {"_TRANSPORT", "syslog"},
       {"SYSLOG_FACILITY", "10"}},
      {{"MESSAGE", "pam_unix(sshd:session): session opened for user bob(uid=1001) by (uid=0)"},
       {"SYSLOG_IDENTIFIER", "sshd"}},
      {{"MESSAGE", "Accepted publickey for root from 203.0.113.9 port 22 ssh2"},
       {"SYSLOG_IDENTIFIER", "sshd"},
       {"_UID", " 1000 "}},
      {{"MESSAGE", "session closed for user root"},
       {"_SYSTEMD_UNIT", "sshd.service"},
       {"_UID", "7"}},
      {{"MESSAGE", "a\t\tb  <c> & \"d\" \\ \xff\xfe \xc2\xa0nbsp\xe2\x80\xa8"},
       {"SYSLOG_IDENTIFIER", " app "},
       {"_PID", " 7 "}},
      {{"MESSAGE", ""}, {"SYSLOG_IDENTIFIER", "cron"}, {"_PID", "77"}},
      {{"MESSAGE", "   "}},
      {{"MESSAGE", "plain words"}, {"_PID", "5"}},
      {{"SYSLOG_IDENTIFIER", "sudo"}, {"_SYSTEMD_UNIT", "sudo.service"}},
      {{"MESSAGE", "device up"}, {"SYSLOG_IDENTIFIER", "NetworkManager"}, {"_HOSTNAME", "h\x01"}},
      {},
  };
  // Padded, empty and blank cursors matter because the cursor goes into both the fields and the
  // dedup key, and the two paths must treat it alike in each.
  const std::string cursors[] = {"s=abc;i=1", " s=abc;i=2 ", "", "  "};
  // The last value is 2^63 microseconds, past the year 9999 and past a signed 64-bit count, so its
  // timestamp has to come out empty on both paths.
  const std::uint64_t times[] = {1700000000123456, 0, std::uint64_t{1} << 63};
  // The sources vary the parser between "none", empty and a named one. Empty members and names
  // that need escaping check the parts of the JSON that come from the source and not from the
  // entry.
  const JournalSource sources[] = {
      sourceWith("journal", "journal", "none", "system"),
      sourceWith("service", "ssh logins", "", "auth"),
      sourceWith("journal", "", "", ""),
      sourceWith("", "n\"a<m>e", "none", "c\\at"),
      sourceWith("journal", "parsed", "syslog", "system"),
  };
  for (const JournalSource& source : sources) {
    for (DedupKeys keys : {DedupKeys::Kept, DedupKeys::Dropped}) {
      EventBatch batch(keys);
      // One encoder serves the whole batch, so anything it keeps between entries would show up in
      // a later event. With 11 field sets, 4 cursors and 3 times that is 132 events.
      JournalEncoder encoder(source);
      std::vector<Event> records;
      for (const Fields& fields : fieldSets) {
        for (const std::string& cursor : cursors) {
          for (std::uint64_t realtime : times) {
            JournalEntry entry;
            entry.Fields = fields;
            entry.Cursor = cursor;
            entry.RealtimeMicros = realtime;
            encoder.add(batch, entry);
            // Pushed in the same order as the encoder adds, so that index i means the same entry
            // in the batch and in the records.
            records.push_back(buildJournalEvent(entry, source));
          }
        }
      }
      // Has to stop the test on a mismatch, since the loop below uses one index for both.
      ASSERT_EQ(batch.size(), records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        const std::vector<Event> one = {records[i]};
        // EncodeEvents writes an array, while eventJson gives a single bare event, so the brackets
        // are added here to make the two comparable.
        std::string alone(1, '[');
        alone.append(batch.eventJson(i)).push_back(']');
        EXPECT_EQ(alone, EncodeEvents(one)) << "source " << source.Name << ", event " << i;
        // A batch told to drop its keys still answers key(i), with an empty string.
        EXPECT_EQ(batch.key(i), keys == DedupKeys::Kept ? eventDedupKey(records[i]) : "");
      }
      // Comes last because take moves the text out of the batch. It also checks the separators and
      // outer brackets, which the comparison of single events does not reach.
      EXPECT_EQ(std::move(batch).take(), EncodeEvents(records));
    }
  }
}

// Every value an event takes from an entry is cut to the bound, the message line too, never
// inside a UTF-8 character and never the cursor; the event says how long the longest value
// was. The direct path and the record path (a source with a parser that does not match)
// write the same bytes.
TEST(JournalEncoderTest, LongValuesAreCutAndTheEventSaysSo) {
  JournalEntry entry;
  // The values are sized around a bound of 16 bytes. The host name is 15 letters followed by a
  // two-byte character, so byte 16 falls inside that character and the cut moves back to 15. The
  // path has 14 bytes and stays whole.
  entry.Fields = {{"MESSAGE", std::string(40, 'x')},
                  {"SYSLOG_IDENTIFIER", "sshd"},
                  {"_PID", "1"},
                  {"_HOSTNAME", std::string(15, 'h') + "\xc3\xa9" + "h"},
                  {"_EXE", "/usr/sbin/sshd"}};
  entry.Cursor = "s=" + std::string(30, 'c');
  entry.RealtimeMicros = 1700000000123456;
  // The message line is cut as a whole: "sshd[1]: " takes 9 of the 16 bytes and leaves 7 for the
  // x's, while raw gets all 16. The cursor has 32 bytes and is still complete, and truncated gives
  // 40, the length of the message before the cut. The type is ssh and not custom, because the
  // entry names sshd and records no sender.
  const std::string want =
      R"({"timestamp":"2023-11-14T22:13:20.123456Z","category":"system","event_type":"ssh",)"
      R"("source_kind":"journal","source_name":"journal","hostname":"hhhhhhhhhhhhhhh",)"
      R"("message":"sshd[1]: xxxxxxx","raw":"xxxxxxxxxxxxxxxx","fields":{"exe":"/usr/sbin/sshd",)"
      R"("journal_cursor":"s=cccccccccccccccccccccccccccccc","pid":"1","truncated":"40"}})";
  for (const char* parser : {"none", "syslog"}) {
    SCOPED_TRACE(parser);
    const JournalSource source = sourceWith("journal", "journal", parser, "system");
    JournalEncoder encoder(source, 16);
    EventBatch batch(DedupKeys::Kept);
    ASSERT_TRUE(encoder.add(batch, entry));
    ASSERT_EQ(batch.size(), 1U);
    EXPECT_EQ(batch.eventJson(0), want);
    // The dedup key is built from the uncut cursor; a shortened one could make different entries
    // look the same.
    EXPECT_EQ(batch.key(0), "journal:" + entry.Cursor);
  }
  // Within the bound nothing is cut and nothing is said.
  const JournalSource plain = sourceWith("journal", "journal", "none", "system");
  // The longest result is the message line with 9 + 40 = 49 bytes, which fits into 64.
  JournalEncoder wide(plain, 64);
  EventBatch batch(DedupKeys::Dropped);
  ASSERT_TRUE(wide.add(batch, entry));
  EXPECT_EQ(batch.eventJson(0).find("truncated"), std::string_view::npos);
  EXPECT_NE(batch.eventJson(0).find(std::string(40, 'x')), std::string_view::npos);
}

// A reader's visit encodes as the entry it describes, byte for byte and with the same keys: a
// name given twice keeps its last value, fields the event does not use change nothing, and
// the values of one entry do not leak into the next (one EntryFields serves the whole walk).
TEST(JournalEncoderTest, VisitedFieldsEncodeAsTheEntry) {
  using Fields = decltype(JournalEntry::Fields);
  // The fullest set comes first and the empty one last, so a value left over from an earlier entry
  // would appear in a later event that should not have it.
  const Fields fieldSets[] = {
      {{"MESSAGE", "Accepted publickey for alice from 192.0.2.1 port 5555 ssh2"},
       {"SYSLOG_IDENTIFIER", "sshd"},
       {"_PID", "812"},
       {"_SYSTEMD_UNIT", "sshd.service"},
       {"PRIORITY", "6"},
       {"_HOSTNAME", "web1"},
       {"_BOOT_ID", "c6613c60"},
       {"_COMM", "sshd"},
       {"_EXE", "/usr/sbin/sshd"},
       {"_GID", "0"},
       {"_UID", "0"},
       {"_TRANSPORT", "syslog"},
       {"SYSLOG_FACILITY", "10"}},
      {{"MESSAGE", " a\t\"b\" \xff "}, {"_PID", " 7 "}},
      {{"SYSLOG_IDENTIFIER", "cron"}, {"CUSTOM", "x"}},
      {},
  };
  const std::string cursors[] = {"s=abc;i=1", " s=abc;i=2 ", ""};
  const JournalSource sources[] = {
      sourceWith("journal", "journal", "none", "system"),
      sourceWith("journal", "parsed", "syslog", "system"),
  };
  for (const JournalSource& source : sources) {
    // The first batch is the reference, filled from whole entries. The other two receive the same
    // visits, one at the back and one at the front.
    EventBatch fromEntries(DedupKeys::Kept);
    EventBatch fromVisits(DedupKeys::Kept);
    EventBatch fromVisitsFirst(DedupKeys::Kept);  // each visit before the ones before it
    JournalEncoder entryEncoder(source);
    JournalEncoder visitEncoder(source);
    JournalEncoder firstEncoder(source);
    // CUSTOM is kept on request, as a source's match would ask for it, but no event uses it, so it
    // must not change the output.
    EntryFields visited({"CUSTOM"});
    for (const Fields& fields : fieldSets) {
      for (const std::string& cursor : cursors) {
        JournalEntry entry;
        entry.Fields = fields;
        entry.Cursor = cursor;
        entry.RealtimeMicros = 1700000000123456;
        entryEncoder.add(fromEntries, entry);

        const JournalStamp stamp{.Cursor = cursor, .RealtimeMicros = entry.RealtimeMicros};
        // Must come before the fields of the next entry are reported. A field that entry lacks
        // would otherwise keep the value of the one before.
        visited.clear();
        // Reports all the names once with a wrong value before the real ones follow, so any first
        // value that stuck would change the event.
        for (const auto& [name, value] : fields) visited.field(name, "an earlier value");
        for (const auto& [name, value] : fields) visited.field(name, value);
        visited.field("__SEQNUM", "42");
        visitEncoder.add(fromVisits, stamp, visited);
        // Adds the event ahead of those already in the batch. With 4 field sets and 3 cursors
        // there are 12 events, so the first entry ends up at index 11, which is why the loop below
        // compares i with n - 1 - i.
        firstEncoder.addFirst(fromVisitsFirst, stamp, visited);
      }
    }
    ASSERT_EQ(fromVisits.size(), fromEntries.size());
    ASSERT_EQ(fromVisitsFirst.size(), fromEntries.size());
    const std::size_t n = fromEntries.size();
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(fromVisits.key(i), fromEntries.key(i)) << source.Name << ", event " << i;
      EXPECT_EQ(fromVisitsFirst.eventJson(n - 1 - i), fromEntries.eventJson(i))
          << source.Name << ", event " << i;
      EXPECT_EQ(fromVisitsFirst.key(n - 1 - i), fromEntries.key(i))
          << source.Name << ", event " << i;
    }
    // Turning the reference round lets the front-filled batch be compared as a whole, separators
    // included. It is read through json here, which leaves it usable, and is turned back before
    // take for the comparison with the batch filled in order.
    fromEntries.reverse();
    EXPECT_EQ(std::move(fromVisitsFirst).take(), std::string(fromEntries.json())) << source.Name;
    fromEntries.reverse();
    EXPECT_EQ(std::move(fromVisits).take(), std::move(fromEntries).take()) << source.Name;
  }
}

// The record path's entry from the kept fields: what has a value, nothing else, and none of
// the names the map held before.
TEST(EntryFieldsTest, CopiesTheKeptFieldsThatHaveAValue) {
  // MESSAGE is kept without being asked for, as the test above relies on, so naming it here checks
  // that the repetition does no harm.
  EntryFields kept({"CUSTOM", "MESSAGE"});
  kept.field("MESSAGE", "hello");
  kept.field("CUSTOM", "c");
  kept.field("_PID", "");
  kept.field("OTHER", "not kept");
  EXPECT_EQ(kept.value("OTHER"), "");
  // The map starts with leftovers on purpose: STALE and the old _PID must go and MESSAGE must be
  // replaced. The _PID reported with an empty value counts as absent and does not bring the name
  // back.
  JournalFields fields{{"STALE", "x"}, {"MESSAGE", "old"}, {"_PID", "9"}};
  kept.copyTo(fields);
  EXPECT_EQ(fields, (JournalFields{{"CUSTOM", "c"}, {"MESSAGE", "hello"}}));
  kept.clear();
  EXPECT_EQ(kept.value("MESSAGE"), "");
  EXPECT_EQ(kept.value("CUSTOM"), "");
}

// A file that cannot be read gives an empty id, the value with which journalEntryMatchesSource
// drops the boot restriction.
TEST(CurrentBootID, DashesRemovedAndMissingFileGivesEmpty) {
  std::string tmpl = (fs::temp_directory_path() / "boot-id-XXXXXX").string();
  // mkdtemp writes the name it chose over the six X's, so it needs a writable buffer, and tmpl
  // holds the real path from here on.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  // The stream is a temporary and closes at the end of this statement, so the text is in the file
  // before it is read. The blank in front and the line end must be trimmed along with removing the
  // dashes.
  std::ofstream(tmpl + "/boot_id") << " c6613c60-ae93-4b0a-b39f-05aa0a2c4592\n";
  EXPECT_EQ(currentBootID(tmpl + "/boot_id"), kBootID);
  EXPECT_EQ(currentBootID(tmpl + "/missing"), "");
  // The checks above are EXPECT and not ASSERT, so the directory is removed even when one of them
  // fails.
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace quillmere::logs
