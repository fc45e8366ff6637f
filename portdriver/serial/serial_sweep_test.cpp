// A cancel storm on the serial side, swept over seeds. Several application
// threads throw reads, writes, event waits, wait-mask changes, purges,
// flushes, modem-status requests, timeouts, immediate characters and
// cancels (of one request, or of every request of the handle) at two open
// ports, at seed-chosen moments and each with its own seed-chosen mix and
// pace, while the emulated device server sends serial input, changes its
// modem lines, now and then reports the link down or goes silent for a
// while. Between rounds the handles are closed (cleanup, then close) and
// opened again; some rounds cancel everything first and look at the ports
// before the close, some close with requests still pending, and a few close
// while the device server is silent.
//
// What must hold: every request ends once, with a status and length that
// fit its kind; once the storm has passed, no read waits beside bytes in its
// ring, no write or immediate character waits while the link is up, and
// none waits past its total timeout; after a CancelIo every request ends,
// and the port is left with no current request, empty queues and no
// transmit bytes counted; once the handles are closed no request is left
// pending and the I/O manager holds none.
//
// Two answers are checked against a model of what really happened, not
// only for their form. What the device got on each port in a round must be
// exactly what the completions reported: every write's reported count of
// its bytes, in chunks, and every immediate character that succeeded. A
// wait may be refused only when the port's mask could have been 0, or when
// another wait could still have been waiting then: not completed, and not
// ended by a SET_WAIT_MASK that completed before the refused wait began. The simulation kernel
// checks the rest as it runs, and aborts the run with its report: a request completed twice or with
// its cancel routine still installed, a wait at DPC level or under a spin lock, locks out of order,
// a hang, a livelock, and anything left behind at the end.
//
// Seeds: STORM_SEEDS=first-last (default 1-200); SIM_SEED=<n> replays one
// seed. Each seed is its own test on its own kernel, and a failure prints
// the command that replays it (an assertion or a crash included).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/rtl.h"
#include "platform/sim/random.h"
#include "portdriver/serial/serial_fixture.h"

namespace velto::portdriver::testing {
namespace {

using platform::KIRQL;
using platform::NTSTATUS;
using platform::sim::Random;

constexpr uint32_t kPorts = 2;
constexpr int kRounds = 4;
constexpr int kApplicationsMax = 4;
constexpr int kOperationsMax = 40;
constexpr int kDeviceStepsMax = 400;
// A synchronous request (SET_WAIT_MASK, PURGE, SET_TIMEOUTS) that takes
// longer is stuck, and so is a request that a CancelIo did not end within
// kDrainMs.
constexpr int64_t kSyncCallMs = 10'000;
constexpr int64_t kDrainMs = 5'000;
// The quiet spell after the storm: the acknowledgement timer asks every
// 200 ms, so a write whose link is up has ended well within it.
constexpr int64_t kQuietMs = 1'000;
// A seed takes 10,000 to 60,000 steps and a few seconds of virtual time
// (up to two minutes with closes to a silent server); these bounds turn a
// livelock into the simulation's report instead of hours of spinning.
constexpr uint64_t kMaxSteps = 5'000'000;
constexpr int64_t kMaxVirtual100ns = 15 * 60 * 10'000'000LL;

// The events a wait mask is drawn from: those the port reports, and one
// that it never does.
constexpr uint32_t kWaitEvents[] = {SERIAL_EV_RXCHAR, SERIAL_EV_RXFLAG, SERIAL_EV_TXEMPTY,
                                    SERIAL_EV_CTS,    SERIAL_EV_DSR,    SERIAL_EV_RLSD};

enum class Kind : uint8_t {
  kRead,
  kWrite,
  kFlush,
  kWait,
  kModemStatus,
  kSetMask,
  kPurge,
  kSetTimeouts,
  kImmediate,
};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kRead:
      return "read";
    case Kind::kWrite:
      return "write";
    case Kind::kFlush:
      return "flush";
    case Kind::kWait:
      return "WAIT_ON_MASK";
    case Kind::kModemStatus:
      return "GET_MODEMSTATUS";
    case Kind::kSetMask:
      return "SET_WAIT_MASK";
    case Kind::kPurge:
      return "PURGE";
    case Kind::kSetTimeouts:
      return "SET_TIMEOUTS";
    case Kind::kImmediate:
      return "IMMEDIATE_CHAR";
  }
  return "?";
}

// What an application thread does next.
enum class Operation : uint8_t {
  kRead,
  kWrite,
  kWait,
  kFlush,
  kModemStatus,
  kSetMask,
  kPurge,
  kCancelOne,
  kCancelAll,
  kCollectOne,
  kSetTimeouts,
  kImmediate,
  kCount,
};
using Weights = std::array<int, static_cast<size_t>(Operation::kCount)>;
// Every application draws its own mix from these (swarm testing): some
// leave out whole kinds of operation or favour others, so that one seed
// storms with cancels and the next lets reads and writes run to their end.
constexpr Weights kBaseWeights = {20, 18, 12, 5, 4, 7, 7, 14, 4, 9, 5, 4};
// The longest pause between two operations of an application, drawn from
// these: a fast one throws bursts, a slow one spreads its requests out.
constexpr int64_t kPausesMs[] = {1, 3, 10, 30};

// One request an application started and has not yet collected.
struct Started {
  IoRequest* request = nullptr;
  Kind kind = Kind::kRead;
  uint32_t length = 0;  // of a read or write
  uint32_t port = 0;
  size_t record = 0;  // its entry in the port's model: writes, immediates and mask requests
};

// The test's own clock of events: a request's start call begins and
// returns, a completion is seen. Simulated threads run one at a time, so
// one counter orders them.
using Tick = uint64_t;
constexpr Tick kNever = UINT64_MAX;

// A write as the port's model knows it: its bytes and what its completion
// reported.
struct WriteRecord {
  Bytes data;
  uint32_t reported = 0;
};

// SET_WAIT_MASK or WAIT_ON_MASK: when its start call began and returned,
// the earliest tick at which it was seen completed, and how it ended.
struct MaskRecord {
  IoRequest* request = nullptr;  // valid until completed is set
  bool is_wait = false;
  uint32_t mask = 0;  // of a SET_WAIT_MASK
  Tick begun = 0;
  Tick returned = kNever;
  Tick completed = kNever;
  // A SET_WAIT_MASK that completed without success (cancelled while it
  // was queued) changed no mask and ended no wait.
  bool failed = false;
};

// What one port's application side did in a round, against which the
// device's bytes and the wait refusals are checked.
struct PortModel {
  std::vector<WriteRecord> writes;
  std::vector<uint8_t> immediates;        // characters of immediate requests
  std::vector<bool> immediate_succeeded;  // by the same index
  std::vector<MaskRecord> masks;
  uint16_t next_write_id = 0;
};

// The far side of a loopback line that keeps each chunk the device
// delivered to its serial line, in order.
class RecordingLoopback final : public deviceserver::PortBacking {
 public:
  std::string_view kind() const override { return "loopback"; }
  void write_serial(std::span<const uint8_t> bytes, deviceserver::SerialReturn& line) override {
    chunks_.emplace_back(bytes.begin(), bytes.end());
    line.serial_input(bytes);
  }
  bool can_take(size_t bytes, size_t input_room) const override { return bytes <= input_room; }
  std::vector<Bytes>& chunks() { return chunks_; }

 private:
  std::vector<Bytes> chunks_;
};

// One application thread's part of a round. Its requests are its own until
// it ends; then the round's closer collects what is left.
struct Application {
  FileHandle* handle = nullptr;
  uint32_t port = 0;
  Random random;
  int operations = 0;
  Weights weights{};
  int64_t pause_max_ms = 1;
  double no_pause = 0;  // the chance of going on at once
  std::vector<Started> outstanding;
};

// What a seed did, so that it can show the storm really cancelled things.
struct Tally {
  uint64_t started = 0;
  uint64_t succeeded = 0;
  uint64_t cancelled = 0;         // ended STATUS_CANCELLED
  uint64_t refused = 0;           // waits ended STATUS_INVALID_PARAMETER
  uint64_t cancels_taken = 0;     // single cancels that ran a cancel routine
  uint64_t cancel_alls = 0;       // CancelIo calls
  uint64_t pending_at_close = 0;  // requests left for cleanup to end
  uint64_t link_downs = 0;        // link-down messages the device sent
  uint64_t silences = 0;          // spells of silence, closes included
  uint64_t silent_closes = 0;     // closes while the device was silent
  uint64_t partial_writes = 0;    // writes that ended early with some bytes counted
  uint64_t abandoned_chunks = 0;  // chunks a close gave up on
};

Bytes random_bytes(Random& random, size_t n) {
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random.next());
  return bytes;
}

// Mostly a few bytes, sometimes a few hundred, now and then more than a
// round ever brings in (it ends by cancel or cleanup).
uint32_t read_length(Random& random) {
  const uint64_t pick = random.below(10);
  if (pick < 5) return static_cast<uint32_t>(random.between(1, 16));
  if (pick < 9) return static_cast<uint32_t>(random.between(17, 300));
  return static_cast<uint32_t>(random.between(1000, 4000));
}

// Read timeouts of every kind the engine knows (none; return at once; one
// byte or the constant; an interval; a total; both), and now and then a
// write total timeout. Short, so that they fire within a round.
SERIAL_TIMEOUTS draw_timeouts(Random& random) {
  SERIAL_TIMEOUTS t;
  const auto ms = [&random](int64_t lo, int64_t hi) {
    return static_cast<uint32_t>(random.between(lo, hi));
  };
  switch (random.below(6)) {
    case 0:
      break;
    case 1:
      t.ReadIntervalTimeout = MAXULONG;
      break;
    case 2:
      t = {MAXULONG, MAXULONG, ms(1, 300)};
      break;
    case 3:
      t.ReadIntervalTimeout = ms(1, 200);
      break;
    case 4:
      t = {0, ms(0, 5), ms(1, 300)};
      break;
    default:
      t = {ms(1, 200), ms(0, 5), ms(1, 300)};
      break;
  }
  if (random.chance(0.4)) {
    t.WriteTotalTimeoutMultiplier = ms(0, 3);
    t.WriteTotalTimeoutConstant = ms(1, 300);
  }
  return t;
}

Bytes timeouts_bytes(const SERIAL_TIMEOUTS& t) {
  Bytes bytes(sizeof t);
  std::memcpy(bytes.data(), &t, sizeof t);
  return bytes;
}

uint32_t wait_mask(Random& random, bool allow_zero) {
  if (allow_zero && random.chance(0.1)) return 0;
  uint32_t mask = 0;
  while (mask == 0) {
    for (uint32_t event : kWaitEvents) {
      if (random.chance(0.35)) mask |= event;
    }
  }
  return mask;
}

// Each kind is left out one time in four and otherwise weighs one to three
// times its base; a mix with nothing left falls back to the base.
Weights draw_weights(Random& random) {
  Weights w{};
  int total = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = random.chance(0.25) ? 0 : kBaseWeights[i] * static_cast<int>(random.between(1, 3));
    total += w[i];
  }
  return total > 0 ? w : kBaseWeights;
}

Operation choose_operation(Random& random, const Weights& weights) {
  int total = 0;
  for (int w : weights) total += w;
  int pick = static_cast<int>(random.below(static_cast<uint64_t>(total)));
  for (size_t i = 0; i < weights.size(); ++i) {
    if (pick < weights[i]) return static_cast<Operation>(i);
    pick -= weights[i];
  }
  return Operation::kRead;
}

uint32_t events_of(const Bytes& output) {
  uint32_t events = 0;
  std::memcpy(&events, output.data(), std::min<size_t>(sizeof events, output.size()));
  return events;
}

// A request that ends by a timeout, or early, does so only where timeouts
// were set (`timeouts`: on its port, this round; a queued read takes the
// timeouts the port has when it begins). A cancelled read carries the
// bytes it took, fewer than it asked for; a cancelled write the bytes it
// sent, up to its length (the device's record checks the count); any
// other cancelled request none.
bool fits(const Started& s, bool timeouts, NTSTATUS status, uintptr_t information,
          const Bytes& output) {
  using namespace platform;
  if (status == STATUS_CANCELLED && s.kind == Kind::kRead) {
    return (information < s.length || information == 0) && output.size() == information;
  }
  if (status == STATUS_CANCELLED && s.kind == Kind::kWrite) return information <= s.length;
  if (status == STATUS_CANCELLED) {
    return information == 0 && s.kind != Kind::kModemStatus && s.kind != Kind::kSetTimeouts;
  }
  if (status == STATUS_TIMEOUT) {
    return timeouts && ((s.kind == Kind::kRead && information < s.length) ||
                        (s.kind == Kind::kWrite && information <= s.length) ||
                        (s.kind == Kind::kImmediate && information == 0));
  }
  switch (s.kind) {
    case Kind::kRead:
      return status == STATUS_SUCCESS &&
             (timeouts ? information <= s.length : information == s.length);
    case Kind::kWrite:
      return status == STATUS_SUCCESS && information == s.length;
    case Kind::kWait:
      return (status == STATUS_SUCCESS && information == 4 &&
              (events_of(output) & ~SERIAL_EV_VALID) == 0) ||
             (status == STATUS_INVALID_PARAMETER && information == 0);
    case Kind::kModemStatus:
      return status == STATUS_SUCCESS && information == 4;
    case Kind::kImmediate:
      // One at a time; refused at once while the link is down.
      return information == 0 && (status == STATUS_SUCCESS || status == STATUS_INVALID_PARAMETER ||
                                  status == STATUS_DEVICE_NOT_CONNECTED);
    default:
      return status == STATUS_SUCCESS && information == 0;
  }
}

// Whether a completion fits its request; empty when it does, else why not.
std::string misfit(const Started& s, bool timeouts, NTSTATUS status, uintptr_t information,
                   const Bytes& output) {
  if (fits(s, timeouts, status, information, output)) return {};
  char text[160];
  std::snprintf(text, sizeof text, "a %s of length %u ended with status 0x%08X, Information %zu",
                kind_name(s.kind), s.length, static_cast<uint32_t>(status),
                static_cast<size_t>(information));
  return text;
}

// --- the device's bytes against what the completions reported

constexpr size_t kChunkBytes = 128;

// The size of a write's chunk that starts at offset: the write engine cuts
// a write into 128-byte chunks from its start.
size_t chunk_at(const WriteRecord& w, size_t offset) {
  return std::min(kChunkBytes, w.data.size() - offset);
}

// Whether `chunk` is the write's next chunk after `delivered` bytes, within
// what its completion reported.
bool continues(const WriteRecord& w, size_t delivered, const Bytes& chunk) {
  return delivered < w.reported && chunk.size() == chunk_at(w, delivered) &&
         std::equal(chunk.begin(), chunk.end(), w.data.begin() + static_cast<ptrdiff_t>(delivered));
}

// Walks the device's chunks in order. Writes go one at a time, each in
// its chunks; an immediate character comes between two chunks. Every
// write's bytes begin with its number on the port, so a chunk names its
// write.
struct DeliveryWalk {
  explicit DeliveryWalk(const PortModel& model)
      : model(model), delivered(model.writes.size(), 0), matched(model.writes.size(), false) {
    for (size_t i = 0; i < model.immediates.size(); ++i)
      if (model.immediate_succeeded[i]) ++immediates_left[model.immediates[i]];
  }

  // What is wrong with the chunks, or empty.
  std::string walk(const std::vector<Bytes>& chunks) {
    std::optional<size_t> current;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const Bytes& c = chunks[i];
      if (current && continues(model.writes[*current], delivered[*current], c)) {
        delivered[*current] += c.size();
        continue;
      }
      if (c.size() == 1 && immediates_left[c[0]] > 0) {
        --immediates_left[c[0]];
        continue;
      }
      current = first_chunk_of(c);
      if (!current) {
        return "the device got chunk " + std::to_string(i) + " (" + std::to_string(c.size()) +
               " bytes) that no completion reported";
      }
      matched[*current] = true;
      delivered[*current] = c.size();
    }
    return {};
  }

  std::optional<size_t> first_chunk_of(const Bytes& chunk) const {
    for (size_t w = 0; w < model.writes.size(); ++w)
      if (!matched[w] && continues(model.writes[w], 0, chunk)) return w;
    return std::nullopt;
  }

  // What was reported but did not arrive: allowed only for one chunk that
  // a close abandoned. Empty when nothing is missing that may not be.
  std::string missing(bool abandoned) const {
    std::string why;
    int short_chunks = 0;
    for (size_t w = 0; w < model.writes.size(); ++w) {
      const size_t lack = model.writes[w].reported - delivered[w];
      if (lack == 0) continue;
      ++short_chunks;
      if (lack != chunk_at(model.writes[w], delivered[w])) ++short_chunks;  // more than a chunk
      why += "a write of " + std::to_string(model.writes[w].data.size()) + " bytes reported " +
             std::to_string(model.writes[w].reported) + " but the device got " +
             std::to_string(delivered[w]) + "; ";
    }
    for (size_t c = 0; c < immediates_left.size(); ++c) {
      if (immediates_left[c] == 0) continue;
      short_chunks += immediates_left[c];
      why += std::to_string(immediates_left[c]) + " immediate character(s) " + std::to_string(c) +
             " succeeded but never arrived; ";
    }
    if (short_chunks == 0 || (abandoned && short_chunks == 1)) return {};
    return why;
  }

  const PortModel& model;
  std::vector<size_t> delivered;  // per write
  std::vector<bool> matched;      // per write: its first chunk was seen
  std::array<int, 256> immediates_left{};
};

// --- refused waits against what the application saw

// Whether a SET_WAIT_MASK after `earlier` (begun once that one's start had
// returned, so queued behind it) had completed, and done so, before `w` began.
bool replaced_before(const std::vector<MaskRecord>& masks, const MaskRecord& earlier,
                     const MaskRecord& w) {
  for (const MaskRecord& m : masks) {
    if (!m.is_wait && !m.failed && earlier.returned != kNever && m.begun > earlier.returned &&
        m.completed <= w.begun)
      return true;
  }
  return false;
}

// Whether the port's mask could have been 0 when the wait w was taken: the
// open's mask, unless a SET_WAIT_MASK completed with success before w
// began; or a mask of 0 that might have been the last one set before w.
bool mask_could_be_zero(const std::vector<MaskRecord>& masks, const MaskRecord& w) {
  bool zero = true;
  for (const MaskRecord& m : masks)
    if (!m.is_wait && !m.failed && m.completed <= w.begun) zero = false;
  for (const MaskRecord& m : masks) {
    if (!m.is_wait && m.mask == 0 && m.begun < w.returned && !replaced_before(masks, m, w))
      zero = true;
  }
  return zero;
}

// Whether another wait could still have been waiting when w was taken: it
// could have been queued before w, had not completed when w began, and no
// SET_WAIT_MASK behind it had ended it by then.
bool other_wait_could_wait(const std::vector<MaskRecord>& masks, const MaskRecord& w) {
  for (const MaskRecord& other : masks) {
    if (!other.is_wait || &other == &w || other.begun >= w.returned) continue;
    if (other.completed <= w.begun || replaced_before(masks, other, w)) continue;
    return true;
  }
  return false;
}

// The serial-side state that a port must be left in once no request of it
// is pending, read under the cancel spin lock that guards it.
struct PortQuiet {
  uint32_t queued_tx_bytes = 0;
  bool no_current = false;
  bool queues_empty = false;
  bool no_wait_slot = false;
  bool not_completing = false;
};

// A request that waits on a port where nothing more will happen: a read
// beside bytes in its port's ring, a write or an immediate character while
// the link is up, a read or write past its total timeout's deadline.
struct Stall {
  bool read_beside_bytes = false;
  bool write_with_link = false;
  bool immediate_with_link = false;
  bool read_past_deadline = false;
  bool write_past_deadline = false;
  bool any() const {
    return read_beside_bytes || write_with_link || immediate_with_link || read_past_deadline ||
           write_past_deadline;
  }
};

// A driver assertion or a crash ends the process before the fixture's
// TearDown can name the seed, so the handler prints the replay command
// first. Written once per seed, before the seed runs.
char g_replay_line[1024] = {};
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

extern "C" void print_replay_then_die(int signal) {
  std::fputs(g_replay_line, stderr);
  std::fflush(stderr);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

class SerialStorm : public SerialFixture, public ::testing::WithParamInterface<uint64_t> {
 protected:
  void SetUp() override {
    SerialFixture::SetUp();
    std::snprintf(g_replay_line, sizeof g_replay_line, "simulation seed %llu: replay with %s\n",
                  static_cast<unsigned long long>(kernel().seed()), kernel().replay_hint().c_str());
    for (int signal : kFatalSignals) std::signal(signal, print_replay_then_die);
  }
  void TearDown() override {
    SerialFixture::TearDown();  // the kernel's last checks may still abort
    for (int signal : kFatalSignals) std::signal(signal, SIG_DFL);
  }
  platform::sim::SimOptions options() override {
    platform::sim::SimOptions o = platform::sim::sweep_options(GetParam());
    o.max_steps = kMaxSteps;
    o.max_virtual_time_100ns = kMaxVirtual100ns;
    return o;
  }

  void record_devices();
  void run_round(Random& workload);
  void application(Application& app);
  void operate(Application& app, Operation operation);
  void start_request(Application& app, Kind kind, uint32_t length, const Bytes& input = {});
  IoRequest* start_mask_request(Application& app, Kind kind, const Bytes& input, size_t& record);
  Bytes numbered_write(Application& app, uint32_t length);
  void note_completions(PortModel& model);
  static void note_failure(MaskRecord& m);
  void expect_refusal_allowed(const PortModel& model, const MaskRecord& wait);
  void expect_device_got_what_was_reported(uint32_t k, bool abandoned);
  void finish_synchronous(Application& app);
  void cancel_one(Application& app);
  void collect_one(Application& app);
  void collect(const Started& s);
  void device(Random& random, int64_t until_100ns, int64_t pause_max_ms);
  void silence(Random& random);
  void drain(std::vector<std::unique_ptr<Application>>& apps,
             const std::array<FileHandle*, kPorts>& handles);
  void close_and_collect(std::vector<std::unique_ptr<Application>>& apps,
                         const std::array<FileHandle*, kPorts>& handles, bool silent);
  void expect_progress_when_quiet();
  Stall stall_of(uint32_t k);
  PortQuiet quiet_of(uint32_t k);
  void expect_quiet(uint32_t k, const char* when);

  Tally tally_;
  int round_ = 0;
  // Per port, whether this round set timeouts on it: a close clears them.
  std::array<bool, kPorts> timeouts_set_{};
  // Per port, this round's model and the device's record of its line.
  std::array<PortModel, kPorts> models_;
  std::array<RecordingLoopback*, kPorts> lines_{};
  // Per port, whether the device reported its link down this round.
  std::array<bool, kPorts> link_down_sent_{};
  Tick clock_ = 0;
};

// Every port's line records what the device delivers to it.
void SerialStorm::record_devices() {
  for (uint32_t k = 0; k < kPorts; ++k) {
    auto line = std::make_unique<RecordingLoopback>();
    lines_[k] = line.get();
    server().set_backing(static_cast<int>(k), std::move(line));
  }
}

// Context: an application's simulated thread.
void SerialStorm::application(Application& app) {
  for (int i = 0; i < app.operations; ++i) {
    if (!app.random.chance(app.no_pause)) {
      const int64_t pause_ms = app.random.between(1, app.pause_max_ms);
      (void)kernel().delay_execution_thread(platform::relative_ms(pause_ms));
    }
    operate(app, choose_operation(app.random, app.weights));
  }
}

void SerialStorm::operate(Application& app, Operation operation) {
  Random& r = app.random;
  switch (operation) {
    case Operation::kRead:
      return start_request(app, Kind::kRead, read_length(r));
    case Operation::kWrite:
      return start_request(app, Kind::kWrite, static_cast<uint32_t>(r.between(1, 300)));
    case Operation::kWait:
      // Often with a fresh mask first, so that the wait has something to
      // wait for; else on whatever mask the port has (maybe none).
      if (r.chance(0.5)) start_request(app, Kind::kSetMask, 0, dword_bytes(wait_mask(r, false)));
      return start_request(app, Kind::kWait, 0);
    case Operation::kFlush:
      return start_request(app, Kind::kFlush, 0);
    case Operation::kModemStatus:
      return start_request(app, Kind::kModemStatus, 0);
    case Operation::kSetMask:
      return start_request(app, Kind::kSetMask, 0, dword_bytes(wait_mask(r, true)));
    case Operation::kPurge:
      return start_request(app, Kind::kPurge, 0,
                           dword_bytes(static_cast<uint32_t>(r.between(1, 15))));
    case Operation::kSetTimeouts:
      timeouts_set_[app.port] = true;
      return start_request(app, Kind::kSetTimeouts, 0, timeouts_bytes(draw_timeouts(r)));
    case Operation::kImmediate:
      return start_request(app, Kind::kImmediate, 0, random_bytes(r, 1));
    case Operation::kCancelOne:
      return cancel_one(app);
    case Operation::kCancelAll:
      ++tally_.cancel_alls;
      return io().cancel_all(app.handle);
    case Operation::kCollectOne:
      return collect_one(app);
    case Operation::kCount:
      break;
  }
}

// Random bytes that begin with the write's number on its port, so that
// the device's record names the write each chunk came from.
Bytes SerialStorm::numbered_write(Application& app, uint32_t length) {
  Bytes bytes = random_bytes(app.random, length);
  const uint16_t id = models_[app.port].next_write_id++;
  bytes[0] = static_cast<uint8_t>(id & 0xFF);
  if (length > 1) bytes[1] = static_cast<uint8_t>(id >> 8);
  return bytes;
}

// A completion seen now counts from now; a request seen completed is kept
// no longer (it may be released).
void SerialStorm::note_completions(PortModel& model) {
  for (MaskRecord& m : model.masks) {
    if (m.completed != kNever || !m.request || !io().completed(m.request)) continue;
    m.completed = clock_;
    note_failure(m);
    m.request = nullptr;
  }
}

// Read from the completed request, which its owner has not released yet.
void SerialStorm::note_failure(MaskRecord& m) {
  m.failed = !platform::NT_SUCCESS(m.request->irp->IoStatus.Status);
}

// SET_WAIT_MASK and WAIT_ON_MASK, with when their start call began and
// returned on the model's clock.
IoRequest* SerialStorm::start_mask_request(Application& app, Kind kind, const Bytes& input,
                                           size_t& record) {
  PortModel& model = models_[app.port];
  const bool wait = kind == Kind::kWait;
  uint32_t mask = 0;
  if (!wait) std::memcpy(&mask, input.data(), sizeof mask);
  record = model.masks.size();
  model.masks.push_back({nullptr, wait, mask, ++clock_});
  note_completions(model);
  IoRequest* request = wait ? start_wait(app.handle)
                            : start_control(app.handle, IOCTL_SERIAL_SET_WAIT_MASK, input, 0);
  MaskRecord& m = model.masks[record];  // the vector may have grown meanwhile
  m.returned = ++clock_;
  m.request = request;
  if (io().completed(request)) {
    m.completed = m.returned;
    note_failure(m);
  }
  return request;
}

void SerialStorm::start_request(Application& app, Kind kind, uint32_t length, const Bytes& input) {
  FileHandle* h = app.handle;
  IoRequest* request = nullptr;
  size_t record = 0;
  PortModel& model = models_[app.port];
  switch (kind) {
    case Kind::kRead:
      request = start_read(h, length);
      break;
    case Kind::kWrite:
      record = model.writes.size();
      model.writes.push_back({numbered_write(app, length)});
      request = start_write(h, model.writes.back().data);
      break;
    case Kind::kFlush:
      request = start_flush(h);
      break;
    case Kind::kWait:
    case Kind::kSetMask:
      request = start_mask_request(app, kind, input, record);
      break;
    case Kind::kModemStatus:
      request = start_control(h, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
      break;
    case Kind::kPurge:
      request = start_control(h, IOCTL_SERIAL_PURGE, input, 0);
      break;
    case Kind::kSetTimeouts:
      request = start_control(h, IOCTL_SERIAL_SET_TIMEOUTS, input, 0);
      break;
    case Kind::kImmediate:
      record = model.immediates.size();
      model.immediates.push_back(input[0]);
      model.immediate_succeeded.push_back(false);
      request = start_control(h, IOCTL_SERIAL_IMMEDIATE_CHAR, input, 0);
      break;
  }
  ++tally_.started;
  app.outstanding.push_back({request, kind, length, app.port, record});
  if (kind == Kind::kSetMask || kind == Kind::kPurge || kind == Kind::kSetTimeouts) {
    finish_synchronous(app);
  }
}

// An application waits for SET_WAIT_MASK, PURGE and SET_TIMEOUTS as
// DeviceIoControl does.
void SerialStorm::finish_synchronous(Application& app) {
  const Started s = app.outstanding.back();
  (void)io().wait(s.request, platform::relative_ms(kSyncCallMs));
  if (!io().completed(s.request)) {
    ADD_FAILURE() << "round " << round_ << ": a " << kind_name(s.kind) << " did not complete in "
                  << kSyncCallMs << " ms";
    return;
  }
  app.outstanding.pop_back();
  collect(s);
}

void SerialStorm::cancel_one(Application& app) {
  if (app.outstanding.empty()) return;
  const Started& s = app.outstanding[app.random.below(app.outstanding.size())];
  if (io().cancel(s.request)) ++tally_.cancels_taken;
}

// Waits a little for one of the application's requests, and collects it if
// it ended.
void SerialStorm::collect_one(Application& app) {
  if (app.outstanding.empty()) return;
  const size_t i = app.random.below(app.outstanding.size());
  const Started s = app.outstanding[i];
  (void)io().wait(s.request, platform::relative_ms(app.random.between(0, 50)));
  if (!io().completed(s.request)) return;
  app.outstanding.erase(app.outstanding.begin() + static_cast<std::ptrdiff_t>(i));
  collect(s);
}

// Checks a completed request's result against its kind, counts it and
// releases it. Context: the thread that owns the request.
void SerialStorm::collect(const Started& s) {
  platform::IO_STATUS_BLOCK io_status;
  Bytes output;
  // Completed, so this wait ends at once, or as soon as the completer has
  // signalled the request's event (it marks the request completed first).
  const NTSTATUS status = io().wait(s.request, std::nullopt, &io_status, &output);
  const std::string why = misfit(s, timeouts_set_[s.port], status, io_status.Information, output);
  EXPECT_TRUE(why.empty()) << "round " << round_ << ": " << why;
  if (status == platform::STATUS_SUCCESS) ++tally_.succeeded;
  if (status == platform::STATUS_CANCELLED) ++tally_.cancelled;
  if (status == platform::STATUS_INVALID_PARAMETER) ++tally_.refused;
  PortModel& model = models_[s.port];
  if (s.kind == Kind::kWrite) {
    model.writes[s.record].reported = static_cast<uint32_t>(io_status.Information);
    if (status != platform::STATUS_SUCCESS && io_status.Information != 0) ++tally_.partial_writes;
  }
  if (s.kind == Kind::kImmediate)
    model.immediate_succeeded[s.record] = status == platform::STATUS_SUCCESS;
  if (s.kind == Kind::kWait || s.kind == Kind::kSetMask) {
    ++clock_;
    note_completions(model);
    MaskRecord& m = model.masks[s.record];
    if (m.completed == kNever) m.completed = clock_;
    m.failed = !platform::NT_SUCCESS(status);
    m.request = nullptr;
    if (s.kind == Kind::kWait && status == platform::STATUS_INVALID_PARAMETER)
      expect_refusal_allowed(model, m);
  }
  io().release(s.request);
}

// A refused wait: its mask was 0, or another wait was still waiting.
void SerialStorm::expect_refusal_allowed(const PortModel& model, const MaskRecord& wait) {
  EXPECT_TRUE(mask_could_be_zero(model.masks, wait) || other_wait_could_wait(model.masks, wait))
      << "round " << round_ << ": a WAIT_ON_MASK was refused although the mask was set and no "
      << "other wait was waiting (begun at tick " << wait.begun << ", returned at " << wait.returned
      << ")";
}

// What the device delivered to port k's line this round is what the
// completions reported, chunk by chunk; a chunk that the close abandoned
// may be missing.
void SerialStorm::expect_device_got_what_was_reported(uint32_t k, bool abandoned) {
  DeliveryWalk walk(models_[k]);
  const std::string extra = walk.walk(lines_[k]->chunks());
  const std::string missing = walk.missing(abandoned);
  const std::string where = "round " + std::to_string(round_) + ", port " + std::to_string(k);
  EXPECT_EQ(extra, "") << where;
  EXPECT_EQ(missing, "") << where;
}

// The device side of a round: serial input on either port at random
// moments, modem-line changes, now and then a link-down or a spell of
// silence. Context: its own simulated thread.
void SerialStorm::device(Random& random, int64_t until_100ns, int64_t pause_max_ms) {
  for (int i = 0; i < kDeviceStepsMax && kernel().query_system_time() < until_100ns; ++i) {
    (void)kernel().delay_execution_thread(platform::relative_ms(random.between(1, pause_max_ms)));
    const int port = static_cast<int>(random.below(kPorts));
    const uint64_t pick = random.below(100);
    const int64_t now = kernel().query_system_time();
    if (pick < 70) {
      const Bytes bytes = random_bytes(random, static_cast<size_t>(random.between(1, 200)));
      (void)server().serial_input(port, bytes, now);
    } else if (pick < 95) {
      server().set_modem_inputs(port, static_cast<uint8_t>(random.below(16) << 4), now);
    } else if (pick < 97) {
      if (server().send_link_down(port, now)) {
        ++tally_.link_downs;
        link_down_sent_[static_cast<size_t>(port)] = true;
      }
    } else {
      silence(random);
    }
  }
}

void SerialStorm::silence(Random& random) {
  ++tally_.silences;
  server().set_silent(true);
  (void)kernel().delay_execution_thread(platform::relative_ms(random.between(20, 300)));
  server().set_silent(false);
}

// CancelIo on both handles: every request must end, and the ports must be
// left as if none had been made. Context: the test's thread, the round's
// other threads ended.
void SerialStorm::drain(std::vector<std::unique_ptr<Application>>& apps,
                        const std::array<FileHandle*, kPorts>& handles) {
  for (FileHandle* h : handles) {
    ++tally_.cancel_alls;
    io().cancel_all(h);
  }
  for (auto& app : apps) {
    for (const Started& s : app->outstanding) {
      (void)io().wait(s.request, platform::relative_ms(kDrainMs));
      if (!io().completed(s.request)) {
        ADD_FAILURE() << "round " << round_ << ": a " << kind_name(s.kind) << " of length "
                      << s.length << " did not end within " << kDrainMs << " ms of a CancelIo";
        continue;
      }
      collect(s);
    }
    app->outstanding.clear();
  }
  // A request counts as ended once it is completed, which its completer
  // does before it stands aside (CompletingIrp, ReadStarting): let it finish.
  settle(1);
  for (uint32_t k = 0; k < kPorts; ++k) expect_quiet(k, "after CancelIo");
}

// Closes both handles (cleanup, then close) and collects what the cleanup
// ended: nothing may still be pending once the close has returned.
void SerialStorm::close_and_collect(std::vector<std::unique_ptr<Application>>& apps,
                                    const std::array<FileHandle*, kPorts>& handles, bool silent) {
  for (auto& app : apps) {
    for (const Started& s : app->outstanding) {
      if (!io().completed(s.request)) ++tally_.pending_at_close;
    }
  }
  if (silent) {
    ++tally_.silent_closes;
    server().set_silent(true);
  }
  for (FileHandle* h : handles) EXPECT_EQ(close(h), platform::STATUS_SUCCESS);
  server().set_silent(false);
  for (auto& app : apps) {
    for (const Started& s : app->outstanding) {
      if (!io().completed(s.request)) {
        ADD_FAILURE() << "round " << round_ << ": a " << kind_name(s.kind) << " of length "
                      << s.length << " is still pending after its handle was closed";
        continue;
      }
      collect(s);
    }
    app->outstanding.clear();
  }
}

// After the storm comes a quiet spell: nothing new is asked for and the
// device offers no input of its own. A read that still waits beside bytes
// in its ring, or a write that still waits while the link is up, would wait
// for ever; the simulation sees no hang there, as the status pass keeps its
// timer armed. A stall counts when it is still there a little later, so
// that a datagram that landed just now is not taken for one.
void SerialStorm::expect_progress_when_quiet() {
  settle(kQuietMs);
  for (uint32_t k = 0; k < kPorts; ++k) {
    if (!stall_of(k).any()) continue;
    settle(100);
    const Stall s = stall_of(k);
    const std::string where = "round " + std::to_string(round_) + ", port " + std::to_string(k);
    EXPECT_FALSE(s.read_beside_bytes) << where << ": a read waits while bytes wait in the ring";
    EXPECT_FALSE(s.write_with_link) << where << ": a write waits while the link is up";
    EXPECT_FALSE(s.immediate_with_link)
        << where << ": an immediate character waits while the link is up";
    EXPECT_FALSE(s.read_past_deadline) << where << ": a read waits past its total timeout";
    EXPECT_FALSE(s.write_past_deadline) << where << ": a write waits past its total timeout";
  }
}

Stall SerialStorm::stall_of(uint32_t k) {
  PortExtension& p = port(k);
  const RxRing& ring = ds().RxRing[k];
  Stall s;
  const int64_t now = kernel().query_system_time();
  const KIRQL port_irql = kernel().acquire_spin_lock(p.PortLock);
  const KIRQL irql = kernel().acquire_cancel_spin_lock();
  const int32_t held =
      (ring.WriteIndex.load() - ring.ReadIndex.load() + kRxRingBytes) % kRxRingBytes;
  const bool linked = (p.PortState.load() & LINK_OPEN) != 0;
  const bool reading = p.CurrentReadIrp != nullptr && p.CurrentReadIrp->CancelRoutine.load();
  s.read_beside_bytes = reading && ring.Data != nullptr && held > 0;
  s.write_with_link = p.CurrentWriteIrp != nullptr && linked;
  s.immediate_with_link = p.CurrentImmediateIrp != nullptr && linked;
  s.read_past_deadline =
      reading && p.ReadUsesTotalTimer && p.TotalTimerArmed && now > p.ReadTotalDeadline;
  s.write_past_deadline =
      p.CurrentWriteIrp != nullptr && p.WriteDeadline != 0 && now > p.WriteDeadline;
  kernel().release_cancel_spin_lock(irql);
  kernel().release_spin_lock(p.PortLock, port_irql);
  return s;
}

PortQuiet SerialStorm::quiet_of(uint32_t k) {
  PortExtension& p = port(k);
  PortQuiet q;
  const KIRQL irql = kernel().acquire_cancel_spin_lock();
  q.queued_tx_bytes = p.QueuedTxBytes;
  q.no_current = !p.CurrentReadIrp && !p.CurrentWriteIrp && !p.CurrentWaitIrp &&
                 !p.CurrentMaskIrp && !p.CurrentPurgeIrp && !p.CurrentImmediateIrp;
  q.queues_empty = platform::is_list_empty(p.ReadQueue) && platform::is_list_empty(p.WriteQueue) &&
                   platform::is_list_empty(p.MaskQueue) && platform::is_list_empty(p.PurgeQueue);
  q.no_wait_slot = p.WaitResultSlot == nullptr && platform::is_list_empty(p.FinishedWaits);
  q.not_completing = p.CompletingIrp.load() == 0 && p.ReadStarting.load() == 0;
  kernel().release_cancel_spin_lock(irql);
  return q;
}

void SerialStorm::expect_quiet(uint32_t k, const char* when) {
  const PortQuiet q = quiet_of(k);
  const std::string where =
      "round " + std::to_string(round_) + ", port " + std::to_string(k) + " " + when;
  EXPECT_EQ(q.queued_tx_bytes, 0u) << where << ": QueuedTxBytes";
  EXPECT_TRUE(q.no_current) << where << ": a current request is left";
  EXPECT_TRUE(q.queues_empty) << where << ": a queue is not empty";
  EXPECT_TRUE(q.no_wait_slot) << where << ": a wait result slot is left";
  EXPECT_TRUE(q.not_completing) << where << ": CompletingIrp or ReadStarting is left set";
}

// Two to four applications, each on one of the ports, with a mix and a
// pace of its own.
std::vector<std::unique_ptr<Application>> make_applications(
    Random& workload, const std::array<FileHandle*, kPorts>& handles) {
  std::vector<std::unique_ptr<Application>> apps;
  const int count = static_cast<int>(workload.between(2, kApplicationsMax));
  for (int i = 0; i < count; ++i) {
    auto app = std::make_unique<Application>();
    app->port = static_cast<uint32_t>(workload.below(kPorts));
    app->handle = handles[app->port];
    app->random.reseed(workload.next());
    app->operations = static_cast<int>(workload.between(4, kOperationsMax));
    app->weights = draw_weights(workload);
    app->pause_max_ms = kPausesMs[workload.below(std::size(kPausesMs))];
    app->no_pause = static_cast<double>(workload.between(1, 6)) / 10;
    apps.push_back(std::move(app));
  }
  return apps;
}

// One round: open both ports, let the applications and the device loose,
// then look for stalls, cancel everything and look at the ports (each in
// half the rounds), close, and check that nothing is left.
// Context: the test's thread.
void SerialStorm::run_round(Random& workload) {
  std::array<FileHandle*, kPorts> handles{};
  for (uint32_t k = 0; k < kPorts; ++k) {
    handles[k] = open_ok(k);
    ASSERT_NE(handles[k], nullptr) << "round " << round_;
  }
  timeouts_set_ = {};
  link_down_sent_ = {};
  models_ = {};
  for (RecordingLoopback* line : lines_) line->chunks().clear();
  const uint64_t held_back = server().counters().held_back;
  std::vector<std::unique_ptr<Application>> apps = make_applications(workload, handles);
  for (auto& app : apps) spawn([this, a = app.get()] { application(*a); });
  const int64_t until = kernel().query_system_time() + workload.between(100, 600) * int64_t{10'000};
  Random device_random(workload.next());
  const int64_t device_pause_ms = kPausesMs[1 + workload.below(std::size(kPausesMs) - 1)];
  spawn([this, &device_random, until,
         device_pause_ms] { device(device_random, until, device_pause_ms); },
        "device");
  join_threads();
  // Half the rounds wait for the storm to pass and look for stalls; the
  // others cancel or close while the device's data, acknowledgements and
  // the timers are still coming in.
  if (workload.chance(0.5)) expect_progress_when_quiet();
  if (workload.chance(0.5)) drain(apps, handles);
  // A close gives up a chunk in flight only when the device cannot take
  // it: it is silent, reported its link down (the report may still be on
  // its way), or holds input back.
  std::array<uint64_t, kPorts> abandoned{};
  for (uint32_t k = 0; k < kPorts; ++k) abandoned[k] = ds().LinkStats[k].abandoned_chunks.load();
  const bool silent = workload.chance(0.1);
  close_and_collect(apps, handles, silent);
  const bool held = server().counters().held_back != held_back;
  for (uint32_t k = 0; k < kPorts; ++k) {
    const bool gave_up = ds().LinkStats[k].abandoned_chunks.load() != abandoned[k];
    tally_.abandoned_chunks += gave_up ? 1 : 0;
    EXPECT_TRUE(!gave_up || silent || link_down_sent_[k] || held)
        << "round " << round_ << ", port " << k << ": the close abandoned a chunk the device "
        << "could take";
    expect_device_got_what_was_reported(k, gave_up);
    expect_quiet(k, "after close");
    EXPECT_EQ(port(k).PortState.load(), 0) << "round " << round_ << ", port " << k;
    EXPECT_EQ(port(k).OpenBuffer, nullptr) << "round " << round_ << ", port " << k;
  }
  EXPECT_EQ(io().held_requests(), 0u) << "round " << round_;
  EXPECT_EQ(io().open_handles(), 0u) << "round " << round_;
}

TEST_P(SerialStorm, EveryRequestEndsOnceAndClosingLeavesThePortsQuiet) {
  const int64_t t0 = now_ms();
  start({{kServerA, 1}, {kServerA, 2}});
  ASSERT_FALSE(HasFailure());
  record_devices();
  Random workload(platform::sim::stream_seed(kernel().seed(), platform::sim::Stream::kWorkload));
  for (round_ = 0; round_ < kRounds && !HasFailure(); ++round_) run_round(workload);
  // The storm must have cancelled requests and let others finish, or it
  // tested nothing.
  EXPECT_GT(tally_.cancelled, 0u);
  EXPECT_GT(tally_.succeeded, 0u);
  RecordProperty("started", static_cast<int>(tally_.started));
  RecordProperty("cancelled", static_cast<int>(tally_.cancelled));
  RecordProperty("pending_at_close", static_cast<int>(tally_.pending_at_close));
  RecordProperty("cancels_taken", static_cast<int>(tally_.cancels_taken));
  RecordProperty("cancel_alls", static_cast<int>(tally_.cancel_alls));
  RecordProperty("refused", static_cast<int>(tally_.refused));
  RecordProperty("link_downs", static_cast<int>(tally_.link_downs));
  RecordProperty("silences", static_cast<int>(tally_.silences));
  RecordProperty("silent_closes", static_cast<int>(tally_.silent_closes));
  RecordProperty("partial_writes", static_cast<int>(tally_.partial_writes));
  RecordProperty("abandoned_chunks", static_cast<int>(tally_.abandoned_chunks));
  RecordProperty("virtual_ms", static_cast<int>(now_ms() - t0));
  RecordProperty("steps", static_cast<int>(kernel().steps()));
}

std::vector<uint64_t> seeds_of(std::pair<uint64_t, uint64_t> range) {
  std::vector<uint64_t> seeds;
  for (uint64_t s = range.first; s <= range.second; ++s) seeds.push_back(s);
  return seeds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SerialStorm,
                         ::testing::ValuesIn(seeds_of(platform::sim::seed_range(1, 200,
                                                                                "STORM_SEEDS"))),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
}  // namespace velto::portdriver::testing
