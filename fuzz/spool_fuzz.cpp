// The spool reader (logs/spool): whatever lies in the spool directory, a drain sends the
// batches oldest first, each exactly as stored, deletes what was sent, removes the leftovers
// of interrupted saves, quarantines what was refused for good and stops at the first batch to
// keep; a batch saved afterwards is drained too.
//
// Input: entries separated by the byte 0x1e, each a name, a line break and the content; a name
// "d:<name>" plants a directory. A batch whose content begins with "K" is kept by the send,
// one beginning with "R" refused for good, any other delivered.
#include <map>

#include "common/state_dir.h"
#include "fuzz_support.h"
#include "logs/store.h"
#include "logs/store/files.h"

namespace {

using namespace quillmere;

struct Planted {
  std::map<std::string, std::string> files;  // name -> content, in drain order
  std::vector<std::string> dirs;
};

bool plantable(std::string_view name) {
  return !name.empty() && name.size() < 200 && name != "." && name != ".." &&
         name != statedir::kRejectedDir && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Planted plant(std::string_view text, const std::filesystem::path& dir) {
  Planted planted;
  for (std::string_view entry : fuzz::Split(text, "\x1e")) {
    const std::vector<std::string_view> parts = fuzz::Split(entry, "\n", 2);
    std::string_view name = parts[0];
    if (name.starts_with("d:")) {
      name.remove_prefix(2);
      if (plantable(name) && !planted.files.contains(std::string(name))) {
        std::filesystem::create_directories(dir / name);
        planted.dirs.emplace_back(name);
      }
      continue;
    }
    if (!plantable(name) || std::filesystem::is_directory(dir / name)) continue;
    const std::string_view content = parts.size() > 1 ? parts[1] : std::string_view();
    fuzz::WriteFile(dir / name, content);
    planted.files.insert_or_assign(std::string(name), std::string(content));
  }
  return planted;
}

logs::SendResult outcomeFor(std::string_view payload) {
  if (payload.starts_with("K")) return {logs::SendOutcome::Keep, Error("kept")};
  if (payload.starts_with("R")) return {logs::SendOutcome::Rejected, Error("refused")};
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = fuzz::ScratchDir() / "spool";
  fuzz::ResetDir(dir);
  const Planted planted = plant(fuzz::Text(data, size), dir);

  std::vector<std::string> sent;
  std::vector<logs::RejectedBatch> rejected;
  const Status drained = logs::DrainSpool(
      dir.string(),
      [&](std::string_view payload) {
        sent.emplace_back(payload);
        return outcomeFor(payload);
      },
      &rejected);

  // The model: in name order, leftovers removed, batches sent until one is kept.
  std::vector<std::string> want;
  std::size_t refused = 0;
  bool stopped = false;
  for (const auto& [name, content] : planted.files) {
    const bool exists = std::filesystem::exists(dir / name);
    if (name.ends_with(".tmp")) {
      FUZZ_CHECK_DETAIL(exists == stopped, name);
      continue;
    }
    if (stopped) {
      FUZZ_CHECK_DETAIL(exists, name);
      continue;
    }
    want.push_back(content);
    const logs::SendOutcome outcome = outcomeFor(content).outcome;
    FUZZ_CHECK_DETAIL(exists == (outcome == logs::SendOutcome::Keep), name);
    if (outcome == logs::SendOutcome::Rejected) ++refused;
    if (outcome == logs::SendOutcome::Keep) stopped = true;
  }
  FUZZ_CHECK(sent == want);
  FUZZ_CHECK(drained.has_value() == !stopped);
  FUZZ_CHECK(rejected.size() == refused);
  for (const logs::RejectedBatch& batch : rejected) {
    FUZZ_CHECK_DETAIL(batch.path.starts_with((dir / statedir::kRejectedDir).string() + "/"),
                      batch.path);
  }
  if (refused > 0) {
    std::size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / statedir::kRejectedDir)) {
      (void)entry;
      ++kept;
    }
    FUZZ_CHECK(kept == std::min(refused, logs::kMaxRejectedBatches));
  }
  for (const std::string& name : planted.dirs)
    FUZZ_CHECK(std::filesystem::is_directory(dir / name));

  // A batch saved now is drained with whatever was kept.
  FUZZ_CHECK(logs::SaveSpool(dir.string(), "[]"));
  sent.clear();
  FUZZ_CHECK(logs::DrainSpool(dir.string(), [&](std::string_view payload) {
    sent.emplace_back(payload);
    return logs::SendResult{};
  }));
  FUZZ_CHECK(std::find(sent.begin(), sent.end(), "[]") != sent.end());
  return 0;
}
