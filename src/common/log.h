// The process logger: one whole line to standard error in one write, prefixed with the
// local "YYYY/MM/DD HH:MM:SS ". Control characters inside the message are written as
// escapes, so no outside value can forge a second line. Only the agent package logs.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quillmere::log {

// Writes `message` as one line (a line end is added when it lacks one).
void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// The line as Print would write it (prefix included), for tests.
std::string FormatLine(std::string_view message);

}  // namespace quillmere::log
