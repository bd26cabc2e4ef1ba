// The process logger: one whole line to standard error in one write, prefixed with the
// local "YYYY/MM/DD HH:MM:SS ". Control characters inside the message are written as
// escapes, so no outside value can forge a second line. Only the agent package logs.
//
// Under systemd, when standard error is the journal's stream, a line carries instead the
// sd-daemon priority prefix ("<3>", "<4>", "<6>", "<7>") and no time stamp: the journal
// keeps its own, and reads the priority from the prefix. Each call says its line's priority.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quillmere::log {

// The syslog priorities the agent uses, with their numbers.
enum class Priority {
  Error = 3,    // "... error: ..." lines and fatal start-up errors
  Warning = 4,  // "deferred" lines and warnings
  Info = 6,     // everything else
  Debug = 7,    // what a quiet cycle of a healthy host repeats; only the journal tells it apart
};

// Writes `message` as one line (a line end is added when it lacks one).
void Print(Priority priority, std::string_view message);
inline void Print(std::string_view message) { Print(Priority::Info, message); }

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(Priority::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Print(Priority::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Print(Priority::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Print(Priority::Error, fmt::format(format, std::forward<Args>(args)...));
}

// Where text from outside (a server's answer or status line, a file's content, a name) is
// shown, and so which of its characters stay as they are.
enum class Shown {
  // The log line: every control character escaped, the tab too.
  InLog,
  // A terminal (what -check and -status print): the tab stays, a harmless layout.
  OnTerminal,
  // JSON printed to a terminal (-status -json): the tab and line end of its layout stay; the
  // others (a carriage return too, which the writer never puts between members) take JSON's
  // own \u00xx form, so the text stays the same JSON.
  AsJSON,
};

// Appends `text` with its control characters (C0, DEL and the C1 characters U+0080-U+009F,
// and a stray byte of that range) escaped: "\n", "\r", "\t" and "\xNN" for each byte
// (Shown::AsJSON: "\u00xx" for each character), so that nothing from outside can forge a
// line, move the cursor, set a window title or clear a screen.
void AppendEscaped(std::string& out, std::string_view text, Shown shown);
std::string Escaped(std::string_view text, Shown shown);

// The line as Print writes it when standard error is not the journal (time prefix), and as
// it writes it to the journal (priority prefix), for tests.
std::string FormatLine(std::string_view message);
std::string FormatJournalLine(Priority priority, std::string_view message);

// True when standard error is the stream that JOURNAL_STREAM ("DEVICE:INODE") names, as
// systemd.exec(5) describes. Looked at for every line, so a standard error redirected while
// the process runs is written in its own form.
bool StderrIsJournal();

}  // namespace quillmere::log
