// Throughput of the JSON string writer, the hot path of log batches, on plain ASCII log
// text, on text with many escapes, and on non-ASCII UTF-8; and of reading an answer.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"

namespace {

// Appends whole copies only, so the text is never cut inside a UTF-8 sequence and may run past
// `size`: the 31-byte escape-heavy piece at 65536 gives 2115 copies, 65565 bytes. `piece` must not
// be empty, or the loop never ends.
std::string repeat(std::string_view piece, std::size_t size) {
  std::string text;
  while (text.size() < size) text.append(piece);
  return text;
}

void writeString(benchmark::State& state, const std::string& text) {
  std::string out;
  // Two output bytes per input byte plus the two quotes; `out` lives across iterations, so its
  // buffer is reused rather than allocated each time.
  out.reserve(text.size() * 2 + 2);
  for (auto _ : state) {
    out.clear();
    quillmere::json::AppendQuoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, not the escaped output, so the rates of the different texts compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteAsciiLogLine(benchmark::State& state) {
  writeString(state, repeat("Dec 22 15:14:34 web-1 sshd[4321]: Accepted publickey for alice "
                            "from 192.0.2.10 port 52144 ssh2: ED25519-CERT ID alice ",
                            64 * 1024));
}
BENCHMARK(BM_WriteAsciiLogLine);

void BM_WriteEscapeHeavy(benchmark::State& state) {
  writeString(state, repeat("<a href=\"x\">&amp;</a>\t\"quoted\"\n", 64 * 1024));
}
BENCHMARK(BM_WriteEscapeHeavy);

void BM_WriteUtf8(benchmark::State& state) {
  writeString(state, repeat("Übermäßige Größe: 日本語のログ行 — ok ", 64 * 1024));
}
BENCHMARK(BM_WriteUtf8);

// The writer is rebuilt each iteration over the same string; the first `endObject` closes
// `fields`, the second the record.
void BM_WriteEventRecord(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    quillmere::json::Writer w(out);
    w.beginObject();
    w.member("source", "journal:sshd");
    w.member("timestamp", "2026-12-22T15:14:34.123456Z");
    w.member("message", "Accepted publickey for alice from 192.0.2.10 port 52144 ssh2");
    w.key("fields");
    w.beginObject();
    w.member("_PID", "4321");
    w.member("_SYSTEMD_UNIT", "ssh.service");
    w.endObject();
    w.endObject();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteEventRecord);

// The answer is built before timing starts; each iteration also pays for destroying the parsed
// value.
void BM_ParseFirstAnswer(benchmark::State& state) {
  std::string answer = "[";
  for (int i = 0; i < 200; ++i) {
    // No comma before user0, so the 200 objects form a valid array.
    if (i > 0) answer += ',';
    answer +=
        R"({"username":"user)" + std::to_string(i) +
        R"(","keys":[{"key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI","comment":"x"}],"active":true})";
  }
  answer += "]";
  for (auto _ : state) {
    auto value = quillmere::json::ParseFirst(answer);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ParseFirstAnswer);

}  // namespace

BENCHMARK_MAIN();
