// The status file: after every cycle the agent replaces status.json in its state directory
// with what the cycle did, so people (-status) and monitoring (its exit status, or the JSON)
// can see how the agent fares without reading its log.
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <string>

#include "agent/notices.h"
#include "agent/status_file.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/state_dir.h"
#include "version/version.h"

namespace quillmere::agent {
namespace {

using std::chrono::sys_seconds;

constexpr mode_t kStatusFileMode = 0600;
constexpr int kIndent = 2;
constexpr int kExitError = 1;
// Differs from the 1 of a failed step and the 2 of a command-line error, so monitoring can tell a
// missing or unreadable status from a bad cycle.
constexpr int kExitNoStatus = 3;

// The steps in cycle order: their keys in the file and their names for people.
struct StepName {
  std::string_view key;
  std::string_view label;
};
// Position i here, in stepsOf, in resultsOf and in StatusKeeper's lastSuccess must mean the same
// step. Swapping two entries in just one of them would file a step's outcome under another step's
// key, and the compiler would not notice.
constexpr std::array<StepName, 3> kSteps{{{"host_report", "host report"},
                                          {"account_sync", "account sync"},
                                          {"log_shipping", "log shipping"}}};

std::array<StepStatus*, 3> stepsOf(StatusRecord& r) {
  return {&r.hostReport, &r.accountSync, &r.logShipping};
}
std::array<const StepStatus*, 3> stepsOf(const StatusRecord& r) {
  return {&r.hostReport, &r.accountSync, &r.logShipping};
}
std::array<const StepResult*, 3> resultsOf(const CycleOutcome& o) {
  return {&o.hostReport, &o.accountSync, &o.logShipping};
}

// A name's position is the numeric value of its StepOutcome: outcomeName indexes with it and
// readStep casts it back. Reordering the names or the enumerators alone would misname outcomes,
// and changing a name makes status files already written with it fail to decode.
constexpr std::array<std::string_view, 3> kOutcomeNames{"ok", "deferred", "error"};

std::string_view outcomeName(StepOutcome o) { return kOutcomeNames[static_cast<std::size_t>(o)]; }

// An empty message and a missing last success are left out rather than written as empty values;
// readStep takes an absent last_success to mean that the step never succeeded.
void writeStep(json::Writer& w, const StepStatus& step) {
  w.beginObject();
  w.member("outcome", outcomeName(step.result.outcome));
  if (!step.result.message.empty()) w.member("message", step.result.message);
  if (step.lastSuccess) w.member("last_success", formatUTC(*step.lastSuccess));
  w.endObject();
}

Status readTime(const json::Value& object, std::string_view key, sys_seconds& out) {
  std::string text;
  RETURN_IF_ERROR(json::ReadString(object, key, text));
  const std::optional<sys_seconds> t = parseUTC(text);
  if (!t) {
    return Fail(json::DecodeError(
        fmt::format("\"{}\" is not a time of the form 2006-01-02T15:04:05Z", key)));
  }
  out = *t;
  return {};
}

Status readStep(const json::Value& steps, std::string_view key, StepStatus& out) {
  const json::Value* step = json::Member(steps, key);
  if (step == nullptr || !step->is_object()) {
    return Fail(json::DecodeError(fmt::format("\"steps\" lacks the object \"{}\"", key)));
  }
  std::string outcome;
  RETURN_IF_ERROR(json::ReadString(*step, "outcome", outcome));
  const auto known = std::ranges::find(kOutcomeNames, outcome);
  if (known == kOutcomeNames.end()) {
    return Fail(json::DecodeError(fmt::format("\"{}\" has no outcome ok, deferred or error", key)));
  }
  out.result.outcome = static_cast<StepOutcome>(known - kOutcomeNames.begin());
  RETURN_IF_ERROR(json::ReadString(*step, "message", out.result.message));
  if (json::Member(*step, "last_success") == nullptr) return {};
  sys_seconds last{};
  RETURN_IF_ERROR(readTime(*step, "last_success", last));
  out.lastSuccess = last;
  return {};
}

// "12s ago (2026-03-05T14:07:09Z)"
std::string whenText(sys_seconds t, sys_seconds now) {
  return formatAge(now - t) + " (" + formatUTC(t) + ")";
}

std::string stepLine(std::string_view label, const StepStatus& step, sys_seconds now) {
  std::string line(label);
  line += ": ";
  line += outcomeName(step.result.outcome);
  line += ", last success ";
  line += step.lastSuccess ? formatAge(now - *step.lastSuccess) : "never";
  // The message is the file's, and may quote a server's answer.
  if (!step.result.message.empty()) {
    line += ": ";
    log::AppendEscaped(line, step.result.message, log::Shown::OnTerminal);
  }
  return line + "\n";
}

std::string certificateLine(sys_seconds notAfter, sys_seconds now) {
  const std::int64_t left = daysUntil(notAfter, now);
  // The moment of expiry itself counts as expired, so the days-left wording appears only while
  // notAfter is still ahead.
  if (notAfter <= now) return "client certificate: expired " + whenText(notAfter, now) + "\n";
  return "client certificate: expires " + formatUTC(notAfter) + " (" + daysText(left) + " left)\n";
}

void print(std::string_view text) { (void)files::WriteAll(STDOUT_FILENO, text, {}); }

int noStatus(std::string_view why) {
  (void)files::WriteAll(STDERR_FILENO, log::Escaped(why, log::Shown::OnTerminal) + "\n", {});
  return kExitNoStatus;
}

}  // namespace

// No clock is read here: the text depends on the record and the fixed layout, which lets
// StatusKeeper::write compare two encodings byte for byte. The keys must match those decodeStatus
// reads.
std::string encodeStatus(const StatusRecord& r) {
  std::string out;
  json::Writer w(out, kIndent);
  w.beginObject();
  w.member("agent_version", r.agentVersion);
  w.member("cycle_started", formatUTC(r.cycleStarted));
  w.member("cycle_ended", formatUTC(r.cycleEnded));
  w.key("steps");
  w.beginObject();
  const auto steps = stepsOf(r);
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    w.key(kSteps[i].key);
    writeStep(w, *steps[i]);
  }
  w.endObject();
  w.member("accounts_applied", r.accounts.applied);
  w.member("accounts_revoked", r.accounts.revoked);
  w.member("events_shipped", r.shipping.eventsShipped);
  w.member("spooled_batches_sent", r.shipping.spooledBatchesSent);
  w.member("spool_batches_waiting", r.spoolBatches);
  w.member("rejected_batches", r.rejectedBatches);
  w.member("client_certificate_expires", formatUTC(r.clientCertificateExpires));
  w.endObject();
  out += '\n';
  return out;
}

StatusOr<StatusRecord> decodeStatus(std::string_view text) {
  ASSIGN_OR_RETURN(const json::Value v, json::Parse(text));
  if (!v.is_object()) return Fail(json::DecodeError("the status is not a JSON object"));
  StatusRecord r;
  const json::Value* steps = json::Member(v, "steps");
  if (steps == nullptr || !steps->is_object()) {
    return Fail(json::DecodeError("the status lacks the object \"steps\""));
  }
  Status status = json::ReadString(v, "agent_version", r.agentVersion);
  status.Update(readTime(v, "cycle_started", r.cycleStarted));
  status.Update(readTime(v, "cycle_ended", r.cycleEnded));
  const auto into = stepsOf(r);
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    status.Update(readStep(*steps, kSteps[i].key, *into[i]));
  }
  status.Update(json::ReadInt64(v, "accounts_applied", r.accounts.applied));
  status.Update(json::ReadInt64(v, "accounts_revoked", r.accounts.revoked));
  status.Update(json::ReadInt64(v, "events_shipped", r.shipping.eventsShipped));
  status.Update(json::ReadInt64(v, "spooled_batches_sent", r.shipping.spooledBatchesSent));
  status.Update(json::ReadInt64(v, "spool_batches_waiting", r.spoolBatches));
  status.Update(json::ReadInt64(v, "rejected_batches", r.rejectedBatches));
  status.Update(readTime(v, "client_certificate_expires", r.clientCertificateExpires));
  RETURN_IF_ERROR(status);
  return r;
}

std::string describeStatus(const StatusRecord& r, sys_seconds now) {
  std::string out = "last cycle: started " + whenText(r.cycleStarted, now) + ", ended " +
                    formatAge(now - r.cycleEnded) + "\n";
  const auto steps = stepsOf(r);
  for (std::size_t i = 0; i < kSteps.size(); ++i) out += stepLine(kSteps[i].label, *steps[i], now);
  out += "accounts: " + std::to_string(r.accounts.applied) + " applied, " +
         std::to_string(r.accounts.revoked) + " revoked\n";
  out += "log events shipped: " + std::to_string(r.shipping.eventsShipped) + ", and " +
         std::to_string(r.shipping.spooledBatchesSent) + " spooled batches sent again\n";
  out += "spool: " + std::to_string(r.spoolBatches) + " batches waiting, " +
         std::to_string(r.rejectedBatches) + " in spool/rejected/\n";
  out += certificateLine(r.clientCertificateExpires, now);
  out += "agent version: " + log::Escaped(r.agentVersion, log::Shown::OnTerminal) + "\n";
  return out;
}

std::int64_t countBatches(const std::string& dir) {
  StatusOr<std::vector<files::DirEntry>> entries = files::ListDir(dir, files::Links::NoFollow);
  if (!entries) return 0;
  return std::ranges::count_if(*entries, [](const files::DirEntry& e) {
    return e.isRegular && !statedir::IsSpoolTempName(e.name);
  });
}

StatusKeeper StatusKeeper::Open(const config::Config& cfg, sys_seconds clientCertificateExpires) {
  StatusKeeper keeper{.path = cfg.StatusPath(),
                      .spoolDir = cfg.LogSpoolDir(),
                      .clientCertificateExpires = clientCertificateExpires,
                      .lastSuccess = {},
                      .written = {}};
  // The successes an earlier run saw still say when each step last worked; a file that does
  // not read only loses them.
  StatusOr<std::string> text =
      files::ReadFile(keeper.path, files::kMaxSmallFileBytes, files::Links::NoFollow);
  if (!text) return keeper;
  StatusOr<StatusRecord> earlier = decodeStatus(*text);
  if (!earlier) return keeper;
  const auto steps = stepsOf(*earlier);
  for (std::size_t i = 0; i < steps.size(); ++i) keeper.lastSuccess[i] = steps[i]->lastSuccess;
  return keeper;
}

StatusRecord StatusKeeper::record(const CycleReport& report) {
  StatusRecord r;
  r.agentVersion = version::Version;
  r.cycleStarted = report.started;
  r.cycleEnded = report.ended;
  const auto results = resultsOf(report.outcome);
  const auto steps = stepsOf(r);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (results[i]->outcome == StepOutcome::Ok) lastSuccess[i] = report.ended;
    *steps[i] = StepStatus{.result = *results[i], .lastSuccess = lastSuccess[i]};
  }
  r.accounts = report.accounts;
  r.shipping = report.shipping;
  r.spoolBatches = countBatches(spoolDir);
  r.rejectedBatches = countBatches(statedir::RejectedSpoolDir(spoolDir));
  r.clientCertificateExpires = clientCertificateExpires;
  return r;
}

Status StatusKeeper::write(const CycleReport& report) {
  std::string bytes = encodeStatus(record(report));
  if (bytes == written) return {};
  // Written afresh every cycle: a copy lost in a crash costs nothing, the next cycle's replaces
  // it, so it is not flushed.
  Status s = files::ReplaceFile(path, bytes, kStatusFileMode, files::Links::NoFollow,
                                files::Durability::Unsynced);
  // Returning before the member written is set keeps the old bytes there, so content that failed
  // to reach the disk is not taken for already stored.
  if (!s) return s;
  written = std::move(bytes);
  return {};
}

int showStatus(const std::string& configPath, bool json) {
  StatusOr<config::Loaded> loaded = config::Load(configPath);
  if (!loaded) return noStatus("config error: " + loaded.error().text());
  const std::string path = loaded->cfg.StatusPath();
  StatusOr<std::string> text =
      files::ReadFile(path, files::kMaxSmallFileBytes, files::Links::NoFollow);
  if (!text) {
    if (text.error().is(Errc::NotExist)) {
      return noStatus("no status yet: " + path +
                      " does not exist (the agent writes it after every cycle)");
    }
    return noStatus("status file error: " + text.error().text());
  }
  StatusOr<StatusRecord> record = decodeStatus(*text);
  // Whatever the file holds reaches the terminal as the same JSON, but inert.
  if (json) print(log::Escaped(*text, log::Shown::AsJSON));
  if (!record) return noStatus("status file error: " + path + ": " + record.error().text());
  if (!json) print(describeStatus(*record, wallClockNow()));
  const bool anyError = std::ranges::any_of(stepsOf(*record), [](const StepStatus* s) {
    return s->result.outcome == StepOutcome::Error;
  });
  return anyError ? kExitError : 0;
}

}  // namespace quillmere::agent
