#include "common/log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/files.h"

namespace quillmere::log {
namespace {

void appendPrefix(std::string& line) {
  const time_t now = ::time(nullptr);
  struct tm local;
  char prefix[32];
  if (::localtime_r(&now, &local) == nullptr) {
    line.append("0000/00/00 00:00:00 ");
    return;
  }
  const int n =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(prefix, static_cast<std::size_t>(n));
}

bool isControl(unsigned char b) noexcept { return b < 0x20 || b == 0x7F; }

// A value from outside (a server's reason phrase, a log line) may hold a line end: written
// as an escape it cannot start a forged line of its own.
void appendEscaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (!isControl(b)) continue;
    line.append(message, runStart, i - runStart);
    runStart = i + 1;
    switch (b) {
      case '\n':
        line.append("\\n");
        break;
      case '\r':
        line.append("\\r");
        break;
      case '\t':
        line.append("\\t");
        break;
      default: {
        const char escape[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
        line.append(escape, sizeof escape);
      }
    }
  }
  line.append(message, runStart);
}

std::string_view withoutLineEnd(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  return message;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string FormatLine(std::string_view message) {
  message = withoutLineEnd(message);
  std::string line;
  line.reserve(message.size() + 24);
  appendPrefix(line);
  appendEscaped(line, message);
  line += '\n';
  return line;
}

std::string FormatJournalLine(Priority priority, std::string_view message) {
  message = withoutLineEnd(message);
  std::string line;
  line.reserve(message.size() + 4);
  line += '<';
  line += static_cast<char>('0' + static_cast<int>(priority));
  line += '>';
  appendEscaped(line, message);
  line += '\n';
  return line;
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const std::string_view text(stream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<std::uint64_t> device = parseDecimal(text.substr(0, colon));
  const std::optional<std::uint64_t> inode = parseDecimal(text.substr(colon + 1));
  struct stat st {};
  if (!device || !inode || ::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == *device &&
         static_cast<std::uint64_t>(st.st_ino) == *inode;
}

void Print(Priority priority, std::string_view message) {
  // The variable alone is not enough: a tool started from a unit inherits it with its
  // standard error sent elsewhere.
  const std::string line =
      StderrIsJournal() ? FormatJournalLine(priority, message) : FormatLine(message);
  // One write in practice; WriteAll only finishes a write that a full pipe cut short. Its
  // failure has nowhere left to be reported.
  (void)files::WriteAll(STDERR_FILENO, line, {});
}

}  // namespace quillmere::log
