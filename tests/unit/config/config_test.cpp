/*
 * Runs loading, first boot, saving and defaulting of the configuration against real files in a
 * temporary directory. When the file is missing, LoadOrInit builds a record from the URL argument,
 * the environment and the defaults, validates it and saves it. When the file exists, it is
 * decoded, completed in memory, validated and left as it was on disk. The fixture starts with both
 * environment overrides unset and restores them at the end; a test that needs one sets it with its
 * own ScopedEnv. The environment belongs to the whole process, so these tests must not run on
 * parallel threads.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "../common/scoped_env.h"
#include "../common/temp_dir.h"
#include "config/internal.h"

namespace quillmere::config {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

using test::ScopedEnv;

// Tests start with neither override set.
class LoadOrInitTest : public ::testing::Test {
 protected:
  // Built before the test body and destroyed after it. A ScopedEnv inside a test therefore returns
  // to the unset state first, and these two then put back what the process started with.
  ScopedEnv token_{"QUILLMERE_AGENT_API_TOKEN", std::nullopt};
  ScopedEnv ca_{"QUILLMERE_SERVER_CA_PATH", std::nullopt};
  TempDir tmp_;
};

// A file that cannot be opened reads as an empty string, not as a failure, so a comparison with
// expected text is what reveals it.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the data is flushed and the file closed at the end of this
// statement. Existing content is replaced, and the parent directory must exist.
void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow links: pass the target of a symlink, not the link, to get the file's own
  // mode.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST_F(LoadOrInitTest, FirstBootWritesTheDefaultsWithEnvironmentValues) {
  ScopedEnv token("QUILLMERE_AGENT_API_TOKEN", " tok ");  // not trimmed on first boot
  ScopedEnv ca("QUILLMERE_SERVER_CA_PATH", "/etc/ca.pem");
  // Neither parent directory exists yet, so saving has to create both.
  const std::string path = tmp_ / "etc/quillmere/agent.json";
  StatusOr<Loaded> cfg = LoadOrInit(path, "https://mgmt.example");
  ASSERT_TRUE(cfg) << cfg.error().text();
  // validate trims the token in memory, so the saved file already holds the trimmed one.
  EXPECT_EQ(cfg->cfg.AgentAPIToken, "tok");
  EXPECT_EQ(readAll(path), R"({
  "server_url": "https://mgmt.example",
  "agent_api_token": "tok",
  "server_ca_path": "/etc/ca.pem",
  "sync_interval_seconds": 30,
  "log_batch_size": 500,
  "state_dir": "/var/lib/quillmere-agent",
  "account_policy": {
    "username_template": "{{username}}_{{user_id}}",
    "default_shell": "/bin/bash",
    "admin_group": "sudo",
    "create_home": false,
    "lock_on_revoke": false
  }
})");
  // The mask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // modes depend on it: under a mask of 077 the directory's 0755 becomes 0700, while the file's
  // 0600 stays.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(path), 0600 & ~mask);
  EXPECT_EQ(modeOf(tmp_ / "etc/quillmere"), 0755 & ~mask);
}

TEST_F(LoadOrInitTest, FirstBootWithoutServerURLCreatesNothing) {
  const std::string path = tmp_ / "sub/agent.json";
  StatusOr<Loaded> cfg = LoadOrInit(path, "");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "server url required for first boot");
  // The URL is checked before anything touches the disk, so not even the parent directory is left
  // behind.
  EXPECT_FALSE(fs::exists(tmp_ / "sub"));
}

TEST_F(LoadOrInitTest, FirstBootThatFailsValidationWritesNothing) {
  // A token in angle brackets is refused as a placeholder.
  ScopedEnv token("QUILLMERE_AGENT_API_TOKEN", "<paste token>");
  const std::string path = tmp_ / "agent.json";
  StatusOr<Loaded> cfg = LoadOrInit(path, "https://mgmt.example");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "invalid agent_api_token placeholder in config; remove agent_api_token and "
            "re-enroll the agent");
  // Validation comes before saving. A file left here would make the next start an ordinary load
  // instead of another first boot.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LoadOrInitTest, FirstBootSaveFailureIsReturned) {
  // A regular file stands where the path needs a directory.
  writeAll(tmp_ / "file", "x");
  StatusOr<Loaded> cfg = LoadOrInit(tmp_ / "file/sub/agent.json", "https://mgmt.example");
  ASSERT_FALSE(cfg);
  // A path below a regular file is not "missing": reading fails with ENOTDIR.
  EXPECT_EQ(cfg.error().text().rfind("read config: ", 0), 0u) << cfg.error().text();
}

TEST_F(LoadOrInitTest, ExistingFileIsReadWithDefaultsInMemoryOnly) {
  const std::string path = tmp_ / "agent.json";
  // An interval of -4 counts as not set and becomes 30; a small positive one, such as 3, is kept
  // and then refused by validation.
  const std::string text = R"({"server_url": "https://file.example", "sync_interval_seconds": -4})";
  writeAll(path, text);
  StatusOr<Loaded> cfg = LoadOrInit(path, "https://flag.example");
  ASSERT_TRUE(cfg) << cfg.error().text();
  // The URL in the file wins over the argument, which matters only on first boot.
  EXPECT_EQ(cfg->cfg.ServerURL, "https://file.example");
  EXPECT_EQ(cfg->cfg.SyncIntervalSeconds, 30);
  EXPECT_EQ(cfg->cfg.LogBatchSize, 500);
  EXPECT_EQ(cfg->cfg.StateDir, "/var/lib/quillmere-agent");
  EXPECT_EQ(cfg->cfg.AccountPolicy.UsernameTemplate, "{{username}}_{{user_id}}");
  // The defaults stay in memory: the file keeps its exact bytes.
  EXPECT_EQ(readAll(path), text);
}

// A nullopt means the variable is unset, which is a different case from one set to blanks.
struct OverrideCase {
  const char* name;
  const char* fileExtra;  // members added to the minimal file
  std::optional<std::string> tokenEnv;
  std::optional<std::string> caEnv;
  const char* wantToken;
  const char* wantCA;
};

// The two variables rank differently against the file: the token from the environment replaces the
// file's, while the CA path from the environment is used only if the file has none. The token
// alone is trimmed, so a blank one counts as not given.
const OverrideCase kOverrides[] = {
    {"env token replaces file token, trimmed", R"(, "agent_api_token": "file")", " env\t",
     std::nullopt, "env", ""},
    {"blank env token changes nothing", R"(, "agent_api_token": "file")", "   ", std::nullopt,
     "file", ""},
    {"file CA path wins", R"(, "server_ca_path": "/file.pem")", std::nullopt, "/env.pem", "",
     "/file.pem"},
    {"env CA path fills an absent one, untrimmed", "", std::nullopt, " /env.pem", "", " /env.pem"},
    {"nothing set", "", std::nullopt, std::nullopt, "", ""},
};

// Takes the cleared environment and the directory from the fixture. WithParamInterface adds just
// the parameter; TestWithParam would bring in a second testing::Test base.
class OverrideTest : public LoadOrInitTest, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(OverrideTest, AppliesTheEnvironment) {
  const OverrideCase& c = GetParam();
  ScopedEnv token("QUILLMERE_AGENT_API_TOKEN", c.tokenEnv);
  ScopedEnv ca("QUILLMERE_SERVER_CA_PATH", c.caEnv);
  const std::string path = tmp_ / "agent.json";
  // fileExtra is spliced in right after the URL member, so it must be empty or begin with a comma.
  writeAll(path, std::string(R"({"server_url": "https://x")") + c.fileExtra + "}");
  StatusOr<Loaded> cfg = LoadOrInit(path, "");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->cfg.AgentAPIToken, c.wantToken);
  EXPECT_EQ(cfg->cfg.ServerCAPath, c.wantCA);
}

INSTANTIATE_TEST_SUITE_P(Environment, OverrideTest, ::testing::ValuesIn(kOverrides),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ from each other. "file token, trimmed" thus becomes
                           // "file_token__trimmed", with one underscore for the comma and one for
                           // the space.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(LoadOrInitTest, ReadAndParseFailuresAreWrapped) {
  fs::create_directory(tmp_ / "adir");
  // A directory exists, so this is not a first boot, even though a URL is given; reading it fails
  // instead.
  StatusOr<Loaded> dirCfg = LoadOrInit(tmp_ / "adir", "https://x");
  ASSERT_FALSE(dirCfg);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of the
  // message comes from the system and is not fixed here.
  EXPECT_EQ(dirCfg.error().text().rfind("read config: ", 0), 0u) << dirCfg.error().text();

  writeAll(tmp_ / "bad.json", R"({"server_url": 1})");
  StatusOr<Loaded> badCfg = LoadOrInit(tmp_ / "bad.json", "https://x");
  ASSERT_FALSE(badCfg);
  // The decoder's own text follows the prefix unchanged.
  EXPECT_EQ(badCfg.error().text(),
            R"(parse config: cannot decode number into "server_url" (expected a string))");
}

TEST_F(LoadOrInitTest, ValidationErrorIsReturnedUnchanged) {
  // 3 is above zero, so no default replaces it, and it falls below the minimum of 5. Unlike read
  // and parse errors, the message gets no prefix.
  writeAll(tmp_ / "agent.json", R"({"server_url": "https://x", "sync_interval_seconds": 3})");
  StatusOr<Loaded> cfg = LoadOrInit(tmp_ / "agent.json", "");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "sync_interval_seconds must be >= 5");
}

TEST_F(LoadOrInitTest, UnknownKeysAreIgnoredAndReturned) {
  const std::string path = tmp_ / "agent.json";
  // Both misspelt keys have no effect, so the interval falls back to 30 and create_home stays
  // false, while the correct key beside the second one is still read.
  writeAll(path, R"({"server_url": "https://x", "sync_interval_secnds": 60,
                     "account_policy": {"lock_on_revoke": true, "Create_Hom": true}})");
  StatusOr<Loaded> loaded = LoadOrInit(path, "");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->cfg.SyncIntervalSeconds, 30);
  EXPECT_FALSE(loaded->cfg.AccountPolicy.CreateHome);
  EXPECT_TRUE(loaded->cfg.AccountPolicy.LockOnRevoke);
  ASSERT_EQ(loaded->unknownKeys.size(), 2u);
  EXPECT_EQ(loaded->unknownKeys[0].key, "sync_interval_secnds");
  EXPECT_EQ(loaded->unknownKeys[0].suggestion, "sync_interval_seconds");
  // A nested key is reported with its path and in the spelling of the file; the suggestion is the
  // bare key name.
  EXPECT_EQ(loaded->unknownKeys[1].key, "account_policy.Create_Hom");
  EXPECT_EQ(loaded->unknownKeys[1].suggestion, "create_home");

  // A first boot has no file text in which an unknown key could be found.
  StatusOr<Loaded> first = LoadOrInit(tmp_ / "new/agent.json", "https://x");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->unknownKeys.empty());
}

// Load is LoadOrInit without the first boot: it reads what is there and creates nothing.
TEST_F(LoadOrInitTest, LoadReadsAnExistingFileAndCreatesNothing) {
  ScopedEnv token("QUILLMERE_AGENT_API_TOKEN", "env-token");
  const std::string path = tmp_ / "agent.json";
  const std::string text = R"({"server_url": "https://x", "state_dir": "/srv/s", "extra": 1})";
  writeAll(path, text);
  StatusOr<Loaded> loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->cfg.StateDir, "/srv/s");
  // The environment and the defaults are applied here just as in LoadOrInit.
  EXPECT_EQ(loaded->cfg.AgentAPIToken, "env-token");
  EXPECT_EQ(loaded->cfg.SyncIntervalSeconds, 30);
  ASSERT_EQ(loaded->unknownKeys.size(), 1u);
  EXPECT_EQ(loaded->unknownKeys[0].key, "extra");
  EXPECT_EQ(readAll(path), text);

  const std::string missing = tmp_ / "etc/quillmere/agent.json";
  StatusOr<Loaded> none = Load(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "read config: open " + missing + ": No such file or directory");
  // The error code survives the added prefix, so a caller can recognise a missing file without
  // parsing the text.
  EXPECT_TRUE(none.error().is(Errc::NotExist));
  // Not even the first missing directory of the path was made.
  EXPECT_FALSE(fs::exists(tmp_ / "etc"));

  writeAll(path, R"({"server_url": "https://x", "sync_interval_seconds": 3})");
  StatusOr<Loaded> invalid = Load(path);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "sync_interval_seconds must be >= 5");
}

TEST(Save, KeepsModeOfAnExistingFileAndWritesThroughASymlink) {
  TempDir tmp;
  const std::string target = tmp / "real.json";
  writeAll(target, "old");
  // Sets the mode outright, because the one writeAll leaves depends on the umask. 0640 also
  // differs from the 0600 of a new file, so a reset to that would show.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string link = tmp / "agent.json";
  fs::create_symlink(target, link);
  Config cfg;
  cfg.ServerURL = "https://x";
  ASSERT_TRUE(Save(link, cfg));
  // Replacing the path by a rename would turn the link into a regular file and leave the old text
  // in the target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readAll(target), encode(cfg));
  EXPECT_EQ(modeOf(target), 0640u);
}

TEST(Save, ReportsWhichStepFailed) {
  TempDir tmp;
  writeAll(tmp / "file", "x");
  // The parent of the path is a regular file, so the first step, creating the directory, fails.
  Status dirFail = Save(tmp / "file/agent.json", Config{});
  ASSERT_FALSE(dirFail);
  EXPECT_EQ(dirFail.error().text().rfind("create config dir: ", 0), 0u) << dirFail.error().text();

  fs::create_directory(tmp / "adir");
  // Here the parent exists and the first step passes, but the path itself is a directory and
  // cannot be written as a file.
  Status writeFail = Save(tmp / "adir", Config{});
  ASSERT_FALSE(writeFail);
  EXPECT_EQ(writeFail.error().text().rfind("write config: ", 0), 0u) << writeFail.error().text();
}

TEST(EnabledLogSources, KeepsAbsentAndTrueInFileOrder) {
  Config cfg;
  EXPECT_TRUE(cfg.EnabledLogSources().empty());
  // One source for each state of the flag. Only the explicit false is dropped, which leaves a and
  // c in their original order.
  for (auto [name, enabled] :
       {std::pair{"a", std::optional<bool>()}, std::pair{"b", std::optional<bool>(false)},
        std::pair{"c", std::optional<bool>(true)}}) {
    LogSource s;
    s.Name = name;
    s.Enabled = enabled;
    cfg.LogSources.push_back(s);
  }
  std::vector<std::string> names;
  for (const LogSource& s : cfg.EnabledLogSources()) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
}

TEST(LogFileRootsOrDefault, VarLogUnlessTheFileNamesThem) {
  Config cfg;
  // The default applies when the list is absent, not when it is empty: an empty list permits no
  // root and must not turn into /var/log.
  EXPECT_EQ(cfg.LogFileRootsOrDefault(), std::vector<std::string>{"/var/log"});
  cfg.LogFileRoots = std::vector<std::string>{};
  EXPECT_TRUE(cfg.LogFileRootsOrDefault().empty());
  cfg.LogFileRoots = std::vector<std::string>{"/srv/log"};
  EXPECT_EQ(cfg.LogFileRootsOrDefault(), std::vector<std::string>{"/srv/log"});
}

TEST_F(LoadOrInitTest, LogFileRootsAreLoadedAndAnEnrollmentSaveKeepsThem) {
  const std::string path = tmp_ / "agent.json";
  writeAll(path, R"({"server_url": "https://x", "log_file_roots": ["/var/log", "/srv/log"]})");
  StatusOr<Loaded> cfg = LoadOrInit(path, "");
  ASSERT_TRUE(cfg) << cfg.error().text();
  const std::vector<std::string> roots = {"/var/log", "/srv/log"};
  EXPECT_EQ(cfg->cfg.LogFileRoots, roots);
  // Saves the loaded record over its own file, so the second load reads what encode wrote,
  // defaults included. A list lost on the way would silently fall back to the default root.
  ASSERT_TRUE(Save(path, cfg->cfg));
  StatusOr<Loaded> again = LoadOrInit(path, "");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->cfg.LogFileRoots, roots);

  // The first root is absolute and passes; the second is relative, and the message gives its
  // position counted from zero.
  writeAll(path, R"({"server_url": "https://x", "log_file_roots": ["/var/log", "logs"]})");
  StatusOr<Loaded> bad = LoadOrInit(path, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "log_file_roots[1]: must be an absolute path");
}

TEST(ApplyDefaults, FillsOnlyWhatIsMissing) {
  Config cfg;
  // Below the allowed minimum, yet left alone: filling defaults and judging values are separate
  // steps. Only values such as the batch size of 0 count as missing.
  cfg.SyncIntervalSeconds = 3;
  cfg.LogBatchSize = 0;
  // A single blank is not empty, so it stays; nothing is trimmed here.
  cfg.StateDir = " ";
  cfg.AccountPolicy.AdminGroup = "wheel";
  applyDefaults(cfg);
  EXPECT_EQ(cfg.SyncIntervalSeconds, 3);
  EXPECT_EQ(cfg.LogBatchSize, 500);
  EXPECT_EQ(cfg.StateDir, " ");
  EXPECT_EQ(cfg.AccountPolicy.UsernameTemplate, "{{username}}_{{user_id}}");
  EXPECT_EQ(cfg.AccountPolicy.DefaultShell, "/bin/bash");
  EXPECT_EQ(cfg.AccountPolicy.AdminGroup, "wheel");
  EXPECT_FALSE(cfg.AccountPolicy.CreateHome);
}

}  // namespace
}  // namespace quillmere::config
