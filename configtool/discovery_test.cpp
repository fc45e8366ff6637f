// Discovery in virtual time: against scripted servers that the test plays on
// the simulated network (ignored datagrams that restart the quiet time,
// names without a NUL, short and long answers, repeats, a full table, a held
// port, failures that end the tool, a new search while one runs), and
// against emulated device servers over many seeds. The 3-second quiet time
// passes in milliseconds.
#include "configtool/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "configtool/discovery_testing.h"
#include "deviceserver/sim_runner.h"
#include "platform/sim/testing.h"
#include "platform/user/sim_services.h"

namespace velto::configtool {
namespace {

using platform::ReceivedDatagram;
using platform::relative_ms;
using platform::STATUS_SUCCESS;
using platform::TransportAddress;
using platform::sim::SimKernel;
using platform::user::Registry;
using platform::user::SimServices;
using ::testing::ElementsAre;

constexpr uint32_t kServerA = 0xC000020A;  // 192.0.2.10
constexpr uint32_t kServerB = 0xC000020B;  // 192.0.2.11
constexpr int64_t k100nsPerMs = 10'000;
// The default link's slowest delivery: its latency plus the rare tail, and
// a millisecond for the tool's clock, which counts whole milliseconds.
constexpr int64_t kLanDelayMaxMs = (platform::sim::LinkFaults{}.latency_max_100ns +
                                    platform::sim::LinkFaults{}.tail_latency_100ns) /
                                       k100nsPerMs +
                                   1;

class DiscoveryTest : public platform::sim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    registry_ = std::make_unique<Registry>(store());
    services_ = std::make_unique<SimServices>(kernel(), *registry_, kernel().network().host_ip());
  }
  void TearDown() override {
    discovery_.reset();  // stops a run the test left going
    services_.reset();
    SimTest::TearDown();
  }
  Discovery& discovery(std::optional<uint32_t> interface_ip = std::nullopt) {
    if (!discovery_) discovery_ = std::make_unique<Discovery>(*services_, interface_ip);
    return *discovery_;
  }
  void start() {
    discovery().start([this] { ++records_reported_; });
  }
  int count() const { return discovery_->table().ServerTableCount.load(); }
  const ServerRecord& record(int i) const { return discovery_->table().records[i]; }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (int i = 0; i < count(); ++i) all.push_back(server_name(record(i)));
    return all;
  }
  int64_t now_ms() { return kernel().query_system_time() / k100nsPerMs; }

  std::unique_ptr<Registry> registry_;
  std::unique_ptr<SimServices> services_;
  std::unique_ptr<Discovery> discovery_;
  int records_reported_ = 0;
};

TEST_F(DiscoveryTest, WithNoAnswerTheRunEndsThreeSecondsAfterTheQueryWithAnEmptyTable) {
  ScriptedServer server(kernel(), kServerA);
  const int64_t started = kernel().query_system_time();
  start();
  ASSERT_TRUE(server.take_query());
  EXPECT_EQ(server.querier_port(), kDiscoveryLocalPort);
  EXPECT_TRUE(discovery_->running());
  discovery_->wait();
  EXPECT_EQ(kernel().query_system_time() - started, kDiscoveryQuietMs * k100nsPerMs);
  EXPECT_FALSE(discovery_->running());
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(records_reported_, 0);
  EXPECT_EQ(services_->exit_code(), std::nullopt);
  EXPECT_EQ(services_->error_text(), "");
}

// The ignored datagram restarts the quiet time: an answer 2.5 s after it,
// 3.5 s after the query, still counts, and the run ends 3 s after it.
TEST_F(DiscoveryTest, AnIgnoredDatagramRestartsTheQuietTime) {
  ScriptedServer server(kernel(), kServerA);
  start();
  ASSERT_TRUE(server.take_query());
  server.sleep_ms(1000);
  server.send(answer("not an answer", {}, kDiscoveryQuery));
  server.sleep_ms(2500);
  server.send(answer("late"));
  const int64_t answered = now_ms();
  discovery_->wait();
  EXPECT_THAT(names(), ElementsAre("late"));
  EXPECT_GE(now_ms() - answered, kDiscoveryQuietMs - 1);
  EXPECT_LE(now_ms() - answered, kDiscoveryQuietMs + kLanDelayMaxMs);
}

// Each case is one datagram from server A and what the table makes of it.
TEST_F(DiscoveryTest, EachAnswerBecomesOneRecordOfItsFirst41Bytes) {
  struct Case {
    const char* what;
    Bytes sent;
    bool stored;
    std::string name;
    Bytes kept_head;  // answer bytes 25.. that the record keeps, then zeros
  };
  Bytes long_answer = answer("long", {1, 1});
  long_answer.resize(300, 0xAB);  // more than the 256 bytes read
  const Case cases[] = {
      {"a 20-character name and no NUL",
       answer("exactly-twenty-chars", {1, 0, 1}),
       true,
       "exactly-twenty-chars",
       {1, 0, 1}},
      {"the same server again",
       answer("exactly-twenty-chars", {1, 0, 1}),
       true,
       "exactly-twenty-chars",
       {1, 0, 1}},
      {"a first byte of 3", answer("three", {1}, 3), false, "", {}},
      {"an empty datagram", Bytes{}, false, "", {}},
      {"longer than what is read", long_answer, true, "long", {1, 1}},
      {"a short answer after a long one", Bytes{2, 9, 9, 9, 9, 's', 'h'}, true, "sh", {}},
  };
  ScriptedServer server(kernel(), kServerA);
  start();
  ASSERT_TRUE(server.take_query());
  int expected = 0;
  for (const Case& c : cases) {
    server.send(c.sent);
    server.sleep_ms(10);
    if (!c.stored) {
      EXPECT_EQ(count(), expected) << c.what;
      continue;
    }
    ASSERT_EQ(count(), ++expected) << c.what;
    const ServerRecord& r = record(expected - 1);
    EXPECT_EQ(address_text(r), "192.0.2.10") << c.what;
    EXPECT_EQ(server_name(r), c.name) << c.what;
    EXPECT_EQ(r.answer[0], kDiscoveryAnswer) << c.what;
    Bytes flags(r.answer + 25, r.answer + 41);
    Bytes want = c.kept_head;
    want.resize(16, 0);
    EXPECT_EQ(flags, want) << c.what;
    if (c.sent.size() < 41) {
      EXPECT_EQ(Bytes(r.answer + c.sent.size(), r.answer + 41), Bytes(41 - c.sent.size(), 0))
          << c.what << ": nothing past what was received";
    }
  }
  discovery_->wait();
  EXPECT_EQ(records_reported_, expected);
}

TEST_F(DiscoveryTest, MoreThan64AnswersKeepTheFirst64) {
  ScriptedServer server(kernel(), kServerA);
  start();
  ASSERT_TRUE(server.take_query());
  for (int i = 0; i < 70; ++i) {
    server.send(answer("srv" + std::to_string(i)));
    server.sleep_ms(1);
  }
  discovery_->wait();
  ASSERT_EQ(count(), 64);
  EXPECT_EQ(server_name(record(63)), "srv63");
  EXPECT_EQ(records_reported_, 64);
}

// With port 23456 held the query leaves from another port: answers to that
// port count, answers to 23456 go to whoever holds it.
TEST_F(DiscoveryTest, AHeldPortSendsTheQueryFromAnotherPort) {
  TransportAddress* holder = nullptr;
  ASSERT_EQ(kernel().open_endpoint(kernel().network().host_ip(), kDiscoveryLocalPort, &holder),
            STATUS_SUCCESS);
  ScriptedServer server(kernel(), kServerA);
  start();
  ASSERT_TRUE(server.take_query());
  EXPECT_NE(server.querier_port(), kDiscoveryLocalPort);
  server.send(answer("to the held port"), kDiscoveryLocalPort);
  server.send(answer("to the query's port"));
  discovery_->wait();
  EXPECT_THAT(names(), ElementsAre("to the query's port"));
  uint8_t buffer[64];
  ReceivedDatagram d;
  EXPECT_EQ(kernel().receive_datagram_until(holder, buffer, &d, 0), STATUS_SUCCESS);
  kernel().close_transport_address(holder);
  kernel().release_transport_address(holder);
}

// Each case makes one call fail; the tool then ends with code 1 and the
// given text on its standard error stream, and the run stores nothing.
TEST_F(DiscoveryTest, FailuresThatEndTheTool) {
  struct Case {
    const char* what;
    std::function<void(SimServices&, SimKernel&)> plant;
    std::optional<uint32_t> interface_ip;
    std::string error_text;
  };
  const uint32_t group = kDiscoveryGroup;
  const Case cases[] = {
      {"no socket", [](SimServices& s, SimKernel&) { s.faults().open_socket_error = EMFILE; },
       std::nullopt, "echo_srv: can't use WinSock DLL\n"},
      {"the query is refused",
       [group](SimServices&, SimKernel& k) {
         k.network().set_link_faults(k.network().host_ip(), group, {.send_failure = 1.0});
       },
       std::nullopt, "sendto: Network is unreachable\n"},
      {"the receive fails",
       [](SimServices& s, SimKernel&) { s.faults().receive_error = ECONNREFUSED; }, std::nullopt,
       "recvfrom..: Connection refused\n"},
      {"no such interface", [](SimServices&, SimKernel&) {}, kServerB,
       "setsockopt IP_MULTICAST_IF: Cannot assign requested address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.plant(*services_, kernel());
    ScriptedServer server(kernel(), kServerA);
    discovery(c.interface_ip);
    start();
    if (server.take_query()) server.send(answer("A"));
    discovery_->wait();
    EXPECT_EQ(services_->exit_code(), 1);
    EXPECT_EQ(services_->error_text(), c.error_text);
    EXPECT_EQ(count(), 0);
  }
}

// A wait that fails is waited out again; one that keeps failing ends the
// run (without ending the tool) instead of spinning.
TEST_F(DiscoveryTest, FailedWaitsAreRetriedAndBounded) {
  struct Case {
    int wait_errors;
    int records;
    bool reported;
  };
  const Case cases[] = {{5, 1, false}, {kDiscoveryWaitErrorsMax + 50, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait_errors);
    TearDown();
    SetUp();
    services_->faults().wait_errors = c.wait_errors;
    ScriptedServer server(kernel(), kServerA);
    start();
    ASSERT_TRUE(server.take_query());
    server.send(answer("A"));
    discovery_->wait();
    EXPECT_EQ(count(), c.records);
    EXPECT_EQ(services_->exit_code(), std::nullopt);
    EXPECT_EQ(services_->error_text().empty(), !c.reported);
  }
}

TEST_F(DiscoveryTest, AGivenInterfaceStillFindsTheServers) {
  ScriptedServer server(kernel(), kServerA);
  discovery(kernel().network().host_ip());
  start();
  ASSERT_TRUE(server.take_query());
  server.send(answer("A"));
  discovery_->wait();
  EXPECT_THAT(names(), ElementsAre("A"));
}

// A new search stops the running one within a wait slice, clears the table
// and sends a new query from port 23456, which the old run gave back.
TEST_F(DiscoveryTest, ANewSearchStopsTheRunningOneAndStartsAfresh) {
  ScriptedServer server(kernel(), kServerA);
  start();
  ASSERT_TRUE(server.take_query());
  server.send(answer("first"));
  server.sleep_ms(10);
  ASSERT_EQ(count(), 1);
  const int64_t restarted = now_ms();
  start();
  EXPECT_LE(now_ms() - restarted, kDiscoveryWaitSliceMs);
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(server.take_query());
  EXPECT_EQ(server.querier_port(), kDiscoveryLocalPort);
  server.send(answer("second"));
  discovery_->wait();
  EXPECT_THAT(names(), ElementsAre("second"));
}

// Two emulated device servers answer from their link ports; whatever the
// schedule, both show with their address, name and port flags, and the run
// ends 3 s after the last answer (DISCOVERY_SEEDS=first-last for a sweep).
TEST(DiscoverySweep, EmulatedServersAreFoundOverManySeeds) {
  const auto [first, last] = platform::sim::seed_range(1, 40, "DISCOVERY_SEEDS");
  for (uint64_t seed = first; seed <= last; ++seed) {
    auto store = store::Store::open(":memory:");
    SimKernel kernel(store, platform::sim::sweep_options(seed));
    Registry registry(store);
    SimServices services(kernel, registry, kernel.network().host_ip());
    deviceserver::SimRunner a(kernel, {.ports = 3, .name = "exactly-twenty-chars"}, kServerA);
    deviceserver::SimRunner b(kernel, {.ports = 1, .name = "b"}, kServerB);
    a.set_answers_discovery(true);
    b.set_answers_discovery(true);
    ASSERT_EQ(a.start(), STATUS_SUCCESS);
    ASSERT_EQ(b.start(), STATUS_SUCCESS);
    {
      Discovery discovery(services, std::nullopt);
      const int64_t started = kernel.query_system_time();
      discovery.start(nullptr);
      discovery.wait();
      const ServerTable& table = discovery.table();
      ASSERT_EQ(table.ServerTableCount.load(), 2) << kernel.replay_hint();
      std::vector<std::string> found;
      for (int i = 0; i < 2; ++i) {
        const ServerRecord& r = table.records[i];
        found.push_back(address_text(r) + " " + server_name(r) + " " +
                        std::to_string(r.answer[25]) + std::to_string(r.answer[26]) +
                        std::to_string(r.answer[27]) + std::to_string(r.answer[28]));
      }
      EXPECT_THAT(found, ::testing::UnorderedElementsAre("192.0.2.10 exactly-twenty-chars 1110",
                                                         "192.0.2.11 b 1000"))
          << kernel.replay_hint();
      const int64_t took_ms = (kernel.query_system_time() - started) / k100nsPerMs;
      EXPECT_GE(took_ms, kDiscoveryQuietMs) << kernel.replay_hint();
      EXPECT_LE(took_ms, kDiscoveryQuietMs + 10) << kernel.replay_hint();
    }
    a.stop();
    b.stop();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace velto::configtool
