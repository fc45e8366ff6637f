// Log lines: the journal's form only when stderr is the stream that
// $JOURNAL_STREAM names, plain otherwise; the level filter; and lines of
// many threads that stay whole. stderr is captured in a temporary file.
#include "host/common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velto::log {
namespace {

using ::testing::ElementsAre;

// Gives the stream's identity in the "dev:ino" decimal form of $JOURNAL_STREAM, so a test can name
// a real open descriptor as the journal.
std::string dev_ino_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// stderr goes to a temporary file while this lives; the environment's
// JOURNAL_STREAM is restored at the end.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    // The value is copied at once because a later setenv() may invalidate getenv()'s pointer. An
    // unset variable stays nullopt, which the destructor tells apart from one that was set but
    // empty.
    if (const char* value = std::getenv("JOURNAL_STREAM")) saved_stream_ = value;
    // Text still buffered in stdio goes to the old stderr before descriptor 2 changes, so it
    // cannot turn up among the captured lines.
    std::fflush(stderr);
    EXPECT_GE(::dup2(::fileno(file_), STDERR_FILENO), 0);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
    if (saved_stream_) {
      ::setenv("JOURNAL_STREAM", saved_stream_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    // Comes after descriptor 2 and JOURNAL_STREAM are restored, since init() looks at what stderr
    // is at that moment. Together with the level reset below, this keeps one test's settings from
    // reaching the next.
    init("log_test");
    set_max_level(Level::kInfo);
  }
  std::string dev_ino() const { return dev_ino_of(::fileno(file_)); }
  // Returns everything captured so far, split into lines without their newlines. It may be called
  // while the capture is still active.
  std::vector<std::string> lines() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      // After dup2() stderr and file_ share one file offset. Reading at an explicit position
      // leaves that offset alone, so later log lines still land at the end of the file.
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    // getline() would also return a last line that lacks its newline, so an unfinished line has to
    // be caught here, before the split.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  FILE* file_;
  int saved_;
  std::optional<std::string> saved_stream_;
};

// Sends one message at each level, from most to least severe, so the captured lines show where the
// filter cuts. At kInfo the first four appear and the debug line does not.
void log_each_level() {
  error("cannot bind {}", "127.0.0.1:519");
  warning("discovery is off");
  notice("started with {} ports", 4);
  info("COM3 opened");
  debug("sequence {}", 7);
}

TEST(HostLog, FormatsBothFormsAndKeepsOneLine) {
  // Each line break character becomes its own space: "two\nlines\r\n" gives one space between the
  // words and two at the end, before the line's real newline. An empty message still keeps the
  // "velto-x: " prefix.
  struct Case {
    Level level;
    bool journal;
    std::string message;
    std::string line;
  } cases[] = {
      {Level::kError, true, "no store", "<3>velto-x: no store\n"},
      {Level::kWarning, true, "w", "<4>velto-x: w\n"},
      {Level::kNotice, true, "n", "<5>velto-x: n\n"},
      {Level::kInfo, true, "i", "<6>velto-x: i\n"},
      {Level::kDebug, true, "d", "<7>velto-x: d\n"},
      {Level::kError, false, "no store", "velto-x: no store\n"},
      {Level::kDebug, false, "d", "velto-x: d\n"},
      {Level::kError, true, "two\nlines\r\n", "<3>velto-x: two lines  \n"},
      {Level::kInfo, false, "", "velto-x: \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_line(c.level, "velto-x", c.message, c.journal), c.line) << c.message;
  }
}

TEST(HostLog, RecognisesOnlyTheStreamThatJournalStreamNames) {
  FILE* named = std::tmpfile();
  FILE* other = std::tmpfile();
  ASSERT_TRUE(named && other);
  const std::string exact = dev_ino_of(::fileno(named));
  struct stat st {};
  ASSERT_EQ(::fstat(::fileno(named), &st), 0);
  const std::string device = std::to_string(st.st_dev);
  const std::string inode = std::to_string(st.st_ino);
  EXPECT_TRUE(is_journal_stream(::fileno(named), exact.c_str()));
  EXPECT_FALSE(is_journal_stream(::fileno(other), exact.c_str()));
  // Near misses of the exact text: a part missing, either number off by one, or extra characters
  // around it. A lenient number parser would skip the leading space or accept the minus sign, so
  // the match has to be strict.
  const std::string not_it[] = {"",
                                device,
                                ":" + inode,
                                device + ":",
                                device + ":" + std::to_string(st.st_ino + 1),
                                std::to_string(st.st_dev + 1) + ":" + inode,
                                exact + ":1",
                                " " + exact,
                                exact + "\n",
                                "x:" + inode,
                                "-" + exact};
  for (const std::string& value : not_it) {
    EXPECT_FALSE(is_journal_stream(::fileno(named), value.c_str())) << "'" << value << "'";
  }
  EXPECT_FALSE(is_journal_stream(::fileno(named), nullptr));
  std::fclose(named);
  std::fclose(other);
}

TEST(HostLog, WritesTheJournalFormOnlyToTheJournal) {
  {
    // Declared before the variable is set, for two reasons: the capture saves the old value in its
    // constructor, and its file supplies the "dev:ino" to set. The enclosing block ends this
    // capture before the next one starts.
    const StderrCapture capture;
    ::setenv("JOURNAL_STREAM", capture.dev_ino().c_str(), 1);
    init("velto-x");
    EXPECT_TRUE(journal());
    log_each_level();
    EXPECT_THAT(capture.lines(),
                ElementsAre("<3>velto-x: cannot bind 127.0.0.1:519", "<4>velto-x: discovery is off",
                            "<5>velto-x: started with 4 ports", "<6>velto-x: COM3 opened"));
  }
  // A terminal user with no journal, and one whose stderr is not the
  // stream that the inherited variable names (a shell started by a
  // service, then redirected): plain lines for both.
  for (const bool stale : {false, true}) {
    // Each pass gets a fresh capture and so an empty file. The stale pass names standard input's
    // stream, a well-formed value that does not belong to the captured stderr.
    const StderrCapture capture;
    if (stale) {
      ::setenv("JOURNAL_STREAM", dev_ino_of(STDIN_FILENO).c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    init("velto-x");
    EXPECT_FALSE(journal());
    log_each_level();
    EXPECT_THAT(capture.lines(),
                ElementsAre("velto-x: cannot bind 127.0.0.1:519", "velto-x: discovery is off",
                            "velto-x: started with 4 ports", "velto-x: COM3 opened"))
        << "stale " << stale;
  }
}

TEST(HostLog, MaxLevelDropsWhatIsAboveIt) {
  const StderrCapture capture;
  ::unsetenv("JOURNAL_STREAM");
  init("velto-x");
  // Raising the level lets "shown" through. At kWarning only the error and the warning of the five
  // messages pass, and at kError even a warning is dropped, which leaves three lines in all.
  set_max_level(Level::kDebug);
  debug("shown");
  set_max_level(Level::kWarning);
  log_each_level();
  set_max_level(Level::kError);
  warning("dropped");
  EXPECT_THAT(capture.lines(), ElementsAre("velto-x: shown", "velto-x: cannot bind 127.0.0.1:519",
                                           "velto-x: discovery is off"));
}

// A caller may log between a failed call and its look at errno.
TEST(HostLog, KeepsErrnoWhenTheWriteFails) {
  const StderrCapture capture;
  ::close(STDERR_FILENO);
  // Writing to the closed descriptor fails with EBADF, so a different value beforehand reveals
  // whether the logger let its own error through.
  errno = EAGAIN;
  error("nowhere to go");
  EXPECT_EQ(errno, EAGAIN);
}

// Lines long enough that a line written in pieces would be cut by another
// thread's line; the count is bounded.
TEST(HostLog, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const StderrCapture capture;
  ::setenv("JOURNAL_STREAM", capture.dev_ino().c_str(), 1);
  init("velto-x");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter, so thread 2 logs 100 times 'c' and a piece of another
      // thread's line inside the body shows up in the comparison.
      const std::string body(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) notice("{} {} {}", t, i, body);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const std::string& line : capture.lines()) {
    int t = -1;
    int i = -1;
    char body[128] = {};
    // %127s reads up to the next white space and leaves room for the terminating NUL in body. Text
    // glued to the 100 letters is therefore read too and fails the comparison below.
    ASSERT_EQ(std::sscanf(line.c_str(), "<5>velto-x: %d %d %127s", &t, &i, body), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    EXPECT_EQ(std::string(body), std::string(100, static_cast<char>('a' + t))) << line;
    seen.insert(line);
  }
  // Thread and line number make every message distinct, so the set reaches 8 * 300 = 2400 only if
  // no line was lost.
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
}

}  // namespace
}  // namespace velto::log
