// The simulation's user-mode services: sockets at the tool's address with a
// wait that keeps the datagram for the receive, time-outs and sleeps on the
// virtual clock, bind conflicts and ephemeral ports, threads that join, and
// the records of processes, error text and exit code.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/sim/testing.h"
#include "platform/user/sim_services.h"

namespace velto::platform::user {
namespace {

constexpr uint32_t kToolIp = 0xC0000264;  // 192.0.2.100
constexpr uint32_t kPeerIp = 0xC000020A;  // 192.0.2.10

class SimServicesTest : public sim::SimTest {
 protected:
  // The base set-up comes first because the registry and services are built on its store and
  // kernel.
  void SetUp() override {
    SimTest::SetUp();
    registry_ = std::make_unique<Registry>(store());
    services_ = std::make_unique<SimServices>(kernel(), *registry_, kToolIp);
    ASSERT_EQ(kernel().open_endpoint(kPeerIp, 7, &peer_), STATUS_SUCCESS);
  }
  // The services refer to the kernel, so they go before the base tears down. Sockets and threads
  // are locals of each test and have ended by now.
  void TearDown() override {
    kernel().close_transport_address(peer_);
    kernel().release_transport_address(peer_);
    services_.reset();
    SimTest::TearDown();
  }
  SimServices& services() { return *services_; }
  // A failed ASSERT here returns from this helper only; the calling test is marked failed but runs
  // on.
  void peer_send(uint16_t port, std::vector<uint8_t> bytes) {
    ASSERT_EQ(kernel().send_datagram(peer_, kToolIp, port, bytes), STATUS_SUCCESS);
  }

  std::unique_ptr<Registry> registry_;
  std::unique_ptr<SimServices> services_;
  TransportAddress* peer_ = nullptr;
};

TEST_F(SimServicesTest, WaitKeepsTheDatagramForTheReceiveAndTimesOutInVirtualTime) {
  auto socket = services().open_udp_socket(nullptr);
  ASSERT_TRUE(socket);
  ASSERT_EQ(socket->bind(23456), 0);
  const int64_t start = services().now_ms();
  EXPECT_EQ(socket->wait_readable(3000), WaitResult::kTimeout);
  // Exact equality works because only the virtual clock moves.
  EXPECT_EQ(services().now_ms() - start, 3000);

  peer_send(23456, {2, 'a', 'b', 'c'});
  EXPECT_EQ(socket->wait_readable(1000), WaitResult::kReadable);
  EXPECT_EQ(socket->wait_readable(1000), WaitResult::kReadable);  // still there
  uint8_t buffer[2];
  ReceivedFrom from;
  ASSERT_EQ(socket->receive_from(buffer, from), 0);
  EXPECT_EQ(from.bytes, 2u);  // cut to the buffer
  EXPECT_EQ(buffer[1], 'a');
  EXPECT_EQ(from.source_ip, kPeerIp);
  EXPECT_EQ(from.source_port, 7);
  // The two bytes cut from the four-byte datagram are gone too, not left for a second receive.
  EXPECT_EQ(socket->receive_from(buffer, from), EAGAIN);  // taken: nothing left
}

TEST_F(SimServicesTest, AHeldPortFailsTheBindAndAnUnboundSocketSendsFromAnEphemeralPort) {
  auto first = services().open_udp_socket(nullptr);
  auto second = services().open_udp_socket(nullptr);
  ASSERT_EQ(first->bind(23456), 0);
  // The failed bind leaves the second socket without a port, so its send below takes the first
  // ephemeral one, 49152.
  EXPECT_EQ(second->bind(23456), EADDRINUSE);
  EXPECT_EQ(second->set_multicast_interface(kPeerIp), EADDRNOTAVAIL);
  EXPECT_EQ(second->set_multicast_interface(kToolIp), 0);
  ASSERT_EQ(second->send_to(kPeerIp, 7, std::vector<uint8_t>{1}), 0);
  uint8_t buffer[4];
  ReceivedDatagram d;
  // A relative limit of one second of virtual time, so a lost datagram fails the test instead of
  // hanging it.
  ASSERT_EQ(kernel().receive_datagram_until(peer_, buffer, &d, -10'000'000), STATUS_SUCCESS);
  EXPECT_EQ(d.sender_ip, kToolIp);
  EXPECT_EQ(d.sender_port, SimServices::kFirstEphemeralPort);
}

TEST_F(SimServicesTest, ThreadsSleepInVirtualTimeAndJoin) {
  // Stays -1 if the body never runs, which the final comparison then catches.
  int64_t woke_at = -1;
  const int64_t start = services().now_ms();
  auto thread = services().start_thread("sleeper", [&] {
    services().sleep_ms(2500);
    woke_at = services().now_ms();
  });
  ASSERT_TRUE(thread);
  // The body writes woke_at by reference, so it may be read only after the join.
  thread->join();
  EXPECT_EQ(woke_at - start, 2500);
}

TEST_F(SimServicesTest, RecordsProcessesErrorTextAndTheFirstExitCode) {
  EXPECT_EQ(services().start_process({"/usr/bin/browser", "192.0.2.10"}), 0);
  // The fault stays set until cleared. The refused start must leave no record, which is why one
  // process is expected below.
  services().faults().start_process_error = ENOENT;
  EXPECT_EQ(services().start_process({"missing"}), ENOENT);
  // The expected line joins the call's name with the system's message for the errno, which shows
  // that report_error's text reaches the recorded error stream.
  services().report_error("sendto", ENETUNREACH);
  services().exit_process(1);
  // Must be ignored: the code recorded by the first exit stands.
  services().exit_process(2);
  ASSERT_EQ(services().started_processes().size(), 1u);
  EXPECT_EQ(services().started_processes()[0][1], "192.0.2.10");
  EXPECT_EQ(services().error_text(), "sendto: Network is unreachable\n");
  EXPECT_EQ(services().exit_code(), 1);
}

}  // namespace
}  // namespace velto::platform::user
