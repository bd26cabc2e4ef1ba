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
#include "common/strings.h"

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

bool kept(char32_t c, Shown shown) noexcept {
  switch (shown) {
    case Shown::InLog:
      return false;
    case Shown::OnTerminal:
      return c == '\t';
    case Shown::AsJSON:
      return c == '\t' || c == '\n';
  }
  return false;
}

bool isControl(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void appendHexByte(std::string& out, std::string_view prefix, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// One control character, `bytes` its UTF-8 form (one byte but for C1 characters, and for a
// stray byte of the C1 range).
void appendEscape(std::string& out, char32_t c, std::string_view bytes, Shown shown) {
  if (shown == Shown::AsJSON) {
    appendHexByte(out, "\\u00", static_cast<unsigned char>(c));
    return;
  }
  switch (c) {
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      for (const char b : bytes) appendHexByte(out, "\\x", static_cast<unsigned char>(b));
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, Shown shown) {
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {  // the common case, decoded no further
      ++i;
      continue;
    }
    const strings::Rune rune = strings::DecodeRune(text.substr(i));
    // A stray byte of the C1 range is one to an 8-bit terminal.
    const char32_t c = rune.value == strings::kReplacementChar && rune.size == 1 ? b : rune.value;
    if (!isControl(c) || kept(c, shown)) {
      i += rune.size;
      continue;
    }
    out.append(text, runStart, i - runStart);
    appendEscape(out, c, text.substr(i, rune.size), shown);
    i += rune.size;
    runStart = i;
  }
  out.append(text, runStart);
}

std::string Escaped(std::string_view text, Shown shown) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, shown);
  return out;
}

std::string FormatLine(std::string_view message) {
  message = withoutLineEnd(message);
  std::string line;
  line.reserve(message.size() + 24);
  appendPrefix(line);
  AppendEscaped(line, message, Shown::InLog);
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
  AppendEscaped(line, message, Shown::InLog);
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
