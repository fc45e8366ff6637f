// velto-com's interactive terminal: what is typed goes to the port as it
// is typed (stdin raw while it is a terminal), what the port receives goes
// to stdout, and Ctrl-] ends it.
//
// Threads: the main thread reads stdin and writes to the port; a receiver
// thread reads the port. stop_ is the only thing they share besides the
// port, whose calls may come from any thread.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/velto_com/commands.h"

namespace velto::com {

namespace {

constexpr uint8_t kQuit = 0x1D;  // Ctrl-]
constexpr auto kStopCheck = std::chrono::milliseconds(200);

// Puts stdin in raw mode while it lives, when stdin is a terminal.
class RawStdin {
 public:
  RawStdin() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_oflag |= OPOST | ONLCR;  // our own messages still start their lines
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawStdin() {
    if (active_) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawStdin(const RawStdin&) = delete;
  RawStdin& operator=(const RawStdin&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Reads what the port holds at once; when it holds nothing, waits for
// RXCHAR, looking at `stop` every kStopCheck.
void receive(comm::Port& port, const std::atomic<bool>& stop, std::atomic<bool>& failed) {
  while (!stop.load()) {
    const auto got = port.read(control::kTransferMax);
    if (!got) {
      failed = true;
      return fmt::print(stderr, "\r\nvelto-com: {}\r\n", got.error().text);
    }
    if (!got->empty()) {
      (void)::write(STDOUT_FILENO, got->data(), got->size());
      continue;
    }
    const comm::Operation wait = port.start_wait_event();
    while (!wait.wait(kStopCheck)) {
      if (stop.load()) {
        (void)port.cancel(wait);
        (void)wait.wait();
        return;
      }
    }
  }
}

// Sends stdin to the port until Ctrl-], the end of stdin, or the receiver
// failing.
int send_typed(comm::Port& port, const std::atomic<bool>& receiver_failed) {
  uint8_t buffer[1024];
  while (!receiver_failed.load()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kStopCheck.count())) <= 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return kExitOk;
    const auto end = std::find(buffer, buffer + n, kQuit);
    if (end != buffer) {
      const auto written = port.write(std::span<const uint8_t>(buffer, end));
      if (!written) {
        fmt::print(stderr, "\r\nvelto-com: {}\r\n", written.error().text);
        return kExitFailed;
      }
    }
    if (end != buffer + n) return kExitOk;
  }
  return kExitFailed;
}

int fail(const comm::Error& error) {
  fmt::print(stderr, "velto-com: {}\n", error.text);
  return kExitFailed;
}

}  // namespace

int RunTerminal(comm::Port& port) {
  if (port.attached()) {
    fmt::print(stderr,
               "velto-com: {} is held by a pseudo-terminal's application; its data is that "
               "application's (the settings, modem lines and break subcommands still work)\n",
               port.name());
    return kExitPortClosed;
  }
  // Reads return at once with what the port holds; RXCHAR wakes the wait.
  const portdriver::SERIAL_TIMEOUTS at_once{portdriver::MAXULONG, 0, 0, 0, 0};
  if (auto set = port.set_timeouts(at_once); !set) return fail(set.error());
  if (auto set = port.set_mask(portdriver::SERIAL_EV_RXCHAR); !set) return fail(set.error());
  const auto state = port.get_state();
  if (!state) return fail(state.error());
  fmt::print(stderr, "velto-com: {} at {}; Ctrl-] quits\n", port.name(), DescribeState(*state));
  std::atomic<bool> stop{false};
  std::atomic<bool> receiver_failed{false};
  int status = kExitOk;
  {
    RawStdin raw;
    std::thread receiver([&] { receive(port, stop, receiver_failed); });
    status = send_typed(port, receiver_failed);
    stop = true;
    receiver.join();
  }
  fmt::print(stderr, "\nvelto-com: closed {}\n", port.name());
  return status;
}

}  // namespace velto::com
