// Cases that both kernels must pass alike: each case is written once against
// the kernel interface and runs on the simulation kernel (virtual time, a
// seeded scheduler, the simulated network) and on the host kernel (real
// threads, loopback UDP). A rig per kernel supplies what the interface does
// not: how to make the kernel, how to know that a thread has started to
// wait, and how a second machine sends datagrams to the kernel's transport
// address. The suite's name starts with "Host" so that the host kernel's
// ThreadSanitizer pass runs it too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_kernel.h"
#include "platform/host/host_objects.h"
#include "platform/sim/sim_kernel.h"
#include "platform/store/store.h"

namespace velto::platform {
namespace {

// Bounds a wait for something that must happen; only a broken kernel
// reaches it. Virtual time on the simulation, real time on the host.
constexpr int64_t kGenerous100ns = relative_ms(10'000);

// --- rigs -------------------------------------------------------------------

// A second machine's socket, as a sender of datagrams to the kernel under test.
class RemoteSender {
 public:
  virtual ~RemoteSender() = default;
  virtual bool send(std::span<const uint8_t> data) = 0;
};

// The simulation kernel over an in-memory store. The test's thread, which
// constructs it, is its simulated "main" thread. Senders are endpoints of
// the simulated network with one fixed latency, so the network keeps their
// order and any reordering would be the kernel's.
struct SimRig {
  static constexpr const char* kName = "Sim";
  static constexpr int kRuns = 20;                 // one seed each
  static constexpr uint32_t kHostIp = 0xC0000201;  // 192.0.2.1
  static constexpr uint32_t kSenderIps[3] = {0xC0000202, 0xC0000203, 0xC0000204};

  explicit SimRig(int run) : kernel(store, options(run)) {
    sim::LinkFaults fixed;
    fixed.latency_min_100ns = fixed.latency_max_100ns = 1'000;
    fixed.tail_probability = 0;
    kernel.network().set_default_faults(fixed);
  }
  static sim::SimOptions options(int run) {
    sim::SimOptions options;
    options.seed = static_cast<uint64_t>(run) + 1;
    return options;
  }
  std::string describe() const { return "seed " + std::to_string(kernel.seed()); }

  // Nothing else can run while main delays, so every started thread runs
  // until it blocks; the delay passes in virtual time.
  void wait_until_blocked(const KEVENT&, size_t) {
    EXPECT_EQ(kernel.delay_execution_thread(relative_ms(1)), STATUS_SUCCESS);
  }
  void wait_until_receiving(TransportAddress*, size_t) {
    EXPECT_EQ(kernel.delay_execution_thread(relative_ms(1)), STATUS_SUCCESS);
  }

  NTSTATUS open_address(TransportAddress** address) {
    port = kPort;
    return kernel.open_transport_address(kPort, address);
  }
  std::unique_ptr<RemoteSender> sender(uint32_t ip);
  void close_senders() {
    for (TransportAddress* endpoint : endpoints) {
      kernel.close_transport_address(endpoint);
      kernel.release_transport_address(endpoint);
    }
    endpoints.clear();
  }

  static constexpr uint16_t kPort = 519;
  store::Store store = store::Store::open(":memory:");
  sim::SimKernel kernel;
  uint16_t port = 0;
  std::vector<TransportAddress*> endpoints;
};

class SimSender final : public RemoteSender {
 public:
  SimSender(SimRig& rig, TransportAddress* endpoint) : rig_(rig), endpoint_(endpoint) {}
  bool send(std::span<const uint8_t> data) override {
    return rig_.kernel.send_datagram(endpoint_, SimRig::kHostIp, rig_.port, data) == STATUS_SUCCESS;
  }

 private:
  SimRig& rig_;
  TransportAddress* endpoint_;
};

std::unique_ptr<RemoteSender> SimRig::sender(uint32_t ip) {
  TransportAddress* endpoint = nullptr;
  if (kernel.open_endpoint(ip, kPort, &endpoint) != STATUS_SUCCESS) return nullptr;
  endpoints.push_back(endpoint);
  return std::make_unique<SimSender>(*this, endpoint);
}

// The host kernel bound on 127.0.0.1. Senders are plain sockets on other
// loopback addresses. Waiting for threads to block is a bounded poll of the
// kernel's own count: real threads give no other sign.
struct HostRig {
  static constexpr const char* kName = "Host";
  static constexpr int kRuns = 200;                // a lost wake-up shows in a fraction of runs
  static constexpr uint32_t kHostIp = 0x7F000001;  // 127.0.0.1
  static constexpr uint32_t kSenderIps[3] = {0x7F000002, 0x7F000003, 0x7F000004};

  explicit HostRig(int) : kernel(store, HostKernelOptions{kHostIp, false}) {}
  std::string describe() const { return "host"; }

  template <typename Condition>
  static bool poll_until(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void wait_until_blocked(const KEVENT& event, size_t waiters) {
    EXPECT_TRUE(poll_until([&] { return kernel.event_waiters(event) >= waiters; }));
  }
  void wait_until_receiving(TransportAddress* address, size_t senders) {
    EXPECT_TRUE(poll_until([&] { return kernel.named_senders(address) >= senders; }));
  }

  // Port 0: the system picks a free one, which no parallel test can share.
  NTSTATUS open_address(TransportAddress** address) {
    const NTSTATUS status = kernel.open_transport_address(0, address);
    if (status != STATUS_SUCCESS) return status;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname((*address)->socket_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return STATUS_UNSUCCESSFUL;
    }
    port = ntohs(local.sin_port);
    return status;
  }
  std::unique_ptr<RemoteSender> sender(uint32_t ip);
  void close_senders() {}

  store::Store store = store::Store::open(":memory:");
  HostKernel kernel;
  uint16_t port = 0;
};

class SocketSender final : public RemoteSender {
 public:
  SocketSender(int fd, uint16_t port) : fd_(fd), port_(port) {}
  ~SocketSender() override { ::close(fd_); }
  SocketSender(const SocketSender&) = delete;
  SocketSender& operator=(const SocketSender&) = delete;
  bool send(std::span<const uint8_t> data) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(HostRig::kHostIp);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(data.size());
  }

 private:
  int fd_;
  uint16_t port_;
};

std::unique_ptr<RemoteSender> HostRig::sender(uint32_t ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(ip);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketSender>(fd, port);
}

template <typename Rig>
class HostKernelConformance : public ::testing::Test {};

struct RigNames {
  template <typename Rig>
  static std::string GetName(int) {
    return Rig::kName;
  }
};

using Rigs = ::testing::Types<SimRig, HostRig>;
TYPED_TEST_SUITE(HostKernelConformance, Rigs, RigNames);

// --- events -----------------------------------------------------------------

struct EventWaiter {
  Kernel* kernel = nullptr;
  KEVENT* event = nullptr;
  NTSTATUS status = STATUS_PENDING;  // written by the waiter, read after its end
  KTHREAD* thread = nullptr;
};

void wait_once(void* context) {
  auto* waiter = static_cast<EventWaiter*>(context);
  waiter->status = waiter->kernel->wait_for_single_object(*waiter->event, kGenerous100ns);
}

// Each set of a synchronization event releases one waiter, so two sets in a
// row release two, however the released threads are scheduled.
TYPED_TEST(HostKernelConformance, TwoSetsOfASynchronizationEventReleaseTwoWaiters) {
  for (int run = 0; run < TypeParam::kRuns; ++run) {
    TypeParam rig(run);
    SCOPED_TRACE(rig.describe() + ", run " + std::to_string(run));
    Kernel& kernel = rig.kernel;
    KEVENT event;
    kernel.initialize_event(event, EVENT_TYPE::SynchronizationEvent, false, "handed over");
    EventWaiter waiters[2];
    for (EventWaiter& waiter : waiters) {
      waiter.kernel = &kernel;
      waiter.event = &event;
      ASSERT_EQ(kernel.create_system_thread(wait_once, &waiter, "waiter", &waiter.thread),
                STATUS_SUCCESS);
    }
    rig.wait_until_blocked(event, 2);
    EXPECT_FALSE(kernel.set_event(event, IO_NO_INCREMENT));
    EXPECT_FALSE(kernel.set_event(event, IO_NO_INCREMENT));  // the first went to a waiter
    for (EventWaiter& waiter : waiters) {
      EXPECT_EQ(kernel.wait_for_thread(waiter.thread, 2 * kGenerous100ns), STATUS_SUCCESS);
      kernel.close_thread(waiter.thread);
    }
    EXPECT_FALSE(kernel.read_state_event(event));
    ASSERT_EQ(waiters[0].status, STATUS_SUCCESS);
    ASSERT_EQ(waiters[1].status, STATUS_SUCCESS);
  }
}

// --- the transport: receives that name their sender ---------------------------

constexpr int kDatagramsPerSender = 40;

struct NamedReceiver {
  Kernel* kernel = nullptr;
  TransportAddress* address = nullptr;
  uint32_t sender_ip = 0;
  // Written by the receiver, read after its end.
  std::vector<uint8_t> sequence;  // the payload bytes, in the order received
  int from_others = 0;            // datagrams from any other sender
  NTSTATUS last_status = STATUS_SUCCESS;
  KTHREAD* thread = nullptr;
};

void receive_from_one_sender(void* context) {
  auto* r = static_cast<NamedReceiver*>(context);
  while (r->sequence.size() < kDatagramsPerSender) {
    uint8_t payload[4];
    ReceivedDatagram datagram;
    r->last_status = r->kernel->receive_datagram(r->address, r->sender_ip, 0, payload, &datagram);
    if (r->last_status != STATUS_SUCCESS) return;  // closed by the test: it gave up
    if (datagram.sender_ip != r->sender_ip || datagram.length != 1) {
      ++r->from_others;
      continue;
    }
    r->sequence.push_back(payload[0]);
  }
}

// Two senders' datagrams arrive interleaved on one address, where one
// receiver names each: each receiver gets its own sender's, all of them, in
// order. A third sender that nobody names is dropped and counted.
TYPED_TEST(HostKernelConformance, ReceiversNamingTheirSenderGetOnlyTheirsInOrder) {
  TypeParam rig(0);
  SCOPED_TRACE(rig.describe());
  Kernel& kernel = rig.kernel;
  TransportAddress* address = nullptr;
  ASSERT_EQ(rig.open_address(&address), STATUS_SUCCESS);
  std::unique_ptr<RemoteSender> senders[3];
  for (int i = 0; i < 3; ++i) {
    senders[i] = rig.sender(TypeParam::kSenderIps[i]);
    ASSERT_NE(senders[i], nullptr);
  }
  NamedReceiver receivers[2];
  for (int i = 0; i < 2; ++i) {
    receivers[i].kernel = &kernel;
    receivers[i].address = address;
    receivers[i].sender_ip = TypeParam::kSenderIps[i];
    ASSERT_EQ(kernel.create_system_thread(receive_from_one_sender, &receivers[i], "receiver",
                                          &receivers[i].thread),
              STATUS_SUCCESS);
  }
  // A datagram from a sender not yet named would be dropped as unknown.
  rig.wait_until_receiving(address, 2);
  for (int seq = 0; seq < kDatagramsPerSender; ++seq) {
    const uint8_t payload[1] = {static_cast<uint8_t>(seq)};
    EXPECT_TRUE(senders[0]->send(payload));
    EXPECT_TRUE(senders[1]->send(payload));
    // Mid-stream, so that it is read before the receivers' last datagrams.
    if (seq == kDatagramsPerSender / 2) {
      EXPECT_TRUE(senders[2]->send(payload));
    }
  }
  std::vector<uint8_t> in_order(kDatagramsPerSender);
  for (int seq = 0; seq < kDatagramsPerSender; ++seq) in_order[seq] = static_cast<uint8_t>(seq);
  for (NamedReceiver& receiver : receivers) {
    if (kernel.wait_for_thread(receiver.thread, kGenerous100ns) != STATUS_SUCCESS) {
      ADD_FAILURE() << "a receiver is still waiting; closing the address";
      kernel.close_transport_address(address);
      EXPECT_EQ(kernel.wait_for_thread(receiver.thread, kGenerous100ns), STATUS_SUCCESS);
    }
    kernel.close_thread(receiver.thread);
    EXPECT_EQ(receiver.last_status, STATUS_SUCCESS);
    EXPECT_EQ(receiver.from_others, 0);
    EXPECT_EQ(receiver.sequence, in_order);
  }
  EXPECT_EQ(kernel.transport_stats(address).dropped_unknown_sender, 1u);
  kernel.close_transport_address(address);
  kernel.release_transport_address(address);
  rig.close_senders();
}

}  // namespace
}  // namespace velto::platform
