// Tests that drive the product over real loopback UDP run velto-devsim as a
// process on 127.0.0.2 with one loopback port. Shared by those tests.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace velto::testing {

// The emulator's link socket, 127.0.0.2:519, as /proc/net/udp names it.
inline constexpr const char* kDevsimSocketName = "0200007F:0207";

// Waits for a condition that other threads or processes make true; the
// bound only keeps a broken build from hanging the suite.
inline bool eventually(const std::function<bool()>& condition, int seconds = 10) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Starts the emulator (the binary at `path`). With `control`, its control
// commands run on a socket that stands for its standard input and output,
// and *control is the test's end of it. The emulator dies with the test.
inline pid_t start_devsim(const char* path, int* control = nullptr) {
  int ends[2] = {-1, -1};
  if (control && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    // It must not outlive a test that dies: it holds the output pipe that
    // ctest waits on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (control) {
      dup2(ends[1], STDIN_FILENO);
      dup2(ends[1], STDOUT_FILENO);
    }
    execl(path, path, "--address", "127.0.0.2", "--ports", "1", "--serial", "1=loopback",
          "--http-port", "0", control ? "--control" : static_cast<char*>(nullptr),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (control) {
    close(ends[1]);
    *control = ends[0];
  }
  return child;
}

// Whether the emulator's link socket is bound. Opening before that would
// lose the first open message and cost the handshake a whole retry.
inline bool devsim_listening() {
  std::ifstream table("/proc/net/udp");
  std::string line;
  while (std::getline(table, line)) {
    if (line.find(kDevsimSocketName) != std::string::npos) return true;
  }
  return false;
}

// The test's end of the emulator's control commands (start_devsim with
// `control`): one command, one answer line. Test thread only.
class DevsimControl {
 public:
  explicit DevsimControl(int fd) : fd_(fd) {}
  DevsimControl(const DevsimControl&) = delete;
  DevsimControl& operator=(const DevsimControl&) = delete;

  // The answer ("ok ..." or "error: ..."); the lines the emulator prints at
  // start are skipped.
  std::string command(const std::string& command) {
    const std::string line = command + "\n";
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return "error: the emulator's control socket is closed";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (size_t end; (end = output_.find('\n')) != std::string::npos;) {
        std::string answer = output_.substr(0, end);
        output_.erase(0, end + 1);
        if (answer.starts_with("ok") || answer.starts_with("error")) return answer;
      }
      pollfd readable{fd_, POLLIN, 0};
      char chunk[512];
      const ssize_t n = poll(&readable, 1, 100) == 1 ? read(fd_, chunk, sizeof chunk) : 0;
      if (n > 0) output_.append(chunk, static_cast<size_t>(n));
      if (readable.revents != 0 && n <= 0) return "error: the emulator's output ended";
      if (std::chrono::steady_clock::now() > give_up) return "error: no answer to " + command;
    }
  }

  // One field of what the emulator recorded for port 1 (`port 1`: "dtr"
  // gives "1"), or a text that says why there is none.
  std::string recorded(const std::string& field) {
    const std::string line = command("port 1");
    const size_t at = line.find(" " + field + "=");
    if (at == std::string::npos) return "(no " + field + " in: " + line + ")";
    const size_t from = at + field.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
  }

 private:
  const int fd_;
  std::string output_;  // what it printed past the last answer taken
};

}  // namespace velto::testing
