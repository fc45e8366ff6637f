// The device link on the simulation kernel, with the test playing the device
// servers: exact bytes on the wire, the sender's order, and what the inbound
// handler does with each message the servers send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "portdriver/link/link_fixture.h"

namespace velto::portdriver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class LinkTest : public LinkFixture {
 protected:
  // Makes the port's WriteDpc count its runs in place of a write engine.
  void count_write_steps(uint32_t k) {
    port(k).WriteDpc.DeferredRoutine = [](KDPC*, void* context, void*, void*) {
      ++*static_cast<int*>(context);
    };
    port(k).WriteDpc.DeferredContext = &write_steps_;
  }
  int write_steps_ = 0;
};

// --- the wire -------------------------------------------------------------------

TEST(LinkPacket, HeaderLayoutAndSequenceSuccessor) {
  EXPECT_EQ(datagram(LINK_MSG_DATA, 2, 7, 5, {0x41, 0x42, 0x43}),
            (Bytes{0x00, 0x02, 0x07, 0x50, 0x41, 0x42, 0x43}));
  const Bytes bytes{0x0A, 0x03, 0x34, 0xF2};
  const auto h = PacketHeader::read(std::span<const uint8_t, 4>(bytes.data(), 4));
  EXPECT_EQ(h.Type, LINK_MSG_SEQ_DATA);
  EXPECT_EQ(h.Port, 3);
  EXPECT_EQ(h.Length(), 0x234);
  EXPECT_EQ(h.Seq(), 15);
  EXPECT_EQ(SeqSuccessor(1), 2);
  EXPECT_EQ(SeqSuccessor(14), 15);
  EXPECT_EQ(SeqSuccessor(15), 1);
}

TEST_F(LinkTest, QueuedMessagesGoOutByteExact) {
  start({{kServerA, 3}});  // server port index 2
  open_link(0);
  ds().TxSeq[0] = 6;
  const uint8_t settings[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  QueueLinkMessage(ds(), 0, LINK_MSG_BREAK_ON, nullptr, 0);
  QueueLinkMessage(ds(), 0, LINK_MSG_MODEM_CONTROL, nullptr, 0x46);
  QueueLinkMessage(ds(), 0, LINK_MSG_OPEN, settings, 18);
  QueueLinkMessage(ds(), 0, LINK_MSG_ACK_REQUEST, nullptr, 0);
  settle();
  const auto got = received_at(kServerA);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Bytes{0x0C, 0x02, 0x04, 0x00}));
  Bytes modem_control(70, 0);
  modem_control[0] = 0x0F, modem_control[1] = 0x02, modem_control[2] = 0x46;
  EXPECT_EQ(got[1], modem_control);
  // OPEN and ACK_REQUEST carry TxSeq as it is when they are sent.
  Bytes open{0x01, 0x02, 22, 0x60};
  open.insert(open.end(), settings, settings + 18);
  EXPECT_EQ(got[2], open);
  EXPECT_EQ(got[3], (Bytes{0x07, 0x02, 0x04, 0x60}));
}

TEST_F(LinkTest, WhileTheLinkIsDownOnlyOpenAndCloseAreQueued) {
  start({{kServerA, 1}});
  const uint8_t settings[18] = {};
  QueueLinkMessage(ds(), 0, LINK_MSG_SETTINGS, settings, 18);
  QueueLinkMessage(ds(), 0, LINK_MSG_BREAK_ON, nullptr, 0);
  MarkTxPending(ds(), 0);
  QueueLinkMessage(ds(), 0, LINK_MSG_OPEN, settings, 18);
  QueueLinkMessage(ds(), 0, LINK_MSG_CLOSE, nullptr, 0);
  settle();
  const auto got = received_at(kServerA);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0], LINK_MSG_OPEN);
  EXPECT_EQ(got[1], (Bytes{0x02, 0x00, 0x04, 0x00}));
}

// A full ring (equal indexes with TxPending set) is one 132-byte datagram;
// the next data message is a resend with the same sequence and bytes.
TEST_F(LinkTest, DataMessagesCarryTheRingAndResendTheCopy) {
  start({{kServerA, 1}});
  open_link(0);
  TxRing& ring = ds().TxRing[0];
  for (int i = 0; i < kTxRingBytes; ++i) ring.Data[i] = static_cast<uint8_t>(i);
  ring.ReadIndex = 5;
  ring.WriteIndex = 5;
  ring.Filled = kTxRingBytes;
  MarkTxPending(ds(), 0);
  settle();
  ring.Data[5] = 0xEE;  // not sent again: the resend uses the copy
  port(0).RetransmitPending = 1;
  MarkTxPending(ds(), 0);
  settle();

  const auto got = received_at(kServerA);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].size(), 132u);
  EXPECT_THAT(Bytes(got[0].begin(), got[0].begin() + 4), ElementsAre(0x00, 0x00, 0x84, 0x20));
  EXPECT_EQ(got[0][4], 5);
  EXPECT_EQ(got[0][131], 4);  // wrapped round the ring
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(ring.ReadIndex, 5);
  EXPECT_EQ(ring.Filled, 0);
  EXPECT_EQ(port(0).RetransmitPending, 0);
  EXPECT_EQ(ds().LinkStats[0].resent, 1u);
}

// A data request with no new bytes and no resend asked for sends nothing:
// equal ring indexes alone would read as a full ring of old bytes.
TEST_F(LinkTest, ADataRequestWithNothingNewSendsNothing) {
  start({{kServerA, 1}});
  open_link(0);
  place_tx(0, {1, 2, 3});
  MarkTxPending(ds(), 0);
  settle();
  MarkTxPending(ds(), 0);  // a second request for the same chunk
  settle();
  const auto got = received_at(kServerA);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{0x00, 0x00, 0x07, 0x20, 1, 2, 3}));
  EXPECT_EQ(ds().LinkStats[0].idle_data_requests, 1u);
}

// A resend asked for while the sender is still sending the previous one (its
// transport refused the first try, so it waits 500 ms to try again) is kept
// for the next pass, not wiped when that send ends.
TEST_F(LinkTest, AResendAskedForDuringASendIsNotWiped) {
  start({{kServerA, 1}});
  open_link(0);
  port(0).BatchInFlight = 1;
  place_tx(0, {1, 2, 3});
  MarkTxPending(ds(), 0);
  settle();
  const auto first = received_at(kServerA);
  ASSERT_EQ(first.size(), 1u);
  kernel().network().set_link_faults(0, kServerA, {.send_failure = 1.0});
  // What the write engine does for a resend, twice: the first resend's send
  // fails, and the second is asked for while the sender waits to retry.
  for (int ask = 0; ask < 2; ++ask) {
    port(0).RetransmitPending = 1;
    MarkTxPending(ds(), 0);
    settle(100);
  }
  kernel().network().set_link_faults(0, kServerA, {});
  settle(1200);
  EXPECT_THAT(received_at(kServerA), ElementsAre(first[0], first[0]));
  EXPECT_EQ(ds().LinkStats[0].resent, 2u);
  EXPECT_EQ(ds().LinkStats[0].idle_data_requests, 0u);
}

// An acknowledgement for another sequence that no request asked for answers
// a copy of an older chunk: it starts no resend. Asked for, it does.
TEST_F(LinkTest, AStaleAckStartsAResendOnlyWhenOneWasAskedFor) {
  start({{kServerA, 1}});
  open_link(0);
  count_write_steps(0);
  port(0).BatchInFlight = 1;
  ds().TxSeq[0] = 4;
  send_to_host(kServerA, datagram(LINK_MSG_DEVICE_ACK, 0, 4, 3));
  EXPECT_EQ(write_steps_, 0);
  EXPECT_EQ(ds().LinkStats[0].stale_acks, 1u);
  port(0).RetransmitPending = 1;  // the AckTimer asked
  send_to_host(kServerA, datagram(LINK_MSG_DEVICE_ACK, 0, 4, 3));
  EXPECT_EQ(write_steps_, 1);
  send_to_host(kServerA, datagram(LINK_MSG_DEVICE_ACK, 0, 4, 4));
  EXPECT_EQ(write_steps_, 2);
  EXPECT_EQ(port(0).RetransmitPending, 0);
  EXPECT_EQ(port(0).ChunkAcknowledged, 1u);
}

// An acknowledgement that arrives while the next chunk waits for the sender
// is an old one: the write engine must not hear of it, and the timer that
// now guards the new chunk stays armed.
TEST_F(LinkTest, AnAckWhileANewChunkWaitsForTheSenderIsStale) {
  start({{kServerA, 1}});
  open_link(0);
  count_write_steps(0);
  port(0).BatchInFlight = 1;
  ds().TxSeq[0] = 4;
  place_tx(0, {9});  // placed, not yet taken: no MarkTxPending
  (void)kernel().set_timer(port(0).AckTimer, platform::relative_ms(200), nullptr);
  send_to_host(kServerA, datagram(LINK_MSG_DEVICE_ACK, 0, 4, 4));
  EXPECT_EQ(write_steps_, 0);
  EXPECT_EQ(ds().LinkStats[0].stale_acks, 1u);
  EXPECT_TRUE(kernel().cancel_timer(port(0).AckTimer));
}

// The ack's round trip is measured from a chunk's first send, and a chunk
// that went out again is not measured: its ack may answer either copy.
TEST_F(LinkTest, AckRoundTripAveragesFirstTriesOnly) {
  start({{kServerA, 1}});
  open_link(0);
  port(0).BatchInFlight = 1;
  const auto ack_after = [&](int ms) {
    MarkTxPending(ds(), 0);
    settle(ms);  // the chunk left at once; its ack comes ms later, plus 1 ms on the way
    send_to_host(kServerA, datagram(LINK_MSG_DEVICE_ACK, 0, 4, static_cast<uint8_t>(ds().TxSeq[0])));
  };
  place_tx(0, {1});
  ack_after(9);
  const LinkCounters& stats = ds().LinkStats[0];
  EXPECT_EQ(stats.ack_rtt_samples, 1u);
  EXPECT_NEAR(static_cast<double>(stats.ack_rtt_avg_100ns), 100'000, 2'000);
  place_tx(0, {2});
  ack_after(89);  // a 90 ms sample moves the average by an eighth of the gap
  EXPECT_NEAR(static_cast<double>(stats.ack_rtt_avg_100ns), 100'000 + 800'000 / 8, 2'000);
  place_tx(0, {3});
  MarkTxPending(ds(), 0);
  settle();
  port(0).RetransmitPending = 1;
  ack_after(500);
  EXPECT_EQ(stats.resent, 1u);
  EXPECT_EQ(stats.ack_rtt_samples, 2u);
}

// The sender starts one port further on at every pass.
TEST_F(LinkTest, SenderVisitsThePortsInTurn) {
  start({{kServerA, 1}, {kServerA, 2}, {kServerA, 3}, {kServerA, 4}});
  for (int pass = 0; pass < 2; ++pass) {
    // Fill every port's queue before one wake-up, without the wake-ups that
    // queueing gives, so that exactly one pass runs.
    for (uint32_t k = 0; k < 4; ++k) {
      auto* m = static_cast<LinkMessage*>(kernel().allocate_pool_with_tag(
          platform::POOL_TYPE::NonPagedPool, sizeof(LinkMessage), kPoolTag));
      new (m) LinkMessage{{LINK_MSG_CLOSE, static_cast<uint8_t>(k), 4}};
      ds().OutQueue[k] = m;
    }
    ds().SendWork[0].fetch_or(0xF);  // the ports' work bits, as queueing sets them
    kernel().set_event(ds().SenderWake, 0);
    settle();
  }
  std::vector<int> order;
  for (const auto& d : received_at(kServerA)) order.push_back(d[1]);
  EXPECT_THAT(order, ElementsAre(1, 2, 3, 0, 2, 3, 0, 1));
}

TEST_F(LinkTest, ReceiversStartOncePerDistinctServer) {
  start({{kServerA, 1}, {kServerB, 1}, {kServerA, 2}, {0, 1}});
  ASSERT_EQ(ds().ServerCount, 2);
  EXPECT_EQ(ds().Receivers[0].ServerAddress, kServerA);
  EXPECT_EQ(ds().Receivers[1].ServerAddress, kServerB);
  EXPECT_EQ(kernel().live_threads(), 3u);  // the sender and two receivers
}

TEST_F(LinkTest, EveryDistinctServerGetsAReceiverBeyondSixtyFour) {
  std::vector<PortConfig> ports;
  for (uint32_t k = 0; k < 70; ++k) ports.push_back({0xC6336400 + k + 1, 1});  // 198.51.100.x
  start(ports);
  EXPECT_EQ(ds().ServerCount, 70);
  EXPECT_EQ(ds().Receivers[69].ServerAddress, 0xC6336446u);
  EXPECT_EQ(kernel().live_threads(), 71u);
}

TEST_F(LinkTest, LinkStartsWithinOneAttemptOnceTheTransportIsThere) {
  kernel().network().set_transport_available(false);
  start({{kServerA, 1}});
  settle(1000);
  EXPECT_EQ(ds().LinkNotReady, 1);
  EXPECT_EQ(kernel().live_threads(), 1u);  // only the start-up thread, retrying
  kernel().network().set_transport_available(true);
  settle(150);  // one pause of 100 ms, then the attempt that succeeds
  EXPECT_EQ(ds().LinkNotReady, 0);
  EXPECT_EQ(kernel().live_threads(), 2u);  // the sender and one receiver
  EXPECT_THAT(kernel().debug_output(),
              ::testing::Contains(::testing::HasSubstr("cannot be opened yet")));
}

TEST_F(LinkTest, ARefusedSendIsRetriedEvery500Milliseconds) {
  start({{kServerA, 1}});
  kernel().network().set_link_faults(0, kServerA, {.send_failure = 1.0});
  QueueLinkMessage(ds(), 0, LINK_MSG_CLOSE, nullptr, 0);
  settle(2100);  // the first try and four retries
  EXPECT_EQ(ds().LinkStats[0].send_retries, 5u);
  EXPECT_THAT(received_at(kServerA), IsEmpty());
  kernel().network().heal();
  settle(500);
  EXPECT_EQ(received_at(kServerA).size(), 1u);
}

// A thread inside a SenderHelp sends what it queued itself. A send that the
// network refuses is left to the sender thread, which sends it first, and
// then the rest, in the order they were queued.
TEST_F(LinkTest, AHelpersRefusedSendGoesToTheSenderThreadFirstAndInOrder) {
  start({{kServerA, 1}});
  open_link(0);
  kernel().network().set_link_faults(0, kServerA, {.send_failure = 1.0});
  {
    SenderHelp help(ds());
    // Modem control messages are as long as their command value.
    for (uint32_t command : {5u, 6u, 7u}) {
      QueueLinkMessage(ds(), 0, LINK_MSG_MODEM_CONTROL, nullptr, command);
    }
  }
  settle(1100);  // the helper's try, then the sender thread's first and two retries
  EXPECT_EQ(ds().LinkStats[0].send_retries, 4u);
  EXPECT_THAT(received_at(kServerA), IsEmpty());
  kernel().network().heal();
  settle(600);
  std::vector<size_t> sizes;
  for (const auto& d : received_at(kServerA)) sizes.push_back(d.size());
  EXPECT_THAT(sizes, ElementsAre(5u, 6u, 7u));
}

int read_dpc_runs = 0;
void count_read_dpc(KDPC*, void*, void*, void*) {
  ++read_dpc_runs;
}

// Coalescing is about one order: every datagram handled before the DPC
// worker gets its turn. Preemption would let the worker run in between, so
// this test runs each thread until it blocks.
class LinkInOrderTest : public LinkFixture {
 protected:
  platform::sim::SimOptions options() override {
    auto o = LinkFixture::options();
    o.preempt_probability = 0.0;
    return o;
  }
};

TEST_F(LinkInOrderTest, DataHandledBeforeTheReaderRunsQueuesItOnce) {
  start({{kServerA, 1}});
  open_link(0);
  read_dpc_runs = 0;
  port(0).ReadDpc.DeferredRoutine = count_read_dpc;
  // Three datagrams land together: the receiver handles all three before
  // the DPC worker gets its turn.
  for (uint8_t seq = 2; seq <= 4; ++seq) {
    ASSERT_EQ(kernel().send_datagram(servers_.at(kServerA), kernel().network().host_ip(),
                                     kLinkUdpPort, seq_data(0, seq, {seq})),
              platform::STATUS_SUCCESS);
  }
  settle();
  EXPECT_THAT(ring_bytes(0), ElementsAre(2, 3, 4));
  EXPECT_EQ(read_dpc_runs, 1);
}

// --- inbound ------------------------------------------------------------------------

// While the port is opening its PortState is 0; the open request sets
// PORT_OPEN once the reply has set LINK_OPEN. A close reply counts only
// while a close waits for it.
TEST_F(LinkTest, OpenReplyOpensOnlyWithLengthThreeAndCloseReplyClearsAll) {
  start({{kServerA, 1}});
  port(0).HandshakeState = Handshake::kOpening;
  send_to_host(kServerA, datagram(LINK_MSG_OPEN, 0, 4, 7));
  EXPECT_EQ(port(0).PortState, 0);
  send_to_host(kServerA, datagram(LINK_MSG_OPEN, 0, 3, 7));
  EXPECT_EQ(port(0).PortState, LINK_OPEN);
  EXPECT_EQ(ds().RxSeq[0], 7);
  port(0).PortState = PORT_OPEN | LINK_OPEN;
  port(0).HandshakeState = Handshake::kIdle;
  send_to_host(kServerA, datagram(LINK_MSG_MODEM_STATUS, 0, 0xB0, 0));
  send_to_host(kServerA, datagram(LINK_MSG_LINK_DOWN, 0, 4, 0));
  EXPECT_EQ(port(0).PortState, PORT_OPEN);
  EXPECT_EQ(port(0).ModemStatus, 0u) << "the lines of a port whose link is down read as down";
  send_to_host(kServerA, datagram(LINK_MSG_CLOSE, 0, 4, 0));
  EXPECT_EQ(port(0).PortState, PORT_OPEN) << "no close waits for this reply";
  EXPECT_EQ(ds().LinkStats[0].stale_close_replies, 1u);
  port(0).HandshakeState = Handshake::kClosing;
  send_to_host(kServerA, datagram(LINK_MSG_CLOSE, 0, 4, 0));
  EXPECT_EQ(port(0).PortState, 0);
}

// A duplicate open reply that arrives once the port is open must not set
// RxSeq back: the device's resend of data already stored would then be
// taken as new and stored twice.
TEST_F(LinkTest, ALateOpenReplyDoesNotRewindTheReceiveSequence) {
  start({{kServerA, 1}});
  open_link(0);
  port(0).PortState = 0;
  port(0).HandshakeState = Handshake::kOpening;
  send_to_host(kServerA, datagram(LINK_MSG_OPEN, 0, 3, 7));
  port(0).PortState = PORT_OPEN | LINK_OPEN;
  port(0).HandshakeState = Handshake::kIdle;
  send_to_host(kServerA, seq_data(0, 8, {0x41}));
  send_to_host(kServerA, datagram(LINK_MSG_OPEN, 0, 3, 7));  // the duplicate, late
  send_to_host(kServerA, seq_data(0, 8, {0x41}));            // its ack was lost
  EXPECT_THAT(ring_bytes(0), ElementsAre(0x41));
  EXPECT_EQ(ds().RxSeq[0], 8);
  EXPECT_EQ(ds().LinkStats[0].stale_open_replies, 1u);
  EXPECT_EQ(ds().LinkStats[0].repeats, 1u);
}

TEST_F(LinkTest, DatagramsReachOnlyTheirOwnPort) {
  start({{kServerA, 1}, {kServerA, 2}, {kServerB, 1}});
  for (uint32_t k : {0u, 1u, 2u}) open_link(k);
  send_to_host(kServerA, datagram(LINK_MSG_MODEM_STATUS, 1, 0x0B0, 0));
  send_to_host(kServerB, datagram(LINK_MSG_MODEM_STATUS, 0, 0x030, 0));
  send_to_host(kServerA, datagram(LINK_MSG_MODEM_STATUS, 5, 0x0F0, 0));  // no such port
  EXPECT_EQ(port(0).ModemStatus, 0u);
  EXPECT_EQ(port(1).ModemStatus, 0x0B0u);
  EXPECT_EQ(port(2).ModemStatus, 0x030u);
  EXPECT_EQ(ds().UnmatchedDatagrams, 1u);
  EXPECT_THAT(received_at(kServerA), IsEmpty());  // modem status queues nothing
}

TEST_F(LinkTest, UnsequencedDataIsStoredWithItsMarkerAndLength) {
  start({{kServerA, 1}});
  open_link(0);
  send_to_host(kServerA, datagram(LINK_MSG_DATA, 0, 6, 0, {0x41, 0x42}));
  EXPECT_THAT(ring_bytes(0), ElementsAre(0x11, 0x06, 0x41, 0x42));
  EXPECT_THAT(received_at(kServerA), IsEmpty());  // not acknowledged
}

TEST_F(LinkTest, SequencedDataIsAcknowledgedAndARepeatIsNotStoredTwice) {
  start({{kServerA, 1}});
  open_link(0);
  ds().RxSeq[0] = 14;
  send_to_host(kServerA, seq_data(0, 15, {1}));
  send_to_host(kServerA, seq_data(0, 1, {2}));  // 15 is followed by 1
  send_to_host(kServerA, seq_data(0, 1, {2}));  // a repeat
  send_to_host(kServerA, seq_data(0, 2, {}));   // no payload: still accepted
  EXPECT_THAT(ring_bytes(0), ElementsAre(1, 2));
  EXPECT_EQ(ds().RxSeq[0], 2);
  std::vector<int> acks;
  for (const auto& d : received_at(kServerA)) {
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0], LINK_MSG_HOST_ACK);
    acks.push_back(d[3] >> 4);
  }
  EXPECT_THAT(acks, ElementsAre(15, 1, 1, 2));
  EXPECT_EQ(ds().LinkStats[0].repeats, 1u);
}

// The device takes its next sequence once the host acknowledged the last
// message. Fifteen messages in a few milliseconds use every sequence, so
// the acknowledgement that lets the device use the first one again waits
// until 20 ms after it was stored; until then a message with that
// sequence is a late copy of the first one and is dropped.
TEST_F(LinkTest, TheAcknowledgementThatLetsTheDeviceReuseASequenceWaitsTwentyMs) {
  start({{kServerA, 1}});
  open_link(0);  // RxSeq 1: expects 2
  const auto acks = [this] {
    std::vector<int> seqs;
    for (const auto& d : received_at(kServerA)) {
      if (d.size() == 4 && d[0] == LINK_MSG_HOST_ACK) seqs.push_back(d[3] >> 4);
    }
    return seqs;
  };
  const int64_t first_stored = kernel().query_system_time();
  Bytes stored;
  for (uint8_t i = 0; i < 15; ++i) {
    const uint8_t seq = static_cast<uint8_t>(i == 14 ? 1 : i + 2);  // 2..15, then 1
    send_to_host(kServerA, seq_data(0, seq, {seq}), 1);
    stored.push_back(seq);
  }
  std::vector<int> expected;
  for (int seq = 2; seq <= 15; ++seq) expected.push_back(seq);
  EXPECT_THAT(acks(), ElementsAreArray(expected)) << "the acknowledgement of 1 is not held";

  send_to_host(kServerA, seq_data(0, 2, {0xEE}), 1);  // the network's late copy of the first
  send_to_host(kServerA, seq_data(0, 1, {1}), 1);     // the device repeats its last
  send_to_host(kServerA, datagram(LINK_MSG_ACK_REQUEST, 0, 4, 1), 1);
  EXPECT_THAT(ring_bytes(0), ElementsAreArray(stored));
  EXPECT_EQ(ds().LinkStats[0].late_copies, 1u);
  EXPECT_THAT(acks(), IsEmpty()) << "an acknowledgement went out while one is held";

  const int64_t waited = kernel().query_system_time() - first_stored;
  settle(static_cast<int>((200'000 - waited) / 10'000) + 3);
  EXPECT_THAT(acks(), ElementsAre(1)) << "the held acknowledgement goes once, after 20 ms";
  send_to_host(kServerA, seq_data(0, 2, {0x22}));  // now sequence 2 is new data
  stored.push_back(0x22);
  EXPECT_THAT(ring_bytes(0), ElementsAreArray(stored));
  EXPECT_THAT(acks(), ElementsAre(2));
}

TEST_F(LinkTest, AfterSixOutOfOrderMessagesTheSeventhResynchronises) {
  start({{kServerA, 1}});
  open_link(0);  // RxSeq 1: expects 2
  for (uint8_t i = 0; i < 3; ++i) send_to_host(kServerA, seq_data(0, 9, {i}));
  send_to_host(kServerA, seq_data(0, 1, {}));  // a repeat sets the count back
  for (uint8_t i = 0; i < 6; ++i) send_to_host(kServerA, seq_data(0, 9, {i}));
  EXPECT_THAT(ring_bytes(0), IsEmpty());
  EXPECT_EQ(ds().RxBadSeqCount[0], 6);
  send_to_host(kServerA, seq_data(0, 12, {0x77}));
  EXPECT_THAT(ring_bytes(0), ElementsAre(0x77));
  EXPECT_EQ(ds().RxSeq[0], 12);
  EXPECT_EQ(ds().RxBadSeqCount[0], 0);
  EXPECT_EQ(ds().LinkStats[0].out_of_order, 9u);
}

TEST_F(LinkTest, AFullRingRefusesAMessageUntilTheReaderDrainsIt) {
  start({{kServerA, 1}});
  open_link(0);
  RxRing& ring = ds().RxRing[0];
  ring.ReadIndex = 100;
  ring.WriteIndex = (100 + 3588) % kRxRingBytes;  // 507 bytes free
  const Bytes payload(508, 0x5A);
  send_to_host(kServerA, seq_data(0, 2, payload));
  EXPECT_EQ(ds().RxSeq[0], 1);
  EXPECT_THAT(received_at(kServerA), IsEmpty());
  EXPECT_EQ(ds().LinkStats[0].dropped_ring_full, 1u);

  ring.ReadIndex = (ring.ReadIndex + 1) % kRxRingBytes;  // 508 free now
  send_to_host(kServerA, seq_data(0, 2, payload));
  EXPECT_EQ(ds().RxSeq[0], 2);
  EXPECT_EQ(ring_bytes(0).size(), 4095u);
  EXPECT_EQ(received_at(kServerA).size(), 1u);
}

TEST_F(LinkTest, DataForAClosedPortOrClaimingMissingBytesIsDropped) {
  start({{kServerA, 1}});
  ds().RxRing[0].WriteIndex = 9;  // a closed port's ring has no Data
  send_to_host(kServerA, seq_data(0, 2, {1, 2, 3}));
  EXPECT_EQ(ds().RxRing[0].WriteIndex, 0);
  EXPECT_THAT(received_at(kServerA), IsEmpty());

  open_link(0);
  Bytes short_message = seq_data(0, 2, {1, 2, 3});
  short_message[2] = 40;  // claims 40 bytes, 7 arrive
  send_to_host(kServerA, short_message);
  EXPECT_THAT(ring_bytes(0), IsEmpty());
  EXPECT_EQ(ds().LinkStats[0].dropped_short, 1u);
  EXPECT_EQ(ds().LinkStats[0].dropped_closed, 1u);
  // Two or three bytes name the port but hold no whole header.
  send_to_host(kServerA, Bytes{LINK_MSG_SEQ_DATA, 0, 0x05});
  send_to_host(kServerA, Bytes{LINK_MSG_SEQ_DATA, 0});
  EXPECT_EQ(ds().LinkStats[0].dropped_short, 3u);
  EXPECT_EQ(ds().LinkStats[0].received, 4u);
}

TEST_F(LinkTest, AckRequestFromTheDeviceIsAnsweredWithTheReceiveSequence) {
  start({{kServerA, 2}});
  open_link(0);
  ds().RxSeq[0] = 9;
  send_to_host(kServerA, datagram(LINK_MSG_ACK_REQUEST, 1, 4, 0));
  EXPECT_THAT(received_at(kServerA), ElementsAre(Bytes{0x0B, 0x01, 0x04, 0x90}));
}

// Steady traffic allocates nothing: the receive buffer lives with its thread,
// data messages are built in TxWork, and acknowledgement records are reused.
TEST_F(LinkTest, SteadyTrafficMakesNoAllocations) {
  start({{kServerA, 1}});
  open_link(0);
  const auto exchange = [&](uint8_t seq) {
    send_to_host(kServerA, seq_data(0, seq, {seq}));
    place_tx(0, {seq});
    MarkTxPending(ds(), 0);
    settle();
    drain_ring(0);
  };
  uint8_t seq = 2;
  for (int i = 0; i < 4; ++i, seq = static_cast<uint8_t>(SeqSuccessor(seq))) exchange(seq);
  const uint64_t before = kernel().allocations_made();
  for (int i = 0; i < 100; ++i, seq = static_cast<uint8_t>(SeqSuccessor(seq))) exchange(seq);
  EXPECT_EQ(kernel().allocations_made(), before);
  EXPECT_EQ(ds().LinkStats[0].sent, 208u);  // an acknowledgement and a data message each
}

// Any datagram, whatever its length, Length field and type, is handled
// inside its buffers (the sanitizer builds check every access).
TEST_F(LinkTest, InboundHandlerStaysInsideItsBuffersForAnyDatagram) {
  start({{kServerA, 1}});
  open_link(0);
  platform::sim::Random rng(kernel().seed());
  Bytes buffer(kMaxReceivedDatagram);
  for (int i = 0; i < 20'000; ++i) {
    const size_t length = rng.below(kMaxReceivedDatagram + 1);
    for (size_t j = 0; j < length; ++j) buffer[j] = static_cast<uint8_t>(rng.next());
    if (length > 0 && rng.chance(0.7)) buffer[0] = static_cast<uint8_t>(rng.below(16));
    if (length > 1) buffer[1] = 0;
    if (i % 500 == 0) drain_ring(0);
    const platform::KIRQL irql = kernel().acquire_spin_lock(port(0).PortLock);
    HandleInboundPacket(ds(), 0, {buffer.data(), length});
    kernel().release_spin_lock(port(0).PortLock, irql);
    if (i % 100 == 0) settle(1);  // lets the sender send the acknowledgements
  }
  // The ring's invariant held throughout: at most 4095 bytes.
  EXPECT_LT(ring_bytes(0).size(), static_cast<size_t>(kRxRingBytes));
}

}  // namespace
}  // namespace velto::portdriver::testing
