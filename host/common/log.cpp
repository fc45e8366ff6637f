// Log lines on stderr in the journal's form or plain: the program's name,
// whether stderr is the journal, the level filter, and the one write(2)
// that each line leaves in.
#include "host/common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace velto::log {

namespace {

// What every line needs to know. `program` and `journal` are written by
// init() only, before the program starts threads, and read by every thread
// afterwards; `max_level` may change at any time.
struct State {
  std::string program = program_invocation_short_name;
  bool journal = is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  std::atomic<int> max_level{static_cast<int>(Level::kInfo)};
};

State& state() {
  static State s;
  return s;
}

// A decimal number that fills `text` exactly.
template <typename Number>
bool parse_whole(std::string_view text, Number* number) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, *number);
  return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Writes all of `line`: a pipe takes a line below PIPE_BUF in one piece, so
// only a longer one can come back short.
void write_all(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report it
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void init(std::string_view program) {
  State& s = state();
  s.program = program;
  s.journal = is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
}

void set_max_level(Level level) {
  state().max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool journal() {
  return state().journal;
}

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view text = journal_stream;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  dev_t device = 0;
  ino_t inode = 0;
  if (!parse_whole(text.substr(0, colon), &device) ||
      !parse_whole(text.substr(colon + 1), &inode)) {
    return false;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

std::string format_line(Level level, std::string_view program, std::string_view message,
                        bool journal) {
  std::string line;
  line.reserve(program.size() + message.size() + 8);
  if (journal) {
    line += '<';
    line += static_cast<char>('0' + static_cast<int>(level));
    line += '>';
  }
  line += program;
  line += ": ";
  for (const char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  return line;
}

void write(Level level, std::string_view message) {
  const State& s = state();
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return;
  const int saved_errno = errno;
  write_all(STDERR_FILENO, format_line(level, s.program, message, s.journal));
  errno = saved_errno;
}

}  // namespace velto::log
