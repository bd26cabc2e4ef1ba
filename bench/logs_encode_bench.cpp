// Throughput of encoding a 500-event log batch (the body of a batch request and the content of
// a spool file), in bytes of JSON written per second; journal entries and file lines encoded
// straight into a batch as a pass does, and a 1 MB JSON line flat and deeply nested.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logs/batch.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/file/line_events.h"
#include "logs/instant.h"
#include "logs/journal.h"
#include "logs/journal/journal_entry.h"
#include "logs/journal/journal_source.h"
#include "long_lines.h"

namespace {

using namespace quillmere;

// Journal entries as an sshd/sudo-heavy host writes them.
std::vector<logs::JournalEntry> journalEntries() {
  const char* messages[] = {
      "Accepted publickey for alice from 192.0.2.10 port 52144 ssh2: ED25519-CERT ID alice "
      "(serial 42) CA ED25519 SHA256:Zm9vYmFy",
      "pam_unix(sshd:session): session opened for user alice(uid=1001) by (uid=0)",
      "Failed password for invalid user admin from 198.51.100.23 port 40112 ssh2",
      "alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/usr/bin/systemctl restart "
      "nginx",
      "Connection closed by authenticating user root 203.0.113.9 port 51234 [preauth]",
  };
  std::vector<logs::JournalEntry> entries;
  for (int i = 0; i < 500; ++i) {
    logs::JournalEntry entry;
    entry.RealtimeMicros = 1766416474000000ULL + static_cast<std::uint64_t>(i) * 1234567;
    entry.Cursor = "s=6f0c3cba1e4d4f7c9e0b3c2d1a0f9e8d;i=" + std::to_string(0x1a2b3c + i) +
                   ";b=0123456789abcdef0123456789abcdef;m=" + std::to_string(100000 + i) +
                   ";t=" + std::to_string(entry.RealtimeMicros) + ";x=9f8e7d6c5b4a3928";
    const bool sudo = i % 5 == 3;
    entry.Fields = {{"MESSAGE", messages[i % 5]},
                    {"SYSLOG_IDENTIFIER", sudo ? "sudo" : "sshd"},
                    {"_PID", std::to_string(4000 + i % 97)},
                    {"_SYSTEMD_UNIT", sudo ? "" : "ssh.service"},
                    {"PRIORITY", "6"},
                    {"_HOSTNAME", "web-1.example.org"},
                    {"_BOOT_ID", "0123456789abcdef0123456789abcdef"},
                    {"_TRANSPORT", "syslog"},
                    {"_COMM", sudo ? "sudo" : "sshd"},
                    {"_EXE", sudo ? "/usr/bin/sudo" : "/usr/sbin/sshd"},
                    {"_UID", "0"},
                    {"_GID", "0"}};
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Their events.
std::vector<logs::Event> batch() {
  std::vector<logs::Event> events;
  for (const logs::JournalEntry& entry : journalEntries()) {
    logs::Event event = logs::fromEntry(entry);
    event.SourceKind = "service";
    event.SourceName = "sshd.service";
    events.push_back(std::move(event));
  }
  return events;
}

void BM_EncodeBatch500(benchmark::State& state) {
  const std::vector<logs::Event> events = batch();
  std::string out;
  for (auto _ : state) {
    out.clear();
    logs::AppendEvents(out, events);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["batch_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeBatch500);

// The same batch into a fresh string each time, as the shipping cycle does.
void BM_EncodeBatch500Fresh(benchmark::State& state) {
  const std::vector<logs::Event> events = batch();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = logs::EncodeEvents(events);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeBatch500Fresh);

// The same entries as the journal walk leaves them (the fields a visit kept, the stamp),
// encoded straight into a batch as a journal pass does: the encoder's share of a pass, without
// the journal library's.
void BM_EncodeJournalEntries500(benchmark::State& state) {
  logs::JournalSource source;
  source.Kind = "journal";
  source.Name = "journal";
  source.Category = "auth";
  std::vector<logs::EntryFields> visited;
  std::vector<logs::JournalStamp> stamps;
  for (const logs::JournalEntry& entry : journalEntries()) {
    logs::EntryFields& fields = visited.emplace_back(logs::matchedFieldNames(source));
    for (const auto& [name, value] : entry.Fields) fields.field(name, value);
    stamps.push_back({.Cursor = entry.Cursor, .RealtimeMicros = entry.RealtimeMicros});
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    logs::EventBatch out(logs::DedupKeys::Dropped);
    out.reserve(visited.size(), visited.size() * 1024);
    logs::JournalEncoder encoder(source);
    for (std::size_t i = 0; i < visited.size(); ++i) encoder.add(out, stamps[i], visited[i]);
    const std::string body = std::move(out).take();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(visited.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeJournalEntries500);

// ---- file lines straight into a batch ---------------------------------------------------

logs::FileSource authLog(std::string parser) {
  return logs::FileSource{.ID = "auth",
                          .Path = "/var/log/auth.log",
                          .Name = "auth.log",
                          .Parser = std::move(parser),
                          .Category = "auth",
                          .EventType = "file.line",
                          .Roots = std::nullopt};
}

// Syslog lines of an sshd/sudo/cron-heavy host, encoded as a pass encodes them.
void BM_EncodeSyslogLines1000(benchmark::State& state) {
  const char* lines[] = {
      "Dec 22 15:14:34 web-1 sshd[4011]: Accepted publickey for alice from 192.0.2.10 port "
      "52144 ssh2: ED25519 SHA256:Zm9vYmFy",
      "Dec 22 15:14:34 web-1 sshd[4011]: pam_unix(sshd:session): session opened for user "
      "alice(uid=1001) by (uid=0)",
      "Dec 22 15:14:35 web-1 sshd[4012]: Failed password for invalid user admin from "
      "198.51.100.23 port 40112 ssh2",
      "Dec 22 15:14:36 web-1 sudo:    alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; "
      "COMMAND=/usr/bin/systemctl restart nginx",
      "Dec 22 15:15:01 web-1 CRON[4013]: pam_unix(cron:session): session closed for user root",
  };
  const logs::FileSource source = authLog("syslog");
  std::size_t bytes = 0;
  for (auto _ : state) {
    logs::EventBatch batch(logs::DedupKeys::Dropped);
    logs::LineEncoder encoder(source, "1234567", logs::Now());
    for (std::int64_t i = 0; i < 1000; ++i) encoder.add(batch, lines[i % 5], i * 100);
    const std::string body = std::move(batch).take();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSyslogLines1000);

// A line of 1 MB whose only member holds a long string, as it is (flat) and at the bottom of
// 9 990 levels of arrays (deep), through the JSON parser and without one: the cost of a line's
// event must follow its length whatever its shape.
void encodeLongLine(benchmark::State& state, std::size_t depth, const char* parser) {
  const std::string line = bench::LongJSONLine(depth);
  const logs::FileSource source = authLog(parser);
  for (auto _ : state) {
    logs::EventBatch batch(logs::DedupKeys::Dropped);
    logs::LineEncoder encoder(source, "1234567", logs::Now());
    encoder.add(batch, line, 0);
    const std::string body = std::move(batch).take();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK_CAPTURE(encodeLongLine, Flat1MB_JSONParser, 0, "json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeLongLine, Deep1MB_JSONParser, 9990, "json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeLongLine, Deep1MB_NoParser, 9990, "")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
