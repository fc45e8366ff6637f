// The simulated network and the host transport on it: a default link that
// behaves like a LAN, the faults a test or a seed asks for (reordering,
// partitions, clogs, a swarm's mix), receives that name their sender, and
// multicast groups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "platform/sim/testing.h"

namespace velto::platform::sim {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kServerA = 0xC000020A;  // 192.0.2.10
constexpr uint32_t kServerB = 0xC000020B;  // 192.0.2.11
constexpr uint32_t kServerC = 0xC000020C;  // 192.0.2.12
constexpr uint16_t kPort = 519;

// Holds the host's transport address and two server endpoints on kPort for the length of a test.
// It keeps a reference to the kernel and uses it again in the destructor, so it must be declared
// after the kernel and die before it.
struct Endpoints {
  SimKernel& kernel;
  TransportAddress* host = nullptr;
  TransportAddress* a = nullptr;
  TransportAddress* b = nullptr;
  // gtest's ASSERT macros return from the function and so can't be used in a constructor. A failed
  // open is therefore recorded with EXPECT and construction goes on.
  explicit Endpoints(SimKernel& k) : kernel(k) {
    EXPECT_EQ(kernel.open_transport_address(kPort, &host), STATUS_SUCCESS);
    EXPECT_EQ(kernel.open_endpoint(kServerA, kPort, &a), STATUS_SUCCESS);
    EXPECT_EQ(kernel.open_endpoint(kServerB, kPort, &b), STATUS_SUCCESS);
  }
  // Closing comes before releasing: a closed address can still be passed to the kernel until it is
  // released, as the membership test below does.
  ~Endpoints() {
    for (auto* e : {host, a, b}) {
      kernel.close_transport_address(e);
      kernel.release_transport_address(e);
    }
  }
  // The destination port is fixed at kPort, so a target has to be open on that port to hear the
  // datagram.
  void send(TransportAddress* from, uint32_t to_ip, std::vector<uint8_t> bytes) {
    EXPECT_EQ(kernel.send_datagram(from, to_ip, kPort, bytes), STATUS_SUCCESS);
  }
};

// What arrives at an endpoint within the timeout, with arrival times.
struct Arrival {
  std::vector<uint8_t> bytes;
  int64_t at_100ns;
};

// Reads datagrams until the timeout has run out or a receive fails. The deadline is set once and
// the time left is worked out again for each receive, so a steady stream can't stretch the total
// wait. When nothing more arrives, the call uses up the whole timeout, and several tests rely on
// that to move the clock.
std::vector<Arrival> collect(SimKernel& kernel, TransportAddress* at, int64_t timeout_100ns) {
  std::vector<Arrival> got;
  uint8_t buffer[64];
  const int64_t end = kernel.query_system_time() + timeout_100ns;
  // The cap ends the loop even if datagrams keep coming while the clock stands still.
  for (int i = 0; i < 10'000; ++i) {
    const int64_t left = end - kernel.query_system_time();
    ReceivedDatagram d;
    // A negative timeout is relative, following the NT convention. The check on left comes first,
    // so zero or a positive value is never passed on.
    if (left <= 0 || kernel.receive_datagram_until(at, buffer, &d, -left) != STATUS_SUCCESS) break;
    // The time is read after the receive returns, so it includes any wait between landing and
    // being read.
    got.push_back({std::vector<uint8_t>(buffer, buffer + d.length), kernel.query_system_time()});
  }
  return got;
}

std::vector<int> first_bytes(const std::vector<Arrival>& arrivals) {
  std::vector<int> bytes;
  // An empty datagram becomes -1, which no payload byte (0 to 255) can be mistaken for.
  for (const auto& a : arrivals) bytes.push_back(a.bytes.empty() ? -1 : a.bytes[0]);
  return bytes;
}

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// --- the default link -------------------------------------------------------------

TEST(SimNetworkLan, BackToBackSendsArriveInOrderWithinALansLatency) {
  const auto [first, last] = seed_range(1, 40);
  for (uint64_t seed = first; seed <= last; ++seed) {
    auto store = store::Store::open(":memory:");
    SimKernel kernel(store, sweep_options(seed));
    Endpoints e(kernel);
    // Times are in units of 100 ns, so the bounds below are 1'000 = 100 microseconds for the first
    // arrival and 50'000 = 5 ms for the last. Reading the clock before the first send makes both
    // differences cover the sending too.
    const int64_t sent_at = kernel.query_system_time();
    for (uint8_t i = 0; i < 100; ++i) e.send(e.host, kServerA, {i});
    const auto got = collect(kernel, e.a, 100'000);
    EXPECT_EQ(first_bytes(got), iota(100)) << kernel.replay_hint();
    // front() and back() below need at least one arrival, so an empty result ends the test here.
    ASSERT_FALSE(got.empty());
    EXPECT_GE(got.front().at_100ns - sent_at, 1'000) << kernel.replay_hint();
    // The slowest may have met the rare tail, and the rest queue behind it.
    EXPECT_LE(got.back().at_100ns - sent_at, 50'000) << kernel.replay_hint();
    EXPECT_EQ(kernel.network().counters().reordered, 0u);
  }
}

TEST_F(SimTest, ReorderFaultLetsLaterDatagramsOvertake) {
  Endpoints e(kernel());
  // With a rate of 0.3 over 100 datagrams, about 30 are expected to be reordered. The size check
  // below shows that the fault changes the order without losing or doubling a datagram.
  kernel().network().set_default_faults({.reorder = 0.3});
  for (uint8_t i = 0; i < 100; ++i) e.send(e.host, kServerA, {i});
  const auto got = first_bytes(collect(kernel(), e.a, 100'000));
  EXPECT_EQ(got.size(), 100u);
  EXPECT_NE(got, iota(100));
  EXPECT_GT(kernel().network().counters().reordered, 0u);
}

// --- partitions and clogs ------------------------------------------------------------

TEST_F(SimTest, PartitionDropsWhatIsInFlightWhenItStarts) {
  Endpoints e(kernel());
  // Equal minimum and maximum latencies with no tail fix the flight time at 1 ms. That makes it
  // certain that {1} hasn't landed when the partition starts.
  kernel().network().set_default_faults(
      {.latency_min_100ns = 10'000, .latency_max_100ns = 10'000, .tail_probability = 0});
  e.send(e.host, kServerA, {1});
  const int64_t now = kernel().query_system_time();
  kernel().network().partition(0, kServerA, now + 50'000);  // starts while {1} is in flight
  e.send(e.host, kServerA, {2});
  e.send(e.host, kServerB, {3});  // another link: not partitioned
  // This wait lasts 10 ms and the partition 5 ms, so it also carries the clock past the
  // partition's end. The send of {4} below depends on that.
  EXPECT_TRUE(collect(kernel(), e.a, 100'000).empty());
  // {3} landed during the wait on the other endpoint and stayed queued at this one until now.
  EXPECT_THAT(first_bytes(collect(kernel(), e.b, 100'000)), ElementsAre(3));
  // The two are {1}, caught in flight, and {2}, sent while the partition was on.
  EXPECT_EQ(kernel().network().counters().partitioned, 2u);
  e.send(e.host, kServerA, {4});  // the partition has ended
  EXPECT_THAT(first_bytes(collect(kernel(), e.a, 100'000)), ElementsAre(4));
}

TEST_F(SimTest, ClogHoldsBothDirectionsUntilItEndsThenReleasesInOrder) {
  Endpoints e(kernel());
  uint8_t buffer[4];
  ReceivedDatagram d;
  // This poll names no sender, which makes the host keep datagrams from any sender from then on.
  // {42} lands while the test is still reading the other endpoint, and without an earlier receive
  // it would be dropped as coming from an unknown sender.
  EXPECT_EQ(kernel().receive_datagram_until(e.host, buffer, &d, 0), STATUS_TIMEOUT);
  const int64_t start = kernel().query_system_time();
  e.send(e.host, kServerA, {0});  // in flight when the clog starts
  kernel().network().clog(kServerA, 0, start + 500'000);
  for (uint8_t i = 1; i < 10; ++i) e.send(e.host, kServerA, {i});
  e.send(e.a, kernel().network().host_ip(), {42});
  // Waiting 40 ms stops short of the clog's end at 50 ms, so even {0}, sent before the clog, must
  // not have arrived.
  EXPECT_EQ(kernel().receive_datagram_until(e.a, buffer, &d, -400'000), STATUS_TIMEOUT);
  // Another 20 ms takes the clock to about 60 ms after the start, past the end of the clog.
  const auto got = collect(kernel(), e.a, 200'000);
  EXPECT_EQ(first_bytes(got), iota(10));
  // The match is exact: a held datagram comes out at the moment the clog ends, with no further
  // latency added.
  EXPECT_EQ(got.front().at_100ns, start + 500'000);
  EXPECT_THAT(first_bytes(collect(kernel(), e.host, 10'000)), ElementsAre(42));
  // Ten datagrams towards the server, counting the one already in flight, and one back to the host
  // make 11.
  EXPECT_EQ(kernel().network().counters().clogged, 11u);
}

// --- the swarm's fault mix ---------------------------------------------------------------

TEST(SimSwarm, SeedsPickDifferentMixesAndEveryFaultIsOnForSome) {
  std::set<std::tuple<double, double, double, double, double, double, double>> mixes;
  // Counts, for each fault kind, the seeds whose mix gives it a rate above zero. The order of
  // kinds is that of the rates array below.
  int on[7] = {};
  int64_t longest_in = 0, longest_beyond = 0;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    Random faults(stream_seed(seed, Stream::kFaults));
    const LinkFaults f = swarm_link_faults(faults);
    mixes.insert(
        {f.loss, f.duplicate, f.reorder, f.send_failure, f.tail_probability, f.clog, f.partition});
    const double rates[] = {f.loss, f.duplicate, f.reorder, f.send_failure, f.tail_probability,
                            f.clog, f.partition};
    for (int k = 0; k < 7; ++k) on[k] += rates[k] > 0;
    longest_in =
        std::max({longest_in, f.tail_latency_100ns, f.reorder_delay_100ns, f.clog_max_100ns});
    // A second generator from the same stream seed starts at the same point, so both calls see the
    // same draws and differ just in the flag passed.
    Random beyond(stream_seed(seed, Stream::kFaults));
    longest_beyond = std::max(longest_beyond, swarm_link_faults(beyond, true).tail_latency_100ns);
  }
  EXPECT_GT(mixes.size(), 150u);
  for (int k = 0; k < 7; ++k) {
    // Both bounds matter: of 200 seeds, a kind must be on for 41 to 159, so it is also off for a
    // fair share of them.
    EXPECT_GT(on[k], 40) << "fault kind " << k;
    EXPECT_LT(on[k], 160) << "fault kind " << k;
  }
  // The first bound holds for the largest delay over all seeds, so no seed may exceed it. The
  // second needs just one seed to go beyond.
  EXPECT_LE(longest_in, 200'000);      // 20 ms: inside the envelope
  EXPECT_GT(longest_beyond, 500'000);  // beyond it, delays of more than 50 ms
}

// Each fault that a seed's mix switches on shows in the network's counters.
TEST(SimSwarm, EveryFaultInTheMixFires) {
  const auto [first, last] = seed_range(1, 12);
  for (uint64_t seed = first; seed <= last; ++seed) {
    auto store = store::Store::open(":memory:");
    SimKernel kernel(store, sweep_options(seed));
    const LinkFaults mix = kernel.swarm_faults();
    kernel.network().set_default_faults(mix);
    Endpoints e(kernel);
    // Many sends are needed for a low rate to show: at 1 in 100, the chance that 2000 independent
    // draws never hit is about 2 in a billion. The status is ignored because a mix may include
    // send failures, which the send helper would report as test failures.
    for (int i = 0; i < 2000; ++i) {
      (void)kernel.send_datagram(e.host, kServerA, kPort, std::vector<uint8_t>{1});
    }
    (void)collect(kernel, e.a, 10'000'000);
    // Read after the collect, so that faults which strike in flight are counted as well.
    const NetworkCounters& c = kernel.network().counters();
    const std::pair<double, uint64_t> fired[] = {{mix.loss, c.lost},
                                                 {mix.duplicate, c.duplicated},
                                                 {mix.reorder, c.reordered},
                                                 {mix.send_failure, c.send_failures},
                                                 {mix.tail_probability, c.tail_delayed},
                                                 {mix.clog, c.clogged},
                                                 {mix.partition, c.partitioned}};
    for (size_t k = 0; k < std::size(fired); ++k) {
      // The comparison works both ways: a kind with a zero rate must also leave its counter at
      // zero.
      EXPECT_EQ(fired[k].first > 0, fired[k].second > 0)
          << "fault kind " << k << ", " << kernel.replay_hint();
    }
  }
}

// --- receives that name their sender ------------------------------------------------------

struct NamedReceiver {
  SimKernel* kernel = nullptr;
  TransportAddress* address = nullptr;
  uint32_t sender = 0;
  std::vector<int> got;
  bool foreign = false;  // took a datagram from another sender
};

void receive_forty(void* context) {
  auto* r = static_cast<NamedReceiver*>(context);
  uint8_t buffer[8];
  for (int i = 0; i < 40; ++i) {
    ReceivedDatagram d;
    // A failed receive ends the thread early. The test notices because got is then shorter than
    // the 40 entries it expects.
    if (r->kernel->receive_datagram(r->address, r->sender, kPort, buffer, &d) != STATUS_SUCCESS)
      return;
    // Once set, the flag stays set, so a single stray datagram is enough to fail the test.
    r->foreign |= d.sender_ip != r->sender;
    r->got.push_back(buffer[0]);
  }
}

TEST(SimTransport, ReceiversNamingTheirSenderEachGetTheirOwnInOrder) {
  const auto [first, last] = seed_range(1, 60);
  for (uint64_t seed = first; seed <= last; ++seed) {
    auto store = store::Store::open(":memory:");
    SimKernel kernel(store, sweep_options(seed));
    Endpoints e(kernel);
    // Both receivers share the host's address and differ just in the sender they name, so the
    // transport has to sort the datagrams between them.
    NamedReceiver ra{&kernel, e.host, kServerA}, rb{&kernel, e.host, kServerB};
    KTHREAD* threads[2];
    ASSERT_EQ(kernel.create_system_thread(receive_forty, &ra, "rx A", &threads[0]), STATUS_SUCCESS);
    ASSERT_EQ(kernel.create_system_thread(receive_forty, &rb, "rx B", &threads[1]), STATUS_SUCCESS);
    const uint32_t host_ip = kernel.network().host_ip();
    for (uint8_t i = 0; i < 40; ++i) {
      e.send(e.a, host_ip, {i});
      // The second sender's payloads run from 100 to 139 and the first one's from 0 to 39, so a
      // datagram given to the wrong receiver also shows in its byte.
      e.send(e.b, host_ip, {static_cast<uint8_t>(100 + i)});
    }
    for (auto* t : threads) {
      // The wait has no time limit and must come before the results are read: until the thread
      // ends, it still writes to a receiver on this stack.
      ASSERT_EQ(kernel.wait_for_thread(t, std::nullopt), STATUS_SUCCESS);
      kernel.close_thread(t);
    }
    std::vector<int> from_b;
    for (int i = 0; i < 40; ++i) from_b.push_back(100 + i);
    EXPECT_EQ(ra.got, iota(40)) << kernel.replay_hint();
    EXPECT_EQ(rb.got, from_b) << kernel.replay_hint();
    EXPECT_FALSE(ra.foreign || rb.foreign) << kernel.replay_hint();
  }
}

TEST_F(SimTest, UnknownSendersAreDroppedAndShortBuffersReportTruncation) {
  Endpoints e(kernel());
  TransportAddress* c = nullptr;
  ASSERT_EQ(kernel().open_endpoint(kServerC, kPort, &c), STATUS_SUCCESS);
  const uint32_t host_ip = kernel().network().host_ip();
  e.send(c, host_ip, {5});  // no receive names C: dropped on landing
  // One row gives a payload, the buffer size offered for it, and the length and truncation flag
  // the receive should report.
  struct Case {
    std::vector<uint8_t> sent;
    size_t buffer_bytes;
    size_t length;
    bool truncated;
  };
  const Case cases[] = {
      {{1, 2, 3}, 2, 2, true},  // cut to the buffer
      {{}, 2, 0, false},        // an empty datagram
      {{9}, 0, 0, true},        // a 0-byte buffer
      {{7}, 2, 1, false},
  };
  for (const Case& k : cases) {
    e.send(e.a, host_ip, k.sent);
    // The fill value matches no payload in the table, so the check on the first byte can't pass on
    // bytes that were never written.
    uint8_t buffer[2] = {0xEE, 0xEE};
    ReceivedDatagram d;
    ASSERT_EQ(kernel().receive_datagram(e.host, kServerA, kPort,
                                        std::span<uint8_t>(buffer, k.buffer_bytes), &d),
              STATUS_SUCCESS);
    EXPECT_EQ(d.length, k.length);
    EXPECT_EQ(d.truncated, k.truncated);
    EXPECT_EQ(d.sender_ip, kServerA);
    // With a length of 0 there is no byte to compare, and for the empty datagram sent[0] wouldn't
    // exist.
    if (k.length > 0) {
      EXPECT_EQ(buffer[0], k.sent[0]);
    }
  }
  TransportStats stats = kernel().transport_stats(e.host);
  EXPECT_EQ(stats.dropped_unknown_sender, 1u);
  // The rows that count are three bytes into two and one byte into none. The empty datagram also
  // reports length 0 but isn't truncated.
  EXPECT_EQ(stats.truncated, 2u);

  // A receive for any sender takes C's datagrams from then on.
  e.send(c, host_ip, {6});
  uint8_t buffer[2];
  ReceivedDatagram d;
  // A sender of 0 accepts any address, so the unknown-sender count checked below stays at 1.
  ASSERT_EQ(kernel().receive_datagram(e.host, 0, kPort, buffer, &d), STATUS_SUCCESS);
  EXPECT_EQ(d.sender_ip, kServerC);
  EXPECT_EQ(kernel().transport_stats(e.host).dropped_unknown_sender, 1u);
  kernel().close_transport_address(c);
  kernel().release_transport_address(c);
}

// --- multicast ------------------------------------------------------------------------

constexpr uint32_t kGroup = 0xEF000101;  // 239.0.1.1
constexpr uint16_t kGroupPort = 12345;

TEST_F(SimTest, GroupSendLandsOnceAtEachMemberOnItsPortOverItsOwnLink) {
  struct Member {
    uint32_t ip;
    uint16_t port;
    bool joins;
    bool lossy_link;  // the link from the host to this member loses everything
    size_t expected;
  };
  const Member members[] = {
      {kServerA, kGroupPort, true, false, 1},       {kServerB, kGroupPort, true, false, 1},
      {kServerC, kGroupPort, true, true, 0},         // a member behind a lossy link
      {0xC000020D, kGroupPort, false, false, 0},     // bound to the port, not a member
      {0xC000020E, kGroupPort + 1, true, false, 0},  // a member on another port
  };
  const uint32_t host_ip = kernel().network().host_ip();
  std::vector<TransportAddress*> at;
  for (const Member& m : members) {
    TransportAddress* a = nullptr;
    ASSERT_EQ(kernel().open_endpoint(m.ip, m.port, &a), STATUS_SUCCESS);
    if (m.joins) {
      ASSERT_EQ(kernel().join_group(a, kGroup), STATUS_SUCCESS);
    }
    // The loss applies to the link from the host to this one member, so the copies to the others
    // are untouched.
    if (m.lossy_link) kernel().network().set_link_faults(host_ip, m.ip, {.loss = 1.0});
    at.push_back(a);
  }
  TransportAddress* sender = nullptr;
  ASSERT_EQ(kernel().open_endpoint(host_ip, 23456, &sender), STATUS_SUCCESS);
  ASSERT_EQ(kernel().send_datagram(sender, kGroup, kGroupPort, std::vector<uint8_t>{1}),
            STATUS_SUCCESS);
  for (size_t i = 0; i < at.size(); ++i) {
    const auto got = collect(kernel(), at[i], 100'000);
    EXPECT_EQ(got.size(), members[i].expected) << "member " << i;
  }
  const NetworkCounters& c = kernel().network().counters();
  EXPECT_EQ(c.sent, 1u);
  // Three members have joined and listen on the group port. The single send becomes three copies,
  // of which one is lost on the lossy link and two are delivered.
  EXPECT_EQ(c.multicast_copies, 3u);
  EXPECT_EQ(c.lost, 1u);
  EXPECT_EQ(c.delivered, 2u);

  // An answer to the querier is plain unicast, from the member's address.
  ASSERT_EQ(kernel().send_datagram(at[0], host_ip, 23456, std::vector<uint8_t>{2}), STATUS_SUCCESS);
  uint8_t buffer[4];
  ReceivedDatagram d;
  ASSERT_EQ(kernel().receive_datagram_until(sender, buffer, &d, -100'000), STATUS_SUCCESS);
  EXPECT_EQ(d.sender_ip, kServerA);
  // The answer carries the port the member's endpoint is bound to, which here is the group port.
  EXPECT_EQ(d.sender_port, kGroupPort);
  for (TransportAddress* a : at) {
    kernel().close_transport_address(a);
    kernel().release_transport_address(a);
  }
  kernel().close_transport_address(sender);
  kernel().release_transport_address(sender);
}

TEST_F(SimTest, GroupMembershipNeedsAGroupAddressAndAnOpenEndpoint) {
  TransportAddress* a = nullptr;
  ASSERT_EQ(kernel().open_endpoint(kServerA, kGroupPort, &a), STATUS_SUCCESS);
  // An ordinary unicast address is refused as a group.
  EXPECT_EQ(kernel().join_group(a, kServerB), STATUS_INVALID_PARAMETER);
  // This is the last address below the multicast range, which starts at 0xE0000000, so it checks
  // the lower edge.
  EXPECT_EQ(kernel().join_group(a, 0xDFFFFFFF), STATUS_INVALID_PARAMETER);  // 223.255.255.255
  EXPECT_EQ(kernel().join_group(a, 0xE0000001), STATUS_SUCCESS);            // 224.0.0.1
  kernel().close_transport_address(a);
  // The address is closed but not yet released, so the pointer can still be passed in, and the
  // join must be refused.
  EXPECT_EQ(kernel().join_group(a, kGroup), STATUS_INVALID_PARAMETER);
  kernel().release_transport_address(a);
  // With no member, a group send goes nowhere and says so.
  TransportAddress* sender = nullptr;
  ASSERT_EQ(kernel().open_endpoint(kServerB, 23456, &sender), STATUS_SUCCESS);
  ASSERT_EQ(kernel().send_datagram(sender, kGroup, kGroupPort, std::vector<uint8_t>{1}),
            STATUS_SUCCESS);
  // The send itself returns success, so this counter is where the missing receiver shows.
  EXPECT_EQ(kernel().network().counters().dropped_no_endpoint, 1u);
  kernel().close_transport_address(sender);
  kernel().release_transport_address(sender);
}

// Group members elsewhere on the network draw nothing from a unicast send:
// the seeded latencies of a unicast stream are the same with or without them.
TEST(SimMulticast, GroupMembersLeaveUnicastDrawsAlone) {
  const auto [first, last] = seed_range(1, 20);
  for (uint64_t seed = first; seed <= last; ++seed) {
    // Index 0 holds the arrival times without a group member, index 1 those with one.
    std::vector<int64_t> times[2];
    for (int with_members = 0; with_members < 2; ++with_members) {
      auto store = store::Store::open(":memory:");
      // Each pass builds a new store and kernel from the same seed, so both start from the same
      // random state.
      SimKernel kernel(store, sweep_options(seed));
      // Loss, duplication and tail delays make the stream depend heavily on its random draws, so
      // one extra draw caused by the member would shift what follows.
      kernel.network().set_default_faults({.loss = 0.1, .duplicate = 0.1, .tail_probability = 0.1});
      Endpoints e(kernel);
      TransportAddress* member = nullptr;
      if (with_members) {
        ASSERT_EQ(kernel.open_endpoint(kServerC, kPort, &member), STATUS_SUCCESS);
        ASSERT_EQ(kernel.join_group(member, kGroup), STATUS_SUCCESS);
      }
      for (uint8_t i = 0; i < 50; ++i) e.send(e.host, kServerA, {i});
      for (const Arrival& a : collect(kernel, e.a, 200'000))
        times[with_members].push_back(a.at_100ns);
      // The member isn't part of Endpoints, so it has to be closed and released here.
      if (member) {
        kernel.close_transport_address(member);
        kernel.release_transport_address(member);
      }
    }
    // Comparing whole vectors also checks the number of arrivals, so a datagram lost or duplicated
    // in just one pass fails too.
    EXPECT_EQ(times[0], times[1]) << "seed " << seed;
  }
}

}  // namespace
}  // namespace velto::platform::sim
