// The trivial daemon behind a pseudo-terminal: it opens a pty pair, prints
// the slave's path on one line, and writes every byte it reads from the
// master straight back to it. An application on the slave then sees its own
// bytes come back after two passes through the line discipline and nothing
// else, which is the floor of any product that gives programs a
// pseudo-terminal. scripts/bench also uses it as the serial device behind
// the comparison anchors (socat over UDP, ser2net over TCP).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kChunkBytes = 65536;

struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string slave_path;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "pty_echo: %s: %s\n", message.c_str(), std::strerror(errno));
  return 1;
}

// The daemon keeps a file of the slave open itself: otherwise the master
// reports a hang-up, and poll wakes without end, whenever no application
// holds the slave (ser2net, for one, opens it only while a client is
// connected). The slave is raw so that the line discipline passes every
// byte unchanged and echoes nothing of its own.
bool open_pty_pair(PtyPair& pair) {
  pair.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pair.master < 0 || ::grantpt(pair.master) != 0 || ::unlockpt(pair.master) != 0) return false;
  char path[128];
  if (::ptsname_r(pair.master, path, sizeof path) != 0) return false;
  pair.slave_path = path;
  pair.slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios modes{};
  if (pair.slave < 0 || ::tcgetattr(pair.slave, &modes) != 0) return false;
  ::cfmakeraw(&modes);
  return ::tcsetattr(pair.slave, TCSANOW, &modes) == 0;
}

bool write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Echoes until the time limit; a signal from scripts/bench usually ends it
// long before.
int echo(const PtyPair& pair, int seconds_max) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds_max);
  std::array<char, kChunkBytes> chunk{};
  while (Clock::now() < deadline) {
    pollfd ready{.fd = pair.master, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, 1000);
    if (polled < 0 && errno != EINTR) return fail("poll");
    if (polled <= 0) continue;
    const ssize_t n = ::read(pair.master, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail("read from the master");
    if (!write_all(pair.master, chunk.data(), static_cast<size_t>(n))) {
      return fail("write to the master");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A pty pair whose master echoes every byte; prints the slave's path"};
  int seconds_max = 3600;
  app.add_option("--seconds", seconds_max, "exit after this long")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  PtyPair pair;
  if (!open_pty_pair(pair)) return fail("cannot open a pty pair");
  std::printf("%s\n", pair.slave_path.c_str());
  std::fflush(stdout);
  return echo(pair, seconds_max);
}
