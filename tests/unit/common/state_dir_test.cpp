/*
 * Holds the state directory's entry names to two references: kEntries is compared as a set with
 * the table in the project's README, and the path helpers are compared with literal paths. The
 * README is read from the source tree when the test runs, so changing an entry means changing both
 * places.
 */
#include "common/state_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace quillmere::statedir {
namespace {

// The names in the first column of the README's table of the state directory, a trailing "/"
// of a directory left out.
std::set<std::string> readmeEntries() {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/README.md");
  std::string line;
  // Stops just past the heading. If the file or the heading is missing, the stream is spent, the
  // table loop below does not run and an empty set comes back.
  while (std::getline(in, line) && line != "## State directory") {
  }
  std::set<std::string> names;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.starts_with("| Entry |")) inTable = true;
    if (!inTable) continue;
    if (!line.starts_with("|")) break;
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    static const std::regex kName("`([^`]+)`");
    for (std::sregex_iterator it(first.begin(), first.end(), kName), end; it != end; ++it) {
      std::string name = (*it)[1];
      if (name.ends_with('/')) name.pop_back();
      names.insert(name);
    }
  }
  return names;
}

TEST(StateDirEntries, TheReadmeTableNamesEveryEntryAndNoOther) {
  const std::set<std::string> named(kEntries.begin(), kEntries.end());
  ASSERT_EQ(named.size(), kEntries.size()) << "an entry is listed twice";
  EXPECT_EQ(readmeEntries(), named);
}

TEST(StateDirEntries, EntriesJoinTheDirectoryAsGiven) {
  struct Case {
    std::string got, want;
  };
  // Directories are joined as text: "/srv/state/" keeps its slash and gives a double one, and ""
  // gives a path at the root. RejectedSpoolDir does not double the slash.
  for (const Case& c : std::initializer_list<Case>{
           {LockPath("/var/lib/q"), "/var/lib/q/agent.lock"},
           {ClientKeyPath("/srv/state/"), "/srv/state//agent.key"},
           {ClientCertPath("rel"), "rel/agent.crt"},
           {CACertPath(""), "/ca.crt"},
           {StatusPath("d"), "d/status.json"},
           {LogSpoolDir("d"), "d/spool"},
           {RejectedSpoolDir("d/spool/"), "d/spool/rejected"},
           {SpoolTempPath("d/spool/5.json"), "d/spool/5.json.tmp"},
           {SpoolFileName(1700000000123456789), "1700000000123456789.json"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_TRUE(IsSpoolTempName("5.json.tmp"));
  EXPECT_FALSE(IsSpoolTempName("5.json"));
}

}  // namespace
}  // namespace quillmere::statedir
