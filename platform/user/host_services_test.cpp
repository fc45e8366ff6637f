// The host's user-mode services, thinly: a UDP exchange on loopback with the
// wait and the receive, a held port, a detached child that is started
// without a shell and leaves no zombie, the exit with its code and error
// text, and a thread that sleeps on the steady clock. Deadlines only bound a
// hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/user/host_services.h"

namespace velto::platform::user {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A plain socket on 127.0.0.1 for the other end.
class RawSocket {
 public:
  RawSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    timeval bound{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~RawSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Receives one datagram and sends reply back to its source; the source port.
  uint16_t echo(std::vector<uint8_t> reply) {
    uint8_t buffer[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0)
      return 0;
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    return ntohs(from.sin_port);
  }

 private:
  const int fd_;
  uint16_t port_ = 0;
};

class HostUserServices : public ::testing::Test {
 protected:
  store::Store store_ = store::Store::open(":memory:");
  Registry registry_{store_};
  HostServices services_{registry_};
};

TEST_F(HostUserServices, UdpExchangeOnLoopbackWithWaitAndReceive) {
  RawSocket peer;
  auto socket = services_.open_udp_socket(nullptr);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->wait_readable(20), WaitResult::kTimeout);
  ASSERT_EQ(socket->send_to(kLoopback, peer.port(), std::vector<uint8_t>{1}), 0);
  const uint16_t source_port = peer.echo({2, 'x', 'y'});
  ASSERT_NE(source_port, 0);
  ASSERT_EQ(socket->wait_readable(5000), WaitResult::kReadable);
  uint8_t buffer[2];
  ReceivedFrom from;
  ASSERT_EQ(socket->receive_from(buffer, from), 0);
  EXPECT_EQ(from.bytes, 2u);  // cut to the buffer
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(from.source_ip, kLoopback);
  EXPECT_EQ(from.source_port, peer.port());
  EXPECT_EQ(socket->receive_from(buffer, from), EAGAIN);  // nothing waits: no block
  EXPECT_EQ(socket->set_multicast_interface(kLoopback), 0);
}

TEST_F(HostUserServices, AHeldPortFailsTheBind) {
  RawSocket holder;  // holds a port on 127.0.0.1
  auto socket = services_.open_udp_socket(nullptr);
  EXPECT_EQ(socket->bind(holder.port()), EADDRINUSE);  // every address includes it
}

TEST_F(HostUserServices, StartsADetachedChildWithoutAShellAndLeavesNoZombie) {
  const auto marker = std::filesystem::temp_directory_path() /
                      ("velto-user-services-" + std::to_string(::getpid()) + " $HOME");
  std::filesystem::remove(marker);
  ASSERT_EQ(services_.start_process({"touch", marker.string()}), 0);  // found in PATH
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the argument reached the child untouched";
  std::filesystem::remove(marker);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "no child of ours is left to reap";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(services_.start_process({"/nonexistent/velto-browser"}), ENOENT);
  EXPECT_EQ(services_.start_process({}), EINVAL);
}

TEST_F(HostUserServices, ExitEndsTheProcessWithItsCodeAfterTheErrorText) {
  EXPECT_EXIT(
      {
        services_.report_error("recvfrom..", ECONNREFUSED);
        services_.exit_process(1);
      },
      ::testing::ExitedWithCode(1), "^recvfrom..: Connection refused\n$");
}

TEST_F(HostUserServices, ThreadSleepsOnTheSteadyClockAndJoins) {
  int64_t slept = -1;
  auto thread = services_.start_thread("sleeper", [&] {
    const int64_t start = services_.now_ms();
    services_.sleep_ms(30);
    slept = services_.now_ms() - start;
  });
  thread->join();
  EXPECT_GE(slept, 30);
}

}  // namespace
}  // namespace velto::platform::user
