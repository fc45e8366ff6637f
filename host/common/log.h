// Log lines of the host programs, on stderr, one line a message. When
// systemd connected stderr to the journal, every line starts with its
// syslog priority ("<3>velto-host: cannot bind ...") so that journald files
// it at that level and strips the prefix; on a terminal, a pipe or a file
// the line is plain ("velto-host: cannot bind ..."). The journal is
// recognised as systemd describes it: $JOURNAL_STREAM holds "dev:ino" of
// the stream it gave the service, which must be the stream stderr still is.
//
// Threads: any thread may log at any time after init(). Each line leaves in
// one write(2), so lines of different threads never mix.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

namespace velto::log {

// The syslog levels the programs use; the value is the priority's number.
enum class Level : int {
  kError = 3,    // something failed: a request, a port, the program
  kWarning = 4,  // something works less well than configured
  kNotice = 5,   // normal but worth a look: start, stop, configuration read
  kInfo = 6,     // what the program does
  kDebug = 7,    // detail for finding faults (shown with -v)
};

// Names the program that starts each line and looks again at what stderr
// is. Called by main() before it starts any thread; until then lines carry
// the executable's name.
void init(std::string_view program);

// Lines of a level above `level` are dropped; kInfo until set. Any thread.
void set_max_level(Level level);

// Whether stderr is the journal (lines carry the priority prefix).
bool journal();

// Whether `fd` is the stream that `journal_stream` ($JOURNAL_STREAM,
// "dev:ino" in decimal; null when unset) names.
bool is_journal_stream(int fd, const char* journal_stream);

// One log line with its newline, "<N>program: message" in the journal's
// form, else "program: message". A line break in the message becomes a
// space: the journal would take the rest for a line of its own, without
// the priority.
std::string format_line(Level level, std::string_view program, std::string_view message,
                        bool journal);

// Writes one line to stderr unless its level is dropped. Keeps errno.
void write(Level level, std::string_view message);

template <typename... T>
void error(fmt::format_string<T...> format, T&&... args) {
  write(Level::kError, fmt::format(format, std::forward<T>(args)...));
}
template <typename... T>
void warning(fmt::format_string<T...> format, T&&... args) {
  write(Level::kWarning, fmt::format(format, std::forward<T>(args)...));
}
template <typename... T>
void notice(fmt::format_string<T...> format, T&&... args) {
  write(Level::kNotice, fmt::format(format, std::forward<T>(args)...));
}
template <typename... T>
void info(fmt::format_string<T...> format, T&&... args) {
  write(Level::kInfo, fmt::format(format, std::forward<T>(args)...));
}
template <typename... T>
void debug(fmt::format_string<T...> format, T&&... args) {
  write(Level::kDebug, fmt::format(format, std::forward<T>(args)...));
}

}  // namespace velto::log
