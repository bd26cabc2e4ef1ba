// The floors of the whole-agent file pipeline benchmark (bench/pipeline.py): what reading the
// same lines costs when nothing but the least is done with them, measured on the same bytes of
// the same file in the same run, so the agent's figure holds as a ratio on a loaded machine.
//
//   pipeline_floor FILE OFFSET LENGTH
//
// reads LENGTH bytes of FILE from OFFSET three times, each pass through a 64 KiB buffer split
// into lines with memchr, and prints one JSON line per pass with its own CPU time:
//   split   read + memchr split, nothing else
//   dfa     the same, plus RE2's match of the agent's syslog pattern without groups
//   groups  the same, plus RE2's match with all five groups of the pattern
//   work    the least of the whole work of a line: decided by RE2's DFA (the pattern up to its
//           message, as the agent matches it), split by hand into time stamp, host,
//           identifier, process ID and message, an event of about 480 bytes of JSON written
//           (the agent's own string writer), and AES-256-GCM over the JSON in records of
//           16 KiB, as TLS sends it
// The pattern and its compile options are the agent's own (logs::compilePattern).
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/json.h"
#include "logs/parse/parsers.h"

namespace {

using quillmere::logs::compilePattern;
using quillmere::logs::kSyslogLinePattern;

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr int kGroups = 5;
constexpr std::size_t kRecordBytes = 16 * 1024;

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pipeline_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Calls `onLine` with every line (without its newline) of the byte range, as a tail reader
// meets them: buffer by buffer, a line cut by a buffer's end carried over into the next.
// A template, not a std::function: an indirect call per line would be a fifth of the split.
template <class OnLine>
void forEachLine(int fd, off_t offset, std::size_t length, OnLine&& onLine) {
  static char buf[kBufferBytes];
  std::string carry;
  while (length > 0) {
    const ssize_t n = ::pread(fd, buf, std::min(length, kBufferBytes), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read");
    if (n == 0) break;
    offset += n;
    length -= static_cast<std::size_t>(n);
    const char* p = buf;
    const char* end = buf + n;
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      const char* stop = static_cast<const char*>(nl);
      if (carry.empty()) {
        onLine(std::string_view(p, static_cast<std::size_t>(stop - p)));
      } else {
        carry.append(p, stop);
        onLine(carry);
        carry.clear();
      }
      p = stop + 1;
    }
    carry.append(p, end);
  }
  if (!carry.empty()) onLine(carry);
}

template <class Work>
void runPass(const char* name, int fd, off_t offset, std::size_t length, Work&& work) {
  std::size_t lines = 0;
  std::size_t matched = 0;
  const double start = cpuSeconds();
  forEachLine(fd, offset, length, [&](std::string_view line) {
    ++lines;
    if (work(line)) ++matched;
  });
  const double cpu = cpuSeconds() - start;
  std::printf("{\"floor\": \"%s\", \"lines\": %zu, \"matched\": %zu, \"cpu_seconds\": %.6f}\n",
              name, lines, matched, cpu);
}

// The syslog line split as its fields lie, without a pattern: "Mmm dd hh:mm:ss host
// ident[pid]: message". Only what the DFA already decided is split, so no check is repeated.
struct SplitLine {
  std::string_view stamp, host, ident, pid, message;
};

SplitLine splitLine(std::string_view line) {
  SplitLine out;
  constexpr std::size_t kStampBytes = 15;
  out.stamp = line.substr(0, kStampBytes);
  std::string_view rest = line.substr(std::min(line.size(), kStampBytes + 1));
  const std::size_t hostEnd = std::min(rest.find(' '), rest.size());
  out.host = rest.substr(0, hostEnd);
  rest.remove_prefix(std::min(rest.size(), hostEnd + 1));
  const std::size_t colon = std::min(rest.find(':'), rest.size());
  std::string_view ident = rest.substr(0, colon);
  if (const std::size_t open = ident.find('['); open != std::string_view::npos) {
    out.pid = ident.substr(open + 1, ident.size() - open - 2);
    ident = ident.substr(0, open);
  }
  out.ident = ident;
  rest.remove_prefix(std::min(rest.size(), colon + 1));
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  out.message = rest;
  return out;
}

// Appends the event of a split line: the members an agent's event of a file line has, each
// string quoted by the agent's writer.
void writeEvent(std::string& out, std::string_view line, const SplitLine& split,
                std::size_t offset) {
  using quillmere::json::AppendQuoted;
  out += out.empty() ? "{\"timestamp\":" : ",{\"timestamp\":";
  AppendQuoted(out, split.stamp);
  out += ",\"category\":\"auth\",\"event_type\":\"file.line\",\"source_kind\":\"file\"";
  out += ",\"source_name\":\"/var/log/auth.log\",\"hostname\":";
  AppendQuoted(out, split.host);
  out += ",\"message\":";
  AppendQuoted(out, split.message);
  out += ",\"raw\":";
  AppendQuoted(out, line);
  out += ",\"fields\":{\"file_inode\":\"1234567\",\"file_offset\":\"";
  out += std::to_string(offset);
  out += "\",\"file_path\":\"/var/log/auth.log\",\"syslog_identifier\":";
  AppendQuoted(out, split.ident);
  out += ",\"syslog_pid\":";
  AppendQuoted(out, split.pid);
  out += "}}";
}

// AES-256-GCM over records of JSON, a fresh nonce per record, as a TLS 1.2/1.3 connection
// seals what it sends.
class Sealer {
 public:
  Sealer() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) die("EVP_CIPHER_CTX_new");
    if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key_, nullptr) != 1) die("init");
  }
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer() { EVP_CIPHER_CTX_free(ctx_); }

  void seal(std::string_view record) {
    ++nonce_[0];
    int n = 0;
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_) != 1) die("nonce");
    const auto* in = reinterpret_cast<const unsigned char*>(record.data());
    if (EVP_EncryptUpdate(ctx_, sealed_, &n, in, static_cast<int>(record.size())) != 1) {
      die("seal");
    }
    if (EVP_EncryptFinal_ex(ctx_, sealed_ + n, &n) != 1) die("final");
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, sizeof tag_, tag_) != 1) die("tag");
    sealedBytes_ += record.size();
  }
  std::size_t sealedBytes() const noexcept { return sealedBytes_; }

 private:
  EVP_CIPHER_CTX* ctx_;
  unsigned char key_[32] = {1, 2, 3};
  unsigned char nonce_[12] = {};
  unsigned char tag_[16] = {};
  unsigned char sealed_[kRecordBytes + 64] = {};
  std::size_t sealedBytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pipeline_floor FILE OFFSET LENGTH\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(argv[1]);
  const auto offset = static_cast<off_t>(std::strtoll(argv[2], nullptr, 10));
  const auto length = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));

  const re2::RE2& pattern = compilePattern("syslog", kSyslogLinePattern);
  if (pattern.NumberOfCapturingGroups() != kGroups) {
    std::fprintf(stderr, "pipeline_floor: the syslog pattern no longer has %d groups\n", kGroups);
    return 1;
  }
  re2::StringPiece groups[kGroups + 1];
  // The agent decides a line by the pattern up to its message and takes the rest as it is.
  constexpr std::string_view kTail = R"(\s*(.*)$)";
  const re2::RE2& head = compilePattern(
      "syslogHead", kSyslogLinePattern.substr(0, kSyslogLinePattern.size() - kTail.size()));

  runPass("split", fd, offset, length, [](std::string_view line) { return !line.empty(); });
  runPass("dfa", fd, offset, length, [&](std::string_view line) {
    return pattern.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                         re2::RE2::UNANCHORED, nullptr, 0);
  });
  runPass("groups", fd, offset, length, [&](std::string_view line) {
    return pattern.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                         re2::RE2::UNANCHORED, groups, kGroups + 1);
  });
  std::string json;
  json.reserve(2 * kRecordBytes);
  Sealer sealer;
  std::size_t at = 0;
  runPass("work", fd, offset, length, [&](std::string_view line) {
    const bool decided = head.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                                    re2::RE2::UNANCHORED, nullptr, 0);
    if (decided) writeEvent(json, line, splitLine(line), at);
    at += line.size() + 1;
    while (json.size() >= kRecordBytes) {
      sealer.seal(std::string_view(json).substr(0, kRecordBytes));
      json.erase(0, kRecordBytes);
    }
    return decided;
  });
  sealer.seal(json);
  if (sealer.sealedBytes() == 0) {
    std::fprintf(stderr, "pipeline_floor: the work pass wrote no JSON\n");
    return 1;
  }
  ::close(fd);
  return 0;
}
