// Seed sweeps of the device link against emulated device servers on a faulty
// simulated network. One workload: three ports on two servers, the host
// writing through each port's TxRing as the write engine does and the
// servers sending serial input back, both at once. The seed picks the
// interleaving, the fault mix (loss, duplication, reordering, send
// failures, slow datagrams, clogs, partitions) and the data. After the fault
// phase the network heals and the link must converge.
//
// Inside the network's envelope (no datagram held back behind more than 14
// later ones, which the 4-bit sequence needs) every byte must arrive once,
// whole and in order, in both directions. Beyond it the sweep reports how
// often data goes wrong and asserts nothing: no mend is possible there
// without changing the wire format.
//
// Seeds: SWEEP_SEEDS=first-last (default 1-200) for the envelope sweep,
// BEYOND_SEEDS for the report (default 1-20). Each seed runs on its own
// kernel and replays alone with the command its failure prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "deviceserver/sim_runner.h"
#include "portdriver/link/link_fixture.h"

namespace velto::portdriver::testing {
namespace {

using platform::sim::LinkFaults;
using platform::sim::Random;
using platform::sim::SimKernel;

constexpr size_t kHostBytesPerPort = 8 * 1024;
constexpr size_t kDeviceBytesPerPort = 16 * 1024;
constexpr int64_t kAckTimeout100ns = platform::relative_ms(200);
constexpr int64_t kFaultPhase100ns = 20 * 10'000'000LL;   // 20 s of faults at most
constexpr int64_t kConvergence100ns = 60 * 10'000'000LL;  // then 60 s to finish
// A run takes some 50,000 steps; a hundred times that is a livelock, which
// then fails with the simulation's report instead of spinning for hours.
constexpr uint64_t kMaxSteps = 5'000'000;

// The host's bytes as the device's serial line took them.
class RecordingBacking final : public deviceserver::PortBacking {
 public:
  explicit RecordingBacking(Bytes& out) : out_(out) {}
  std::string_view kind() const override { return "recording"; }
  void write_serial(std::span<const uint8_t> bytes, deviceserver::SerialReturn&) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

 private:
  Bytes& out_;
};

// The write engine's part, played as the engine runs it: one chunk of at
// most 128 bytes in the TxRing at a time, the next once the device has
// acknowledged it, a resend when the acknowledgement says it was not
// received, and a 200 ms timer that asks the device again while a chunk
// waits. Every field is the DPCs' under the port's PortLock.
struct HostWriter {
  Kernel* kernel = nullptr;
  DriverState* ds = nullptr;
  uint32_t port = 0;
  Bytes data;
  size_t placed = 0;
};

void place_chunk_locked(HostWriter& w, PortExtension& port) {
  TxRing& ring = w.ds->TxRing[w.port];
  const size_t n = std::min<size_t>(kMaxDataPayload, w.data.size() - w.placed);
  int32_t index = ring.WriteIndex;
  for (size_t i = 0; i < n; ++i) {
    ring.Data[index] = w.data[w.placed + i];
    index = (index + 1) % kTxRingBytes;
  }
  ring.WriteIndex = index;
  ring.Filled += static_cast<int32_t>(n);
  w.placed += n;
  port.RetransmitLength = static_cast<uint32_t>(n);
  port.BatchInFlight = 1;
  MarkTxPending(*w.ds, w.port);
}

// Context: DPC (WriteDpc). Locks: takes PortLock.
void write_step(KDPC*, void* context, void*, void*) {
  auto& w = *static_cast<HostWriter*>(context);
  PortExtension& port = *w.ds->Ports[w.port];
  const KIRQL irql = w.kernel->acquire_spin_lock(port.PortLock);
  if (port.ChunkAcknowledged) {
    port.ChunkAcknowledged = 0;
    port.BatchInFlight = 0;
  }
  if (!port.BatchInFlight && w.placed < w.data.size()) {
    place_chunk_locked(w, port);
  } else if (port.BatchInFlight && port.RetransmitPending) {
    MarkTxPending(*w.ds, w.port);
  }
  // While a chunk waits, the timer guards it, whatever woke us.
  if (port.BatchInFlight) {
    (void)w.kernel->set_timer(port.AckTimer, kAckTimeout100ns, &port.AckTimeoutDpc);
  }
  w.kernel->release_spin_lock(port.PortLock, irql);
}

// Context: DPC (AckTimeoutDpc). Locks: takes the cancel spin lock.
void ack_timeout(KDPC*, void* context, void*, void*) {
  auto& w = *static_cast<HostWriter*>(context);
  PortExtension& port = *w.ds->Ports[w.port];
  const KIRQL irql = w.kernel->acquire_cancel_spin_lock();
  port.RetransmitPending = 1;
  QueueLinkMessage(*w.ds, w.port, LINK_MSG_ACK_REQUEST, nullptr, 0);
  (void)w.kernel->set_timer(port.AckTimer, kAckTimeout100ns, &port.AckTimeoutDpc);
  w.kernel->release_cancel_spin_lock(irql);
}

// How one run ended, for the report beyond the envelope.
enum class Outcome : uint8_t {
  kWhole,      // every byte once, in order, both ways
  kShort,      // fewer bytes than sent (or the run did not finish)
  kCorrupted,  // the right count, other bytes, or bytes beyond those sent
};

struct PortTraffic {
  uint32_t server = 0;
  int server_port = 0;
  Bytes to_device;    // what the host writes
  Bytes at_device;    // what the device's serial line took
  Bytes from_device;  // what the device's serial line offers
  size_t offered = 0;
  Bytes at_host;             // what the host's ring gave the reader
  bool opened = false;       // set by the application once the open succeeded
  bool open_failed = false;  // the open gave up
  HostWriter writer;
};

// One run of the workload on a kernel: load the driver, open the three
// ports, turn the faults on, move the data, heal, converge.
class BothWaysRun {
 public:
  BothWaysRun(SimKernel& kernel, store::Store& store) : kernel_(kernel), store_(store) {}
  ~BothWaysRun() { finish(); }

  // Returns false when a port did not open.
  bool run(bool beyond_envelope);
  Outcome outcome() const;
  void expect_whole() const;
  void expect_faults_fired() const;
  const LinkFaults& faults() const { return faults_; }
  int64_t virtual_ms() const { return virtual_ms_; }
  // Whether the network healed before the data had all arrived, and how long
  // the rest took after that.
  bool healed() const { return healed_; }
  int64_t converged_ms() const { return converged_ms_; }

 private:
  void configure();
  static void application(void* context);
  bool open_port(uint32_t k);
  void start_writer(uint32_t k);
  void join_applications();
  bool done() const;
  size_t total_bytes() const;
  size_t arrived_bytes() const;
  void step(Random& workload);
  void finish();
  DriverState& ds() { return driver_state(driver_); }

  SimKernel& kernel_;
  store::Store& store_;
  std::unique_ptr<deviceserver::SimRunner> server_a_;
  std::unique_ptr<deviceserver::SimRunner> server_b_;
  DRIVER_OBJECT* driver_ = nullptr;
  std::array<PortTraffic, 3> ports_;
  std::array<std::pair<BothWaysRun*, uint32_t>, 3> contexts_{};
  std::array<KTHREAD*, 3> applications_{};
  LinkFaults faults_;
  int64_t virtual_ms_ = 0;
  bool healed_ = false;
  int64_t converged_ms_ = 0;
};

void BothWaysRun::configure() {
  const std::string key = "HKLM\\" + std::string(layout::kPortServiceKey);
  const auto dword = [&](const std::string& name, uint32_t v) {
    store_.set_value(key, name, layout::ValueType::REG_DWORD, store::Store::dword_data(v));
  };
  ports_[0].server = kServerA, ports_[0].server_port = 0;
  ports_[1].server = kServerA, ports_[1].server_port = 1;
  ports_[2].server = kServerB, ports_[2].server_port = 0;
  dword("MaxPort", 3);
  for (uint32_t k = 0; k < 3; ++k) {
    dword("StartNum" + std::to_string(k + 1), static_cast<uint32_t>(ports_[k].server_port + 1));
    dword("dAddress" + std::to_string(k + 1), ports_[k].server);
  }
  server_a_ = std::make_unique<deviceserver::SimRunner>(
      kernel_, deviceserver::DeviceServerOptions{.ports = 2}, kServerA);
  server_b_ = std::make_unique<deviceserver::SimRunner>(
      kernel_, deviceserver::DeviceServerOptions{.ports = 1}, kServerB);
  for (PortTraffic& p : ports_) {
    auto& runner = p.server == kServerA ? *server_a_ : *server_b_;
    runner.server().set_backing(p.server_port, std::make_unique<RecordingBacking>(p.at_device));
  }
}

// An application's open, as the open request runs it: PortState stays 0
// until the reply; 11 attempts of 50 ms plus 100 polls of 20 ms; on success
// the receive ring is bound, so data that comes before is dropped and sent
// again by the device. Then the application starts writing.
// Context: the application's thread, passive.
void BothWaysRun::application(void* context) {
  auto& [run, k] = *static_cast<std::pair<BothWaysRun*, uint32_t>*>(context);
  if (run->open_port(k)) run->start_writer(k);
}

bool BothWaysRun::open_port(uint32_t k) {
  PortExtension& port = *ds().Ports[k];
  ds().TxRing[k].Data = ds().TxStorage + size_t{k} * kTxRingBytes;
  ds().TxSeq[k] = 1;
  ds().RxSeq[k] = 1;
  port.HandshakeState = Handshake::kOpening;
  for (int attempt = 0; attempt < 11; ++attempt) {
    const KIRQL irql = kernel_.acquire_spin_lock(port.PortLock);
    QueueLinkMessage(ds(), k, LINK_MSG_OPEN, port.OpenPayload.data(), kOpenPayloadBytes);
    kernel_.release_spin_lock(port.PortLock, irql);
    (void)kernel_.delay_execution_thread(platform::relative_ms(50));
    for (int poll = 0; poll < 100; ++poll) {
      if (port.PortState & LINK_OPEN) {
        port.PortState = PORT_OPEN | LINK_OPEN;
        port.HandshakeState = Handshake::kIdle;
        RxRing& ring = ds().RxRing[k];
        ring.ReadIndex = 0;
        ring.WriteIndex = 0;
        ring.Data = ds().RxStorage + size_t{k} * kRxRingBytes;
        ports_[k].opened = true;
        return true;
      }
      (void)kernel_.delay_execution_thread(platform::relative_ms(20));
    }
  }
  port.HandshakeState = Handshake::kIdle;
  ports_[k].open_failed = true;
  return false;
}

void BothWaysRun::start_writer(uint32_t k) {
  HostWriter& w = ports_[k].writer;
  w = HostWriter{&kernel_, &ds(), k, ports_[k].to_device, 0};
  PortExtension& port = *ds().Ports[k];
  const KIRQL irql = kernel_.acquire_spin_lock(port.PortLock);
  port.WriteDpc.DeferredRoutine = write_step;
  port.WriteDpc.DeferredContext = &w;
  port.AckTimeoutDpc.DeferredRoutine = ack_timeout;
  port.AckTimeoutDpc.DeferredContext = &w;
  kernel_.release_spin_lock(port.PortLock, irql);
  (void)kernel_.insert_queue_dpc(port.WriteDpc, nullptr, nullptr);
}

size_t BothWaysRun::total_bytes() const {
  size_t total = 0;
  for (const PortTraffic& p : ports_) total += p.to_device.size() + p.from_device.size();
  return total;
}

size_t BothWaysRun::arrived_bytes() const {
  size_t arrived = 0;
  for (const PortTraffic& p : ports_) arrived += p.at_device.size() + p.at_host.size();
  return arrived;
}

bool BothWaysRun::done() const {
  for (const PortTraffic& p : ports_) {
    if (p.open_failed) return true;
    if (p.at_device.size() < p.to_device.size() || p.at_host.size() < p.from_device.size()) {
      return false;
    }
  }
  return true;
}

// Serial input offered to the devices, a wait, and a reader that now and
// then lags behind.
void BothWaysRun::step(Random& workload) {
  for (uint32_t k = 0; k < 3; ++k) {
    PortTraffic& p = ports_[k];
    auto& runner = p.server == kServerA ? *server_a_ : *server_b_;
    if (p.offered < p.from_device.size()) {
      const size_t n = std::min<size_t>(workload.between(1, 600), p.from_device.size() - p.offered);
      p.offered += runner.server().serial_input(
          p.server_port, {p.from_device.data() + p.offered, n}, kernel_.query_system_time());
    }
  }
  (void)kernel_.delay_execution_thread(platform::relative_ms(workload.between(1, 10)));
  for (uint32_t k = 0; k < 3; ++k) {
    if (!ports_[k].opened || !workload.chance(0.8)) continue;
    RxRing& ring = ds().RxRing[k];
    const int32_t end = ring.WriteIndex.load();
    for (int32_t i = ring.ReadIndex; i != end; i = (i + 1) % kRxRingBytes) {
      ports_[k].at_host.push_back(ring.Data[i]);
    }
    ring.ReadIndex = end;
  }
}

bool BothWaysRun::run(bool beyond_envelope) {
  configure();
  if (!NT_SUCCESS(server_a_->start()) || !NT_SUCCESS(server_b_->start())) return false;
  NTSTATUS status = platform::STATUS_SUCCESS;
  driver_ = kernel_.load_driver(u"Veltop", u"", DriverEntry, &status, kPoolTag);
  if (!driver_) return false;
  faults_ = kernel_.swarm_faults(beyond_envelope);
  for (uint32_t server : {kServerA, kServerB}) {
    kernel_.network().set_link_faults(server, 0, faults_);
    kernel_.network().set_link_faults(0, server, faults_);
  }
  Random workload(platform::sim::stream_seed(kernel_.seed(), platform::sim::Stream::kWorkload));
  for (PortTraffic& p : ports_) {
    p.to_device.resize(kHostBytesPerPort);
    for (auto& b : p.to_device) b = static_cast<uint8_t>(workload.next());
    p.from_device.resize(kDeviceBytesPerPort);
    for (auto& b : p.from_device) b = static_cast<uint8_t>(workload.next());
  }
  // The applications open their ports while the devices' serial lines
  // already offer input, which each device takes once its port is open.
  const int64_t started = kernel_.query_system_time();
  for (uint32_t k = 0; k < 3; ++k) {
    contexts_[k] = {this, k};
    if (!NT_SUCCESS(kernel_.create_system_thread(application, &contexts_[k], "application",
                                                 &applications_[k]))) {
      return false;
    }
  }
  // The faults end once a seed-chosen share of the data has arrived (or
  // after the fault phase), so every run converges after healing.
  const size_t heal_after_bytes = total_bytes() * workload.between(20, 80) / 100;
  int64_t healed_at = 0;
  // Bounded in steps as well as in virtual time.
  for (int steps = 0; steps < 100'000 && !done(); ++steps) {
    step(workload);
    const int64_t now = kernel_.query_system_time();
    if (!healed_at && (arrived_bytes() >= heal_after_bytes || now - started > kFaultPhase100ns)) {
      kernel_.network().heal();
      healed_at = now;
    }
    if (healed_at && now - healed_at > kConvergence100ns) break;
  }
  const int64_t ended = kernel_.query_system_time();
  virtual_ms_ = (ended - started) / 10'000;
  healed_ = healed_at != 0;
  converged_ms_ = healed_ ? (ended - healed_at) / 10'000 : 0;
  join_applications();
  for (const PortTraffic& p : ports_) {
    if (!p.opened) return false;
  }
  return true;
}

// An open gives up after about 22.5 s, so the applications end by then.
void BothWaysRun::join_applications() {
  for (KTHREAD*& thread : applications_) {
    if (!thread) continue;
    (void)kernel_.wait_for_thread(thread, std::nullopt);
    kernel_.close_thread(thread);
    thread = nullptr;
  }
}

void BothWaysRun::finish() {
  join_applications();
  if (driver_) kernel_.unload_driver(driver_);
  driver_ = nullptr;
  if (server_a_) server_a_->stop();
  if (server_b_) server_b_->stop();
  server_a_.reset();
  server_b_.reset();
}

Outcome BothWaysRun::outcome() const {
  Outcome worst = Outcome::kWhole;
  for (const PortTraffic& p : ports_) {
    for (const auto& [got, sent] :
         {std::pair{&p.at_device, &p.to_device}, std::pair{&p.at_host, &p.from_device}}) {
      const size_t common = std::min(got->size(), sent->size());
      if (got->size() > sent->size() ||
          !std::equal(got->begin(), got->begin() + common, sent->begin())) {
        return Outcome::kCorrupted;
      }
      if (got->size() < sent->size()) worst = Outcome::kShort;
    }
  }
  return worst;
}

// The first byte that differs, per port and direction, so that a failure
// says where the stream broke.
void BothWaysRun::expect_whole() const {
  for (uint32_t k = 0; k < 3; ++k) {
    const PortTraffic& p = ports_[k];
    for (const auto& [name, got, sent] :
         {std::tuple{"host to device", &p.at_device, &p.to_device},
          std::tuple{"device to host", &p.at_host, &p.from_device}}) {
      EXPECT_EQ(got->size(), sent->size()) << "port " << k << ", " << name;
      const auto diff = std::mismatch(got->begin(), got->end(), sent->begin(), sent->end());
      EXPECT_TRUE(diff.first == got->end() || diff.second == sent->end())
          << "port " << k << ", " << name << ": bytes differ from byte "
          << (diff.first - got->begin());
    }
  }
}

// A fault whose rate makes at least 20 occurrences likely in this run's
// traffic must have fired: the sweep proves what it claims to test.
void BothWaysRun::expect_faults_fired() const {
  const auto& net = kernel_.network().counters();
  const double sent = static_cast<double>(net.sent);
  const auto expect_fired = [&](const char* name, double rate, uint64_t count) {
    if (rate * sent >= 20) {
      EXPECT_GT(count, 0u) << name << " at " << rate << " never fired";
    }
  };
  expect_fired("loss", faults_.loss, net.lost);
  expect_fired("duplication", faults_.duplicate, net.duplicated);
  expect_fired("reordering", faults_.reorder, net.reordered);
  expect_fired("send failure", faults_.send_failure, net.send_failures);
  expect_fired("clogs", faults_.clog, net.clogged);
  expect_fired("partitions", faults_.partition, net.partitioned);
  expect_fired("slow datagrams", faults_.tail_probability, net.tail_delayed);
}

class LinkSweep : public platform::sim::SimTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  platform::sim::SimOptions options() override {
    auto o = SimTest::options();
    o.seed = GetParam();
    o.max_steps = kMaxSteps;
    return o;
  }
};

TEST_P(LinkSweep, BothDirectionsArriveByteExactInsideTheLanEnvelope) {
  BothWaysRun run(kernel(), store());
  ASSERT_TRUE(run.run(false)) << "a port did not open";
  EXPECT_TRUE(run.healed()) << "the data all arrived before the network healed";
  run.expect_whole();
  run.expect_faults_fired();
  RecordProperty("converged_ms", static_cast<int>(run.converged_ms()));
  RecordProperty("virtual_ms", static_cast<int>(run.virtual_ms()));
}

std::vector<uint64_t> seeds_of(std::pair<uint64_t, uint64_t> range) {
  std::vector<uint64_t> seeds;
  for (uint64_t s = range.first; s <= range.second; ++s) seeds.push_back(s);
  return seeds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, LinkSweep,
                         ::testing::ValuesIn(seeds_of(platform::sim::seed_range(1, 200,
                                                                                "SWEEP_SEEDS"))),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

// Beyond the envelope (slow datagrams of 50-300 ms, reordering and clogs of
// up to hundreds of milliseconds) a datagram can be held back behind more
// than 14 later ones and be taken for a new one. This reports how often data
// is lost or corrupted there, per seed and in total; it asserts nothing, so
// it is left out of the suite (ctest) and run by scripts/sweep.
TEST(LinkSweepBeyondEnvelope, ReportsHowOftenDataGoesWrong) {
  const auto [first, last] = platform::sim::seed_range(1, 20, "BEYOND_SEEDS");
  int counts[3] = {};
  int not_opened = 0;
  for (uint64_t seed = first; seed <= last; ++seed) {
    store::Store store = store::Store::open(":memory:");
    platform::sim::SimOptions options = platform::sim::sweep_options(seed);
    options.max_steps = kMaxSteps;
    SimKernel kernel(store, options);
    BothWaysRun run(kernel, store);
    if (!run.run(true)) {
      ++not_opened;
      continue;
    }
    const Outcome outcome = run.outcome();
    ++counts[static_cast<int>(outcome)];
    if (outcome != Outcome::kWhole) {
      std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed),
                  outcome == Outcome::kShort ? "data lost" : "data corrupted");
    }
  }
  std::printf(
      "beyond the envelope, %llu seeds: %d whole, %d lost data, %d corrupted, %d did not open\n",
      static_cast<unsigned long long>(last - first + 1), counts[0], counts[1], counts[2],
      not_opened);
  RecordProperty("whole", counts[0]);
  RecordProperty("lost", counts[1]);
  RecordProperty("corrupted", counts[2]);
}

}  // namespace
}  // namespace velto::portdriver::testing
