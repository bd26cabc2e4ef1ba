// The spool of undelivered log batches: one file per batch, named by the time it was saved,
// drained oldest first.
#include <limits>

#include "common/files.h"
#include "common/state_dir.h"
#include "logs/instant.h"
#include "logs/store.h"
#include "logs/store/files.h"

namespace quillmere::logs {
namespace {

// Writes one batch into `dir` under a fresh "<nanoseconds>.json" and returns its path. The
// batch only appears under its final name once it is complete and on disk. The spool is the
// agent's own directory: were it a link, batches would land wherever it points.
StatusOr<std::string> saveBatch(const std::string& dir, std::string_view payload) {
  if (Status s = files::MakeDirs(dir, 0700, files::Links::NoFollow); !s) return Fail(s.error());
  const Time now = Now();
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(now.unixSeconds, std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, std::int64_t{now.nanos}, &nanos)) {
    return Fail("spool: the clock is beyond the year 2262");
  }
  std::string path = files::JoinClean(dir, statedir::SpoolFileName(nanos));
  // Two saves within one clock tick (or after the clock stepped back) must not overwrite
  // an undelivered batch.
  while (files::Exists(path) || files::Exists(statedir::SpoolTempPath(path))) {
    path = files::JoinClean(dir, statedir::SpoolFileName(++nanos));
  }
  const std::string tmp = statedir::SpoolTempPath(path);
  // The file and its directory entry are on disk before the rename, and the rename after it
  // (files::Rename syncs the directory): a crash leaves either no batch or a whole one.
  Status written = files::WriteNewFile(tmp, payload, 0600);
  if (written) written = files::SyncDir(dir);
  if (!written) {
    (void)files::RemoveIfExists(tmp);
    return Fail(written.error());
  }
  if (Status s = files::Rename(tmp, path); !s) {
    (void)files::RemoveIfExists(tmp);
    return Fail(s.error());
  }
  return path;
}

// Keeps the newest kMaxRejectedBatches batches of the rejected directory and drops leftovers
// of interrupted writes.
Status pruneRejected(const std::string& dir) {
  StatusOr<std::vector<files::DirEntry>> entries = files::ListDir(dir, files::Links::NoFollow);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> batches;  // ListDir sorts: oldest first
  for (const files::DirEntry& entry : *entries) {
    if (entry.isDir) continue;
    const std::string path = files::JoinClean(dir, entry.name);
    if (statedir::IsSpoolTempName(entry.name)) {
      if (Status s = files::RemoveIfExists(path); !s) return s;
    } else {
      batches.push_back(path);
    }
  }
  for (std::size_t i = 0; i + kMaxRejectedBatches < batches.size(); ++i) {
    if (Status s = files::RemoveIfExists(batches[i]); !s) return s;
  }
  return {};
}

StatusOr<std::string> quarantine(const std::string& dir, const std::string& path,
                                 std::string_view name) {
  const std::string target = statedir::RejectedSpoolDir(dir);
  if (Status s = files::MakeDirs(target, 0700, files::Links::NoFollow); !s) {
    return Fail(s.error());
  }
  std::string moved = files::JoinClean(target, name);
  if (Status s = files::Rename(path, moved); !s) return Fail(s.error());
  if (Status s = pruneRejected(target); !s) return Fail(s.error());
  return moved;
}

}  // namespace

Status SaveSpool(const std::string& dir, std::string_view payload) {
  StatusOr<std::string> path = saveBatch(dir, payload);
  if (!path) return Fail(path.error());
  return {};
}

StatusOr<std::string> SaveRejected(const std::string& dir, std::string_view payload) {
  const std::string target = statedir::RejectedSpoolDir(dir);
  StatusOr<std::string> path = saveBatch(target, payload);
  if (!path) return path;
  if (Status s = pruneRejected(target); !s) return Fail(s.error());
  return path;
}

Status DrainSpool(const std::string& dir, const SpoolSend& send,
                  std::vector<RejectedBatch>* rejected) {
  StatusOr<std::vector<files::DirEntry>> entries = files::ListDir(dir, files::Links::NoFollow);
  if (!entries) {
    if (entries.error().is(Errc::NotExist)) return {};
    return Fail(entries.error());
  }
  // ListDir gives ascending byte order of the names: the order the batches were saved in.
  // Only regular files are batches: what a link there points at is not the agent's to send.
  for (const files::DirEntry& entry : *entries) {
    if (!entry.isRegular) continue;
    const std::string path = files::JoinClean(dir, entry.name);
    if (statedir::IsSpoolTempName(entry.name)) {
      // An interrupted save: its batch never committed its read positions, so its events are
      // collected again. Sending a possibly partial copy would send garbage or duplicates.
      if (Status s = files::Remove(path); !s) return s;
      continue;
    }
    // A batch is as large as what the agent collected into it: a ceiling would strand one that
    // is larger for good, and only the agent writes this directory.
    StatusOr<std::string> payload =
        files::ReadFile(path, std::numeric_limits<std::size_t>::max(), files::Links::NoFollow);
    if (!payload) return Fail(payload.error());
    SendResult result = send(*payload);
    switch (result.outcome) {
      case SendOutcome::Sent:
        if (Status s = files::Remove(path); !s) return s;
        break;
      case SendOutcome::Keep:
        return Fail(result.error.value_or(Error("send spooled batch " + entry.name + ": kept")));
      case SendOutcome::Rejected: {
        StatusOr<std::string> moved = quarantine(dir, path, entry.name);
        if (!moved) return Fail(moved.error());
        if (rejected != nullptr) {
          rejected->push_back(RejectedBatch{
              *moved, result.error.value_or(Error("spooled batch " + entry.name + " refused"))});
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace quillmere::logs
