// The inbound side of the link: one receiver thread per device server takes
// datagrams in, matches each to a host port by the sender's address and the
// header's port byte, and applies it to the port under its PortLock: data
// into the RxRing, open and close replies into PortState, acknowledgements
// into the write engine's state, modem status into ModemStatus.
#include <algorithm>
#include <cstring>

#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

constexpr int32_t kRxSlack = kRxRingBytes - 1;  // the ring never fills its last byte
constexpr int32_t kResyncAfterBadSeqs = 5;
constexpr uint8_t kUnsequencedMarker = 0x11;
constexpr int kBackOffAfterFailures = 3;
constexpr int64_t kFailedReceivePause100ns = -100'000;  // 10 ms

int32_t ring_held(const RxRing& ring) {
  const int32_t w = ring.WriteIndex.load(std::memory_order_relaxed);
  const int32_t r = ring.ReadIndex.load(std::memory_order_acquire);
  return (w - r + kRxRingBytes) % kRxRingBytes;
}

// Writes as many bytes as fit; the new WriteIndex is published once, after
// the bytes. Returns how many were written.
size_t ring_write(RxRing& ring, std::span<const uint8_t> bytes) {
  const size_t room = static_cast<size_t>(kRxSlack - ring_held(ring));
  const size_t n = std::min(room, bytes.size());
  int32_t w = ring.WriteIndex.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    ring.Data[w] = bytes[i];
    w = (w + 1) % kRxRingBytes;
  }
  ring.WriteIndex.store(w, std::memory_order_release);
  return n;
}

// A closed port has no ring Data: its data is dropped and the ring reset.
bool ring_missing(DriverState& ds, uint32_t p) {
  RxRing& ring = ds.RxRing[p];
  if (ring.Data) return false;
  ring.ReadIndex = 0;
  ring.WriteIndex = 0;
  LinkCounters::add(ds.LinkStats[p].dropped_closed);
  return true;
}

void queue_read_dpc(DriverState& ds, uint32_t p) {
  if (PortExtension* port = ds.Ports[p])
    (void)ds.kernel->insert_queue_dpc(port->ReadDpc, nullptr, nullptr);
}

// Bytes stored for the port: counted, and the events an application may
// wait for. Datagrams dropped or repeated store nothing and record nothing.
// Locks: PortLock held; takes the cancel spin lock.
void note_stored(DriverState& ds, uint32_t p, size_t bytes) {
  PortExtension& port = *ds.Ports[p];
  port.StatsReceived.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
  RecordEvents(port, SERIAL_EV_RXCHAR | SERIAL_EV_BREAK);
}

void note_ring_full(DriverState& ds, uint32_t p) {
  ds.Ports[p]->StatsBufferOverruns.fetch_add(1, std::memory_order_relaxed);
}

// Stored whole or not at all: a prefix without its bytes, or bytes cut
// short, would be read as a message they are not.
void handle_unsequenced_data(DriverState& ds, uint32_t p, const PacketHeader& h,
                             std::span<const uint8_t> payload) {
  if (ring_missing(ds, p)) return;
  RxRing& ring = ds.RxRing[p];
  const uint8_t prefix[] = {kUnsequencedMarker, static_cast<uint8_t>(h.Length() & 0xFF)};
  if (sizeof prefix + payload.size() > static_cast<size_t>(kRxSlack - ring_held(ring))) {
    LinkCounters::add(ds.LinkStats[p].unsequenced_dropped);
    note_ring_full(ds, p);
  } else {
    ring_write(ring, prefix);
    ring_write(ring, payload);
    note_stored(ds, p, sizeof prefix + payload.size());
  }
  queue_read_dpc(ds, p);
}

// Locks: PortLock held.
void note_heard(PortExtension& port, int32_t seq) {
  port.RxSeqStoredAt[static_cast<size_t>(seq)] = port.Driver->kernel->query_system_time();
}

// Queues the acknowledgement of RxSeq and notes when: a copy of it may
// come late to the device too.
// Locks: PortLock held.
void queue_host_ack(DriverState& ds, uint32_t p, int64_t now) {
  ds.Ports[p]->RxSeqAckedAt[static_cast<size_t>(ds.RxSeq[p] & 0xF)] = now;
  QueueLinkMessage(ds, p, LINK_MSG_HOST_ACK, nullptr, 0);
}

// The acknowledgement of a message just stored, unless the device would
// take its next sequence again sooner than the port's sequence hold after
// its last use: then it is held, and HostAckTimer sends it when that time
// has come. The last use is the later of the last copy heard with that
// sequence and the last acknowledgement sent for it: a late copy of that
// acknowledgement would pass, at the device, for the acknowledgement of
// its new message with the sequence, which may never have arrived.
// Locks: PortLock held.
void acknowledge_stored(DriverState& ds, uint32_t p, int32_t seq) {
  PortExtension& port = *ds.Ports[p];
  Kernel& kernel = *ds.kernel;
  const int64_t now = kernel.query_system_time();
  const auto next = static_cast<size_t>(SeqSuccessor(seq));
  const int64_t last = std::max(port.RxSeqStoredAt[next], port.RxSeqAckedAt[next]);
  const int64_t hold = port.SeqHold.hold_100ns(now);
  if (last != 0 && now < last + hold) {
    port.HostAckHeld = 1;
    port.HostAckDue = last + hold;
    (void)kernel.set_timer(port.HostAckTimer, now - port.HostAckDue, &port.HostAckDpc);
    return;
  }
  // A message taken on a resynchronisation replaces one whose
  // acknowledgement was held: this one answers for both.
  port.HostAckHeld = 0;
  port.RxAckQueuedAt = now;
  queue_host_ack(ds, p, now);
}

// A device with more to send sends its next message as soon as the
// acknowledgement of the last reaches it, so the time from queueing that
// acknowledgement to the next message's arrival is then a round trip, as a
// chunk's acknowledgement is the other way. Only a full message after a
// full one counts (full: at least 256 bytes and the longest of the
// session): a shorter one says the device had no backlog, and a full one
// after a short one may have waited for its bytes on an idle line, so its
// gap would be the serial side's pace, not the network's. A repeat or a
// message out of order in between (a lost acknowledgement, a device resend)
// leaves that cycle unmeasured, as a resent chunk does. Even so a device
// may pause between two full messages (its serial input stopped at a
// message's end), which must not stall the port for seconds: the sample
// is bounded by the smoothed round trip (add_round_trip_of_far_pauses).
// Locks: PortLock held.
void measure_device_round_trip(PortExtension& port, size_t payload, int64_t arrived_100ns) {
  constexpr size_t kFullPayloadMin = 256;  // half a device datagram
  const int64_t queued_at = port.RxAckQueuedAt;
  port.RxAckQueuedAt = 0;
  port.RxLongestPayload = std::max(port.RxLongestPayload, payload);
  const bool full = payload >= kFullPayloadMin && payload >= port.RxLongestPayload;
  const bool after_full = port.RxLastFull;
  port.RxLastFull = full;
  if (queued_at == 0 || !full || !after_full) return;
  const int64_t now = port.Driver->kernel->query_system_time();
  const int64_t arrived = arrived_100ns != 0 ? arrived_100ns : now;
  port.SeqHold.add_round_trip_of_far_pauses(std::max<int64_t>(0, arrived - queued_at), now);
}

// An acknowledgement asked for again (a repeat, or the device's request):
// while one is held, the held one answers when it goes.
void acknowledge_again(DriverState& ds, uint32_t p) {
  if (!ds.Ports[p]->HostAckHeld) queue_host_ack(ds, p, ds.kernel->query_system_time());
}

void handle_sequenced_data(DriverState& ds, uint32_t p, const PacketHeader& h,
                           std::span<const uint8_t> payload, int64_t arrived_100ns) {
  if (ring_missing(ds, p)) return;
  LinkCounters& stats = ds.LinkStats[p];
  const int32_t seq = h.Seq();
  // Any copy of a sequence, new, repeated or late, says more copies of it
  // may still be on their way: its hold counts from now.
  note_heard(*ds.Ports[p], seq);
  if (ds.Ports[p]->HostAckHeld && seq == SeqSuccessor(ds.RxSeq[p])) {
    LinkCounters::add(stats.late_copies);  // the device cannot have sent it anew yet
    return;
  }
  const int32_t expected =
      ds.RxBadSeqCount[p] > kResyncAfterBadSeqs ? seq : SeqSuccessor(ds.RxSeq[p]);
  if (seq == expected) {
    ds.RxBadSeqCount[p] = 0;
    if (payload.size() > static_cast<size_t>(kRxSlack - ring_held(ds.RxRing[p]))) {
      LinkCounters::add(stats.dropped_ring_full);  // the device sends it again later
      note_ring_full(ds, p);
    } else {
      ring_write(ds.RxRing[p], payload);
      if (!payload.empty()) note_stored(ds, p, payload.size());
      ds.RxSeq[p] = seq;
      measure_device_round_trip(*ds.Ports[p], payload.size(), arrived_100ns);
      acknowledge_stored(ds, p, seq);
    }
    queue_read_dpc(ds, p);
    return;
  }
  ds.Ports[p]->RxAckQueuedAt = 0;
  if (seq == ds.RxSeq[p]) {  // a repeat whose acknowledgement was lost
    ds.RxBadSeqCount[p] = 0;
    LinkCounters::add(stats.repeats);
    acknowledge_again(ds, p);
    queue_read_dpc(ds, p);
    return;
  }
  // Saturates: only "more than five" matters, and a device that never stops
  // sending out of order must not overflow the count.
  if (ds.RxBadSeqCount[p] <= kResyncAfterBadSeqs) ++ds.RxBadSeqCount[p];
  LinkCounters::add(stats.out_of_order);
}

// The round trip of a chunk sent once, for the status view's average and
// the port's sequence hold: from its send to the acknowledgement's arrival
// at the machine, when the transport tells that, so that the time the
// acknowledgement waited for this thread (a busy machine's, not the
// network's) is not taken for network delay.
// Context: receiver thread. Locks: PortLock held. Blocks: never.
void measure_round_trip(DriverState& ds, uint32_t p, int64_t arrived_100ns) {
  LinkCounters& stats = ds.LinkStats[p];
  const int64_t sent_at = stats.chunk_sent_at_100ns.exchange(0, std::memory_order_relaxed);
  if (sent_at == 0) return;
  const int64_t now = ds.kernel->query_system_time();
  const int64_t sample = std::max<int64_t>(0, (arrived_100ns != 0 ? arrived_100ns : now) - sent_at);
  ds.Ports[p]->SeqHold.add_round_trip(sample, now);
  const int64_t average = stats.ack_rtt_avg_100ns.load(std::memory_order_relaxed);
  stats.ack_rtt_avg_100ns.store(average == 0 ? sample : average + (sample - average) / 8,
                                std::memory_order_relaxed);
  LinkCounters::add(stats.ack_rtt_samples);
}

// Two kinds of acknowledgement are stale, and change nothing (the AckTimer,
// which now guards the newest chunk, stays armed):
// - any, while the write engine's newest chunk still waits for the sender:
//   that chunk cannot have been received yet, and taking the acknowledgement
//   would let the engine treat it as acknowledged;
// - one for another sequence that nobody asked for (RetransmitPending is
//   clear: no acknowledgement request is out). It answers a copy of an older
//   chunk. Resending the current chunk for it would draw another such
//   acknowledgement once the next chunk is out, and so on for ever, one
//   more chain with every datagram the network duplicates. A chunk that was
//   really lost is resent when the AckTimer's request is answered.
// Context: receiver thread. Locks: the port's PortLock held. Blocks: never.
void handle_device_ack(DriverState& ds, uint32_t p, const PacketHeader& h,
                       int64_t arrived_100ns) {
  PortExtension* port = ds.Ports[p];
  const int32_t tx_seq = ds.TxSeq[p];
  const bool asked = port->RetransmitPending != 0;
  if (ds.TxRing[p].Filled.load(std::memory_order_acquire) != 0 || (h.Seq() != tx_seq && !asked)) {
    LinkCounters::add(ds.LinkStats[p].stale_acks);
    return;
  }
  if (asked) {
    if (h.Seq() != tx_seq) {
      // The device did not get the chunk: it goes again. The AckTimer keeps
      // running, so that a resend lost in turn is asked about again. Were it
      // stopped here, only the write engine would arm it again, and only
      // while the resend is still to be sent: a duplicate of this answer,
      // handled after the sender took the resend, would leave the chunk in
      // flight with no timer, and the port stuck for good.
      (void)ds.kernel->insert_queue_dpc(port->WriteDpc, nullptr, nullptr);
      return;
    }
    port->RetransmitPending = 0;
  }
  (void)ds.kernel->cancel_timer(port->AckTimer);
  measure_round_trip(ds, p, arrived_100ns);
  if (port->BatchInFlight != 1) return;
  port->ChunkAcknowledged = 1;
  (void)ds.kernel->insert_queue_dpc(port->WriteDpc, nullptr, nullptr);
}

// An open reply counts only while the port's open request waits for it. A
// duplicate or late reply once the link is open would set RxSeq back, and the
// device's next resend of data already stored would be stored again; one
// that comes after the open gave up would leave the link marked open with no
// application, and every later open refused.
void handle_open_reply(DriverState& ds, uint32_t p, const PacketHeader& h) {
  if (h.Length() != kOpenReplyLength) return;
  PortExtension& port = *ds.Ports[p];
  const bool opening = port.HandshakeState.load(std::memory_order_acquire) == Handshake::kOpening;
  if (!opening || (port.PortState.load(std::memory_order_acquire) & LINK_OPEN) != 0) {
    LinkCounters::add(ds.LinkStats[p].stale_open_replies);
    return;
  }
  port.PortState.fetch_or(LINK_OPEN);
  ds.RxSeq[p] = h.Seq();
  (void)ds.kernel->set_event(port.HandshakeReply, IO_NO_INCREMENT);
}

// A close reply counts only while the port's close request waits for it: a
// second reply to a close that needed two attempts may come after the
// application opened the port again, and must not end the new session.
void handle_close_reply(DriverState& ds, uint32_t p) {
  PortExtension& port = *ds.Ports[p];
  if (port.HandshakeState.load(std::memory_order_acquire) != Handshake::kClosing) {
    LinkCounters::add(ds.LinkStats[p].stale_close_replies);
    return;
  }
  port.PortState = 0;
  (void)ds.kernel->set_event(port.HandshakeReply, IO_NO_INCREMENT);
}

// The first port whose server address and server-side port number match.
int32_t match_port(DriverState& ds, uint32_t sender, uint8_t device_port) {
  for (int32_t p = 0; p < ds.PortCount; ++p) {
    if (ds.Ports[p] && ds.ServerIp[p] == sender && ds.RemotePort[p] == device_port) return p;
  }
  return -1;
}

// A data message whose Length claims more bytes than arrived is dropped: the
// missing bytes would be whatever the buffer held before.
bool claims_more_than_received(const PacketHeader& h, size_t received) {
  const bool data = h.Type == LINK_MSG_DATA || h.Type == LINK_MSG_SEQ_DATA;
  return data && h.Length() > received;
}

}  // namespace

void HandleInboundPacket(DriverState& ds, uint32_t p, std::span<const uint8_t> datagram,
                         int64_t arrived_100ns) {
  LinkCounters::add(ds.LinkStats[p].received);
  if (datagram.size() < kHeaderBytes) {
    LinkCounters::add(ds.LinkStats[p].dropped_short);
    return;
  }
  const PacketHeader h = PacketHeader::read(datagram.first<kHeaderBytes>());
  PortExtension& port = *ds.Ports[p];
  if (claims_more_than_received(h, datagram.size())) {
    LinkCounters::add(ds.LinkStats[p].dropped_short);
    return;
  }
  const size_t n = h.Length() > kHeaderBytes ? h.Length() - kHeaderBytes : 0;
  const auto payload = datagram.subspan(kHeaderBytes, std::min(n, datagram.size() - kHeaderBytes));
  switch (h.Type) {
    case LINK_MSG_DATA:
      return handle_unsequenced_data(ds, p, h, payload);
    case LINK_MSG_SEQ_DATA:
      return handle_sequenced_data(ds, p, h, payload, arrived_100ns);
    case LINK_MSG_OPEN:
      return handle_open_reply(ds, p, h);
    case LINK_MSG_CLOSE:
      return handle_close_reply(ds, p);
    case LINK_MSG_DEVICE_ACK:
      return handle_device_ack(ds, p, h, arrived_100ns);
    case LINK_MSG_LINK_DOWN:
      // The lines of a port whose link is down read as down, so the
      // application sees DCD drop at the next status pass.
      port.PortState.fetch_and(static_cast<uint16_t>(~LINK_OPEN));
      port.ModemStatus = 0;
      return;
    case LINK_MSG_ACK_REQUEST:
      return acknowledge_again(ds, p);
    case LINK_MSG_MODEM_STATUS:
      port.ModemStatus = h.Length();
      // An open that was answered waits for this first report.
      if (port.StatusHeard.exchange(1) == 0) (void)ds.kernel->set_event(port.HandshakeReply, 0);
      return;
    default:
      return;  // settings echoed back, or a type the host does not know
  }
}

int32_t DispatchReceivedDatagram(DriverState& ds, uint32_t sender_ip, std::span<uint8_t> datagram,
                                 int64_t arrived_100ns) {
  const int32_t p = datagram.size() >= 2 ? match_port(ds, sender_ip, datagram[1]) : -1;
  if (p < 0) {
    ds.UnmatchedDatagrams.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  datagram[1] = static_cast<uint8_t>(p);
  PortExtension& port = *ds.Ports[p];
  const KIRQL irql = ds.kernel->acquire_spin_lock(port.PortLock);
  HandleInboundPacket(ds, static_cast<uint32_t>(p), datagram, arrived_100ns);
  ds.kernel->release_spin_lock(port.PortLock, irql);
  return p;
}

// A timer that fired for an earlier hold sends nothing early: the held
// acknowledgement goes only once its own time has come.
void ReleaseHostAck(KDPC*, void* context, void*, void*) {
  PortExtension& port = *static_cast<PortExtension*>(context);
  DriverState& ds = *port.Driver;
  Kernel& kernel = *ds.kernel;
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  if (port.HostAckHeld) {
    const int64_t now = kernel.query_system_time();
    if (now >= port.HostAckDue) {
      port.HostAckHeld = 0;
      port.RxAckQueuedAt = now;
      queue_host_ack(ds, port.PortIndex, now);
    } else {
      (void)kernel.set_timer(port.HostAckTimer, now - port.HostAckDue, &port.HostAckDpc);
    }
  }
  kernel.release_spin_lock(port.PortLock, irql);
}

// Context: receiver thread, passive, base priority increment 16. Its receive
// buffer is its own working copy, so receivers never share one. The buffer is
// non-paged: the handler reads it under PortLock, at DISPATCH_LEVEL, where
// paged memory must not be touched.
void ReceiverThread(void* context) {
  auto& slot = *static_cast<ReceiverSlot*>(context);
  DriverState& ds = *slot.Driver;
  Kernel& kernel = *ds.kernel;
  kernel.set_base_priority_thread(16);
  uint8_t* buffer = nullptr;
  while (!buffer && !ds.StopLink) {
    buffer = static_cast<uint8_t*>(
        kernel.allocate_pool_with_tag(POOL_TYPE::NonPagedPool, kMaxReceivedDatagram, kPoolTag));
  }
  int failures = 0;
  while (buffer) {
    std::memset(buffer, 0, kMaxReceivedDatagram);
    ReceivedDatagram received;
    const NTSTATUS status = ReceiveDatagram(ds, slot.ServerAddress, kLinkUdpPort,
                                            {buffer, kMaxReceivedDatagram}, &received);
    if (NT_SUCCESS(status)) {
      failures = 0;
      // The acknowledgement this datagram asks for, and the chunk that its
      // acknowledgement lets the write engine place (its DPC runs on this
      // thread when the port's lock is released), go out from here.
      SenderHelp help(ds);
      (void)DispatchReceivedDatagram(ds, received.sender_ip, {buffer, received.length},
                                     received.arrived_100ns);
    } else if (++failures > kBackOffAfterFailures && !ds.StopLink) {
      // A transport that keeps failing must not spin a processor.
      (void)kernel.delay_execution_thread(kFailedReceivePause100ns);
    }
    if (ds.StopLink) break;
  }
  if (buffer) kernel.free_pool(buffer);
}

}  // namespace velto::portdriver
