// The instance lock: a listening socket bound to an abstract UNIX name.
#include "host/velto_host/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace velto::host {

namespace {

// The abstract name: a NUL, then the name (no file, no clean-up).
socklen_t abstract_address(std::string_view name, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The command line of a process, its arguments joined by spaces; empty
// when it cannot be read.
std::string command_line(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

// Who holds the name: the socket's peer credentials are those of the
// process that made it listen.
std::string describe_holder(std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "another velto-host is running; stop it first";
  sockaddr_un address;
  const socklen_t length = abstract_address(name, address);
  ucred peer{};
  socklen_t peer_length = sizeof peer;
  const bool known =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0 && peer.pid > 0;
  ::close(fd);
  if (!known) return "another velto-host is running; stop it first";
  const std::string command = command_line(peer.pid);
  return fmt::format("another velto-host is running (pid {}{}{}); stop it first", peer.pid,
                     command.empty() ? "" : ": ", command);
}

}  // namespace

std::variant<std::unique_ptr<InstanceLock>, std::string> InstanceLock::take(
    std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("cannot make the instance lock: {}", std::strerror(errno));
  sockaddr_un address;
  const socklen_t length = abstract_address(name, address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0) {
    return std::make_unique<InstanceLock>(fd);
  }
  const int error = errno;
  ::close(fd);
  if (error == EADDRINUSE) return describe_holder(name);
  return fmt::format("cannot take the instance lock: {}", std::strerror(error));
}

InstanceLock::InstanceLock(int fd) : fd_(fd) {
  acceptor_ = std::thread([fd] {
    for (;;) {
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) {
        ::close(peer);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;  // shut down
      }
    }
  });
}

// Shutting the socket down wakes the acceptor out of accept.
InstanceLock::~InstanceLock() {
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(fd_);
}

}  // namespace velto::host
