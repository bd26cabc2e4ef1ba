/*
 * Pins how raw log source settings become the journal and file sources that are collected. The
 * first tests take the helpers one at a time: parser names, string lists, match maps, their text
 * form, the source identity and the category and event type defaults. The later ones run
 * normalizeSources over whole configs, where those rules meet. Expected IDs there come from
 * calling sourceStateID on the raw config, so the two functions must agree on which form is
 * identified. The tests share no state and can run in any order.
 */
#include "logs/collect/sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logs/source_config.h"

namespace quillmere::logs {
namespace {

using Strings = std::vector<std::string>;

// Stores the kind exactly as given, so a test can pass a padded or mixed-case one. The other
// fields keep their SourceConfig defaults until the test sets them.
SourceConfig source(std::string kind) {
  SourceConfig s;
  s.Kind = std::move(kind);
  return s;
}

TEST(NormalizeParserTest, KnownNamesOrNone) {
  // Trimming and lowering come before the lookup, so "json" with a trailing newline is still
  // known. The whole name has to match: "nginx" is only the start of nginx_access, and "js on"
  // keeps its inner space, so both end as none.
  const std::pair<std::string, std::string> cases[] = {
      {" JSON ", "json"}, {"syslog", "syslog"}, {"Nginx_Access", "nginx_access"},
      {"", "none"},       {"regex", "none"},    {"nginx", "none"},
      {"none", "none"},   {"json\n", "json"},   {"js on", "none"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeParser(in), want) << in;
}

TEST(AppendUniqueStringsTest, TrimsDeduplicatesCaseInsensitivelyAndSorts) {
  // Values are trimmed, then compared without regard to case, and the first spelling wins: " a "
  // is stored as "a", so the later "A" is dropped. The Ω row needs case folding beyond ASCII,
  // since lowering only A to Z would keep both letters.
  const struct {
    Strings base, values, want;
  } cases[] = {
      {{}, {"b", " a ", "A", ""}, {"a", "b"}},
      {{"B"}, {"b", "c"}, {"B", "c"}},
      {{" x ", "x"}, {"X"}, {" x ", "x"}},  // the base is copied unchanged
      {{}, {"  ", "\t"}, {}},
      {{}, {"Ω", "ω"}, {"Ω"}},
      {{}, {"b", "a", "B"}, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(appendUniqueStrings(c.base, c.values), c.want);
}

TEST(NormalizeMatchesTest, TrimsAndDropsEmptyEntries) {
  EXPECT_TRUE(normalizeMatches({}).empty());
  // A key goes when none of its values survive trimming, and a blank key takes its values with it.
  EXPECT_TRUE(normalizeMatches({{"_SYSTEMD_UNIT", {"", "  "}}}).empty());
  EXPECT_TRUE(normalizeMatches({{"  ", {"x"}}}).empty());
  // The three priorities trim to 6, 3 and 6; the repeat is dropped and the rest sorted, giving 3
  // and 6. SSHD folds into the earlier sshd.
  const MatchMap in = {{" PRIORITY ", {" 6", "3 ", "6"}}, {"_COMM", {"sshd", "SSHD"}}};
  const MatchMap want = {{"PRIORITY", {"3", "6"}}, {"_COMM", {"sshd"}}};
  EXPECT_EQ(normalizeMatches(in), want);
  EXPECT_EQ(in.at(" PRIORITY ").size(), 3u);  // the input is left alone
}

TEST(EncodeMatchMapTest, CanonicalText) {
  EXPECT_EQ(encodeMatchMap({}), "");
  // Keys and values both come out sorted, so PRIORITY precedes _SYSTEMD_UNIT ('P' is below '_' in
  // byte order) although it is listed second.
  EXPECT_EQ(encodeMatchMap({{"_SYSTEMD_UNIT", {"sshd.service"}}, {"PRIORITY", {"6", "3"}}}),
            "PRIORITY=3,6;_SYSTEMD_UNIT=sshd.service");
  // A key without values still leaves a trace, which keeps it apart from the empty map and its
  // empty text.
  EXPECT_EQ(encodeMatchMap({{"K", {}}}), "K=");
  // Encoding does not trim. The value " b" comes before "a " because a space sorts below a letter.
  EXPECT_EQ(encodeMatchMap({{" k ", {"a ", " b"}}}), " k = b,a ");
  // Neither the order of insertion nor the order of values shows in the text: both maps encode as
  // A=x;B=1,2.
  MatchMap one;
  one["B"] = {"2", "1"};
  one["A"] = {"x"};
  MatchMap other;
  other["A"] = {"x"};
  other["B"] = {"1", "2"};
  EXPECT_EQ(encodeMatchMap(one), encodeMatchMap(other));
}

TEST(SourceStateIDTest, DerivedAndExplicitIdentities) {
  SourceConfig sshd = source("service");
  sshd.ServiceUnit = "sshd.service";
  // This literal pins the derivation itself, where the checks below only compare two results.
  // Changing what goes into the ID, or how, gives sources without an explicit SourceID a new
  // identity.
  EXPECT_EQ(sourceStateID(sshd), "src-925767c443e8e318");

  SourceConfig named = source("file");
  // An explicit ID replaces the derived one; it is trimmed but gets no src- prefix.
  named.SourceID = "  abc \t";
  EXPECT_EQ(sourceStateID(named), "abc");

  // Padding around kind, path and parser must not change the ID, nor must the case of kind and
  // parser.
  SourceConfig a = source(" FILE ");
  a.FilePath = "/var/log/auth.log";
  a.Parser = "Syslog";
  SourceConfig b = source("file");
  b.FilePath = " /var/log/auth.log ";
  b.Parser = " syslog";
  EXPECT_EQ(sourceStateID(a), sourceStateID(b));
  EXPECT_EQ(sourceStateID(a).size(), 20u);

  // The name counts with its case kept, so going from Auth to auth makes a different source.
  SourceConfig c = b;
  c.Name = "Auth";
  SourceConfig d = b;
  d.Name = "auth";
  EXPECT_NE(sourceStateID(c), sourceStateID(d));

  // The match maps count before normalisation, and the parser is not normalised.
  SourceConfig e = sshd;
  e.IncludeMatches = {{"PRIORITY", {" 6"}}};
  SourceConfig f = sshd;
  f.IncludeMatches = {{"PRIORITY", {"6"}}};
  EXPECT_NE(sourceStateID(e), sourceStateID(f));
  // normalizeParser turns both regex and none into none, yet the IDs differ because the configured
  // text is what counts.
  SourceConfig g = sshd;
  g.Parser = "regex";
  SourceConfig h = sshd;
  h.Parser = "none";
  EXPECT_NE(sourceStateID(g), sourceStateID(h));
  EXPECT_NE(sourceStateID(sshd), sourceStateID(g));
}

TEST(ClassificationTest, DefaultEventType) {
  // Two categories do not map to themselves: access gives ssh and file gives file.line. Matching
  // is case-sensitive, so "Auth" ends in system like an unknown name.
  const std::pair<std::string, std::string> cases[] = {
      {"auth", "auth"},     {"file", "file.line"}, {"access", "ssh"}, {"network", "network"},
      {"system", "system"}, {"Auth", "system"},    {"", "system"},
  };
  for (const auto& [category, want] : cases) EXPECT_EQ(defaultEventType(category), want);
}

TEST(ClassificationTest, DefaultCategoryForService) {
  const std::pair<std::string, std::string> cases[] = {
      {"ssh.service", "access"},
      {"sshd.service", "access"},
      {"sudo.service", "auth"},
      {"networkmanager.service", "network"},
      {"systemd-networkd.service", "network"},
      {"NetworkManager.service", "system"},  // the caller lowers first
      {"cron.service", "system"},
  };
  for (const auto& [unit, want] : cases) EXPECT_EQ(defaultCategoryForService(unit), want);
}

TEST(ClassificationTest, Categorize) {
  // The identifier sshd wins even when the unit is sudo.service. Each field has its own spelling:
  // NetworkManager counts as an identifier, but the unit NetworkManager.service does not. Nothing
  // is trimmed or lowered here, hence system for " sshd.service" and for SSHD.
  const struct {
    std::string unit, identifier, want;
  } cases[] = {
      {"sshd.service", "other", "access"},
      {"ssh.service", "", "access"},
      {"", "sshd", "access"},
      {"sudo.service", "sshd", "access"},
      {"", "sudo", "auth"},
      {"sudo.service", "", "auth"},
      {"systemd-networkd.service", "", "network"},
      {"", "NetworkManager", "network"},
      {"NetworkManager.service", "", "system"},
      {"SSHD.service", "SSHD", "system"},
      {" sshd.service", "", "system"},
      {"cron.service", "CRON", "system"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(categorize(c.unit, c.identifier), c.want) << c.unit << " / " << c.identifier;
  }
}

TEST(NormalizeSourcesTest, ServiceSources) {
  SourceConfig nm = source(" Service ");
  nm.ServiceUnit = " NetworkManager.service ";
  nm.IncludeMatches = {{"_SYSTEMD_UNIT", {"other.service"}}, {"PRIORITY", {" 3 "}}};
  // With no ServiceUnit set, the name serves as the unit too.
  SourceConfig byName = source("service");
  byName.Name = "sshd.service";
  byName.Category = " custom ";
  const NormalizedSources out = normalizeSources({nm, byName});
  ASSERT_EQ(out.journal.size(), 2u);
  EXPECT_TRUE(out.files.empty());

  const JournalSource& first = out.journal[0];
  // The ID is taken from the config as given. Hashing the normalised form would move it, since
  // trimming " 3 " and adding the unit both change the match map.
  EXPECT_EQ(first.ID, sourceStateID(nm));
  EXPECT_EQ(first.Kind, "service");
  EXPECT_EQ(first.Unit, "NetworkManager.service");
  EXPECT_EQ(first.Name, "NetworkManager.service");
  EXPECT_EQ(first.Parser, "none");
  // The unit is lowered only for this lookup, while Unit keeps its capitals. The event type then
  // follows from the category.
  EXPECT_EQ(first.Category, "network");
  EXPECT_EQ(first.EventType, "network");
  // A service source adds its own unit to the configured _SYSTEMD_UNIT values instead of replacing
  // them.
  EXPECT_EQ(first.IncludeMatches,
            (MatchMap{{"PRIORITY", {"3"}},
                      {"_SYSTEMD_UNIT", {"NetworkManager.service", "other.service"}}}));
  EXPECT_TRUE(first.ExcludeMatches.empty());

  const JournalSource& second = out.journal[1];
  EXPECT_EQ(second.Unit, "sshd.service");
  EXPECT_EQ(second.Name, "sshd.service");
  EXPECT_EQ(second.Category, "custom");
  // The configured category decides here: custom is unknown to defaultEventType, so system
  // results, though sshd.service alone would have led to access and then ssh.
  EXPECT_EQ(second.EventType, "system");
  EXPECT_EQ(second.IncludeMatches, (MatchMap{{"_SYSTEMD_UNIT", {"sshd.service"}}}));
}

TEST(NormalizeSourcesTest, JournalSources) {
  SourceConfig bare = source("JOURNAL");
  SourceConfig full = source("journal");
  full.Name = " auth ";
  full.ServiceUnit = " sudo.service ";
  full.Parser = " JSON ";
  full.Category = "auth";
  full.ExcludeMatches = {{"_COMM", {" cron "}}};
  const NormalizedSources out = normalizeSources({bare, full, bare});
  ASSERT_EQ(out.journal.size(), 3u);
  // A kind alone is enough for a journal source, which then takes "journal" as its name.
  EXPECT_EQ(out.journal[0], (JournalSource{.ID = sourceStateID(bare),
                                           .Kind = "journal",
                                           .Unit = "",
                                           .Name = "journal",
                                           .Parser = "none",
                                           .Category = "system",
                                           .EventType = "system",
                                           .IncludeMatches = {},
                                           .ExcludeMatches = {}}));
  // The unit is kept as a field, but unlike a service source this one gets no _SYSTEMD_UNIT match
  // from it.
  EXPECT_EQ(out.journal[1], (JournalSource{.ID = sourceStateID(full),
                                           .Kind = "journal",
                                           .Unit = "sudo.service",
                                           .Name = "auth",
                                           .Parser = "json",
                                           .Category = "auth",
                                           .EventType = "auth",
                                           .IncludeMatches = {},
                                           .ExcludeMatches = {{"_COMM", {"cron"}}}}));
  // Not de-duplicated here.
  EXPECT_EQ(out.journal[2], out.journal[0]);
}

TEST(NormalizeSourcesTest, FileSources) {
  SourceConfig byName = source("file");
  // Without a FilePath the trimmed name becomes the path as well.
  byName.Name = " /var/log/app.log ";
  SourceConfig full = source("file");
  full.FilePath = "/var/log/auth.log";
  full.Name = "auth";
  full.Parser = "syslog";
  full.Category = "auth";
  full.EventType = "auth.line";
  // Match maps on a file source do not keep it from being accepted.
  full.IncludeMatches = {{"X", {"y"}}};
  const NormalizedSources out = normalizeSources({byName, full});
  EXPECT_TRUE(out.journal.empty());
  ASSERT_EQ(out.files.size(), 2u);
  EXPECT_EQ(out.files[0], (FileSource{.ID = sourceStateID(byName),
                                      .Path = "/var/log/app.log",
                                      .Name = "/var/log/app.log",
                                      .Parser = "none",
                                      .Category = "file",
                                      .EventType = "file.line"}));
  EXPECT_EQ(out.files[1], (FileSource{.ID = sourceStateID(full),
                                      .Path = "/var/log/auth.log",
                                      .Name = "auth",
                                      .Parser = "syslog",
                                      .Category = "auth",
                                      .EventType = "auth.line"}));
}

TEST(NormalizeSourcesTest, UnusableSourcesAreDropped) {
  // Each config lacks something: the service has no unit and a blank name, the file has neither
  // path nor name, syslog is a parser but not a source kind, and the last kind is empty. Being
  // dropped shows only as empty lists.
  SourceConfig service = source("service");
  service.Name = "  ";
  SourceConfig file = source("file");
  file.Category = "file";
  SourceConfig syslog = source("syslog");
  syslog.FilePath = "/var/log/syslog";
  const NormalizedSources out = normalizeSources({service, file, syslog, source("")});
  EXPECT_TRUE(out.journal.empty());
  EXPECT_TRUE(out.files.empty());
}

TEST(DefaultJournalSourceTest, Fields) {
  // These are the fields a bare journal config yields, except that the ID is a fixed text instead
  // of a derived one.
  const JournalSource s = defaultJournalSource();
  EXPECT_EQ(s.ID, "default-journal");
  EXPECT_EQ(s.Kind, "journal");
  EXPECT_EQ(s.Unit, "");
  EXPECT_EQ(s.Name, "journal");
  EXPECT_EQ(s.Parser, "none");
  EXPECT_EQ(s.Category, "system");
  EXPECT_EQ(s.EventType, "system");
  EXPECT_TRUE(s.IncludeMatches.empty());
  EXPECT_TRUE(s.ExcludeMatches.empty());
}

}  // namespace
}  // namespace quillmere::logs
