#include "common/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace

std::string FormatLine(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line;
  line.reserve(message.size() + 24);
  appendPrefix(line);
  appendEscaped(line, message);
  line += '\n';
  return line;
}

void Print(std::string_view message) {
  // One write in practice; WriteAll only finishes a write that a full pipe cut short. Its
  // failure has nowhere left to be reported.
  (void)files::WriteAll(STDERR_FILENO, FormatLine(message), {});
}

}  // namespace quillmere::log
