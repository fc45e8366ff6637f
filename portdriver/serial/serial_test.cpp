// The serial side as an application meets it, through the I/O manager, in
// virtual time against emulated device servers: the open and close
// handshakes and their sessions, refused opens, the request queues,
// purge and file information, and event waits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "portdriver/serial/serial_fixture.h"

namespace velto::portdriver {
namespace {

using namespace platform;
using testing::Bytes;
using testing::kServerA;
using testing::kServerB;
using testing::SerialFixture;

// About 22.5 s: eleven attempts of 50 ms plus a hundred looks 20 ms apart.
constexpr int64_t kFullScheduleMs = 11 * (50 + 100 * 20);

Bytes text(const char* s) {
  return Bytes(s, s + std::strlen(s));
}

// --- open and close ------------------------------------------------------------

class OpenCloseTest : public SerialFixture {};

TEST_F(OpenCloseTest, OpenAnsweredAtOnceCarriesThePortsSettings) {
  start({{kServerA, 1}});
  const int64_t t0 = now_ms();
  FileHandle* h = open_ok(0);
  ASSERT_NE(h, nullptr);
  // The open ends with the reply, a round trip of two 1 ms datagrams after
  // its message, not at the schedule's first look 50 ms later.
  EXPECT_LE(now_ms() - t0, 5);
  EXPECT_EQ(port(0).PortState.load(), PORT_OPEN | LINK_OPEN);
  const deviceserver::PortStatus status = server().port_status(0);
  ASSERT_TRUE(status.open);
  ASSERT_TRUE(status.has_settings);
  // FlowWord 0, Word1 0, ModeWord 0x0CBD (9600 baud, 8 data bits, no
  // parity), EventWord 0x8000, SettingsByte 0, then zeros.
  const uint8_t expected[18] = {0, 0, 0, 0, 0xBD, 0x0C, 0x00, 0x80, 0};
  EXPECT_EQ(Bytes(status.settings.begin(), status.settings.end()),
            Bytes(std::begin(expected), std::end(expected)));
}

TEST_F(OpenCloseTest, AReplyToTheThirdAttemptTakesThreeOpenMessages) {
  start({{kServerA, 1}});
  server().drop_received(2);
  const int64_t t0 = now_ms();
  open_ok(0);
  EXPECT_EQ(server().counters().received, 3u);
  EXPECT_EQ(server().counters().dropped_by_script, 2u);
  // Two attempts ran their full 2.05 s before the third was answered.
  EXPECT_GE(now_ms() - t0, 2 * 2050);
  EXPECT_LE(now_ms() - t0, 2 * 2050 + 60);
}

TEST_F(OpenCloseTest, ASilentServerFailsTheOpenAfterTheFullScheduleWithOneClose) {
  start({{kServerA, 1}});
  server().set_silent(true);
  const int64_t t0 = now_ms();
  FileHandle* h = nullptr;
  EXPECT_EQ(open(0, &h), STATUS_FILES_OPEN);
  const int64_t took = now_ms() - t0;
  EXPECT_GE(took, kFullScheduleMs);
  EXPECT_LE(took, kFullScheduleMs + 100);
  settle(50);
  // Eleven opens, then the close that tells the server to let go.
  EXPECT_EQ(server().counters().ignored_silent, 12u);
  EXPECT_EQ(port(0).PortState.load(), 0);
  EXPECT_EQ(port(0).OpenBuffer, nullptr);
  server().set_silent(false);
  open_ok(0);
}

TEST_F(OpenCloseTest, OpenRepliesAfterTheScheduleGaveUpAreIgnoredAndTheNextOpenWorks) {
  start({{kServerA, 1}});
  // Every reply of the first open arrives 30 s late.
  server().set_send_fault(
      {.kind = deviceserver::SendFaultKind::kDelay, .count = 1000, .delay_100ns = 30 * 10'000'000});
  FileHandle* h = nullptr;
  EXPECT_EQ(open(0, &h), STATUS_FILES_OPEN);
  server().set_send_fault({});
  settle(35'000);  // every late reply has come
  EXPECT_EQ(ds().LinkStats[0].stale_open_replies.load(), 11u);
  EXPECT_EQ(port(0).PortState.load(), 0);
  h = open_ok(0);
  ASSERT_NE(h, nullptr);
  IoRequest* w = start_write(h, text("alive"));
  const auto read = finish(start_read(h, 5));
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, text("alive"));
  EXPECT_EQ(finish(w).status, STATUS_SUCCESS);
}

TEST_F(OpenCloseTest, CloseToASilentServerEndsAfterTheScheduleAndThePortOpensAgain) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  server().set_silent(true);
  const int64_t t0 = now_ms();
  EXPECT_EQ(close(h), STATUS_SUCCESS);
  EXPECT_GE(now_ms() - t0, kFullScheduleMs);
  EXPECT_LE(now_ms() - t0, kFullScheduleMs + 100);
  EXPECT_EQ(port(0).PortState.load(), 0);
  server().set_silent(false);
  h = open_ok(0);
  ASSERT_NE(h, nullptr);
  IoRequest* w = start_write(h, text("again"));
  EXPECT_EQ(finish(start_read(h, 5)).output, text("again"));
  EXPECT_EQ(finish(w).status, STATUS_SUCCESS);
}

TEST_F(OpenCloseTest, ALateSecondCloseReplyLeavesTheNextSessionWorking) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  // The first close reply takes 3 s; the second attempt's comes at once.
  server().set_send_fault(
      {.kind = deviceserver::SendFaultKind::kDelay, .count = 1, .delay_100ns = 3 * 10'000'000});
  const int64_t t0 = now_ms();
  EXPECT_EQ(close(h), STATUS_SUCCESS);
  EXPECT_LT(now_ms() - t0, 3000);
  h = open_ok(0);
  ASSERT_NE(h, nullptr);
  settle(3000);
  EXPECT_EQ(ds().LinkStats[0].stale_close_replies.load(), 1u);
  EXPECT_EQ(port(0).PortState.load(), PORT_OPEN | LINK_OPEN);
  IoRequest* w = start_write(h, text("still here"));
  EXPECT_EQ(finish(start_read(h, 10)).output, text("still here"));
  EXPECT_EQ(finish(w).status, STATUS_SUCCESS);
}

TEST_F(OpenCloseTest, AnOpenRetriedWhileAnotherPortOpensKeepsItsOwnSettings) {
  start({{kServerA, 1}, {kServerA, 2}});
  port(0).CurrentBaud = 115200;
  port(1).CurrentBaud = 1200;
  server().drop_received(1);  // port 0's first attempt is lost
  FileHandle* a = nullptr;
  NTSTATUS a_status = STATUS_PENDING;
  spawn([&] { a_status = open(0, &a); });
  settle(10);
  open_ok(1);  // while port 0 waits for its second attempt
  join_threads();
  ASSERT_EQ(a_status, STATUS_SUCCESS);
  EXPECT_EQ(server().port_status(0).settings[4], 0xB5);  // 8N1 at 115200
  EXPECT_EQ(server().port_status(1).settings[4], 0xB9);  // 8N1 at 1200
}

TEST_F(OpenCloseTest, OpenBufferFollowsTheSystemSizeAndFallsBackWhenMemoryIsShort) {
  start({{kServerA, 1}});
  struct Case {
    MM_SYSTEMSIZE size;
    uint32_t refuse_from;  // allocations of this size or more are refused
    uint32_t expected;
  };
  const Case cases[] = {
      {MM_SYSTEMSIZE::MmSmallSystem, 0, 128},    {MM_SYSTEMSIZE::MmMediumSystem, 0, 1024},
      {MM_SYSTEMSIZE::MmLargeSystem, 0, 4096},   {MM_SYSTEMSIZE::MmLargeSystem, 4096, 1024},
      {MM_SYSTEMSIZE::MmLargeSystem, 1024, 128}, {MM_SYSTEMSIZE::MmMediumSystem, 1024, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    kernel().set_system_size(c.size);
    kernel().allocation_faults().fail_if = [&c](POOL_TYPE, size_t bytes, uint32_t) {
      return c.refuse_from != 0 && bytes >= c.refuse_from && bytes <= 4096;
    };
    FileHandle* h = open_ok(0);
    EXPECT_EQ(port(0).OpenBufferSize, c.expected);
    kernel().allocation_faults().fail_if = nullptr;
    EXPECT_EQ(close(h), STATUS_SUCCESS);
    EXPECT_EQ(port(0).OpenBuffer, nullptr);
  }
}

TEST_F(OpenCloseTest, AnOpenWithNoMemoryFailsAndKeepsNothing) {
  start({{kServerA, 1}});
  kernel().allocation_faults().fail_if = [](POOL_TYPE, size_t bytes, uint32_t) {
    return bytes == 128 || bytes == 1024 || bytes == 4096;
  };
  FileHandle* h = nullptr;
  EXPECT_EQ(open(0, &h), STATUS_INSUFFICIENT_RESOURCES);
  kernel().allocation_faults().fail_if = nullptr;
  EXPECT_EQ(port(0).OpenBuffer, nullptr);
  EXPECT_EQ(server().counters().received, 0u);
  open_ok(0);  // nothing was left claimed
}

// An open that starts while a close is finishing may claim the port only
// once the close is done with it: claimed earlier, its buffer was freed (or
// leaked) and its timers cancelled by the close that was still running.
// The opener retries while the port is held; whatever the interleaving,
// the new session owns its buffer and carries data.
TEST_F(OpenCloseTest, AnOpenRacingACloseGetsAWholeSession) {
  start({{kServerA, 1}});
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    FileHandle* old = open_ok(0);
    FileHandle* fresh = nullptr;
    spawn([&] {
      // Sleeps until the close reply is in (the close is clearing the
      // session), then tries without pause, so that the schedule can put an
      // attempt anywhere in the rest of the close.
      platform::NTSTATUS status = platform::STATUS_FILES_OPEN;
      for (int tries = 0; tries < 20'000 && status == platform::STATUS_FILES_OPEN; ++tries) {
        if (port(0).PortState.load() != 0) {
          settle(1);
          continue;
        }
        status = open(0, &fresh);
      }
      EXPECT_EQ(status, platform::STATUS_SUCCESS);
    });
    EXPECT_EQ(close(old), platform::STATUS_SUCCESS);
    join_threads();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(port(0).OpenBuffer, nullptr) << kernel().replay_hint();
    const Bytes sent = text("whole");
    EXPECT_EQ(finish(start_write(fresh, sent)).status, platform::STATUS_SUCCESS);
    EXPECT_EQ(finish(start_read(fresh, 5), 10'000).output, sent) << kernel().replay_hint();
    EXPECT_EQ(close(fresh), platform::STATUS_SUCCESS);
  }
}

// --- refused opens -----------------------------------------------------------------

class RefusedOpenTest : public SerialFixture {};

TEST_F(RefusedOpenTest, ASecondOpenAndAnUnmappedPortFailAtOnce) {
  start({{kServerA, 1}, {0, 2}});
  open_ok(0);
  const uint64_t received = server().counters().received;
  const int64_t t0 = now_ms();
  FileHandle* h = nullptr;
  EXPECT_EQ(open(0, &h), STATUS_FILES_OPEN);
  EXPECT_EQ(open(1, &h), STATUS_FILES_OPEN);
  EXPECT_EQ(now_ms(), t0);
  EXPECT_EQ(server().counters().received, received);
  EXPECT_EQ(port(0).PortState.load(), PORT_OPEN | LINK_OPEN);
}

TEST_F(RefusedOpenTest, AChangedMappingIsUsedAtTheNextOpen) {
  start({{kServerA, 1}});
  EXPECT_EQ(close(open_ok(0)), STATUS_SUCCESS);
  add_server(kServerB);
  map_port(0, kServerB, 3);
  FileHandle* h = open_ok(0);
  EXPECT_TRUE(server(kServerB).port_status(2).open);
  EXPECT_FALSE(server(kServerA).port_status(0).open);
  IoRequest* w = start_write(h, text("to B"));
  EXPECT_EQ(finish(start_read(h, 4)).output, text("to B"));
  EXPECT_EQ(finish(w).status, STATUS_SUCCESS);
  // Unmapped now: refused at the next open.
  EXPECT_EQ(close(h), STATUS_SUCCESS);
  map_port(0, 0, 3);
  EXPECT_EQ(open(0, &h), STATUS_FILES_OPEN);
}

TEST_F(RefusedOpenTest, OpeningOnePortLeavesTheMappingOfAPortInUse) {
  start({{kServerA, 1}, {kServerA, 2}});
  FileHandle* a = open_ok(0);
  add_server(kServerB);
  map_port(0, kServerB, 1);  // saved while port 0 is in use
  open_ok(1);                // re-reads the mapping
  EXPECT_EQ(ds().ServerIp[0], kServerA);
  IoRequest* w = start_write(a, text("same server"));
  EXPECT_EQ(finish(start_read(a, 11)).output, text("same server"));
  EXPECT_EQ(finish(w).status, STATUS_SUCCESS);
  EXPECT_EQ(server(kServerB).counters().received, 0u);
  // Its own next open takes the new mapping.
  EXPECT_EQ(close(a), STATUS_SUCCESS);
  open_ok(0);
  EXPECT_TRUE(server(kServerB).port_status(0).open);
}

TEST_F(RefusedOpenTest, AnOpenStartsFromACleanSession) {
  start({{kServerA, 1}});
  EXPECT_EQ(close(open_ok(0)), STATUS_SUCCESS);
  // What a broken session could have left behind.
  ds().RxBadSeqCount[0] = 4;
  ds().TxRing[0].WriteIndex = 77;
  ds().TxRing[0].ReadIndex = 12;
  ds().TxRing[0].Filled = 65;
  port(0).ModemStatus = SERIAL_MSR_CTS;
  server().set_modem_inputs(0, 0, kernel().query_system_time());
  FileHandle* h = open_ok(0);
  EXPECT_EQ(ds().RxBadSeqCount[0], 0);
  EXPECT_EQ(port(0).ModemStatus.load(), SERIAL_MSR_DCD);  // the server reports no lines
  IoRequest* w = start_write(h, text("fresh"));
  EXPECT_EQ(finish(start_read(h, 5)).output, text("fresh"));
  EXPECT_EQ(finish(w).status, STATUS_SUCCESS);
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, 5u);
}

// --- queues -------------------------------------------------------------------------

class QueueTest : public SerialFixture {};

TEST_F(QueueTest, WritesRunOneAfterAnotherAndAFlushWaitsForBoth) {
  start({{kServerA, 1}});
  server().set_backing(0, std::make_unique<deviceserver::SinkBacking>());
  FileHandle* h = open_ok(0);
  // The device acknowledges the first write 200 ms late.
  server().set_send_fault(
      {.kind = deviceserver::SendFaultKind::kDelay, .count = 1, .delay_100ns = 200 * 10'000});
  IoRequest* w1 = start_write(h, text("first "));
  IoRequest* w2 = start_write(h, text("second"));
  IoRequest* flush = start_flush(h);
  settle(50);
  EXPECT_FALSE(io().completed(w1));
  EXPECT_FALSE(io().completed(w2));
  EXPECT_FALSE(io().completed(flush));
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, 6u);
  const auto r1 = finish(w1);
  EXPECT_EQ(r1.status, STATUS_SUCCESS);
  EXPECT_EQ(r1.information, 6u);
  const auto r2 = finish(w2);
  EXPECT_EQ(r2.status, STATUS_SUCCESS);
  EXPECT_EQ(r2.information, 6u);
  EXPECT_EQ(finish(flush).status, STATUS_SUCCESS);
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, 12u);
  EXPECT_EQ(port(0).QueuedTxBytes, 0u);
}

TEST_F(QueueTest, CancellingTheMiddleReadLeavesTheOthersInOrder) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  IoRequest* r1 = start_read(h, 1);
  IoRequest* r2 = start_read(h, 1);
  IoRequest* r3 = start_read(h, 1);
  EXPECT_TRUE(pending(r2));
  EXPECT_TRUE(io().cancel(r2));
  const auto cancelled = finish(r2, 10);
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled.information, 0u);
  EXPECT_TRUE(pending(r1));
  EXPECT_TRUE(pending(r3));
  device_sends(kServerA, 0, text("xy"));
  EXPECT_EQ(finish(r1).output, text("x"));
  EXPECT_EQ(finish(r3).output, text("y"));
}

TEST_F(QueueTest, CleanupEndsAPendingWaitAndReads) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RXFLAG), STATUS_SUCCESS);
  IoRequest* wait = start_wait(h);
  IoRequest* read = start_read(h, 4);
  EXPECT_TRUE(pending(wait));
  EXPECT_EQ(close(h), STATUS_SUCCESS);
  EXPECT_EQ(finish(wait, 0).status, STATUS_CANCELLED);
  EXPECT_EQ(finish(read, 0).status, STATUS_CANCELLED);
}

TEST_F(QueueTest, PurgeTxClearChangesNothingAndRxClearEmptiesTheReceiveRing) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  device_sends(kServerA, 0, text("kept"));
  settle(50);
  EXPECT_EQ(purge(h, SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
  EXPECT_EQ(finish(start_read(h, 4)).output, text("kept"));
  device_sends(kServerA, 0, text("old"));
  settle(50);
  EXPECT_EQ(purge(h, SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
  IoRequest* read = start_read(h, 3);
  EXPECT_TRUE(pending(read));
  device_sends(kServerA, 0, text("new"));
  EXPECT_EQ(finish(read).output, text("new"));
}

TEST_F(QueueTest, PurgeRefusesAShortInputAndABadMask) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  EXPECT_EQ(control(h, IOCTL_SERIAL_PURGE, Bytes{0x8, 0, 0}, 0), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(purge(h, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(purge(h, 0x10), STATUS_INVALID_PARAMETER);
}

TEST_F(QueueTest, PurgeAbortsEndPendingReadsAndWrites) {
  start({{kServerA, 1}});
  server().set_backing(0, std::make_unique<deviceserver::SinkBacking>());
  FileHandle* h = open_ok(0);
  server().set_silent(true);  // the write is never acknowledged
  IoRequest* write = start_write(h, text("lost"));
  IoRequest* read = start_read(h, 4);
  EXPECT_TRUE(pending(write));
  EXPECT_EQ(purge(h, SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
  EXPECT_EQ(finish(write, 0).status, STATUS_CANCELLED);
  EXPECT_EQ(finish(read, 0).status, STATUS_CANCELLED);
  EXPECT_EQ(port(0).QueuedTxBytes, 0u);
}

TEST_F(QueueTest, QueryInformation) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  struct Case {
    uint32_t info_class;
    uint32_t capacity;
    NTSTATUS status;
    size_t bytes;
  };
  const Case cases[] = {
      {5, 24, STATUS_SUCCESS, 24},          // standard information
      {14, 8, STATUS_SUCCESS, 8},           // position
      {5, 10, STATUS_BUFFER_TOO_SMALL, 0},  // too short for it
      {9, 64, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info_class);
    IO_STATUS_BLOCK status;
    Bytes out;
    EXPECT_EQ(io().call(h, IRP_MJ::QUERY_INFORMATION, {.info_class = c.info_class}, {}, c.capacity,
                        &status, &out),
              c.status);
    EXPECT_EQ(status.Information, c.bytes);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(out, Bytes(c.bytes, 0));
    }
  }
}

// --- a chunk left in flight by a cancelled write -------------------------------------

// A cancelled write's chunk that the device did not get stays in flight until
// it is acknowledged: what comes next waits behind it.
class ChunkInFlightTest : public SerialFixture {
 protected:
  // Opens port 0 on a sink and leaves a cancelled write's chunk in flight:
  // the device was silent when it went. The device stays silent.
  FileHandle* open_with_lost_chunk() {
    start({{kServerA, 1}});
    server().set_backing(0, std::make_unique<deviceserver::SinkBacking>());
    FileHandle* h = open_ok(0);
    server().set_silent(true);
    IoRequest* write = start_write(h, text("lost"));
    EXPECT_TRUE(pending(write));
    EXPECT_TRUE(io().cancel(write));
    const auto r = finish(write, 0);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 4u) << "its chunk is in flight, and the link goes on sending it";
    return h;
  }
  NTSTATUS set_write_timeout(FileHandle* h, uint32_t constant_ms) {
    SERIAL_TIMEOUTS t;
    t.WriteTotalTimeoutConstant = constant_ms;
    Bytes bytes(sizeof t);
    std::memcpy(bytes.data(), &t, sizeof t);
    return control(h, IOCTL_SERIAL_SET_TIMEOUTS, bytes, 0);
  }
};

TEST_F(ChunkInFlightTest, AWriteThatTimesOutBehindItReportsNoBytesWritten) {
  FileHandle* h = open_with_lost_chunk();
  ASSERT_EQ(set_write_timeout(h, 100), STATUS_SUCCESS);
  const auto r = finish(start_write(h, text("next")), 1000);
  EXPECT_EQ(r.status, STATUS_TIMEOUT);
  EXPECT_EQ(r.information, 0u) << "the chunk in flight was the cancelled write's";
  EXPECT_EQ(port(0).QueuedTxBytes, 0u);
}

TEST_F(ChunkInFlightTest, AnImmediateCharacterGoesOnceTheChunkIsSentAgain) {
  FileHandle* h = open_with_lost_chunk();
  IoRequest* immediate = start_control(h, IOCTL_SERIAL_IMMEDIATE_CHAR, text("!"), 0);
  EXPECT_TRUE(pending(immediate));
  // The next acknowledgement request finds the chunk missing; it is sent
  // again though no write is current, and the character goes after it.
  server().set_silent(false);
  EXPECT_EQ(finish(immediate, 1000).status, STATUS_SUCCESS);
  settle(100);
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, 5u);  // "lost", then "!"
}

// --- events -----------------------------------------------------------------------

class EventTest : public SerialFixture {
 protected:
  uint32_t wait_result(IoRequest* wait, int64_t timeout_ms = 60'000) {
    const auto r = finish(wait, timeout_ms);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    return dword_of(r.output);
  }
};

TEST_F(EventTest, RlsdIsReportedOnAFreshlyOpenedPortWithinAPollPeriod) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RLSD), STATUS_SUCCESS);
  const int64_t t0 = now_ms();
  IoRequest* wait = start_wait(h);
  EXPECT_EQ(wait_result(wait), SERIAL_EV_RLSD);
  EXPECT_LE(now_ms() - t0, 35);
}

TEST_F(EventTest, RxcharIsReportedWhenDataArrives) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  IoRequest* wait = start_wait(h);
  EXPECT_TRUE(pending(wait));
  device_sends(kServerA, 0, text("z"));
  EXPECT_EQ(wait_result(wait), SERIAL_EV_RXCHAR);
}

TEST_F(EventTest, EventsWithNoWaitPendingAreReturnedAtOnceByTheNextWait) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RXCHAR | SERIAL_EV_RLSD), STATUS_SUCCESS);
  device_sends(kServerA, 0, text("q"));
  settle(100);
  // Completed by the wait's DPC, with no time passing.
  EXPECT_EQ(wait_result(start_wait(h), 1), SERIAL_EV_RXCHAR | SERIAL_EV_RLSD);
  // Reported once: the next wait pends.
  IoRequest* next = start_wait(h);
  EXPECT_TRUE(pending(next, 200));
  EXPECT_TRUE(io().cancel(next));
  EXPECT_EQ(finish(next, 0).status, STATUS_CANCELLED);
}

TEST_F(EventTest, SettingTheMaskCompletesAPendingWaitWithZero) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RXFLAG), STATUS_SUCCESS);
  IoRequest* wait = start_wait(h);
  EXPECT_TRUE(pending(wait));
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  EXPECT_EQ(wait_result(wait, 1), 0u);
}

// Each thread runs until it blocks, so the DPC that completes the old wait
// runs only once the test's thread waits: the new wait comes first.
class HeldDpcTest : public EventTest {
 protected:
  platform::sim::SimOptions options() override {
    platform::sim::SimOptions o;
    o.preempt_probability = 0.0;
    return o;
  }
};

TEST_F(HeldDpcTest, AWaitRightAfterANewMaskIsTakenBeforeTheOldWaitsCompletion) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RXFLAG), STATUS_SUCCESS);
  IoRequest* old_wait = start_wait(h);
  EXPECT_TRUE(pending(old_wait));
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  IoRequest* new_wait = start_wait(h);
  ASSERT_FALSE(io().completed(old_wait)) << "the old wait's DPC ran early: the case is not made";
  EXPECT_FALSE(io().completed(new_wait)) << "the new wait was refused";
  // The old wait ends with no events, first; the new one with the next.
  EXPECT_EQ(wait_result(old_wait, 1), 0u);
  EXPECT_TRUE(pending(new_wait));
  device_sends(kServerA, 0, text("z"));
  EXPECT_EQ(wait_result(new_wait, 1000), SERIAL_EV_RXCHAR);
}

// Events given to a wait make it finished, though its completion waits for
// the DPC; a wait that comes meanwhile waits for the next events.
TEST_F(HeldDpcTest, AWaitAfterEventsEndedTheLastOneIsTakenBeforeItsCompletion) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  device_sends(kServerA, 0, text("a"));
  settle(10);
  IoRequest* first = start_wait(h);  // given the pending event at once
  IoRequest* second = start_wait(h);
  ASSERT_FALSE(io().completed(first)) << "the first wait's DPC ran early: the case is not made";
  EXPECT_FALSE(io().completed(second)) << "the second wait was refused";
  EXPECT_EQ(wait_result(first, 1), SERIAL_EV_RXCHAR);
  EXPECT_TRUE(pending(second));
  device_sends(kServerA, 0, text("b"));
  EXPECT_EQ(wait_result(second, 1000), SERIAL_EV_RXCHAR);
}

TEST_F(EventTest, ACancelledWaitLeavesLaterEventsPending) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  IoRequest* wait = start_wait(h);
  EXPECT_TRUE(pending(wait));
  EXPECT_TRUE(io().cancel(wait));
  EXPECT_EQ(finish(wait, 0).status, STATUS_CANCELLED);
  device_sends(kServerA, 0, text("after"));
  settle(100);
  EXPECT_EQ(wait_result(start_wait(h), 1), SERIAL_EV_RXCHAR);
}

TEST_F(EventTest, ALinkDownCompletesAWaitForRlsdAndDropsDcd) {
  start({{kServerA, 1}});
  FileHandle* h = open_ok(0);
  ASSERT_EQ(set_wait_mask(h, SERIAL_EV_RLSD), STATUS_SUCCESS);
  EXPECT_EQ(wait_result(start_wait(h)), SERIAL_EV_RLSD);  // DCD came up
  EXPECT_NE(modem_status(h) & SERIAL_MSR_DCD, 0u);
  IoRequest* wait = start_wait(h);
  EXPECT_TRUE(pending(wait, 200));
  ASSERT_TRUE(server().send_link_down(0, kernel().query_system_time()));
  EXPECT_EQ(wait_result(wait, 1000), SERIAL_EV_RLSD);
  EXPECT_EQ(modem_status(h) & SERIAL_MSR_DCD, 0u);
}

}  // namespace
}  // namespace velto::portdriver
