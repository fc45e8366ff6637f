// A property checker for the link's inbound path, shared by the libFuzzer
// target and the seeded property test. It builds a DriverState by hand on a
// simulation kernel (no driver load, no link threads: seven port records on
// two device servers, some open with their receive ring bound, one shadowed
// by an earlier port with the same server port, one without a record), reads
// a byte string as a run of operations (a datagram from some sender, the
// read engine taking bytes, a local open or close, the sender draining the
// queues, time passing), and drives DispatchReceivedDatagram with each
// datagram as the receiver thread would. Beside it runs a model written from the link's
// rules: which port a datagram matches, which bytes each port's ring must
// hold, which counters move, which acknowledgements are queued and which
// are held until the device may reuse the sequence they let it take. After
// every matched datagram every port's ring indexes, sequence, counters and
// queue depth must agree with the model and the matched port's ring slice
// must equal the model's copy byte for byte; at the end of the run the whole
// receive storage (every slice and the guard zones around them) must, and
// every queued message must be the acknowledgement the model expects. The
// first disagreement is returned as a message.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "portdriver/link/link.h"

namespace velto::portdriver::inbound_check {

inline constexpr uint32_t kServerA = 0xC000020A;   // 192.0.2.10
inline constexpr uint32_t kServerB = 0xC000020B;   // 192.0.2.11
inline constexpr uint32_t kStranger = 0xC6336407;  // 198.51.100.7: no port's server
inline constexpr int32_t kPorts = 7;
inline constexpr size_t kGuardBytes = 4096;
inline constexpr uint8_t kGuardFill = 0xA5;
inline constexpr size_t kDatagramMax = kMaxReceivedDatagram;
inline constexpr uint16_t kQueueDepthMax = kOutQueueLimit;
inline constexpr uint32_t kFreeRecordsKept = 64;  // as many as the sender keeps for reuse

// How each host port is configured. A port without a record is matched by
// nobody; port 6 names the same server port as port 1, so port 1 takes all.
struct PortPlan {
  uint32_t server_ip;
  int32_t remote_port;
  bool has_record;
  bool open;  // bound at the start of a run
};
inline constexpr PortPlan kPlan[kPorts] = {
    {kServerA, 0, true, true},   {kServerA, 1, true, true}, {kServerA, 2, true, false},
    {kServerB, 3, false, false}, {kServerB, 0, true, true}, {kServerB, 255, true, false},
    {kServerA, 1, true, true},
};
inline constexpr uint32_t kSenders[4] = {kServerA, kServerB, kStranger, 0};

// The operations a byte string encodes; the first byte of each picks one.
enum class Op : uint8_t { kDatagram, kConsume, kToggleOpen, kDrainQueues, kTimePasses };
inline Op op_of(uint8_t byte) {
  const uint8_t k = byte % 16;
  if (k < 10) return Op::kDatagram;    // [op][sender][length lo][length hi][bytes]
  if (k < 13) return Op::kConsume;     // [op][port][count lo][count hi]
  if (k < 14) return Op::kToggleOpen;  // [op][port]
  if (k < 15) return Op::kDrainQueues;  // [op]
  return Op::kTimePasses;               // [op][milliseconds]
}

// Reads an input front to back; past the end every read gives 0.
class InputReader {
 public:
  explicit InputReader(std::span<const uint8_t> input) : input_(input) {}
  bool done() const { return at_ >= input_.size(); }
  uint8_t byte() { return done() ? 0 : input_[at_++]; }
  uint16_t word() {
    const uint8_t lo = byte();
    return static_cast<uint16_t>(lo | (byte() << 8));
  }
  std::span<const uint8_t> bytes(size_t n) {
    const size_t k = std::min(n, input_.size() - std::min(at_, input_.size()));
    const auto taken = input_.subspan(std::min(at_, input_.size()), k);
    at_ += k;
    return taken;
  }

 private:
  std::span<const uint8_t> input_;
  size_t at_ = 0;
};

// What the link's rules say one port holds and has counted.
struct PortModel {
  bool open = false;
  int32_t read_index = 0;
  int32_t write_index = 0;
  int32_t rx_seq = 0;
  int32_t bad_seqs = 0;
  uint64_t received = 0;
  uint64_t dropped_short = 0;
  uint64_t dropped_closed = 0;
  uint64_t dropped_ring_full = 0;
  uint64_t unsequenced_dropped = 0;
  uint64_t out_of_order = 0;
  uint64_t repeats = 0;
  uint64_t late_copies = 0;
  uint64_t queue_full = 0;
  std::deque<uint16_t> queued_acks;  // LengthSeq of each HOST_ACK waiting, in order
  // When each sequence was last stored, and whether the acknowledgement of
  // the last one is held because the device would take the next sequence
  // again within 20 ms of its last use.
  int64_t stored_at[16] = {};
  int64_t acked_at[16] = {};  // when an acknowledgement of each sequence was last queued
  bool ack_held = false;
  int64_t ack_due = 0;  // when a held acknowledgement goes

  int32_t held() const { return (write_index - read_index + kRxRingBytes) % kRxRingBytes; }
};

// The header fields as the model reads them, apart from the link's own codec.
struct ModelHeader {
  uint8_t type;
  uint16_t length;
  uint8_t seq;
};
inline ModelHeader model_header(std::span<const uint8_t> d) {
  const uint16_t word = static_cast<uint16_t>(d[2] | (d[3] << 8));
  return {d[0], static_cast<uint16_t>(word & 0x0FFF), static_cast<uint8_t>(word >> 12)};
}

inline void no_dpc_work(KDPC*, void*, void*, void*) {}

class InboundChecker {
 public:
  explicit InboundChecker(Kernel& kernel);
  ~InboundChecker();
  InboundChecker(const InboundChecker&) = delete;
  InboundChecker& operator=(const InboundChecker&) = delete;

  // Runs every operation of input from the starting state; the first broken
  // rule, or nothing. A checker runs any number of inputs, one after another.
  std::optional<std::string> run(std::span<const uint8_t> input);

  // How much each kind of event happened, so that a test can show that its
  // inputs reach the paths it means to check.
  struct Reach {
    uint64_t datagrams = 0;
    uint64_t unmatched = 0;
    uint64_t sequenced_stored = 0;
    uint64_t repeats = 0;
    uint64_t ring_full = 0;
    uint64_t unsequenced_dropped = 0;
    uint64_t resyncs = 0;
    uint64_t queue_full = 0;
    uint64_t acks_held = 0;
    uint64_t late_copies = 0;
  };
  const Reach& reach() const { return reach_; }

 private:
  void begin_run();
  std::optional<std::string> run_operations(std::span<const uint8_t> input);
  void set_up_port(int32_t p);
  void local_open(int32_t p, bool open);
  void model_write(int32_t p, std::span<const uint8_t> bytes, size_t& written);
  void model_queue_ack(int32_t p, bool link_open);
  void model_sequenced(int32_t p, const ModelHeader& h, std::span<const uint8_t> payload,
                       bool link_open);
  void model_unsequenced(int32_t p, const ModelHeader& h, std::span<const uint8_t> payload);
  void model_apply(int32_t p, std::span<const uint8_t> d, bool link_open);
  int32_t model_match(uint32_t sender, std::span<const uint8_t> d) const;
  std::optional<std::string> datagram(uint32_t sender, std::span<const uint8_t> bytes);
  std::optional<std::string> after_open_reply(int32_t p, std::span<const uint8_t> d,
                                              int32_t rx_before);
  void consume(int32_t p, uint16_t count);
  void time_passes(int64_t ms);
  std::optional<std::string> drain_queues();
  std::optional<std::string> check_queue(int32_t p, const LinkMessage* list);
  // port: the one slice to compare, or -1 for the whole storage.
  std::optional<std::string> verify(const char* after, int32_t port) const;
  std::optional<std::string> verify_port(int32_t p) const;
  std::optional<std::string> verify_counters(int32_t p) const;
  void release_all();

  Kernel& kernel_;
  std::unique_ptr<DriverState> ds_;
  std::unique_ptr<PortExtension> records_[kPorts];
  std::unique_ptr<uint8_t[]> storage_;  // guard, kPorts ring slices, guard
  std::vector<uint8_t> model_storage_;
  PortModel model_[kPorts];
  uint64_t model_unmatched_ = 0;
  uint64_t op_index_ = 0;
  Reach reach_;
};

// --- set-up and tear-down -------------------------------------------------------

inline InboundChecker::InboundChecker(Kernel& kernel)
    : kernel_(kernel),
      ds_(std::make_unique<DriverState>()),
      storage_(new uint8_t[2 * kGuardBytes + size_t{kPorts} * kRxRingBytes]),
      model_storage_(2 * kGuardBytes + size_t{kPorts} * kRxRingBytes) {}

// Every run starts from the same state: a fresh DriverState and port
// records, guard-filled storage, and a model that agrees. The buffers are
// kept from run to run, so that a run allocates little beyond its datagrams.
inline void InboundChecker::begin_run() {
  ds_->~DriverState();
  new (ds_.get()) DriverState();
  std::memset(storage_.get(), kGuardFill, model_storage_.size());
  std::fill(model_storage_.begin(), model_storage_.end(), kGuardFill);
  for (PortModel& m : model_) m = PortModel{};
  model_unmatched_ = 0;
  op_index_ = 0;
  reach_ = Reach{};
  DriverState& ds = *ds_;
  ds.kernel = &kernel_;
  ds.LinkNotReady = 0;
  ds.PortCount = kPorts;
  ds.ServerCount = 2;
  ds.RxStorage = storage_.get() + kGuardBytes;
  kernel_.initialize_event(ds.SenderWake, EVENT_TYPE::SynchronizationEvent, false, "SenderWake");
  kernel_.initialize_spin_lock(ds.OutQueueLock, LockClass::kOutQueueLock, "OutQueueLock");
  for (int32_t p = 0; p < kPorts; ++p) set_up_port(p);
}

// A port record as creation leaves it, with DPCs whose engines are not part
// of this check (a queued DPC runs and does nothing), but for the link's own
// HostAckDpc, which sends held acknowledgements when time passes.
inline void InboundChecker::set_up_port(int32_t p) {
  DriverState& ds = *ds_;
  ds.ServerIp[p] = kPlan[p].server_ip;
  ds.RemotePort[p] = kPlan[p].remote_port;
  if (!kPlan[p].has_record) return;
  records_[p] = std::make_unique<PortExtension>();
  PortExtension& port = *records_[p];
  port.Driver = &ds;
  port.PortIndex = static_cast<uint32_t>(p);
  kernel_.initialize_spin_lock(port.PortLock, LockClass::kPortLock, "PortLock");
  for (KTIMER* timer : {&port.ReadTotalTimer, &port.ReadIntervalTimer, &port.ImmediateTimer,
                        &port.AckTimer, &port.HostAckTimer}) {
    kernel_.initialize_timer(*timer);
  }
  for (KDPC* dpc :
       {&port.WriteDpc, &port.ReadDpc, &port.ReadTotalDpc, &port.ReadIntervalDpc, &port.WaitDoneDpc,
        &port.ImmediateDpc, &port.ImmediateTimeoutDpc, &port.AckTimeoutDpc, &port.HostAckDpc}) {
    kernel_.initialize_dpc(*dpc, no_dpc_work, &port, "port DPC");
  }
  port.HostAckDpc.DeferredRoutine = ReleaseHostAck;  // the link's own: it is checked here
  ds.Ports[p] = &port;
  local_open(p, kPlan[p].open);
}

// What an open request leaves behind once the server answered (the ring
// bound, sequences at 1, the link open), or what a close leaves.
// Context: passive. Locks: takes the port's PortLock.
inline void InboundChecker::local_open(int32_t p, bool open) {
  DriverState& ds = *ds_;
  PortExtension& port = *ds.Ports[p];
  const KIRQL irql = kernel_.acquire_spin_lock(port.PortLock);
  ds.RxRing[p].Data = open ? ds.RxStorage + size_t(p) * kRxRingBytes : nullptr;
  ds.RxRing[p].ReadIndex = 0;
  ds.RxRing[p].WriteIndex = 0;
  ds.RxSeq[p] = 1;
  ds.TxSeq[p] = 1;
  ds.RxBadSeqCount[p] = 0;
  port.HostAckHeld = 0;
  port.PortState = open ? (PORT_OPEN | LINK_OPEN) : 0;
  // A closed port is taken as one whose close waits for its reply, so that
  // close replies have an effect to check.
  port.HandshakeState = open ? Handshake::kIdle : Handshake::kClosing;
  kernel_.release_spin_lock(port.PortLock, irql);
  PortModel& m = model_[p];
  m.open = open;
  m.read_index = m.write_index = 0;
  m.rx_seq = 1;
  m.bad_seqs = 0;
  m.ack_held = false;
}

// Frees every queued and kept message record and takes the DPCs out of the
// queue, so that the kernel ends with nothing of ours left.
inline void InboundChecker::release_all() {
  DriverState& ds = *ds_;
  const auto free_list = [this](LinkMessage* m) {
    while (m) {
      LinkMessage* next = m->Next;
      m->~LinkMessage();
      kernel_.free_pool(m);
      m = next;
    }
  };
  for (int32_t p = 0; p < kPorts; ++p) {
    free_list(ds.OutQueue[p]);
    ds.OutQueue[p] = nullptr;
    ds.OutQueueDepth[p] = 0;
    if (!records_[p]) continue;
    PortExtension& port = *records_[p];
    for (KDPC* dpc : {&port.WriteDpc, &port.ReadDpc, &port.HostAckDpc}) {
      (void)kernel_.remove_queue_dpc(*dpc);
    }
    (void)kernel_.cancel_timer(port.AckTimer);
    (void)kernel_.cancel_timer(port.HostAckTimer);
  }
  free_list(ds.FreeMessages);
  ds.FreeMessages = nullptr;
  ds.FreeMessageCount = 0;
  for (int32_t p = 0; p < kPorts; ++p) {
    ds.Ports[p] = nullptr;
    records_[p].reset();
  }
}

inline InboundChecker::~InboundChecker() {
  release_all();
}

inline std::optional<std::string> InboundChecker::run(std::span<const uint8_t> input) {
  begin_run();
  std::optional<std::string> failure = run_operations(input);
  release_all();
  return failure;
}

// --- the model ------------------------------------------------------------------

// The first port with a record whose server and server port match.
inline int32_t InboundChecker::model_match(uint32_t sender, std::span<const uint8_t> d) const {
  if (d.size() < 2) return -1;
  for (int32_t p = 0; p < kPorts; ++p) {
    if (kPlan[p].has_record && kPlan[p].server_ip == sender && kPlan[p].remote_port == d[1])
      return p;
  }
  return -1;
}

// Writes what fits (the ring keeps one byte free) into the model's copy of
// the storage, at the model's write index.
inline void InboundChecker::model_write(int32_t p, std::span<const uint8_t> bytes,
                                        size_t& written) {
  PortModel& m = model_[p];
  const size_t n = std::min<size_t>(bytes.size(), size_t(kRxRingBytes - 1 - m.held()));
  uint8_t* slice = model_storage_.data() + kGuardBytes + size_t(p) * kRxRingBytes;
  for (size_t i = 0; i < n; ++i) {
    slice[m.write_index] = bytes[i];
    m.write_index = (m.write_index + 1) % kRxRingBytes;
  }
  written += n;
}

// An acknowledgement is queued only while the link is open; at the queue's
// bound it is dropped and counted.
inline void InboundChecker::model_queue_ack(int32_t p, bool link_open) {
  PortModel& m = model_[p];
  m.acked_at[m.rx_seq & 0xF] = kernel_.query_system_time();
  if (!link_open) return;
  if (m.queued_acks.size() >= kQueueDepthMax) {
    ++m.queue_full;
    ++reach_.queue_full;
    return;
  }
  m.queued_acks.push_back(static_cast<uint16_t>(kHeaderBytes | ((m.rx_seq & 0xF) << 12)));
}

// The expected sequence is stored whole or not at all and acknowledged; a
// repeat of the last one is acknowledged again and not stored; after more
// than five others in a row, the next one is taken whatever its sequence.
// The acknowledgement of a stored message is held when a copy with its
// next sequence came (stored, repeated, late or out of order), or an
// acknowledgement of that sequence was queued, less than the port's
// sequence hold ago, and while it is held a message with that
// sequence is a late copy, and a repeat or a request is not answered.
inline void InboundChecker::model_sequenced(int32_t p, const ModelHeader& h,
                                            std::span<const uint8_t> payload, bool link_open) {
  PortModel& m = model_[p];
  const auto successor = [](int32_t seq) { return seq >= 15 ? 1 : seq + 1; };
  m.stored_at[h.seq] = kernel_.query_system_time();
  if (m.ack_held && h.seq == successor(m.rx_seq)) {
    ++m.late_copies;
    ++reach_.late_copies;
    return;
  }
  const bool resync = m.bad_seqs > 5;
  if (resync || h.seq == successor(m.rx_seq)) {
    m.bad_seqs = 0;
    if (payload.size() > size_t(kRxRingBytes - 1 - m.held())) {
      ++m.dropped_ring_full;
      ++reach_.ring_full;
      return;
    }
    size_t written = 0;
    model_write(p, payload, written);
    m.rx_seq = h.seq;
    ++reach_.sequenced_stored;
    reach_.resyncs += resync;
    const int64_t now = kernel_.query_system_time();
    const int64_t last = std::max(m.stored_at[successor(h.seq)], m.acked_at[successor(h.seq)]);
    // The port's sequence hold; with no round trips measured here, the
    // link's default.
    const int64_t hold = records_[p]->SeqHold.hold_100ns(now);
    m.ack_held = last != 0 && now < last + hold;
    m.ack_due = last + hold;
    reach_.acks_held += m.ack_held;
    if (!m.ack_held) model_queue_ack(p, link_open);
    return;
  }
  if (h.seq == m.rx_seq) {
    m.bad_seqs = 0;
    ++m.repeats;
    ++reach_.repeats;
    if (!m.ack_held) model_queue_ack(p, link_open);
    return;
  }
  ++m.bad_seqs;
  ++m.out_of_order;
}

// A two-byte prefix (a marker and the low byte of Length), then the
// payload: all of it when it fits, else nothing.
inline void InboundChecker::model_unsequenced(int32_t p, const ModelHeader& h,
                                              std::span<const uint8_t> payload) {
  PortModel& m = model_[p];
  if (2 + payload.size() > static_cast<size_t>(kRxRingBytes - 1 - m.held())) {
    ++m.unsequenced_dropped;
    ++reach_.unsequenced_dropped;
    return;
  }
  const uint8_t prefix[] = {0x11, static_cast<uint8_t>(h.length & 0xFF)};
  size_t written = 0;
  model_write(p, prefix, written);
  model_write(p, payload, written);
}

inline void InboundChecker::model_apply(int32_t p, std::span<const uint8_t> d, bool link_open) {
  PortModel& m = model_[p];
  ++m.received;
  if (d.size() < kHeaderBytes) {
    ++m.dropped_short;
    return;
  }
  const ModelHeader h = model_header(d);
  const bool data = h.type == LINK_MSG_DATA || h.type == LINK_MSG_SEQ_DATA;
  if (data && h.length > d.size()) {
    ++m.dropped_short;
    return;
  }
  const size_t n = h.length > kHeaderBytes ? h.length - kHeaderBytes : 0;
  const auto payload = d.subspan(kHeaderBytes, std::min(n, d.size() - kHeaderBytes));
  if (data && !m.open) {
    m.read_index = m.write_index = 0;
    ++m.dropped_closed;
    return;
  }
  if (h.type == LINK_MSG_SEQ_DATA) return model_sequenced(p, h, payload, link_open);
  if (h.type == LINK_MSG_DATA) return model_unsequenced(p, h, payload);
  if (h.type == LINK_MSG_ACK_REQUEST && !m.ack_held) model_queue_ack(p, link_open);
}

// --- the operations ---------------------------------------------------------------

// One datagram through the receiver's routine, in its own heap block of
// exactly its size, so that a read past its end is caught by AddressSanitizer.
inline std::optional<std::string> InboundChecker::datagram(uint32_t sender,
                                                           std::span<const uint8_t> bytes) {
  DriverState& ds = *ds_;
  const int32_t expected = model_match(sender, bytes);
  std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  const std::span<uint8_t> d(copy.get(), bytes.size());
  ++reach_.datagrams;
  if (expected < 0) {
    ++model_unmatched_;
    ++reach_.unmatched;
  }
  const bool link_open = expected >= 0 && (ds.Ports[expected]->PortState.load() & LINK_OPEN) != 0;
  const int32_t rx_before = expected >= 0 ? ds.RxSeq[expected] : 0;
  const bool closing =
      expected >= 0 && ds.Ports[expected]->HandshakeState.load() == Handshake::kClosing;
  const uint16_t state_before = expected >= 0 ? ds.Ports[expected]->PortState.load() : 0;
  if (expected >= 0) model_apply(expected, d, link_open);
  const int32_t got = DispatchReceivedDatagram(ds, sender, d);
  if (got != expected) {
    return "matched port " + std::to_string(got) + ", the model says " + std::to_string(expected);
  }
  if (expected < 0) return std::nullopt;
  if (d[1] != expected) return "the port byte was not replaced by the host port index";
  if (d.size() >= kHeaderBytes && model_header(d).type == LINK_MSG_CLOSE) {
    const uint16_t state = ds.Ports[expected]->PortState.load();
    if (closing && state != 0) return "a close reply while closing left PortState set";
    if (!closing && state != state_before) return "a close reply nobody waited for changed PortState";
  }
  return after_open_reply(expected, d, rx_before);
}

// An open reply may be refused or taken (whether the port was opening is the
// open request's business); taken, RxSeq is the reply's sequence. Other
// messages that are not data only change what the model does not hold.
inline std::optional<std::string> InboundChecker::after_open_reply(int32_t p,
                                                                   std::span<const uint8_t> d,
                                                                   int32_t rx_before) {
  DriverState& ds = *ds_;
  if (d.size() < kHeaderBytes) return std::nullopt;
  const ModelHeader h = model_header(d);
  if (h.type == LINK_MSG_MODEM_STATUS && ds.Ports[p]->ModemStatus != h.length)
    return "ModemStatus is not the status message's Length field";
  if (h.type != LINK_MSG_OPEN) return std::nullopt;
  const int32_t rx = ds.RxSeq[p];
  if (rx != rx_before && (h.length != kOpenReplyLength || rx != h.seq))
    return "an open reply moved RxSeq to " + std::to_string(rx) + ", not to its own sequence";
  model_[p].rx_seq = rx;
  return std::nullopt;
}

// The read engine takes up to count bytes, as a read request would.
// Context: passive. Locks: takes the port's PortLock.
inline void InboundChecker::consume(int32_t p, uint16_t count) {
  DriverState& ds = *ds_;
  PortModel& m = model_[p];
  const int32_t n = std::min<int32_t>(count, m.held());
  m.read_index = (m.read_index + n) % kRxRingBytes;
  if (!ds.Ports[p]) return;
  const KIRQL irql = kernel_.acquire_spin_lock(ds.Ports[p]->PortLock);
  const int32_t held =
      (ds.RxRing[p].WriteIndex - ds.RxRing[p].ReadIndex + kRxRingBytes) % kRxRingBytes;
  const int32_t take = std::min<int32_t>(count, held);
  ds.RxRing[p].ReadIndex = (ds.RxRing[p].ReadIndex + take) % kRxRingBytes;
  kernel_.release_spin_lock(ds.Ports[p]->PortLock, irql);
}

// The sender's part: takes every port's queue, checks each message against
// the acknowledgements the model queued, and keeps the records for reuse as
// the sender does (a bounded number; the rest go back to the pool). Each
// step is one hold of OutQueueLock, as the sender's own would be.
// Context: passive. Locks: takes OutQueueLock.
inline std::optional<std::string> InboundChecker::drain_queues() {
  DriverState& ds = *ds_;
  LinkMessage* lists[kPorts];
  KIRQL irql = kernel_.acquire_spin_lock(ds.OutQueueLock);
  for (int32_t p = 0; p < kPorts; ++p) {
    lists[p] = ds.OutQueue[p];
    ds.OutQueue[p] = nullptr;
    ds.OutQueueDepth[p] = 0;
  }
  kernel_.release_spin_lock(ds.OutQueueLock, irql);
  std::optional<std::string> failure;
  LinkMessage* sent = nullptr;
  for (int32_t p = 0; p < kPorts; ++p) {
    if (auto wrong = check_queue(p, lists[p]); wrong && !failure) failure = wrong;
    while (LinkMessage* m = lists[p]) {
      lists[p] = m->Next;
      m->Next = sent;
      sent = m;
    }
  }
  irql = kernel_.acquire_spin_lock(ds.OutQueueLock);
  while (sent && ds.FreeMessageCount < kFreeRecordsKept) {
    LinkMessage* next = sent->Next;
    sent->Next = ds.FreeMessages;
    ds.FreeMessages = sent;
    ++ds.FreeMessageCount;
    sent = next;
  }
  kernel_.release_spin_lock(ds.OutQueueLock, irql);
  for (LinkMessage* next = nullptr; sent; sent = next) {
    next = sent->Next;
    sent->~LinkMessage();
    kernel_.free_pool(sent);
  }
  return failure;
}

// One port's queue must be the acknowledgements the model queued, in order.
inline std::optional<std::string> InboundChecker::check_queue(int32_t p, const LinkMessage* list) {
  std::deque<uint16_t>& acks = model_[p].queued_acks;
  std::optional<std::string> failure;
  for (; list && !failure; list = list->Next) {
    const PacketHeader h = list->Header;
    if (acks.empty() || h.Type != LINK_MSG_HOST_ACK || h.LengthSeq != acks.front() ||
        h.Port != (ds_->RemotePort[p] & 0xFF)) {
      failure = "port " + std::to_string(p) + ": a queued message is not the acknowledgement " +
                "the model expects (type " + std::to_string(h.Type) + ", LengthSeq " +
                std::to_string(h.LengthSeq) + ")";
    }
    if (!acks.empty()) acks.pop_front();
  }
  if (!failure && !acks.empty())
    failure = "port " + std::to_string(p) + ": acknowledgements the model expects were not queued";
  acks.clear();
  return failure;
}

// --- the checks -------------------------------------------------------------------

inline std::optional<std::string> InboundChecker::verify_counters(int32_t p) const {
  const LinkCounters& c = ds_->LinkStats[p];
  const PortModel& m = model_[p];
  const struct {
    const char* name;
    uint64_t got;
    uint64_t want;
  } counters[] = {
      {"received", c.received, m.received},
      {"dropped_short", c.dropped_short, m.dropped_short},
      {"dropped_closed", c.dropped_closed, m.dropped_closed},
      {"dropped_ring_full", c.dropped_ring_full, m.dropped_ring_full},
      {"unsequenced_dropped", c.unsequenced_dropped, m.unsequenced_dropped},
      {"out_of_order", c.out_of_order, m.out_of_order},
      {"repeats", c.repeats, m.repeats},
      {"late_copies", c.late_copies, m.late_copies},
      {"queue_full", c.queue_full, m.queue_full},
  };
  for (const auto& counter : counters) {
    if (counter.got != counter.want) {
      return std::string("counter ") + counter.name + " is " + std::to_string(counter.got) +
             ", the model says " + std::to_string(counter.want);
    }
  }
  return std::nullopt;
}

inline std::optional<std::string> InboundChecker::verify_port(int32_t p) const {
  const DriverState& ds = *ds_;
  const PortModel& m = model_[p];
  const int32_t w = ds.RxRing[p].WriteIndex;
  const int32_t r = ds.RxRing[p].ReadIndex;
  if (w < 0 || w >= kRxRingBytes || r < 0 || r >= kRxRingBytes)
    return "a ring index left the ring: write " + std::to_string(w) + ", read " + std::to_string(r);
  if ((w - r + kRxRingBytes) % kRxRingBytes > kRxRingBytes - 1) return "more than 4095 bytes held";
  if (w != m.write_index || r != m.read_index) {
    return "ring indexes write " + std::to_string(w) + ", read " + std::to_string(r) +
           "; the model says write " + std::to_string(m.write_index) + ", read " +
           std::to_string(m.read_index);
  }
  if (ds.RxSeq[p] != m.rx_seq)
    return "RxSeq is " + std::to_string(ds.RxSeq[p]) + ", the model says " +
           std::to_string(m.rx_seq);
  if (ds.Ports[p] && (ds.Ports[p]->HostAckHeld != 0) != m.ack_held)
    return std::string("the acknowledgement is ") + (m.ack_held ? "not " : "") +
           "held, the model says it is" + (m.ack_held ? "" : " not");
  if (ds.OutQueueDepth[p] != m.queued_acks.size()) {
    return "OutQueueDepth is " + std::to_string(ds.OutQueueDepth[p]) + ", the model says " +
           std::to_string(m.queued_acks.size());
  }
  return verify_counters(p);
}

// Every port's state, then the storage: bytes written outside a ring's held
// region differ from the model's copy. After a datagram the matched port's
// slice is compared at once; the whole storage (every slice and both guard
// zones) at the end of the run, which keeps millions of inputs affordable.
inline std::optional<std::string> InboundChecker::verify(const char* after, int32_t port) const {
  const std::string where = "operation " + std::to_string(op_index_) + " (" + after + ")";
  if (ds_->UnmatchedDatagrams != model_unmatched_) return where + ": UnmatchedDatagrams differs";
  for (int32_t p = 0; p < kPorts; ++p) {
    if (auto failure = verify_port(p))
      return where + ", port " + std::to_string(p) + ": " + *failure;
  }
  size_t from = 0;
  size_t to = model_storage_.size();
  if (port >= 0) {
    from = kGuardBytes + size_t(port) * kRxRingBytes;
    to = from + kRxRingBytes;
  }
  if (std::memcmp(storage_.get() + from, model_storage_.data() + from, to - from) == 0)
    return std::nullopt;
  size_t at = from;
  while (storage_[at] == model_storage_[at]) ++at;
  if (at < kGuardBytes || at >= kGuardBytes + size_t{kPorts} * kRxRingBytes)
    return where + ": a guard byte was overwritten at offset " + std::to_string(at);
  const size_t in_storage = at - kGuardBytes;
  return where + ": port " + std::to_string(in_storage / kRxRingBytes) + "'s ring byte " +
         std::to_string(in_storage % kRxRingBytes) + " is not what the model stored there";
}

// The checker waits a while, one tick more than the milliseconds, so that
// every held acknowledgement due before it wakes has gone, each with the
// port's sequence at that moment, while its link is open.
inline void InboundChecker::time_passes(int64_t ms) {
  (void)kernel_.delay_execution_thread(-(ms * 10'000 + 1));
  const int64_t now = kernel_.query_system_time();
  for (int32_t p = 0; p < kPorts; ++p) {
    PortModel& m = model_[p];
    if (!m.ack_held || m.ack_due >= now) continue;
    m.ack_held = false;
    model_queue_ack(p, (ds_->Ports[p]->PortState.load() & LINK_OPEN) != 0);
    // It went when its timer fired, at the due time, not now.
    m.acked_at[m.rx_seq & 0xF] = m.ack_due;
  }
}

inline std::optional<std::string> InboundChecker::run_operations(std::span<const uint8_t> input) {
  InputReader in(input);
  while (!in.done()) {
    ++op_index_;
    std::optional<std::string> failure;
    const char* what = "";
    int32_t port = -1;  // the port whose slice may have changed; -1: none
    switch (op_of(in.byte())) {
      case Op::kDatagram: {
        what = "datagram";
        const uint32_t sender = kSenders[in.byte() % 4];
        const auto bytes = in.bytes(in.word() % (kDatagramMax + 1));
        port = model_match(sender, bytes);
        failure = datagram(sender, bytes);
        break;
      }
      case Op::kConsume: {
        what = "read";
        const int32_t p = in.byte() % kPorts;
        consume(p, in.word());
        break;
      }
      case Op::kToggleOpen: {
        what = "open or close";
        const int32_t p = in.byte() % kPorts;
        if (ds_->Ports[p]) local_open(p, !model_[p].open);
        break;
      }
      case Op::kDrainQueues:
        what = "drain";
        failure = drain_queues();
        break;
      case Op::kTimePasses:
        what = "time passing";
        time_passes(in.byte() % 30);
        for (int32_t p = 0; p < kPorts && !failure; ++p) {
          if (ds_->Ports[p]) failure = verify_port(p);
        }
        break;
    }
    if (failure) return "operation " + std::to_string(op_index_) + " (" + what + "): " + *failure;
    if (port >= 0) {
      if (auto broken = verify(what, port)) return broken;
    }
  }
  if (auto broken = verify("end of the run", -1)) return broken;
  return drain_queues();
}

}  // namespace velto::portdriver::inbound_check
