// The read and write engines and the serial control set, as an application
// meets them through the I/O manager, in virtual time against an emulated
// device server: reads under SERIAL_TIMEOUTS, acknowledged chunked writes,
// the write timeout, the immediate character, and every control code's
// edge cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "deviceserver/protocol.h"
#include "portdriver/serial/serial_fixture.h"

namespace velto::portdriver {
namespace {

using namespace platform;
using deviceserver::DeviceServer;
using testing::Bytes;
using testing::kServerA;
using testing::SerialFixture;

Bytes text(const char* s) {
  return Bytes(s, s + std::strlen(s));
}

Bytes pattern(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// A datagram the device server received, as the wire has it.
struct Wire {
  int64_t at_ms = 0;
  uint8_t type = 0;
  uint8_t port = 0;
  uint16_t length = 0;  // the 12-bit field: a size, or a command
  uint8_t seq = 0;
  Bytes payload;
};

std::vector<Wire> wire_log(const DeviceServer& server, std::optional<uint8_t> type = std::nullopt) {
  std::vector<Wire> out;
  for (const auto& r : server.received_log()) {
    if (r.bytes.size() < deviceserver::kHeaderBytes) continue;
    Wire w;
    w.at_ms = r.at_100ns / 10'000;
    w.type = r.bytes[0];
    w.port = r.bytes[1];
    const uint16_t word = static_cast<uint16_t>(r.bytes[2] | (r.bytes[3] << 8));
    w.length = word & 0x0FFF;
    w.seq = static_cast<uint8_t>(word >> 12);
    w.payload.assign(r.bytes.begin() + deviceserver::kHeaderBytes, r.bytes.end());
    if (!type || w.type == *type) out.push_back(std::move(w));
  }
  return out;
}

constexpr uint8_t kData = 0, kSettings = 3, kAckRequest = 7, kBreakOn = 12, kModemControl = 15;

class EngineFixture : public SerialFixture {
 protected:
  FileHandle* open_port(bool sink = false) {
    start({{kServerA, 1}});
    if (sink) server().set_backing(0, std::make_unique<deviceserver::SinkBacking>());
    FileHandle* h = open_ok(0);
    server().keep_received(true);
    return h;
  }
  NTSTATUS set_timeouts(FileHandle* h, SERIAL_TIMEOUTS t) {
    Bytes in(sizeof t);
    std::memcpy(in.data(), &t, sizeof t);
    return control(h, IOCTL_SERIAL_SET_TIMEOUTS, in, 0);
  }
  template <typename T>
  NTSTATUS set(FileHandle* h, uint32_t code, const T& value) {
    Bytes in(sizeof value);
    std::memcpy(&in[0], &value, sizeof value);
    return control(h, code, in, 0);
  }
  template <typename T>
  T get(FileHandle* h, uint32_t code) {
    Bytes out;
    EXPECT_EQ(control(h, code, {}, sizeof(T), &out), STATUS_SUCCESS);
    T value{};
    std::memcpy(&value, out.data(), std::min(out.size(), sizeof value));
    return value;
  }
  // The device sends bytes at virtual time `at_ms`, from a thread of its own.
  void device_sends_at(int64_t at_ms, Bytes bytes) {
    spawn(
        [this, at_ms, bytes] {
          const int64_t wait = at_ms - now_ms();
          if (wait > 0) settle(static_cast<int>(wait));
          device_sends(kServerA, 0, bytes);
        },
        "device");
  }
};

// --- reads under SERIAL_TIMEOUTS ---------------------------------------------------

struct ReadCase {
  const char* name;
  SERIAL_TIMEOUTS timeouts;
  uint32_t length;
  std::vector<std::pair<int64_t, size_t>> arrivals;  // (ms after the read starts, bytes)
  NTSTATUS status;
  size_t information;
  int64_t done_after_ms;  // earliest completion, ms after the start
  int64_t done_by_ms;     // latest
};

class ReadTimeoutTest : public EngineFixture, public ::testing::WithParamInterface<ReadCase> {};

// Datagrams take 1 ms, so bytes the device sends at t are in the ring at
// t + 1 ms.
const ReadCase kReadCases[] = {
    {"MaxZeroZeroReturnsAtOnce", {MAXULONG, 0, 0, 0, 0}, 10, {}, STATUS_SUCCESS, 0, 0, 0},
    {"MaxMaxConstantTakesOneByte",
     {MAXULONG, MAXULONG, 500, 0, 0},
     10,
     {{100, 3}},
     STATUS_SUCCESS,
     1,
     101,
     102},
    {"MaxMaxConstantTimesOut",
     {MAXULONG, MAXULONG, 500, 0, 0},
     10,
     {},
     STATUS_TIMEOUT,
     0,
     500,
     500},
    // An interval of MAXULONG with an ordinary total: nothing held at the
    // start, so the read waits for all its bytes or the total (2 x 10 + 100).
    {"MaxIntervalWithATotalEndsAtTheTotal",
     {MAXULONG, 2, 100, 0, 0},
     10,
     {{50, 4}},
     STATUS_TIMEOUT,
     4,
     120,
     120},
    // A total constant of MAXULONG under a MAXULONG interval: no timeout at
    // all, the read waits for its last byte.
    {"MaxIntervalAndMaxConstantWaitForTheLastByte",
     {MAXULONG, 0, MAXULONG, 0, 0},
     10,
     {{100, 4}, {300, 6}},
     STATUS_SUCCESS,
     10,
     301,
     302},
    {"AllZeroWaitsForTheLastByte",
     {0, 0, 0, 0, 0},
     10,
     {{100, 5}, {300, 5}},
     STATUS_SUCCESS,
     10,
     301,
     302},
    {"TotalIsMultiplierTimesLengthPlusConstant",
     {0, 2, 100, 0, 0},
     50,
     {},
     STATUS_TIMEOUT,
     0,
     200,
     200},
    {"TotalTimeoutKeepsWhatCame", {0, 2, 100, 0, 0}, 50, {{50, 7}}, STATUS_TIMEOUT, 7, 200, 200},
    // Ticks at 100, 200, ...: the tick at 200 stamps the bytes (at 131),
    // the tick at 300 finds 100 ms >= 50 ms.
    {"IntervalEndsInTheSecondTickAfterTheLastByte",
     {50, 0, 0, 0, 0},
     100,
     {{130, 10}},
     STATUS_TIMEOUT,
     10,
     231,
     331},
    // A 30 s interval ticks every second: stamped at 1 s, ended at 31 s.
    {"LongIntervalTicksEverySecond",
     {30'000, 0, 0, 0, 0},
     100,
     {{500, 1}},
     STATUS_TIMEOUT,
     1,
     31'000,
     31'000},
    {"IntervalWaitsForTheFirstByte",
     {50, 0, 0, 0, 0},
     4,
     {{2'000, 4}},
     STATUS_SUCCESS,
     4,
     2'001,
     2'002},
};

TEST_P(ReadTimeoutTest, EndsAsTheTimeoutsSay) {
  const ReadCase& c = GetParam();
  FileHandle* h = open_port();
  ASSERT_EQ(set_timeouts(h, c.timeouts), STATUS_SUCCESS);
  const int64_t t0 = now_ms();
  for (const auto& [at, n] : c.arrivals) device_sends_at(t0 + at, Bytes(n, 0x5A));
  const auto r = finish(start_read(h, c.length), 120'000);
  const int64_t took = now_ms() - t0;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.information, c.information);
  EXPECT_GE(took, c.done_after_ms);
  EXPECT_LE(took, c.done_by_ms);
  join_threads();
}

INSTANTIATE_TEST_SUITE_P(Table, ReadTimeoutTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ReadTest : public EngineFixture {};

TEST_F(ReadTest, HeldBytesAreTakenInOrderAtOnce) {
  FileHandle* h = open_port();
  device_sends(kServerA, 0, text("abcdef"));
  settle(10);
  const int64_t t0 = now_ms();
  EXPECT_EQ(finish(start_read(h, 4)).output, text("abcd"));
  EXPECT_EQ(finish(start_read(h, 2)).output, text("ef"));
  EXPECT_EQ(now_ms(), t0);
}

// Bytes a pending read took from the ring are its alone: cancelled, it
// returns them with its count, and the next read goes on after them.
TEST_F(ReadTest, ACancelledReadReturnsTheBytesItTook) {
  FileHandle* h = open_port();
  IoRequest* read = start_read(h, 10);
  device_sends(kServerA, 0, text("abcd"));
  EXPECT_TRUE(pending(read, 10));
  EXPECT_TRUE(io().cancel(read));
  const auto cancelled = finish(read, 0);
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled.information, 4u);
  EXPECT_EQ(cancelled.output, text("abcd"));
  device_sends(kServerA, 0, text("ef"));
  EXPECT_EQ(finish(start_read(h, 2)).output, text("ef"));
}

// A product of length and multiplier that does not fit 64 bits once in
// 100-ns units must not wrap into a deadline that has passed.
TEST_F(ReadTest, AHugeTotalTimeoutDoesNotEndTheReadAtOnce) {
  FileHandle* h = open_port();
  ASSERT_EQ(set_timeouts(h, {0, 0xFFFFFFFE, 0, 0, 0}), STATUS_SUCCESS);
  IoRequest* read = start_read(h, 300'000);
  EXPECT_TRUE(pending(read, 1'000));
  EXPECT_TRUE(io().cancel(read));
  EXPECT_EQ(finish(read, 0).status, STATUS_CANCELLED);
}

// A timer that fired for an earlier request may run its routine after the
// next request became current (its DPC was already queued when the earlier
// one completed). Such a late run, injected here, must end nothing: each
// request ends at its own time.
TEST_F(ReadTest, ALateTimerRoutineEndsNoLaterRequest) {
  FileHandle* h = open_port(/*sink=*/true);
  struct Case {
    const char* name;
    SERIAL_TIMEOUTS timeouts;
    KDPC PortExtension::*dpc;
  };
  // Each read starts with a byte held. The interval tick's stamp from the
  // read before is long past when the total-timeout read runs.
  const Case cases[] = {
      {"interval read, late total expiry", {50, 0, 0, 0, 0}, &PortExtension::ReadTotalDpc},
      {"total read, late interval tick", {0, 0, 100, 0, 0}, &PortExtension::ReadIntervalDpc},
      {"total read, late total expiry", {0, 0, 100, 0, 0}, &PortExtension::ReadTotalDpc},
      {"interval read, late interval tick", {50, 0, 0, 0, 0}, &PortExtension::ReadIntervalDpc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(set_timeouts(h, c.timeouts), STATUS_SUCCESS);
    device_sends(kServerA, 0, text("a"));
    settle(5);
    const int64_t t0 = now_ms();
    IoRequest* read = start_read(h, 10);
    settle(10);
    (void)kernel().insert_queue_dpc(port(0).*c.dpc, nullptr, nullptr);
    EXPECT_TRUE(pending(read, 20));
    const auto r = finish(read);
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_GE(now_ms() - t0, 100);
  }
  server().set_receive_filter([](std::span<const uint8_t> d) { return d[0] == kData; });
  ASSERT_EQ(set_timeouts(h, {0, 0, 0, 0, 100}), STATUS_SUCCESS);
  const int64_t t0 = now_ms();
  IoRequest* write = start_write(h, text("w"));
  settle(10);
  (void)kernel().insert_queue_dpc(port(0).WriteTotalDpc, nullptr, nullptr);
  EXPECT_TRUE(pending(write, 20));
  EXPECT_EQ(finish(write).status, STATUS_TIMEOUT);
  EXPECT_EQ(now_ms() - t0, 100);
}

// --- writes --------------------------------------------------------------------------

class WriteTest : public EngineFixture {};

TEST_F(WriteTest, ChunksOf128GoOneAfterAnotherWithTheirSequences) {
  FileHandle* h = open_port(/*sink=*/true);
  const Bytes bytes = pattern(300);
  const auto r = finish(start_write(h, bytes));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 300u);
  const auto data = wire_log(server(), kData);
  ASSERT_EQ(data.size(), 3u);
  const size_t sizes[] = {128, 128, 44};
  Bytes joined;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(data[i].payload.size(), sizes[i]);
    EXPECT_EQ(data[i].seq, 2 + i);
    joined.insert(joined.end(), data[i].payload.begin(), data[i].payload.end());
  }
  EXPECT_EQ(joined, bytes);
  // Each chunk left only after the one before was acknowledged (a round
  // trip of two 1 ms datagrams).
  EXPECT_GE(data[1].at_ms - data[0].at_ms, 2);
  EXPECT_GE(data[2].at_ms - data[1].at_ms, 2);
  EXPECT_EQ(port(0).QueuedTxBytes, 0u);
}

TEST_F(WriteTest, Exactly128BytesGoAsOneDatagram) {
  FileHandle* h = open_port(true);
  EXPECT_EQ(finish(start_write(h, pattern(128))).information, 128u);
  const auto data = wire_log(server(), kData);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload, pattern(128));
}

// The device never got the second chunk: asked for its acknowledgement, it
// names the first, and the same bytes go again with the same sequence.
TEST_F(WriteTest, AWrongAcknowledgementResendsTheSameChunk) {
  FileHandle* h = open_port(true);
  // The filter's state lives with the filter: the emulator still runs it
  // for the close at TearDown, after this body's locals are gone.
  auto dropped = std::make_shared<bool>(false);
  server().set_receive_filter([dropped](std::span<const uint8_t> d) {
    if (*dropped || d[0] != kData || (d[3] >> 4) != 3) return false;
    return *dropped = true;
  });
  const auto r = finish(start_write(h, pattern(300)));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  const auto data = wire_log(server(), kData);
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[1].seq, 3);
  EXPECT_EQ(data[2].seq, 3);
  EXPECT_EQ(data[1].payload, data[2].payload);
  EXPECT_EQ(wire_log(server(), kAckRequest).size(), 1u);
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, 300u);
}

TEST_F(WriteTest, WithNoAnswerAnAcknowledgementRequestGoesEvery200Ms) {
  FileHandle* h = open_port(true);
  server().set_receive_filter([](std::span<const uint8_t>) { return true; });
  IoRequest* write = start_write(h, pattern(10));
  settle(1'050);
  const auto requests = wire_log(server(), kAckRequest);
  ASSERT_EQ(requests.size(), 5u);
  for (size_t i = 1; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].at_ms - requests[i - 1].at_ms, 200);
  EXPECT_FALSE(io().completed(write));
  EXPECT_TRUE(io().cancel(write));
  EXPECT_EQ(finish(write, 0).status, STATUS_CANCELLED);
}

// The far side of a serial line that keeps every byte the device delivered.
class RecordingSink final : public deviceserver::PortBacking {
 public:
  std::string_view kind() const override { return "sink"; }
  void write_serial(std::span<const uint8_t> bytes, deviceserver::SerialReturn&) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

enum class EarlyEnd : uint8_t { kCancel, kPurge, kTimeout };
enum class WriteFault : uint8_t {
  kNone,
  kSecondChunkLostOnce,  // the first copy of the second chunk never arrives
  kFirstAckLost,         // the device's acknowledgement of the first chunk is lost
};

// What one write ended early showed: the count it reported, what the device
// had when it ended and once the port was closed.
struct EarlyEndResult {
  NTSTATUS status = STATUS_PENDING;
  size_t reported = 0;
  size_t at_end = 0;
  Bytes after_close;
};

class EarlyEndTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Every case opens a fresh session right after the last one; a pinned
    // short hold keeps the sequences of the last session from pacing the
    // chunks, so each case sees its write's chunks a round trip apart.
    set_dword("HKLM\\" + std::string(layout::kPortServiceKey), std::string(layout::kSequenceHoldUs),
              500);
    start({{kServerA, 1}});
    auto line = std::make_unique<RecordingSink>();
    line_ = line.get();
    server().set_backing(0, std::move(line));
  }

  void inject(WriteFault fault) {
    auto lost = std::make_shared<bool>(false);  // lives with the filter
    server().set_receive_filter([fault, lost](std::span<const uint8_t> d) {
      if (fault != WriteFault::kSecondChunkLostOnce || *lost || d[0] != kData) return false;
      return *lost = (d[3] >> 4) == 3;  // the second chunk of the session
    });
    if (fault == WriteFault::kFirstAckLost)
      server().set_send_fault({deviceserver::SendFaultKind::kDrop, 1});
  }

  // A write of 300 bytes (three chunks), ended `at_us` after it starts (for
  // a timeout: a total timeout of at_us / 1000 ms); the port is closed
  // after it, on a fresh session each time.
  EarlyEndResult end_write(EarlyEnd end, WriteFault fault, int64_t at_us) {
    line_->bytes().clear();
    FileHandle* h = open_ok(0);
    if (end == EarlyEnd::kTimeout) {
      EXPECT_EQ(set_timeouts(h, {0, 0, 0, 0, static_cast<uint32_t>(at_us / 1000)}), STATUS_SUCCESS);
    }
    inject(fault);
    IoRequest* write = start_write(h, pattern(300));
    if (end != EarlyEnd::kTimeout) {
      (void)kernel().delay_execution_thread(-at_us * 10);
      if (end == EarlyEnd::kCancel) (void)io().cancel(write);
      if (end == EarlyEnd::kPurge) {
        EXPECT_EQ(purge(h, SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
      }
    }
    const auto r = finish(write, 1'000);
    EarlyEndResult result{r.status, r.information, line_->bytes().size()};
    EXPECT_EQ(close(h), STATUS_SUCCESS);
    server().set_receive_filter(nullptr);
    server().set_send_fault({});
    result.after_close = line_->bytes();
    return result;
  }

  RecordingSink* line_ = nullptr;
};

// Cancelled, purged or timed out at every point of its life (before its
// first chunk went, with a chunk in flight, with one acknowledged, after
// its last), under lost datagrams too: the count a write reports is exactly
// what the device gets, so a program that writes the rest again sends no
// byte twice.
TEST_F(EarlyEndTest, AWriteEndedAtAnyPointReportsExactlyWhatTheDeviceGets) {
  std::set<size_t> counts_with_chunk_in_flight;
  const Bytes written = pattern(300);
  for (const EarlyEnd end : {EarlyEnd::kCancel, EarlyEnd::kPurge, EarlyEnd::kTimeout}) {
    for (const WriteFault fault :
         {WriteFault::kNone, WriteFault::kSecondChunkLostOnce, WriteFault::kFirstAckLost}) {
      for (int64_t at_us = end == EarlyEnd::kTimeout ? 1'000 : 0; at_us <= 8'000; at_us += 500) {
        if (end == EarlyEnd::kTimeout && at_us % 1'000 != 0) continue;
        const EarlyEndResult r = end_write(end, fault, at_us);
        const std::string where = "end " + std::to_string(static_cast<int>(end)) + ", fault " +
                                  std::to_string(static_cast<int>(fault)) + ", at " +
                                  std::to_string(at_us) + " us";
        const NTSTATUS early = end == EarlyEnd::kTimeout ? STATUS_TIMEOUT : STATUS_CANCELLED;
        EXPECT_TRUE(r.status == STATUS_SUCCESS ? r.reported == 300 : r.status == early) << where;
        EXPECT_EQ(r.after_close,
                  Bytes(written.begin(), written.begin() + static_cast<ptrdiff_t>(
                                                               std::min<size_t>(r.reported, 300))))
            << where << ": reported " << r.reported;
        if (r.at_end < r.reported) counts_with_chunk_in_flight.insert(r.reported);
      }
    }
  }
  // The table reached every chunk while it was in flight.
  EXPECT_EQ(counts_with_chunk_in_flight, (std::set<size_t>{128, 256, 300}));
  EXPECT_EQ(ds().LinkStats[0].abandoned_chunks.load(), 0u);
}

// A close waits for the chunk in flight; a device that cannot take it
// makes the close give it up, and says so.
TEST_F(EarlyEndTest, AClosedPortGivesUpAChunkASilentDeviceNeverTakes) {
  FileHandle* h = open_ok(0);
  server().set_silent(true);
  IoRequest* write = start_write(h, pattern(10));
  EXPECT_TRUE(pending(write));
  EXPECT_TRUE(io().cancel(write));
  EXPECT_EQ(finish(write, 0).information, 10u);
  const int64_t t0 = now_ms();
  EXPECT_EQ(close(h), STATUS_SUCCESS);
  EXPECT_GE(now_ms() - t0, 1'000) << "the close did not wait for the chunk";
  EXPECT_EQ(ds().LinkStats[0].abandoned_chunks.load(), 1u);
  server().set_silent(false);
  EXPECT_TRUE(line_->bytes().empty());
}

// Nothing goes on the wire once the device reported its link down: a write
// then places nothing and counts nothing, and an immediate character that
// waited behind a chunk ends as one made then would.
TEST_F(EarlyEndTest, WithTheLinkDownNothingIsCountedAsSent) {
  FileHandle* h = open_ok(0);
  // The first chunk's acknowledgement comes 100 ms late, after the link
  // went down; meanwhile the immediate character waits behind the chunk.
  server().set_send_fault({deviceserver::SendFaultKind::kDelay, 1, 100 * 10'000});
  IoRequest* first = start_write(h, pattern(10));
  settle(5);
  IoRequest* immediate = start_control(h, IOCTL_SERIAL_IMMEDIATE_CHAR, text("!"), 0);
  EXPECT_TRUE(pending(immediate, 40));
  ASSERT_TRUE(server().send_link_down(0, kernel().query_system_time()));
  const auto r = finish(immediate, 1'000);
  EXPECT_EQ(r.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(finish(first, 1'000).status, STATUS_SUCCESS);
  IoRequest* second = start_write(h, pattern(10, 100));
  EXPECT_TRUE(pending(second, 300));
  EXPECT_TRUE(io().cancel(second));
  EXPECT_EQ(finish(second, 0).information, 0u);
  EXPECT_EQ(close(h), STATUS_SUCCESS);
  EXPECT_EQ(line_->bytes(), pattern(10));
}

// The purged write's last chunk waits for its acknowledgement; then the
// next write sends its own bytes, and nothing is left counted.
TEST_F(WriteTest, AWriteAfterAPurgedOneSendsItsBytes) {
  FileHandle* h = open_port(true);
  auto held = std::make_shared<int>(0);  // lives with the filter, which outlives this body
  server().set_receive_filter([held](std::span<const uint8_t> d) {
    return d[0] == kData && (d[3] >> 4) == 2 && (*held)++ == 0;  // the first try is lost
  });
  IoRequest* first = start_write(h, pattern(20));
  settle(50);
  ASSERT_EQ(purge(h, SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
  const auto purged = finish(first, 0);
  EXPECT_EQ(purged.status, STATUS_CANCELLED);
  EXPECT_EQ(purged.information, 20u) << "its chunk is in flight, and goes again";
  const auto r = finish(start_write(h, text("next write")));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 10u);
  const auto status = get<SERIAL_STATUS>(h, IOCTL_SERIAL_GET_COMMSTATUS);
  EXPECT_EQ(status.AmountInOutQueue, 0u);
  EXPECT_EQ(port(0).QueuedTxBytes, 0u);
  const auto data = wire_log(server(), kData);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back().payload, text("next write"));
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, 30u);
}

TEST_F(WriteTest, ATotalTimeoutEndsAWriteToASilentDeviceWithWhatItSent) {
  FileHandle* h = open_port(true);
  ASSERT_EQ(set_timeouts(h, {0, 0, 0, 0, 500}), STATUS_SUCCESS);
  server().set_receive_filter([](std::span<const uint8_t> d) {
    return d[0] == kData && (d[3] >> 4) >= 3;  // only the first chunk gets through
  });
  const int64_t t0 = now_ms();
  const auto r = finish(start_write(h, pattern(300)));
  EXPECT_EQ(r.status, STATUS_TIMEOUT);
  EXPECT_EQ(r.information, 256u) << "the first chunk, acknowledged, and the second, in flight";
  EXPECT_EQ(now_ms() - t0, 500);
  EXPECT_EQ(port(0).QueuedTxBytes, 0u);
  // The device speaks again: the chunk left in flight arrives, and the next
  // write goes out after it.
  server().set_receive_filter(nullptr);
  const auto next = finish(start_write(h, text("ok")));
  EXPECT_EQ(next.status, STATUS_SUCCESS);
  EXPECT_EQ(next.information, 2u);
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, 258u);
}

TEST_F(WriteTest, AReopenedPortSendsOnlyTheNewSessionsBytes) {
  FileHandle* h = open_port(true);
  ASSERT_TRUE(server().send_link_down(0, kernel().query_system_time()));
  settle(10);
  IoRequest* stale = start_write(h, text("stale bytes"));
  EXPECT_TRUE(pending(stale));
  EXPECT_EQ(close(h), STATUS_SUCCESS);
  const auto r = finish(stale, 0);
  EXPECT_EQ(r.status, STATUS_CANCELLED);
  EXPECT_EQ(r.information, 0u) << "nothing was sent with the link down";
  h = open_ok(0);
  EXPECT_EQ(finish(start_write(h, text("fresh"))).status, STATUS_SUCCESS);
  settle(10);
  const auto data = wire_log(server(), kData);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload, text("fresh"));
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, 5u);
}

// --- the immediate character --------------------------------------------------------

class ImmediateTest : public EngineFixture {
 protected:
  IoRequest* start_immediate(FileHandle* h, uint8_t c) {
    return start_control(h, IOCTL_SERIAL_IMMEDIATE_CHAR, Bytes{c}, 0);
  }
};

TEST_F(ImmediateTest, GoesWithinAStatusPassAndIsAcknowledgedLikeAChunk) {
  FileHandle* h = open_port(true);
  const int64_t t0 = now_ms();
  EXPECT_EQ(finish(start_immediate(h, '!')).status, STATUS_SUCCESS);
  EXPECT_LE(now_ms() - t0, 31);
  settle(10);
  const auto data = wire_log(server(), kData);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload, text("!"));
  EXPECT_EQ(data[0].seq, 2);
  // The next write follows with the next sequence.
  EXPECT_EQ(finish(start_write(h, text("ab"))).status, STATUS_SUCCESS);
  EXPECT_EQ(wire_log(server(), kData).back().seq, 3);
  EXPECT_EQ(port(0).QueuedTxBytes, 0u);
}

TEST_F(ImmediateTest, GoesBetweenTheChunksOfALongWrite) {
  FileHandle* h = open_port(true);
  IoRequest* write = start_write(h, pattern(128 * 20));
  IoRequest* immediate = start_immediate(h, 0xEE);
  EXPECT_EQ(finish(immediate).status, STATUS_SUCCESS);
  EXPECT_EQ(finish(write).information, 128u * 20);
  const auto data = wire_log(server(), kData);
  ASSERT_EQ(data.size(), 21u);
  size_t at = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i].payload.size() == 1) at = i;
  }
  EXPECT_GT(at, 0u);
  EXPECT_LT(at, 20u);
  EXPECT_EQ(data[at].payload, Bytes{0xEE});
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, 128u * 20 + 1);
}

TEST_F(ImmediateTest, NeverStallsAfterACancelledWriteAndEndsAtCleanup) {
  FileHandle* h = open_port(true);
  server().set_receive_filter([](std::span<const uint8_t> d) {
    return d[0] == kData && (d[3] >> 4) == 3;  // the write's second chunk is never acknowledged
  });
  IoRequest* write = start_write(h, pattern(300));
  settle(50);
  EXPECT_TRUE(io().cancel(write));
  EXPECT_EQ(finish(write, 0).status, STATUS_CANCELLED);
  IoRequest* immediate = start_immediate(h, 'i');
  EXPECT_TRUE(pending(immediate, 100));  // behind the chunk still in flight
  EXPECT_EQ(close(h), STATUS_SUCCESS);
  EXPECT_EQ(finish(immediate, 0).status, STATUS_CANCELLED);
  EXPECT_EQ(port(0).QueuedTxBytes, 0u);
}

TEST_F(ImmediateTest, RefusedWhileTheLinkIsDownOrAnotherWaits) {
  FileHandle* h = open_port(true);
  server().set_receive_filter([](std::span<const uint8_t> d) { return d[0] == kData; });
  IoRequest* write = start_write(h, text("x"));
  IoRequest* first = start_immediate(h, '1');
  EXPECT_TRUE(pending(first));
  EXPECT_EQ(finish(start_immediate(h, '2'), 0).status, STATUS_INVALID_PARAMETER);
  ASSERT_TRUE(server().send_link_down(0, kernel().query_system_time()));
  settle(10);
  const int64_t t0 = now_ms();
  io().cancel_all(h);
  EXPECT_EQ(finish(first, 0).status, STATUS_CANCELLED);
  EXPECT_EQ(finish(write, 0).status, STATUS_CANCELLED);
  EXPECT_EQ(finish(start_immediate(h, '3'), 0).status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(now_ms(), t0);
}

TEST_F(ImmediateTest, TimesOutUnderTheWriteTimeouts) {
  FileHandle* h = open_port(true);
  ASSERT_EQ(set_timeouts(h, {0, 0, 0, 40, 60}), STATUS_SUCCESS);
  server().set_receive_filter([](std::span<const uint8_t> d) { return d[0] == kData; });
  IoRequest* write = start_write(h, text("held"));
  settle(5);
  const int64_t t0 = now_ms();
  const auto r = finish(start_immediate(h, 'z'));
  EXPECT_EQ(r.status, STATUS_TIMEOUT);
  EXPECT_EQ(now_ms() - t0, 100);
  io().cancel_all(h);
  (void)finish(write, 0);
}

// --- the control set --------------------------------------------------------------

class ControlTest : public EngineFixture {};

// A port that heard nothing from its server for 2 s asks it for an
// acknowledgement at the next tick of a 2 s clock. An answer is something
// heard, so a live server is asked every 4 s, a silent one every 2 s; while
// the server sends, the port asks nothing.
TEST_F(ControlTest, AQuietLinkAsksForAnAcknowledgement) {
  FileHandle* h = open_port();
  const auto gaps_ms = [this](size_t from) {
    const std::vector<Wire> asked = wire_log(server(), kAckRequest);
    std::vector<int64_t> gaps;
    for (size_t i = std::max<size_t>(from, 1); i < asked.size(); ++i)
      gaps.push_back(asked[i].at_ms - asked[i - 1].at_ms);
    return gaps;
  };
  const uint64_t heard = ds().LinkStats[0].received.load();
  const int64_t quiet_since = now_ms();
  settle(13'000);
  std::vector<Wire> asked = wire_log(server(), kAckRequest);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_GE(asked[0].at_ms - quiet_since, 2'000);
  EXPECT_LE(asked[0].at_ms - quiet_since, 4'050);
  // A tick is seen at the first 30 ms pass after it.
  EXPECT_THAT(gaps_ms(0), ::testing::Each(::testing::AllOf(::testing::Ge(3'960), ::testing::Le(4'040))));
  EXPECT_EQ(ds().LinkStats[0].received.load(), heard + 3);  // each answered

  // The network loses everything the server would get.
  server().set_receive_filter([](std::span<const uint8_t>) { return true; });
  const size_t answered = asked.size();
  settle(9'000);
  asked = wire_log(server(), kAckRequest);
  EXPECT_GE(asked.size(), answered + 3);
  EXPECT_THAT(gaps_ms(answered + 1),
              ::testing::Each(::testing::AllOf(::testing::Ge(1'960), ::testing::Le(2'040))));

  server().set_receive_filter([](std::span<const uint8_t>) { return false; });
  settle(4'100);  // the next request is answered
  const size_t at_traffic = wire_log(server(), kAckRequest).size();
  for (int i = 0; i < 10; ++i) {
    device_sends(kServerA, 0, text("x"));
    settle(1'000);
  }
  EXPECT_EQ(wire_log(server(), kAckRequest).size(), at_traffic);
  (void)finish(start_read(h, 10));
}

TEST_F(ControlTest, BaudRateIsStoredAndSentOnlyWhenItChanges) {
  FileHandle* h = open_port();
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_BAUD_RATE, uint32_t{9600}), STATUS_SUCCESS);
  settle(5);
  EXPECT_TRUE(wire_log(server(), kSettings).empty());
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_BAUD_RATE, uint32_t{14400}), STATUS_SUCCESS);
  settle(5);
  const auto settings = wire_log(server(), kSettings);
  ASSERT_EQ(settings.size(), 1u);
  ASSERT_EQ(settings[0].payload.size(), 18u);
  EXPECT_EQ(settings[0].payload[4] & 0x0F, 0);  // no code for 14400
  EXPECT_EQ(get<uint32_t>(h, IOCTL_SERIAL_GET_BAUD_RATE), 14400u);
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_BAUD_RATE, uint32_t{115200}), STATUS_SUCCESS);
  settle(5);
  EXPECT_EQ(wire_log(server(), kSettings).back().payload[4] & 0x0F, 5);
  EXPECT_EQ(server().port_status(0).settings[4] & 0x0F, 5);
}

TEST_F(ControlTest, LineControlRefusalsAndSettings) {
  FileHandle* h = open_port();
  const auto lc = get<SERIAL_LINE_CONTROL>(h, IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(lc.StopBits, 0);
  EXPECT_EQ(lc.Parity, 0);
  EXPECT_EQ(lc.WordLength, 8);
  const SERIAL_LINE_CONTROL refused[] = {
      {2, 0, 5},  // two stop bits with 5 data bits
      {1, 0, 8},  // one and a half with 8
      {0, 0, 4}, {0, 0, 9}, {0, 5, 8}, {3, 0, 8},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(testing::SerialFixture::dword_of(Bytes{r.StopBits, r.Parity, r.WordLength, 0}));
    EXPECT_EQ(set(h, IOCTL_SERIAL_SET_LINE_CONTROL, r), STATUS_INVALID_PARAMETER);
  }
  settle(5);
  EXPECT_TRUE(wire_log(server(), kSettings).empty());
  EXPECT_EQ(port(0).LineControl, 3);
  // 7 data bits, even parity, one stop bit.
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{0, 2, 7}), STATUS_SUCCESS);
  EXPECT_EQ(port(0).LineControl, 0x1A);
  const uint16_t mode = port(0).ModeWord;
  EXPECT_EQ((mode >> 4) & 3, 2);
  EXPECT_NE(mode & 0x100, 0);
  EXPECT_EQ(mode & 0x200, 0);
  const auto back = get<SERIAL_LINE_CONTROL>(h, IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(back.Parity, 2);
  EXPECT_EQ(back.WordLength, 7);
  settle(5);
  EXPECT_EQ(wire_log(server(), kSettings).size(), 1u);
  // One and a half stop bits with 5 data bits reads back as 1.
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{1, 0, 5}), STATUS_SUCCESS);
  EXPECT_EQ(get<SERIAL_LINE_CONTROL>(h, IOCTL_SERIAL_GET_LINE_CONTROL).StopBits, 1);
}

TEST_F(ControlTest, ModemLinesAndBreakReachTheDevice) {
  FileHandle* h = open_port();
  struct Case {
    uint32_t code;
    std::optional<uint32_t> value;
    uint16_t command;
  };
  const Case cases[] = {
      {IOCTL_SERIAL_SET_DTR, std::nullopt, 0x12}, {IOCTL_SERIAL_CLR_DTR, std::nullopt, 0x22},
      {IOCTL_SERIAL_SET_RTS, std::nullopt, 0x14}, {IOCTL_SERIAL_CLR_RTS, std::nullopt, 0x24},
      {IOCTL_SERIAL_SET_MODEM_CONTROL, 3, 0x46},  {IOCTL_SERIAL_SET_MODEM_CONTROL, 0, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const NTSTATUS status = c.value ? set(h, c.code, *c.value) : control(h, c.code, {}, 0);
    EXPECT_EQ(status, STATUS_SUCCESS);
    settle(5);
    const auto sent = wire_log(server(), kModemControl);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().length, c.command);
  }
  EXPECT_EQ(control(h, IOCTL_SERIAL_SET_BREAK_ON, {}, 0), STATUS_SUCCESS);
  settle(5);
  EXPECT_EQ(wire_log(server(), kBreakOn).size(), 1u);
  EXPECT_TRUE(server().port_status(0).break_on);
  EXPECT_EQ(get<SERIAL_STATUS>(h, IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons,
            SERIAL_TX_WAITING_ON_BREAK);
  EXPECT_EQ(control(h, IOCTL_SERIAL_SET_BREAK_OFF, {}, 0), STATUS_SUCCESS);
  settle(5);
  EXPECT_FALSE(server().port_status(0).break_on);
}

TEST_F(ControlTest, HandshakeSelectionRefusesManualLines) {
  FileHandle* h = open_port();
  const uint16_t mode_before = port(0).ModeWord;
  // DTR handshake, RTS handshake and automatic receive flow control.
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{2, 0x82, 10, 20}), STATUS_SUCCESS);
  EXPECT_EQ(port(0).ModeWord, mode_before & ~0x0800);
  EXPECT_EQ(port(0).FlowWord, 0x1400);
  settle(5);
  EXPECT_EQ(wire_log(server(), kSettings).size(), 1u);
  EXPECT_EQ(control(h, IOCTL_SERIAL_SET_DTR, {}, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(control(h, IOCTL_SERIAL_CLR_RTS, {}, 0), STATUS_INVALID_PARAMETER);
  settle(5);
  EXPECT_TRUE(wire_log(server(), kModemControl).empty());
  const auto hf = get<SERIAL_HANDFLOW>(h, IOCTL_SERIAL_GET_HANDFLOW);
  EXPECT_EQ(hf.XonLimit, 10);
  EXPECT_EQ(hf.XoffLimit, 20);
  // Invalid bits are refused and change nothing.
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{0x80000004u & 0x7FFFFFFF, 0, 0, 0}),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{0, 0x20, 0, 0}),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(get<SERIAL_HANDFLOW>(h, IOCTL_SERIAL_GET_HANDFLOW).FlowReplace, 0x82u);
}

TEST_F(ControlTest, WaitMaskAndTimeoutRefusals) {
  FileHandle* h = open_port();
  EXPECT_EQ(set_wait_mask(h, 1u << 13), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(set_wait_mask(h, SERIAL_EV_VALID), STATUS_SUCCESS);
  EXPECT_EQ(get<uint32_t>(h, IOCTL_SERIAL_GET_WAIT_MASK), SERIAL_EV_VALID);
  EXPECT_EQ(set_timeouts(h, {MAXULONG, MAXULONG, MAXULONG, 0, 0}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(set_timeouts(h, {MAXULONG, MAXULONG, 7, 0, 0}), STATUS_SUCCESS);
  EXPECT_EQ(get<SERIAL_TIMEOUTS>(h, IOCTL_SERIAL_GET_TIMEOUTS).ReadTotalTimeoutConstant, 7u);
  EXPECT_EQ(purge(h, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(purge(h, 0x10), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlTest, RxflagMaskCarriesTheEventCharacter) {
  FileHandle* h = open_port();
  SERIAL_CHARS chars;
  chars.EventChar = '\r';
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_CHARS, chars), STATUS_SUCCESS);
  EXPECT_EQ(get<SERIAL_CHARS>(h, IOCTL_SERIAL_GET_CHARS).EventChar, '\r');
  EXPECT_EQ(set_wait_mask(h, SERIAL_EV_RXFLAG), STATUS_SUCCESS);
  EXPECT_EQ(port(0).EventWord, 0x81);
  EXPECT_EQ(port(0).SettingsChars[0], '\r');
  EXPECT_EQ(port(0).SettingsChars[1], '\r');
  EXPECT_EQ(set_wait_mask(h, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  EXPECT_EQ(port(0).EventWord, 0x8000);
  // The image goes with the next settings message.
  EXPECT_EQ(set(h, IOCTL_SERIAL_SET_BAUD_RATE, uint32_t{19200}), STATUS_SUCCESS);
  settle(5);
  const auto sent = wire_log(server(), kSettings);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload[9], '\r');
}

TEST_F(ControlTest, CommStatusCountsHeldBytesAndPendingOutput) {
  FileHandle* h = open_port(true);
  device_sends(kServerA, 0, text("12345"));
  server().set_receive_filter([](std::span<const uint8_t> d) { return d[0] == kData; });
  IoRequest* write = start_write(h, text("waiting"));
  settle(20);
  const auto status = get<SERIAL_STATUS>(h, IOCTL_SERIAL_GET_COMMSTATUS);
  EXPECT_EQ(status.AmountInInQueue, 5u);
  EXPECT_EQ(status.AmountInOutQueue, 1024u);
  EXPECT_EQ(status.Errors, 0u);
  io().cancel_all(h);
  EXPECT_EQ(finish(write, 0).status, STATUS_CANCELLED);
  EXPECT_EQ(get<SERIAL_STATUS>(h, IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, 0u);
}

TEST_F(ControlTest, StatsCountWhatMovedAndClear) {
  FileHandle* h = open_port();
  IoRequest* w = start_write(h, pattern(200));
  EXPECT_EQ(finish(start_read(h, 200)).information, 200u);
  EXPECT_EQ(finish(w).status, STATUS_SUCCESS);
  auto stats = get<SERIALPERF_STATS>(h, IOCTL_SERIAL_GET_STATS);
  EXPECT_EQ(stats.TransmittedCount, 200u);
  EXPECT_EQ(stats.ReceivedCount, 200u);
  EXPECT_EQ(stats.BufferOverrunErrorCount, 0u);
  EXPECT_EQ(control(h, IOCTL_SERIAL_CLEAR_STATS, {}, 0), STATUS_SUCCESS);
  stats = get<SERIALPERF_STATS>(h, IOCTL_SERIAL_GET_STATS);
  EXPECT_EQ(stats.TransmittedCount, 0u);
  EXPECT_EQ(stats.ReceivedCount, 0u);
}

TEST_F(ControlTest, PropertiesAndFixedAnswers) {
  FileHandle* h = open_port();
  const auto p = get<SERIAL_COMMPROP>(h, IOCTL_SERIAL_GET_PROPERTIES);
  EXPECT_EQ(p.PacketLength, 64);
  EXPECT_EQ(p.PacketVersion, 2);
  EXPECT_EQ(p.MaxBaud, 0x10000000u);
  EXPECT_EQ(p.SettableBaud, 0x10066BF2u);
  EXPECT_EQ(p.SettableStopParity, 0x0705);
  EXPECT_EQ(get<uint32_t>(h, IOCTL_SERIAL_CONFIG_SIZE), 0u);
  EXPECT_EQ(p.ServiceMask, 1u);
  EXPECT_EQ(p.ProvSubType, 1u);
  EXPECT_EQ(p.ProvCapabilities, 0xFFu);
  EXPECT_EQ(p.SettableParams, 0x7Fu);
  EXPECT_EQ(p.SettableData, 0x000F);
  // GET_MODEM_CONTROL reads bits 1-3 of the modem status, where the device
  // echoes the DTR (bit 1) and RTS (bit 2) the host drives: as DTR 1, RTS 2.
  EXPECT_EQ(get<uint32_t>(h, IOCTL_SERIAL_GET_MODEM_CONTROL), 0u);
  ASSERT_EQ(control(h, IOCTL_SERIAL_SET_DTR, {}, 0), STATUS_SUCCESS);
  ASSERT_EQ(control(h, IOCTL_SERIAL_SET_RTS, {}, 0), STATUS_SUCCESS);
  settle(50);
  EXPECT_EQ(get<uint32_t>(h, IOCTL_SERIAL_GET_MODEM_CONTROL), 3u);
  ASSERT_EQ(control(h, IOCTL_SERIAL_CLR_DTR, {}, 0), STATUS_SUCCESS);
  settle(50);
  EXPECT_EQ(get<uint32_t>(h, IOCTL_SERIAL_GET_MODEM_CONTROL), 2u);
  struct Case {
    uint32_t code;
    NTSTATUS status;
  };
  const Case cases[] = {
      {IOCTL_SERIAL_SET_XOFF, STATUS_NOT_IMPLEMENTED},
      {IOCTL_SERIAL_SET_XON, STATUS_NOT_IMPLEMENTED},
      {IOCTL_SERIAL_XOFF_COUNTER, STATUS_NOT_IMPLEMENTED},
      {IOCTL_SERIAL_GET_DTRRTS, STATUS_NOT_IMPLEMENTED},
      {IOCTL_SERIAL_LSRMST_INSERT, STATUS_NOT_IMPLEMENTED},
      {IOCTL_SERIAL_SET_QUEUE_SIZE, STATUS_SUCCESS},
      {IOCTL_SERIAL_RESET_DEVICE, STATUS_SUCCESS},
      {0x1B0084, STATUS_INVALID_PARAMETER},  // GET_COMMCONFIG
      {0x1B009C, STATUS_INVALID_PARAMETER},  // SET_FIFO_CONTROL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(control(h, c.code, {}, 0), c.status);
  }
}

TEST_F(ControlTest, ShortBuffersAreRefusedAndChangeNothing) {
  FileHandle* h = open_port();
  struct Case {
    uint32_t code;
    uint32_t in;
    uint32_t out;
  };
  const Case cases[] = {
      {IOCTL_SERIAL_SET_BAUD_RATE, 3, 0},     {IOCTL_SERIAL_SET_LINE_CONTROL, 2, 0},
      {IOCTL_SERIAL_SET_TIMEOUTS, 19, 0},     {IOCTL_SERIAL_GET_TIMEOUTS, 0, 19},
      {IOCTL_SERIAL_SET_HANDFLOW, 15, 0},     {IOCTL_SERIAL_GET_COMMSTATUS, 0, 19},
      {IOCTL_SERIAL_GET_PROPERTIES, 0, 63},   {IOCTL_SERIAL_GET_STATS, 0, 23},
      {IOCTL_SERIAL_SET_MODEM_CONTROL, 3, 0}, {IOCTL_SERIAL_IMMEDIATE_CHAR, 0, 0},
      {IOCTL_SERIAL_SET_CHARS, 5, 0},         {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(control(h, c.code, Bytes(c.in, 0xFF), c.out), STATUS_BUFFER_TOO_SMALL);
  }
  settle(5);
  EXPECT_EQ(port(0).CurrentBaud, 9600u);
  EXPECT_TRUE(wire_log(server()).empty() || wire_log(server(), kSettings).empty());
}

}  // namespace
}  // namespace velto::portdriver
