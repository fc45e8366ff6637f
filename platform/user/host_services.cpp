// The host's user-mode services. Sockets are blocking, as the tools expect,
// and the wait for readability is a poll; a receive after a wait that said
// readable takes the datagram without blocking, and says EAGAIN otherwise.
#include "platform/user/host_services.h"
#include "platform/host/socket_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace velto::platform::user {

namespace {

using host::socket_address;

int result(int rc) {
  return rc == 0 ? 0 : errno;
}

class HostUdpSocket final : public UdpSocket {
 public:
  explicit HostUdpSocket(int fd) : fd_(fd) {}
  ~HostUdpSocket() override { ::close(fd_); }

  int bind(uint16_t local_port) override {
    const sockaddr_in local = socket_address(INADDR_ANY, local_port);
    return result(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local));
  }

  int set_multicast_interface(uint32_t local_ip) override {
    const in_addr interface { htonl(local_ip) };
    return result(::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface));
  }

  int send_to(uint32_t ip, uint16_t port, std::span<const uint8_t> bytes) override {
    const sockaddr_in to = socket_address(ip, port);
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent < 0 ? errno : 0;
  }

  WaitResult wait_readable(int64_t timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, INT_MAX)));
    if (ready < 0) return WaitResult::kError;
    return ready == 0 ? WaitResult::kTimeout : WaitResult::kReadable;
  }

  int receive_from(std::span<uint8_t> buffer, ReceivedFrom& from) override {
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) return errno;
    from.bytes = static_cast<size_t>(n);
    from.source_ip = ntohl(source.sin_addr.s_addr);
    from.source_port = ntohs(source.sin_port);
    return 0;
  }

 private:
  const int fd_;
};

class HostThread final : public Thread {
 public:
  explicit HostThread(std::function<void()> body) : thread_(std::move(body)) {}
  ~HostThread() override { join(); }
  void join() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// In the grandchild: exec, or report errno through the pipe. Only calls that
// are safe after fork() in a threaded process.
[[noreturn]] void exec_or_report(char* const* argv, int report_fd) {
  if (std::strchr(argv[0], '/')) {
    ::execv(argv[0], argv);
  } else {
    ::execvp(argv[0], argv);
  }
  const int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::unique_ptr<UdpSocket> HostServices::open_udp_socket(int* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  return std::make_unique<HostUdpSocket>(fd);
}

void HostServices::sleep_ms(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, ms)));
}

int64_t HostServices::now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<Thread> HostServices::start_thread(std::string_view, std::function<void()> body) {
  return std::make_unique<HostThread>(std::move(body));
}

// Everything the children need is made before the first fork, so that they
// allocate nothing. The pipe is close-on-exec: the parent reads end of file
// when the exec succeeded, or the grandchild's errno when it failed.
int HostServices::start_process(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (middle == 0) {
    ::close(report[0]);
    const pid_t child = ::fork();
    if (child == 0) exec_or_report(args.data(), report[1]);
    ::_exit(child < 0 ? 1 : 0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) return error;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return EAGAIN;  // the second fork failed
  return 0;
}

void HostServices::write_error(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void HostServices::exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace velto::platform::user
