// The lossless soak, swept over seeds: an application writes 1 MiB through
// an open port and reads it back through the emulator's loopback, while the
// simulated network loses, duplicates, reorders and clogs datagrams both
// ways (the seed's swarm mix: up to 20 % loss and 10 % duplication) and a
// third thread keeps changing settings, toggling DTR and RTS and sending
// breaks. Every byte must come back exactly once and in order, every write
// must complete with its full length, and nothing may leak.
//
// Seeds: SOAK_SEEDS=first-last (default 1-200); SIM_SEED=<seed> replays one.
// SOAK_BYTES changes the amount (default 1 MiB) for quick local runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "portdriver/serial/serial_fixture.h"

namespace velto::portdriver::testing {
namespace {

using platform::sim::Random;

size_t soak_bytes() {
  if (const char* env = std::getenv("SOAK_BYTES"); env && *env) return std::strtoull(env, nullptr, 0);
  return 1 << 20;
}

// With no progress for this long the stream is stuck: bytes were lost.
constexpr int64_t kStallMs = 60'000;

class SerialSoak : public SerialFixture, public ::testing::WithParamInterface<uint64_t> {
 protected:
  platform::sim::SimOptions options() override {
    return platform::sim::sweep_options(GetParam());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "soak seed %llu failed: SIM_SEED=%llu %s\n",
                   static_cast<unsigned long long>(GetParam()),
                   static_cast<unsigned long long>(GetParam()), kernel().replay_hint().c_str());
    }
    SerialFixture::TearDown();
  }

  void writer(FileHandle* h, Random& random) {
    size_t sent = 0;
    while (sent < stream_.size() && !stuck_) {
      // Keep no more than 48 KiB outstanding, as an application with a
      // bounded buffer does.
      if (sent - received_ > 48 * 1024) {
        settle(5);
        continue;
      }
      const size_t n = std::min<size_t>(random.between(1, 4096), stream_.size() - sent);
      const Bytes chunk(stream_.begin() + sent, stream_.begin() + sent + n);
      const auto r = finish(start_write(h, chunk), kStallMs * 10);
      if (r.status != platform::STATUS_SUCCESS || r.information != n) {
        ADD_FAILURE() << "write of " << n << " at byte " << sent << " ended with "
                      << std::hex << platform::status_code(r.status) << std::dec << ", " << r.information
                      << " bytes";
        stuck_ = true;
        return;
      }
      sent += n;
    }
  }

  void reader(FileHandle* h, Random& random) {
    int64_t progress_at = now_ms();
    while (received_ < stream_.size() && !stuck_) {
      const auto length = static_cast<uint32_t>(random.between(1, 8192));
      const auto r = finish(start_read(h, length), kStallMs * 10);
      if (r.status != platform::STATUS_SUCCESS && r.status != platform::STATUS_TIMEOUT) {
        ADD_FAILURE() << "read ended with " << std::hex << platform::status_code(r.status);
        stuck_ = true;
        return;
      }
      if (!check_bytes(r.output)) return;
      if (!r.output.empty()) progress_at = now_ms();
      if (now_ms() - progress_at > kStallMs) {
        ADD_FAILURE() << "no byte came back for " << kStallMs << " ms; " << received_ << " of "
                      << stream_.size() << " arrived\n"
                      << describe_port();
        stuck_ = true;
      }
    }
  }

  // The write side's state, for a stalled run's report.
  std::string describe_port() {
    PortExtension& p = port(0);
    const LinkCounters& link = ds().LinkStats[0];
    const deviceserver::PortStatus device = server().port_status(0);
    return "host: PortState " + std::to_string(p.PortState.load()) + " BatchInFlight " +
           std::to_string(p.BatchInFlight) + " ChunkAcknowledged " +
           std::to_string(p.ChunkAcknowledged) + " RetransmitPending " +
           std::to_string(p.RetransmitPending.load()) + " Filled " +
           std::to_string(ds().TxRing[0].Filled.load()) + " TxSeq " +
           std::to_string(ds().TxSeq[0]) + " RxSeq " + std::to_string(ds().RxSeq[0]) +
           " TxPending " + std::to_string(ds().TxPending[0]) + " sent " +
           std::to_string(link.sent.load()) + " resent " + std::to_string(link.resent.load()) +
           " stale_acks " + std::to_string(link.stale_acks.load()) + " queue_full " +
           std::to_string(link.queue_full.load()) + "\ndevice: open " +
           std::to_string(device.open) + " last_host_seq " + std::to_string(device.last_host_seq) +
           " device_seq " + std::to_string(device.device_seq) + " in_flight " +
           std::to_string(device.in_flight) + " pending " + std::to_string(device.pending_bytes) +
           " held_back " + std::to_string(server().counters().held_back);
  }

  bool check_bytes(const Bytes& got) {
    for (uint8_t b : got) {
      if (received_ >= stream_.size() || b != stream_[received_]) {
        ADD_FAILURE() << "byte " << received_ << " came back wrong or once too often";
        stuck_ = true;
        return false;
      }
      ++received_;
    }
    return true;
  }

  // Settings, lines and breaks, at random moments, until the stream is done.
  void meddler(FileHandle* h, Random& random) {
    const uint32_t bauds[] = {1200, 9600, 14400, 57600, 115200};
    while (received_ < stream_.size() && !stuck_) {
      settle(static_cast<int>(random.between(5, 60)));
      switch (random.below(6)) {
        case 0: {
          const uint32_t baud = bauds[random.below(5)];
          (void)control(h, IOCTL_SERIAL_SET_BAUD_RATE, dword_bytes(baud), 0);
          break;
        }
        case 1: {
          const Bytes lc{static_cast<uint8_t>(random.below(2) * 2),
                         static_cast<uint8_t>(random.below(5)), static_cast<uint8_t>(7 + random.below(2))};
          (void)control(h, IOCTL_SERIAL_SET_LINE_CONTROL, lc, 0);
          break;
        }
        case 2:
          (void)control(h, random.chance(0.5) ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR, {}, 0);
          break;
        case 3:
          (void)control(h, random.chance(0.5) ? IOCTL_SERIAL_SET_RTS : IOCTL_SERIAL_CLR_RTS, {}, 0);
          break;
        case 4:
          (void)control(h, IOCTL_SERIAL_SET_BREAK_ON, {}, 0);
          settle(static_cast<int>(random.between(1, 20)));
          (void)control(h, IOCTL_SERIAL_SET_BREAK_OFF, {}, 0);
          break;
        default: {
          Bytes status;
          (void)control(h, IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, &status);
          break;
        }
      }
    }
  }

  Bytes stream_;
  size_t received_ = 0;  // the simulation runs one thread at a time
  bool stuck_ = false;
};

// Reads in one of the ways applications read: return what is there or wait
// for a byte, an interval timeout, or a total timeout per read.
const SERIAL_TIMEOUTS kReadStyles[] = {
    {MAXULONG, MAXULONG, 1'000, 0, 0},
    {20, 0, 0, 0, 0},
    {0, 1, 200, 0, 0},
    {MAXULONG, 5, 100, 0, 0},
};

TEST_P(SerialSoak, EveryByteComesBackOnceInOrder) {
  start({{kServerA, 1}});
  Random workload(platform::sim::stream_seed(kernel().seed(), platform::sim::Stream::kWorkload));
  const auto faults = kernel().swarm_faults(false);
  kernel().network().set_link_faults(kServerA, 0, faults);
  kernel().network().set_link_faults(0, kServerA, faults);
  stream_.resize(soak_bytes());
  for (auto& b : stream_) b = static_cast<uint8_t>(workload.next());

  FileHandle* h = nullptr;
  for (int attempt = 0; attempt < 3 && !h; ++attempt) {
    if (!NT_SUCCESS(open(0, &h))) h = nullptr;
  }
  ASSERT_NE(h, nullptr) << "the port did not open in three tries";
  const SERIAL_TIMEOUTS style = kReadStyles[workload.below(std::size(kReadStyles))];
  Bytes timeouts(sizeof style);
  std::memcpy(timeouts.data(), &style, sizeof style);
  ASSERT_EQ(control(h, IOCTL_SERIAL_SET_TIMEOUTS, timeouts, 0), platform::STATUS_SUCCESS);

  Random write_random(workload.next()), read_random(workload.next()), meddle_random(workload.next());
  spawn([&] { writer(h, write_random); }, "writer");
  spawn([&] { reader(h, read_random); }, "reader");
  spawn([&] { meddler(h, meddle_random); }, "settings");
  join_threads();
  EXPECT_EQ(received_, stream_.size());
  kernel().network().heal();
  EXPECT_EQ(close(h), platform::STATUS_SUCCESS);
  EXPECT_EQ(port(0).QueuedTxBytes, 0u);
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, stream_.size());
}

// The network's late datagrams grow from a LAN's to 50 ms while the stream
// runs both ways: a tenth of the datagrams fall behind later ones, and a
// fifth arrive twice, so copies come late by up to 50 ms. The sequence hold
// must grow with what the link measures: a copy late by more than the hold
// would be taken for new data once its sequence came round again, which at
// a LAN's round trip takes a few milliseconds.
class SerialSlowingNetwork : public SerialSoak {
 protected:
  int64_t run_slowing(size_t bytes, const std::function<void(FileHandle*, Random&)>& traffic);

  // The stream as serial input at the device, as fast as it takes it.
  void feed_device() {
    size_t offered = 0;
    while (offered < stream_.size() && !stuck_) {
      const size_t n = std::min<size_t>(4096, stream_.size() - offered);
      offered +=
          server().serial_input(0, {stream_.data() + offered, n}, kernel().query_system_time());
      settle(1);
    }
  }

  FileHandle* handle_ = nullptr;
};

// Reordering delays of the stages after the LAN start, in ms; each lasts
// 200 ms of virtual time, the last until the stream is done.
constexpr int64_t kSlowStagesMs[] = {1, 2, 4, 8, 16, 32, 50};

// Opens the port on a LAN, runs `traffic` on simulated threads, and slows
// the network stage by stage while it runs. Returns the longest hold seen.
int64_t SerialSlowingNetwork::run_slowing(
    size_t bytes, const std::function<void(FileHandle*, Random&)>& traffic) {
  start({{kServerA, 1}});
  Random workload(platform::sim::stream_seed(kernel().seed(), platform::sim::Stream::kWorkload));
  stream_.resize(bytes);
  for (auto& b : stream_) b = static_cast<uint8_t>(workload.next());
  platform::sim::LinkFaults lan;  // 100-300 us, first in first out
  kernel().network().set_link_faults(kServerA, 0, lan);
  kernel().network().set_link_faults(0, kServerA, lan);
  handle_ = open_ok(0);
  if (!handle_) return 0;
  const SERIAL_TIMEOUTS style = kReadStyles[0];
  Bytes timeouts(sizeof style);
  std::memcpy(timeouts.data(), &style, sizeof style);
  EXPECT_EQ(control(handle_, IOCTL_SERIAL_SET_TIMEOUTS, timeouts, 0), platform::STATUS_SUCCESS);
  traffic(handle_, workload);
  int64_t longest_hold_ms = 0;
  for (const int64_t delay_ms : kSlowStagesMs) {
    platform::sim::LinkFaults slow = lan;
    slow.reorder = 0.1;
    slow.duplicate = 0.2;
    slow.reorder_delay_100ns = delay_ms * 10'000;
    kernel().network().set_link_faults(kServerA, 0, slow);
    kernel().network().set_link_faults(0, kServerA, slow);
    const bool last = delay_ms == kSlowStagesMs[std::size(kSlowStagesMs) - 1];
    for (int tick = 0; (last || tick < 2) && !stuck_ && received_ < stream_.size(); ++tick) {
      settle(100);
      const int64_t hold = port(0).SeqHold.hold_100ns(kernel().query_system_time());
      longest_hold_ms = std::max(longest_hold_ms, hold / 10'000);
    }
  }
  join_threads();
  EXPECT_GT(kernel().network().counters().reordered, 100u);
  EXPECT_GT(kernel().network().counters().duplicated, 100u);
  kernel().network().heal();
  EXPECT_EQ(close(handle_), platform::STATUS_SUCCESS);
  return longest_hold_ms;
}

TEST_P(SerialSlowingNetwork, TheSequenceHoldGrowsWithTheDelaysAndNothingIsTakenTwice) {
  const int64_t longest_hold_ms = run_slowing(256 * 1024, [this](FileHandle* h, Random& workload) {
    Random write_random(workload.next()), read_random(workload.next());
    spawn([this, h, write_random]() mutable { writer(h, write_random); }, "writer");
    spawn([this, h, read_random]() mutable { reader(h, read_random); }, "reader");
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(received_, stream_.size());
  EXPECT_GE(longest_hold_ms, 50) << "the hold did not grow with the delays";
  EXPECT_EQ(server().port_status(0).counters.bytes_to_serial, stream_.size());
}

// The same with the device's stream alone: no chunk of the host's gives a
// round trip, so the hold must grow from the device's messages, timed from
// the acknowledgement that let each one go.
TEST_P(SerialSlowingNetwork, TheHoldGrowsFromTheDevicesStreamAloneAndNothingIsTakenTwice) {
  // Longer: without the hold's pacing of the host's chunks the device's
  // stream is fast, and must last into the slowest stage.
  const int64_t longest_hold_ms = run_slowing(1 << 20, [this](FileHandle* h, Random& workload) {
    Random read_random(workload.next());
    spawn([this] { feed_device(); }, "device input");
    spawn([this, h, read_random]() mutable { reader(h, read_random); }, "reader");
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(received_, stream_.size());
  EXPECT_GE(longest_hold_ms, 50) << "the hold did not grow with the delays";
  EXPECT_EQ(server().port_status(0).counters.bytes_from_serial, stream_.size());
}

// The seeds first..last, or the range the variable names.
std::vector<uint64_t> seeds(uint64_t first_default, uint64_t last_default, const char* variable) {
  const auto [first, last] = platform::sim::seed_range(first_default, last_default, variable);
  std::vector<uint64_t> all;
  for (uint64_t s = first; s <= last; ++s) all.push_back(s);
  return all;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SerialSoak, ::testing::ValuesIn(seeds(1, 200, "SOAK_SEEDS")),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(Seeds, SerialSlowingNetwork,
                         ::testing::ValuesIn(seeds(1, 20, "SLOWING_SEEDS")),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
}  // namespace velto::portdriver::testing
