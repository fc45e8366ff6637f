// Discovery on real sockets, inside a network namespace that the test makes
// (only lo, up), so that the multicast query stays off every real network:
// against velto-devsim, with and without a chosen interface, and against a
// raw responder for what the emulator never sends (a datagram that is not
// an answer, the same server twice). Each run lasts its real 3 quiet
// seconds; the other bounds here only catch a hang.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "configtool/discovery.h"
#include "platform/user/host_services.h"

namespace velto::configtool {
namespace {

using platform::user::HostServices;
using platform::user::Registry;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr auto kHangBound = std::chrono::seconds(10);

class PrivateNamespace {
 public:
  explicit PrivateNamespace(bool multicast_route)
      : name_("velto-discovery-test-" + std::to_string(::getpid())) {
    made_ = std::system(("ip netns add " + name_ + " 2>/dev/null").c_str()) == 0 &&
            std::system(("ip -n " + name_ + " link set lo up").c_str()) == 0;
    // Without a chosen interface the query follows the routing table, which
    // in a fresh namespace has no route for the multicast range.
    if (made_ && multicast_route) {
      made_ = std::system(("ip -n " + name_ + " route add 224.0.0.0/4 dev lo").c_str()) == 0;
    }
  }
  ~PrivateNamespace() {
    if (made_) (void)std::system(("ip netns del " + name_).c_str());
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  // Moves the calling thread into the namespace; threads it starts follow.
  bool enter() const {
    const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    return entered;
  }

 private:
  const std::string name_;
  bool made_ = false;
};

// velto-devsim in the namespace, ready once it says that discovery is on.
class Devsim {
 public:
  Devsim(const PrivateNamespace& ns, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns.name(), VELTO_DEVSIM};
    args.insert(args.end(), options.begin(), options.end());
    int out[2];
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Devsim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {in_[0], in_[1], out_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool wait_for(const std::string& text) {
    const auto deadline = Clock::now() + kHangBound;
    std::string seen;
    while (seen.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      seen.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int in_[2] = {-1, -1};
  int out_ = -1;
};

struct Found {
  std::vector<std::string> rows;  // "address name flags1..4"
  std::optional<int> error;
};

// One discovery run on a thread inside the namespace; the discovery thread
// that it starts is inside as well.
Found discover(const PrivateNamespace& ns, std::optional<uint32_t> interface_ip) {
  Found found;
  std::thread runner([&] {
    if (!ns.enter()) {
      found.error = errno;
      return;
    }
    auto store = store::Store::open(":memory:");
    Registry registry(store);
    HostServices services(registry);
    Discovery discovery(services, interface_ip);
    discovery.start(nullptr);
    discovery.wait();
    const ServerTable& table = discovery.table();
    for (int i = 0; i < table.ServerTableCount.load(std::memory_order_acquire); ++i) {
      const ServerRecord& r = table.records[i];
      std::string flags;
      for (int port = 0; port < 4; ++port) flags += std::to_string(r.answer[25 + port]);
      found.rows.push_back(address_text(r) + " " + server_name(r) + " " + flags);
    }
  });
  runner.join();
  return found;
}

TEST(HostDiscovery, FindsTheEmulatorInANamespaceWithAndWithoutAChosenInterface) {
  PrivateNamespace ns(true);
  if (!ns.made()) GTEST_SKIP() << "cannot make a network namespace (needs CAP_SYS_ADMIN)";
  Devsim devsim(ns, {"--address", "127.0.0.1", "--ports", "3", "--name", "exactly-twenty-chars",
                     "--http-port", "0"});
  ASSERT_TRUE(devsim.wait_for("discovery:"));
  for (const std::optional<uint32_t> interface_ip :
       {std::optional<uint32_t>{}, std::optional(kLoopback)}) {
    SCOPED_TRACE(interface_ip ? "interface 127.0.0.1" : "no interface given");
    const Found found = discover(ns, interface_ip);
    ASSERT_FALSE(found.error);
    EXPECT_THAT(found.rows, ElementsAre("127.0.0.1 exactly-twenty-chars 1110"));
  }
}

// A responder in the namespace that joins the group on lo and answers the
// query with a datagram that is no answer, then the same answer twice.
void respond_in_namespace(const PrivateNamespace& ns, bool* answered) {
  if (!ns.enter()) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(kDiscoveryGroup);
  local.sin_port = htons(kDiscoveryServerPort);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(kDiscoveryGroup);
  membership.imr_interface.s_addr = htonl(kLoopback);
  timeval bound{10, 0};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
    ::close(fd);
    return;
  }
  uint8_t query[8];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  if (::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length) == 1) {
    uint8_t answer[41] = {kDiscoveryAnswer};
    std::memcpy(answer + 5, "twenty-character-nam", 20);
    answer[25] = 1;
    const uint8_t not_an_answer[41] = {7, 'x'};
    const uint8_t* datagrams[] = {not_an_answer, answer, answer};
    for (const uint8_t* datagram : datagrams) {
      ::sendto(fd, datagram, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
    *answered = true;
  }
  ::close(fd);
}

TEST(HostDiscovery, IgnoresANonAnswerAndKeepsTwoAnswersFromOneServer) {
  PrivateNamespace ns(false);
  if (!ns.made()) GTEST_SKIP() << "cannot make a network namespace (needs CAP_SYS_ADMIN)";
  bool answered = false;
  std::thread responder(respond_in_namespace, std::cref(ns), &answered);
  // Until the responder has joined, a query would find nobody; the responder
  // waits for it, so the query may go out only once it listens.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Found found = discover(ns, kLoopback);
  responder.join();
  ASSERT_TRUE(answered);
  EXPECT_THAT(found.rows, ElementsAre("127.0.0.1 twenty-character-nam 1000",
                                      "127.0.0.1 twenty-character-nam 1000"));
}

}  // namespace
}  // namespace velto::configtool
