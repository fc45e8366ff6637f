// The port driver on the host kernel, end to end: an application's requests
// go through the I/O manager to a COM port, over real UDP on loopback, to the
// device server emulator running as a separate process whose serial port
// echoes what the host writes. It covers the open and close handshakes, data
// written and read back, queued reads and their cancellation, event waits,
// CancelIo and cleanup, several application threads using one handle at
// once, a mebibyte echoed whole, the read timeouts, and writes that a silent
// device leaves pending until they are cancelled or time out. The driver runs
// with its real threads, so the suites' names start with "Host" and the
// ThreadSanitizer pass runs them; timing belongs to the simulation tests, so
// every wait here is only a generous bound.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/store_layout.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel/io_manager.h"
#include "platform/store/store.h"
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"
#include "tests/host_driver_rig.h"

namespace {

using namespace velto;
using namespace velto::portdriver;
using platform::FileHandle;
using platform::IoRequest;
using platform::NTSTATUS;
using platform::STATUS_CANCELLED;
using platform::STATUS_SUCCESS;
using platform::STATUS_TIMEOUT;
using Bytes = std::vector<uint8_t>;
using velto::testing::eventually;

// 127.0.0.2:519 as /proc/net/udp spells a bound local address.
constexpr std::u16string_view kComName = u"COM3";  // no PortName in the store
// A request that has not completed by then never will: the bound only keeps
// a broken build from hanging the suite.
constexpr int64_t kRequestBoundMs = 15'000;

Bytes text(const char* s) {
  return Bytes(s, s + std::strlen(s));
}

int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Random bytes: with no pattern to fall back into step with, a byte lost,
// repeated or moved shows at once.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Reads that wait for their first byte, at most a second, and return with
// it and whatever else is held then.
constexpr SERIAL_TIMEOUTS kReturnOnFirstByte{.ReadIntervalTimeout = MAXULONG,
                                             .ReadTotalTimeoutMultiplier = MAXULONG,
                                             .ReadTotalTimeoutConstant = 1000};

// How a request ended. timed_out: it had not completed within the bound,
// and is still held.
struct Outcome {
  NTSTATUS status = platform::STATUS_PENDING;
  uintptr_t information = 0;
  Bytes output;
  bool timed_out = false;
};

// A stream's writes and reads: a few writes outstanding, each at most 4 KiB,
// and reads of at most 4 KiB.
constexpr size_t kStreamWritesOutstanding = 4;
constexpr size_t kStreamWriteMax = 4096;
constexpr uint32_t kStreamReadMax = 4096;
constexpr size_t kStreamPauses = 2;  // the reader lets the echo back up this often

// --- the rig ------------------------------------------------------------------
// The emulator, the host kernel with the driver loaded, an I/O manager, and
// COM3 open. Every helper may be called from any application thread.

class HostSerialEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "UDP port 519 needs root";
    ASSERT_NO_FATAL_FAILURE(rig_.start());
    ASSERT_EQ(io().open(kComName, 0, &handle_), STATUS_SUCCESS) << link_state();
  }

  // Closes and unloads even after a failed assertion, so that no driver
  // thread is left running when the kernel goes. The rig fails the run when
  // the driver leaves a pool block behind at unload.
  void TearDown() override {
    if (handle_) {
      EXPECT_EQ(io().close(handle_), STATUS_SUCCESS);
    }
    rig_.stop();
  }

  DriverState& ds() { return rig_.ds(); }
  PortExtension& port() { return *ds().Ports[0]; }
  platform::IoManager& io() { return rig_.io(); }

  std::string link_state() {
    const LinkCounters& c = ds().LinkStats[0];
    return "PortState " + std::to_string(port().PortState.load()) + ", sent " +
           std::to_string(c.sent.load()) + ", received " + std::to_string(c.received.load()) +
           ", out of order " + std::to_string(c.out_of_order.load()) + ", repeats " +
           std::to_string(c.repeats.load()) + ", unmatched " +
           std::to_string(ds().UnmatchedDatagrams.load());
  }

  // --- requests
  IoRequest* start_read(uint32_t length) {
    return io().start(handle_, platform::IRP_MJ::READ, {.length = length}, {}, length);
  }
  IoRequest* start_write(const Bytes& bytes) {
    return io().start(handle_, platform::IRP_MJ::WRITE,
                      {.length = static_cast<uint32_t>(bytes.size())}, bytes, 0);
  }
  IoRequest* start_control(uint32_t code, const Bytes& input, uint32_t output) {
    return io().start(handle_, platform::IRP_MJ::DEVICE_CONTROL,
                      {.length = static_cast<uint32_t>(input.size()), .control_code = code}, input,
                      output);
  }
  IoRequest* start_wait() { return start_control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4); }
  NTSTATUS set_wait_mask(uint32_t mask) {
    Bytes input(4);
    std::memcpy(input.data(), &mask, 4);
    return finish(start_control(IOCTL_SERIAL_SET_WAIT_MASK, input, 0)).status;
  }

  // Collects a request and releases it; one that has not completed within
  // the bound is kept, since only a completed request may be released.
  Outcome finish(IoRequest* request, int64_t bound_ms = kRequestBoundMs) {
    Outcome outcome;
    platform::IO_STATUS_BLOCK io_status;
    outcome.status =
        io().wait(request, platform::relative_ms(bound_ms), &io_status, &outcome.output);
    // A request may itself end with STATUS_TIMEOUT (a read or write
    // timeout); only one the wait did not collect is still pending.
    if (outcome.status == STATUS_TIMEOUT && !request->collected) {
      outcome.timed_out = true;
      return outcome;
    }
    outcome.information = io_status.Information;
    io().release(request);
    return outcome;
  }

  // Looks at the request until it has completed, as an application that
  // polls rather than waits; false if it never did.
  bool poll_until_completed(IoRequest* request) {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestBoundMs);
    while (!io().completed(request)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
  }

  // Writes bytes and reads as many back through the emulator's loopback.
  Outcome echo(const Bytes& bytes) {
    IoRequest* read = start_read(static_cast<uint32_t>(bytes.size()));
    const Outcome write = finish(start_write(bytes));
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.information, bytes.size());
    return finish(read);
  }

  // Bytes that writes handed over and whose writes have not ended yet.
  uint32_t queued_tx_bytes() {
    const platform::KIRQL irql = rig_.kernel().acquire_cancel_spin_lock();
    const uint32_t bytes = port().QueuedTxBytes;
    rig_.kernel().release_cancel_spin_lock(irql);
    return bytes;
  }

  // The emulator's answer to one control command. Test thread only.
  std::string control(const std::string& command) { return rig_.command(command); }

  // --- settings and counts
  NTSTATUS set_timeouts(const SERIAL_TIMEOUTS& timeouts) {
    Bytes input(sizeof timeouts);
    std::memcpy(input.data(), &timeouts, sizeof timeouts);
    return finish(start_control(IOCTL_SERIAL_SET_TIMEOUTS, input, 0)).status;
  }
  SERIAL_STATUS comm_status() {
    const Outcome got =
        finish(start_control(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)));
    SERIAL_STATUS status;
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.output.size(), sizeof status);
    std::memcpy(&status, got.output.data(), std::min(sizeof status, got.output.size()));
    return status;
  }

  // --- streams
  // Writes data in writes of random length, a few outstanding at a time;
  // each must end whole. Stops early once stop is set (the reader failed or
  // time ran out) and cancels what is still outstanding. Returns what went
  // wrong, or an empty string.
  std::string write_stream(const Bytes& data, const std::atomic<bool>& stop) {
    std::mt19937 random(1);
    std::uniform_int_distribution<size_t> length(1, kStreamWriteMax);
    std::deque<std::pair<IoRequest*, size_t>> outstanding;
    std::string fault;
    for (size_t offset = 0;
         fault.empty() && !stop.load() && (offset < data.size() || !outstanding.empty());) {
      if (offset < data.size() && outstanding.size() < kStreamWritesOutstanding) {
        const size_t n = std::min(length(random), data.size() - offset);
        const auto first = data.begin() + static_cast<ptrdiff_t>(offset);
        outstanding.emplace_back(start_write(Bytes(first, first + static_cast<ptrdiff_t>(n))), n);
        offset += n;
        continue;
      }
      const auto [request, n] = outstanding.front();
      const Outcome w = finish(request);
      if (w.timed_out) {
        fault = "a write of " + std::to_string(n) + " bytes did not end";
        break;
      }
      outstanding.pop_front();
      if (w.status != STATUS_SUCCESS || w.information != n)
        fault = "a write of " + std::to_string(n) + " bytes ended with status " +
                std::to_string(platform::status_code(w.status)) + " and " +
                std::to_string(w.information) + " bytes";
    }
    for (const auto& [request, n] : outstanding) {
      (void)io().cancel(request);
      if (finish(request).timed_out) fault += "; a cancelled write did not end";
    }
    return fault;
  }

  // Reads the echo of what write_stream writes, in reads of random length,
  // and compares it with the data as it comes; *received counts the bytes
  // that matched. Twice on the way it stops reading until the echo backs
  // up. Returns what went wrong, or an empty string.
  std::string read_stream(const Bytes& data, const std::atomic<bool>& stop, size_t* received) {
    std::mt19937 random(2);
    std::uniform_int_distribution<uint32_t> length(1, kStreamReadMax);
    size_t pauses = 0;
    while (*received < data.size() && !stop.load()) {
      if (pauses < kStreamPauses && *received >= data.size() * (pauses + 1) / (kStreamPauses + 1)) {
        ++pauses;
        let_the_echo_back_up();
      }
      const uint32_t n = length(random);
      const Outcome r = finish(start_read(n));
      if (r.timed_out) return "a read did not end";
      // Nothing for a second ends a read with STATUS_TIMEOUT and no bytes.
      const bool ended =
          r.status == STATUS_SUCCESS || (r.status == STATUS_TIMEOUT && r.information == 0);
      if (!ended || r.information != r.output.size() || r.information > n)
        return "a read of " + std::to_string(n) + " bytes ended with status " +
               std::to_string(platform::status_code(r.status)) + " and " +
               std::to_string(r.information) + " bytes";
      if (r.information > data.size() - *received)
        return "more came back than was written: " + std::to_string(*received + r.information);
      const auto at = data.begin() + static_cast<ptrdiff_t>(*received);
      const auto differs = std::mismatch(r.output.begin(), r.output.end(), at);
      if (differs.first != r.output.end())
        return "the echo differs from the data at byte " +
               std::to_string(*received + static_cast<size_t>(differs.first - r.output.begin()));
      *received += r.information;
    }
    return {};
  }

  // Leaves the echo unread until it backs up all the way: the driver's ring
  // fills and drops what the emulator sends, the emulator's buffer fills and
  // it holds back what the host writes, and the host sends that again. The
  // bound keeps a broken build from hanging; the test counts what happened.
  void let_the_echo_back_up() {
    const auto resent = [this] { return ds().LinkStats[0].resent.load(); };
    const uint64_t before = resent();
    (void)eventually([&] { return resent() > before; });
  }

  // A counter from the emulator's status line ("... held_back=N ..."), or -1.
  // Test thread only.
  int64_t devsim_counter(const std::string& name) {
    const std::string status = control("status");
    const size_t at = status.find(" " + name + "=");
    if (at == std::string::npos) return -1;
    return std::strtoll(status.c_str() + at + name.size() + 2, nullptr, 10);
  }

  // After the device left a write unanswered (it was cancelled or timed
  // out), the port goes on: a next write ends whole and its bytes come back
  // intact. Before them may come a start of the unanswered write, whose chunk
  // in flight the device gets once it answers again, and nothing else.
  // `unanswered` reported `sent` of its bytes: exactly those come back
  // before the next write's.
  void expect_port_goes_on_after(const Bytes& unanswered, size_t sent) {
    ASSERT_EQ(set_timeouts(kReturnOnFirstByte), STATUS_SUCCESS);
    const Bytes next = text("the port goes on");
    const Outcome write = finish(start_write(next));
    EXPECT_EQ(write.status, STATUS_SUCCESS) << link_state();
    EXPECT_EQ(write.information, next.size());
    Bytes echo;
    const auto ends_with_next = [&] {
      return echo.size() >= next.size() &&
             std::equal(next.begin(), next.end(), echo.end() - static_cast<ptrdiff_t>(next.size()));
    };
    for (int reads = 0; reads < 1000 && !ends_with_next(); ++reads) {
      const Outcome r = finish(start_read(64));
      if (r.timed_out || r.information == 0) break;  // nothing came for a second
      echo.insert(echo.end(), r.output.begin(), r.output.end());
    }
    ASSERT_TRUE(ends_with_next()) << echo.size() << " bytes came back; " << link_state();
    const size_t before = echo.size() - next.size();
    EXPECT_EQ(before, sent) << "the device got other bytes than the write reported";
    EXPECT_TRUE(std::equal(
        echo.begin(), echo.begin() + static_cast<ptrdiff_t>(std::min(before, unanswered.size())),
        unanswered.begin()))
        << "what came before the next write's bytes is not a start of the unanswered write";
    EXPECT_EQ(comm_status().AmountInOutQueue, 0u);
    EXPECT_EQ(queued_tx_bytes(), 0u);
  }

  velto::testing::HostDriverRig rig_{VELTO_DEVSIM};
  FileHandle* handle_ = nullptr;
};

uint32_t dword_of(const Bytes& b) {
  uint32_t v = 0;
  if (b.empty()) return v;  // a cancelled request returns no buffer at all
  std::memcpy(&v, b.data(), std::min<size_t>(4, b.size()));
  return v;
}

// --- open, echo, close ----------------------------------------------------------

TEST_F(HostSerialEndToEnd, OpenAndCloseAreAnsweredAndThePortOpensAgainAndEchoes) {
  EXPECT_EQ(port().PortState.load(), PORT_OPEN | LINK_OPEN);
  // A fresh session with nothing written sends nothing but its handshakes,
  // so each handshake answered at its first attempt adds one datagram. The
  // counter moves just after the send, which may be after the reply.
  const auto sent = [this] { return ds().LinkStats[0].sent.load(); };
  ASSERT_TRUE(eventually([&] { return sent() >= 1; }));
  EXPECT_EQ(sent(), 1u) << "the open took more than one attempt";
  ASSERT_EQ(io().close(handle_), STATUS_SUCCESS);
  handle_ = nullptr;
  EXPECT_EQ(port().PortState.load(), 0);
  ASSERT_TRUE(eventually([&] { return sent() >= 2; }));
  EXPECT_EQ(sent(), 2u) << "the close took more than one attempt";

  ASSERT_EQ(io().open(kComName, 0, &handle_), STATUS_SUCCESS) << link_state();
  EXPECT_EQ(port().PortState.load(), PORT_OPEN | LINK_OPEN);
  for (const char* message : {"hello, device", "and again"}) {
    const Outcome read = echo(text(message));
    EXPECT_EQ(read.status, STATUS_SUCCESS) << link_state();
    EXPECT_EQ(read.output, text(message));
  }
  // Loopback UDP neither loses nor reorders: every datagram of the echo
  // carried the sequence the receiver expected.
  EXPECT_EQ(ds().LinkStats[0].out_of_order.load(), 0u) << link_state();
}

// --- queued reads -----------------------------------------------------------------

TEST_F(HostSerialEndToEnd, QueuedReadsTakeTheEchoInOrderAroundCancelledOnes) {
  // The first read is current; the others wait in the queue.
  IoRequest* reads[4] = {start_read(3), start_read(3), start_read(3), start_read(3)};
  EXPECT_FALSE(io().completed(reads[2]));
  EXPECT_TRUE(io().cancel(reads[2]));
  const Outcome cancelled = finish(reads[2]);
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled.information, 0u);

  const Outcome write = finish(start_write(text("abcdefghi")));
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  EXPECT_EQ(finish(reads[0]).output, text("abc"));
  EXPECT_EQ(finish(reads[1]).output, text("def"));
  EXPECT_EQ(finish(reads[3]).output, text("ghi"));

  // Cancelling the current read hands the next one the bytes.
  IoRequest* current = start_read(2);
  IoRequest* next = start_read(2);
  EXPECT_TRUE(io().cancel(current));
  EXPECT_EQ(finish(current).status, STATUS_CANCELLED);
  EXPECT_EQ(finish(start_write(text("xy"))).status, STATUS_SUCCESS);
  const Outcome last = finish(next);
  EXPECT_EQ(last.status, STATUS_SUCCESS);
  EXPECT_EQ(last.output, text("xy"));
}

// --- event waits, CancelIo and cleanup -----------------------------------------------

TEST_F(HostSerialEndToEnd, AWaitForRxcharEndsWhenTheEchoArrives) {
  ASSERT_EQ(set_wait_mask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  IoRequest* wait = start_wait();
  EXPECT_FALSE(io().completed(wait));  // nothing was written yet
  EXPECT_EQ(finish(start_write(text("z"))).status, STATUS_SUCCESS);
  const Outcome woken = finish(wait);
  EXPECT_EQ(woken.status, STATUS_SUCCESS) << link_state();
  EXPECT_EQ(woken.information, 4u);
  EXPECT_EQ(dword_of(woken.output), SERIAL_EV_RXCHAR);
  EXPECT_EQ(finish(start_read(1)).output, text("z"));
}

TEST_F(HostSerialEndToEnd, CancelIoAndCleanupEndAPendingWaitAndRead) {
  ASSERT_EQ(set_wait_mask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  IoRequest* wait = start_wait();
  IoRequest* read = start_read(4);
  io().cancel_all(handle_);
  EXPECT_EQ(finish(wait).status, STATUS_CANCELLED);
  EXPECT_EQ(finish(read).status, STATUS_CANCELLED);

  wait = start_wait();
  read = start_read(4);
  EXPECT_FALSE(io().completed(wait));
  ASSERT_EQ(io().close(handle_), STATUS_SUCCESS);
  handle_ = nullptr;
  EXPECT_EQ(finish(wait).status, STATUS_CANCELLED);
  EXPECT_EQ(finish(read).status, STATUS_CANCELLED);

  ASSERT_EQ(io().open(kComName, 0, &handle_), STATUS_SUCCESS) << link_state();
  EXPECT_EQ(echo(text("still works")).output, text("still works"));
}

// --- several application threads on one handle -------------------------------------------
//
// A writer sends frames: frame k is frame_length(k) bytes, every one of value
// k + 1, one write each, so each frame is one chunk and reaches the echo
// whole or not at all. Cancelled reads may swallow bytes, so a reader sees
// the echo with gaps, but never out of order, twice, or broken inside: a
// frame that a successful read holds with other frames on both sides of it
// must be whole.

constexpr int kFrames = 200;                         // frame values stay below 255; even
constexpr int kFramesWhileCancelling = kFrames / 2;  // even
constexpr int kCancellerRounds = 100;
constexpr uint32_t kReaderRounds = 1000;
constexpr uint32_t kSwallowAll = 4000;  // longer than everything the writer sends

size_t frame_length(int k) {
  return 1 + static_cast<size_t>(k * 7 % 24);
}
Bytes frame(int k) {
  return Bytes(frame_length(k), static_cast<uint8_t>(k + 1));
}

// Checks pieces of the echo (successful reads, in the order their bytes came)
// against the frame stream; returns what is wrong, or an empty string.
class FrameChecker {
 public:
  std::string add(const Bytes& piece) {
    for (size_t i = 0; i < piece.size();) {
      size_t end = i;
      while (end < piece.size() && piece[end] == piece[i]) ++end;
      const bool inner = i > 0 && end < piece.size();
      if (std::string error = add_run(piece[i], end - i, i == 0, inner); !error.empty())
        return error;
      i = end;
    }
    return {};
  }

 private:
  std::string add_run(uint8_t value, size_t length, bool continues, bool inner) {
    const int k = value - 1;
    if (value == 0 || k >= kFrames + 1) return "byte " + std::to_string(value) + " was never sent";
    if (continues && value == last_value_) {
      run_ += length;
    } else if (value <= last_value_) {
      return "frame " + std::to_string(k) + " after frame " + std::to_string(last_value_ - 1);
    } else {
      run_ = length;
    }
    last_value_ = value;
    if (run_ > frame_length(k)) return "frame " + std::to_string(k) + " came longer than sent";
    if (inner && run_ != frame_length(k)) return "frame " + std::to_string(k) + " came broken";
    return {};
  }

  uint8_t last_value_ = 0;
  size_t run_ = 0;
};

// What one application thread saw; read by the test once the thread ended.
struct ThreadLog {
  std::vector<std::string> faults;
  int succeeded = 0;
  int cancelled = 0;
  void fault(std::string what) { faults.push_back(std::move(what)); }
};

// A read ends whole, or cancelled with the bytes it took before (fewer
// than it asked for).
void check_read(ThreadLog& log, const Outcome& r, size_t length, const char* who) {
  if (r.timed_out) return log.fault(std::string(who) + ": a read did not end");
  if (r.status == STATUS_CANCELLED && r.output.size() == r.information &&
      (r.information < length || r.information == 0)) {
    ++log.cancelled;
    return;
  }
  if (r.status != STATUS_SUCCESS || r.information != length || r.output.size() != length)
    return log.fault(std::string(who) + ": read ended with status " +
                     std::to_string(platform::status_code(r.status)) + " and " +
                     std::to_string(r.information) + " of " + std::to_string(length) + " bytes");
  ++log.succeeded;
}

// A write ends whole, or cancelled with nothing or with its one chunk,
// which was in flight and reaches the device.
void check_write(ThreadLog& log, const Outcome& w, size_t length) {
  if (w.timed_out) return log.fault("a write did not end");
  if (w.status == STATUS_CANCELLED && (w.information == 0 || w.information == length)) {
    ++log.cancelled;
    return;
  }
  if (w.status != STATUS_SUCCESS || w.information != length)
    return log.fault("write ended with status " + std::to_string(platform::status_code(w.status)) +
                     " and " + std::to_string(w.information) + " of " + std::to_string(length) +
                     " bytes");
  ++log.succeeded;
}

TEST_F(HostSerialEndToEnd, ThreadsWriteReadAndCancelOnOneHandleAtOnce) {
  ASSERT_EQ(set_wait_mask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  std::atomic<bool> canceller_done{false};
  std::atomic<bool> reader_stop{false};
  std::atomic<bool> reader_done{false};
  ThreadLog writer_log, reader_log, canceller_log;
  std::vector<Bytes> pieces;  // the reader's successful reads, in order

  // Two writes outstanding at a time, and now and then the wait mask set
  // again. Half of the frames go out while the canceller runs, and some of
  // those are cancelled by the writer itself; the rest go out after it.
  std::thread writer([&] {
    for (int k = 0; k < kFrames; k += 2) {
      if (k == kFramesWhileCancelling) {
        while (!canceller_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      IoRequest* writes[2] = {start_write(frame(k)), start_write(frame(k + 1))};
      // The second most likely still waits behind the first.
      if (k < kFramesWhileCancelling && k % 10 == 2) (void)io().cancel(writes[1]);
      // The mask again, through the queue that the canceller's waits take.
      if (k % 8 == 0 && set_wait_mask(SERIAL_EV_RXCHAR) != STATUS_SUCCESS)
        writer_log.fault("setting the wait mask failed");
      for (int i = 0; i < 2; ++i) check_write(writer_log, finish(writes[i]), frame_length(k + i));
    }
  });
  // Two reads outstanding at a time, collected in the order they were made.
  // In every other round the second one is polled until it is done, then
  // collected without waiting, or released unseen (its bytes are a gap to
  // the checker): the completing thread may still be finishing with it.
  std::thread reader([&] {
    const auto take = [&](const Outcome& r, uint32_t length) {
      check_read(reader_log, r, length, "reader");
      if (!r.output.empty()) pieces.push_back(r.output);
    };
    for (uint32_t round = 0; round < kReaderRounds && !reader_stop.load(); ++round) {
      const uint32_t lengths[2] = {1 + round % 17, 1 + (round * 5) % 13};
      IoRequest* reads[2] = {start_read(lengths[0]), start_read(lengths[1])};
      take(finish(reads[0]), lengths[0]);
      if (round % 2 == 0) {
        take(finish(reads[1]), lengths[1]);
      } else if (!poll_until_completed(reads[1])) {
        reader_log.fault("a polled read did not end");
      } else if (round % 4 == 3) {
        io().release(reads[1]);
      } else {
        const Outcome r = finish(reads[1], 0);
        if (r.timed_out) reader_log.fault("a read that reported completion timed out");
        take(r, lengths[1]);
      }
    }
    reader_done = true;
  });
  // Each round: a read that can never fill and a wait; then, every other
  // round, a cancel of that read alone, and a cancel of everything the
  // handle has pending.
  std::thread canceller([&] {
    for (int round = 0; round < kCancellerRounds; ++round) {
      IoRequest* swallow = start_read(kSwallowAll);
      IoRequest* wait = start_wait();
      if (round % 4 < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (round % 2 == 0) (void)io().cancel(swallow);
      io().cancel_all(handle_);
      const Outcome r = finish(swallow);
      check_read(canceller_log, r, kSwallowAll, "canceller");
      if (r.status != STATUS_CANCELLED) canceller_log.fault("a read that cannot fill ended");
      const Outcome w = finish(wait);
      // A wait ends with RXCHAR, or with 0 when the writer set the mask.
      const uint32_t events = dword_of(w.output);
      const bool woken = w.status == STATUS_SUCCESS && (events == SERIAL_EV_RXCHAR || events == 0);
      if (w.timed_out || (!woken && w.status != STATUS_CANCELLED))
        canceller_log.fault("a wait ended with status " +
                            std::to_string(platform::status_code(w.status)));
    }
    canceller_done = true;
  });

  canceller.join();
  writer.join();
  reader_stop = true;
  // The reader's last reads wait for bytes that may never come.
  EXPECT_TRUE(eventually([&] {
    io().cancel_all(handle_);
    return reader_done.load();
  }));
  reader.join();

  for (const ThreadLog* log : {&writer_log, &reader_log, &canceller_log}) {
    for (const std::string& fault : log->faults) ADD_FAILURE() << fault;
  }
  EXPECT_EQ(canceller_log.cancelled, kCancellerRounds);
  EXPECT_GE(writer_log.succeeded, kFrames - kFramesWhileCancelling);
  EXPECT_EQ(queued_tx_bytes(), 0u) << "every write ended, yet bytes are still counted as queued";
  FrameChecker checker;
  for (const Bytes& piece : pieces) {
    const std::string error = checker.add(piece);
    ASSERT_TRUE(error.empty()) << error;
  }

  // What is left of the echo still comes in order, up to one more frame
  // that nobody cancels.
  const int last = kFrames;
  EXPECT_EQ(finish(start_write(frame(last))).status, STATUS_SUCCESS);
  size_t last_bytes = 0;
  for (uint32_t i = 0; i < kSwallowAll && last_bytes < frame_length(last); ++i) {
    const Outcome r = finish(start_read(1));
    ASSERT_EQ(r.status, STATUS_SUCCESS) << link_state();
    ASSERT_EQ(r.output.size(), 1u);
    const std::string error = checker.add(r.output);
    ASSERT_TRUE(error.empty()) << error;
    if (r.output[0] == last + 1) ++last_bytes;
  }
  EXPECT_EQ(last_bytes, frame_length(last));
  EXPECT_EQ(ds().LinkStats[0].out_of_order.load(), 0u) << link_state();
}

// --- a mebibyte echoed ---------------------------------------------------------------
//
// One thread writes a mebibyte of random bytes while another reads the echo
// back with reads that return on their first byte: every byte comes back
// once and in order, and every write ends whole. Neither side throttles:
// the emulator holds back what it has no room to echo, and the driver leaves
// echo data its ring has no room for to the device's resend.

// VELTO_ECHO_BYTES sets another amount, for a quick look or a long run; at
// least 128 KiB, so that the writer can still run ahead of the paused reader
// by more than the emulator's buffer and the driver's ring hold together.
size_t echo_bytes() {
  constexpr size_t kEchoBytes = size_t{1} << 20;
  constexpr size_t kEchoBytesMin = size_t{128} << 10;
  const char* text = std::getenv("VELTO_ECHO_BYTES");
  if (text == nullptr) return kEchoBytes;
  return std::max<size_t>(std::strtoull(text, nullptr, 10), kEchoBytesMin);
}
constexpr auto kEchoGiveUp = std::chrono::seconds(120);

TEST_F(HostSerialEndToEnd, AMebibyteWrittenComesBackOnceAndInOrder) {
  ASSERT_EQ(set_timeouts(kReturnOnFirstByte), STATUS_SUCCESS);
  const Bytes data = random_bytes(echo_bytes(), 3);
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::string write_fault, read_fault;
  size_t received = 0;
  const auto started = std::chrono::steady_clock::now();
  std::thread writer([&] {
    write_fault = write_stream(data, stop);
    if (!write_fault.empty()) stop = true;
    ++ended;
  });
  std::thread reader([&] {
    read_fault = read_stream(data, stop, &received);
    if (!read_fault.empty()) stop = true;
    ++ended;
  });
  while (ended.load() < 2 && std::chrono::steady_clock::now() - started < kEchoGiveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool gave_up = ended.load() < 2;
  stop = true;
  writer.join();
  reader.join();

  EXPECT_FALSE(gave_up) << "gave up after " << ms_since(started) << " ms with " << received
                        << " of " << data.size() << " bytes back; " << link_state();
  EXPECT_TRUE(write_fault.empty()) << write_fault << "; " << link_state();
  EXPECT_TRUE(read_fault.empty()) << read_fault << "; " << link_state();
  EXPECT_EQ(received, data.size());
  const SERIAL_STATUS status = comm_status();
  EXPECT_EQ(status.AmountInInQueue, 0u) << "more came back than was written";
  EXPECT_EQ(status.AmountInOutQueue, 0u);
  EXPECT_EQ(queued_tx_bytes(), 0u);
  RecordProperty("echo_ms", std::to_string(ms_since(started)));
  // The pauses made both ends hold data back, and nothing was lost for it.
  EXPECT_GT(ds().LinkStats[0].dropped_ring_full.load(), 0u) << link_state();
  EXPECT_GT(ds().LinkStats[0].resent.load(), 0u) << link_state();
  EXPECT_GT(devsim_counter("held_back"), 0) << control("status");
}

// --- read timeouts -------------------------------------------------------------------

TEST_F(HostSerialEndToEnd, ReadsEndByTheirTimeouts) {
  // Interval MAXULONG with no totals: a read returns at once with what is
  // held, here nothing, and later what the echo left.
  ASSERT_EQ(set_timeouts({.ReadIntervalTimeout = MAXULONG}), STATUS_SUCCESS);
  IoRequest* at_once = start_read(100);
  EXPECT_TRUE(io().completed(at_once));
  const Outcome nothing = finish(at_once);
  EXPECT_EQ(nothing.status, STATUS_SUCCESS);
  EXPECT_EQ(nothing.information, 0u);
  EXPECT_EQ(finish(start_write(text("abc"))).status, STATUS_SUCCESS);
  ASSERT_TRUE(eventually([this] { return comm_status().AmountInInQueue == 3; })) << link_state();
  IoRequest* held = start_read(100);
  EXPECT_TRUE(io().completed(held));
  EXPECT_EQ(finish(held).output, text("abc"));

  // A total timeout with nothing coming: the read ends when it expires.
  ASSERT_EQ(set_timeouts({.ReadTotalTimeoutConstant = 300}), STATUS_SUCCESS);
  const auto started = std::chrono::steady_clock::now();
  const Outcome expired = finish(start_read(10));
  const int64_t waited_ms = ms_since(started);
  EXPECT_EQ(expired.status, STATUS_TIMEOUT);
  EXPECT_EQ(expired.information, 0u);
  EXPECT_GE(waited_ms, 250) << "a 300 ms total timeout ended the read early";
  EXPECT_LT(waited_ms, 5000);

  // An interval timeout: 10 of 100 bytes come, then nothing.
  ASSERT_EQ(set_timeouts({.ReadIntervalTimeout = 50}), STATUS_SUCCESS);
  IoRequest* read = start_read(100);
  EXPECT_EQ(finish(start_write(text("0123456789"))).status, STATUS_SUCCESS);
  const Outcome partial = finish(read);
  EXPECT_EQ(partial.status, STATUS_TIMEOUT) << link_state();
  EXPECT_EQ(partial.information, 10u);
  EXPECT_EQ(partial.output, text("0123456789"));
}

// --- a device that stops answering --------------------------------------------------------

// Each starts with an echo, so that the device expects the successor of its
// sequence: a next write whose chunk skipped the unanswered one would be
// refused, and the port would not go on.

// The first chunk went while the device was silent: it is in flight, the
// cancel counts it, and the device gets it once it answers again.
TEST_F(HostSerialEndToEnd, AWriteTheDeviceLeavesUnansweredIsCancelledWithItsChunkInFlight) {
  ASSERT_EQ(echo(text("before the silence")).output, text("before the silence"));
  ASSERT_EQ(control("silent"), "ok");
  const Bytes unanswered = random_bytes(300, 4);  // three chunks
  IoRequest* write = start_write(unanswered);
  EXPECT_TRUE(finish(write, 300).timed_out) << "a write ended with the device silent";
  EXPECT_TRUE(io().cancel(write));
  const Outcome cancelled = finish(write);
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled.information, 128u);
  ASSERT_EQ(control("answer"), "ok");
  expect_port_goes_on_after(unanswered, cancelled.information);
}

TEST_F(HostSerialEndToEnd, AWriteTheDeviceLeavesUnansweredEndsByItsTotalTimeout) {
  ASSERT_EQ(echo(text("before the silence")).output, text("before the silence"));
  ASSERT_EQ(set_timeouts({.WriteTotalTimeoutConstant = 300}), STATUS_SUCCESS);
  ASSERT_EQ(control("silent"), "ok");
  const Bytes unanswered = random_bytes(10, 5);
  const auto started = std::chrono::steady_clock::now();
  const Outcome expired = finish(start_write(unanswered));
  const int64_t waited_ms = ms_since(started);
  EXPECT_EQ(expired.status, STATUS_TIMEOUT);
  EXPECT_EQ(expired.information, 10u) << "its one chunk is in flight";
  EXPECT_GE(waited_ms, 250) << "a 300 ms write timeout ended the write early";
  EXPECT_LT(waited_ms, 5000);
  ASSERT_EQ(control("answer"), "ok");
  expect_port_goes_on_after(unanswered, expired.information);
}

}  // namespace
