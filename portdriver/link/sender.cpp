// The outbound side of the link: the per-port message queues, the data
// request flag, and the sender pass that empties them. A pass visits the
// ports with work in turn, starting one port further on each time; at each
// port it sends the queued messages in order and then at most one data
// message, built in TxWork from the TxRing or from the retransmission copy.
// The sender thread runs a pass when it is woken; a thread inside a
// SenderHelp runs one itself for what it queued, when nobody else holds the
// right to send (SenderBusy), which spares a thread hand-over per datagram.
// Only the holder of SenderBusy builds or sends, so the pass works as one
// sender did: one datagram at a time, each port's messages in order.
#include <cstring>

#include "portdriver/link/link.h"

namespace velto::portdriver {

namespace {

constexpr int64_t kSendRetryPause100ns = -5'000'000;  // 500 ms
constexpr int8_t kSenderWakeBoost = 16;
constexpr uint32_t kFreeMessagesKept = 64;
constexpr uint32_t kWorkWords = kPortTableSize / 64;

// The driver whose queueing this thread sends itself when its SenderHelp
// ends, and whether it queued anything since.
thread_local DriverState* t_helping = nullptr;
thread_local bool t_queued_while_helping = false;

// Marks the port as having work, after its queue or flag changed, and gets
// a pass run for it: by this thread's SenderHelp, or by the sender thread.
void note_send_work(DriverState& ds, uint32_t port) {
  ds.SendWork[port / 64].fetch_or(uint64_t{1} << (port % 64), std::memory_order_acq_rel);
  if (t_helping == &ds) {
    t_queued_while_helping = true;
    return;
  }
  ds.kernel->set_event(ds.SenderWake, kSenderWakeBoost);
}

// A message record from the reuse list, or else from the pool.
// Context: up to DISPATCH_LEVEL. Locks: takes OutQueueLock.
LinkMessage* allocate_message(DriverState& ds) {
  const KIRQL irql = ds.kernel->acquire_spin_lock(ds.OutQueueLock);
  LinkMessage* message = ds.FreeMessages;
  if (message) {
    ds.FreeMessages = message->Next;
    --ds.FreeMessageCount;
  }
  ds.kernel->release_spin_lock(ds.OutQueueLock, irql);
  if (!message) {
    message = static_cast<LinkMessage*>(
        ds.kernel->allocate_pool_with_tag(POOL_TYPE::NonPagedPool, sizeof(LinkMessage), kPoolTag));
    if (!message) return nullptr;
  }
  return new (message) LinkMessage{};
}

// Keeps a bounded number of records for reuse and frees the rest.
void release_message(DriverState& ds, LinkMessage* message) {
  const KIRQL irql = ds.kernel->acquire_spin_lock(ds.OutQueueLock);
  const bool keep = ds.FreeMessageCount < kFreeMessagesKept;
  if (keep) {
    message->Next = ds.FreeMessages;
    ds.FreeMessages = message;
    ++ds.FreeMessageCount;
  }
  ds.kernel->release_spin_lock(ds.OutQueueLock, irql);
  if (!keep) {
    message->~LinkMessage();
    ds.kernel->free_pool(message);
  }
}

bool link_open(DriverState& ds, uint32_t port) {
  PortExtension* record = ds.Ports[port];
  return record && (record->PortState.load(std::memory_order_acquire) & LINK_OPEN) != 0;
}

// Sends until the transport takes the datagram. A refused send is tried
// again every 500 ms for as long as the link runs; unload ends the retries.
// Context: sender thread, passive. Blocks: yes.
void send_with_retry(DriverState& ds, uint32_t port, std::span<const uint8_t> datagram) {
  LinkCounters& stats = ds.LinkStats[port];
  while (!NT_SUCCESS(SendDatagram(ds, ds.ServerIp[port], kLinkUdpPort, datagram))) {
    LinkCounters::add(stats.send_retries);
    if (ds.StopLink) return;
    (void)ds.kernel->delay_execution_thread(kSendRetryPause100ns);
    if (ds.StopLink) return;
  }
  LinkCounters::add(stats.sent);
}

// The sender thread sends until the transport takes the datagram; a helper
// tries once, and a refusal (false) leaves the datagram, in TxWork, to the
// sender thread: a helper must not sleep between retries, nor block its
// own work (a receiver's) for as long as the network refuses.
bool send_datagram(DriverState& ds, uint32_t port, size_t length, bool helping) {
  const std::span<const uint8_t> datagram(ds.TxWork, length);
  if (!helping) {
    send_with_retry(ds, port, datagram);
    return true;
  }
  if (!NT_SUCCESS(SendDatagram(ds, ds.ServerIp[port], kLinkUdpPort, datagram))) {
    LinkCounters::add(ds.LinkStats[port].send_retries);
    ds.StashedPort = static_cast<int32_t>(port);
    ds.StashedLength = static_cast<uint32_t>(length);
    ds.StashedDataSeq = -1;
    return false;
  }
  LinkCounters::add(ds.LinkStats[port].sent);
  return true;
}

// Messages taken from a port's queue that a failed helper could not send
// go back to its front, ahead of anything queued since, so that the port's
// messages keep their order.
void requeue_front(DriverState& ds, uint32_t port, LinkMessage* list) {
  if (!list) return;
  LinkMessage* tail = list;
  uint16_t count = 1;
  while (tail->Next) {
    tail = tail->Next;
    ++count;
  }
  const KIRQL irql = ds.kernel->acquire_spin_lock(ds.OutQueueLock);
  tail->Next = ds.OutQueue[port];
  ds.OutQueue[port] = list;
  ds.OutQueueDepth[port] = static_cast<uint16_t>(ds.OutQueueDepth[port] + count);
  ds.kernel->release_spin_lock(ds.OutQueueLock, irql);
}

// The whole list of the port, taken in one step: messages queued from now on
// wait for the next wake-up.
LinkMessage* take_queue(DriverState& ds, uint32_t port) {
  const KIRQL irql = ds.kernel->acquire_spin_lock(ds.OutQueueLock);
  LinkMessage* list = ds.OutQueue[port];
  ds.OutQueue[port] = nullptr;
  ds.OutQueueDepth[port] = 0;
  ds.kernel->release_spin_lock(ds.OutQueueLock, irql);
  return list;
}

bool take_tx_pending(DriverState& ds, uint32_t port) {
  const KIRQL irql = ds.kernel->acquire_spin_lock(ds.OutQueueLock);
  const bool pending = ds.TxPending[port] != 0;
  ds.TxPending[port] = 0;
  ds.kernel->release_spin_lock(ds.OutQueueLock, irql);
  return pending;
}

// False when a helper's send failed: that message is stashed and the rest
// requeued.
bool send_queued(DriverState& ds, uint32_t port, LinkMessage* message, bool helping) {
  while (message) {
    PacketHeader header = message->Header;
    if (header.Type == LINK_MSG_OPEN || header.Type == LINK_MSG_ACK_REQUEST) {
      header.LengthSeq |= static_cast<uint16_t>((ds.TxSeq[port] & 0xF) << 12);
    }
    // A modem control message is as long as its command value says; the
    // bytes after the header are zero.
    const size_t length = header.Length();
    const size_t payload = length > kHeaderBytes ? length - kHeaderBytes : 0;
    std::memset(ds.TxWork, 0, kTxWorkBytes);
    header.write(std::span<uint8_t, kHeaderBytes>(ds.TxWork, kHeaderBytes));
    std::memcpy(ds.TxWork + kHeaderBytes, message->Payload.data(),
                std::min(payload, kMaxQueuedPayload));
    const bool sent = send_datagram(ds, port, std::min<size_t>(length, kTxWorkBytes), helping);
    LinkMessage* next = message->Next;
    release_message(ds, message);
    message = next;
    if (!sent) {
      requeue_front(ds, port, message);
      return false;
    }
  }
  return true;
}

// Takes the bytes the write engine placed (Filled of them, from ReadIndex)
// into TxWork and RetransmitCopy, and advances ReadIndex past them.
// Context: holding SenderBusy.
size_t take_new_bytes(DriverState& ds, PortExtension& record, uint32_t port, int32_t filled) {
  TxRing& ring = ds.TxRing[port];
  uint8_t* payload = ds.TxWork + kHeaderBytes;
  const size_t n = std::min<size_t>(static_cast<size_t>(filled), kMaxDataPayload);
  int32_t index = ring.ReadIndex.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    payload[i] = ring.Data ? ring.Data[index] : 0;
    index = (index + 1) % kTxRingBytes;
  }
  std::memcpy(record.RetransmitCopy.data(), payload, n);
  record.RetransmitCopyLength = static_cast<uint32_t>(n);
  ring.ReadIndex.store(index, std::memory_order_release);
  return n;
}

// Builds the port's data message in TxWork: new bytes when the write engine
// placed some, else a resend of the copy when one was asked for. New bytes
// win over a resend request: the engine places a chunk only once the one
// before was acknowledged, so such a request is stale. Both flags are taken
// here, when the message is built, so a request that arrives while the
// message goes out is kept for the next pass. Returns the payload size and
// the sequence, or 0 bytes when there is nothing to send.
// Context: holding SenderBusy. Locks: none (the ring and the flag are
// atomic).
size_t build_data_message(DriverState& ds, PortExtension& record, uint32_t port, int32_t& seq,
                          bool& resend) {
  TxRing& ring = ds.TxRing[port];
  seq = ds.TxSeq[port];
  resend = false;
  if (const int32_t filled = ring.Filled.load(std::memory_order_acquire); filled > 0) {
    const size_t n = take_new_bytes(ds, record, port, filled);
    if (seq != 0) {
      seq = SeqSuccessor(seq);
      ds.TxSeq[port] = seq;
    }
    (void)record.RetransmitPending.exchange(0);
    // Published last: an acknowledgement handled from now on may already be
    // for this message, so TxSeq must be its sequence by then.
    ring.Filled.fetch_sub(static_cast<int32_t>(n), std::memory_order_acq_rel);
    return n;
  }
  if (record.RetransmitPending.exchange(0) == 0 || record.RetransmitCopyLength == 0) return 0;
  resend = true;
  const size_t n = std::min<size_t>(record.RetransmitCopyLength, kMaxDataPayload);
  std::memcpy(ds.TxWork + kHeaderBytes, record.RetransmitCopy.data(), n);
  return n;
}

// False when a helper's send failed: the message is stashed.
bool send_data_message(DriverState& ds, uint32_t port, bool helping) {
  PortExtension* record = ds.Ports[port];
  if (!record) return true;
  int32_t seq = 0;
  bool resend = false;
  const size_t n = build_data_message(ds, *record, port, seq, resend);
  if (n == 0) {
    LinkCounters::add(ds.LinkStats[port].idle_data_requests);
    return true;
  }
  const PacketHeader header{LINK_MSG_DATA, static_cast<uint8_t>(ds.RemotePort[port] & 0xFF),
                            PacketHeader::make_length_seq(static_cast<uint16_t>(n + kHeaderBytes),
                                                          static_cast<uint32_t>(seq))};
  header.write(std::span<uint8_t, kHeaderBytes>(ds.TxWork, kHeaderBytes));
  // Stamped before the send: the ack may be handled before it returns.
  ds.LinkStats[port].chunk_sent_at_100ns.store(resend ? 0 : ds.kernel->query_system_time(),
                                               std::memory_order_relaxed);
  if (!send_datagram(ds, port, n + kHeaderBytes, helping)) {
    // Its round trip would count the sender thread's retry pause.
    ds.LinkStats[port].chunk_sent_at_100ns.store(0, std::memory_order_relaxed);
    ds.StashedDataSeq = seq;
    return false;
  }
  record->SeqSentAt[static_cast<size_t>(seq & 0xF)].store(ds.kernel->query_system_time(),
                                                          std::memory_order_relaxed);
  if (resend) LinkCounters::add(ds.LinkStats[port].resent);
  return true;
}

// False when a helper's send failed (the port keeps what it did not send).
bool visit_port(DriverState& ds, uint32_t port, bool helping) {
  if (!send_queued(ds, port, take_queue(ds, port), helping)) return false;
  if (take_tx_pending(ds, port)) return send_data_message(ds, port, helping);
  return true;
}

// The datagram a helper could not send goes first, and until it went, as
// any send of the sender thread does.
void send_stashed(DriverState& ds) {
  if (ds.StashedPort < 0) return;
  const auto port = static_cast<uint32_t>(ds.StashedPort);
  send_with_retry(ds, port, {ds.TxWork, ds.StashedLength});
  if (ds.StashedDataSeq >= 0 && ds.Ports[port]) {
    ds.Ports[port]->SeqSentAt[static_cast<size_t>(ds.StashedDataSeq & 0xF)].store(
        ds.kernel->query_system_time(), std::memory_order_relaxed);
  }
  ds.StashedPort = -1;
}

// One pass over the ports whose work bits were set, starting one port
// further on than the last pass. False when a helper's send failed: the
// ports not yet visited, and the failed one, get their bits back.
// Context: passive, holding SenderBusy.
bool send_pass(DriverState& ds, bool helping) {
  const auto count = static_cast<uint32_t>(ds.PortCount);
  if (count == 0) return true;
  std::array<uint64_t, kWorkWords> work{};
  for (uint32_t w = 0; w < kWorkWords; ++w) {
    work[w] = ds.SendWork[w].exchange(0, std::memory_order_acq_rel);
  }
  const uint32_t start = (ds.SendPassStart + 1) % count;
  ds.SendPassStart = start;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t port = (start + i) % count;
    const uint64_t bit = uint64_t{1} << (port % 64);
    if (!(work[port / 64] & bit)) continue;
    work[port / 64] &= ~bit;
    if (visit_port(ds, port, helping)) continue;
    work[port / 64] |= bit;
    for (uint32_t w = 0; w < kWorkWords; ++w) {
      if (work[w]) ds.SendWork[w].fetch_or(work[w], std::memory_order_acq_rel);
    }
    return false;
  }
  return true;
}

// Gives SenderBusy back; wakes the sender thread when it asked for it
// meanwhile, or when `wake` (work left for it).
void leave_sender(DriverState& ds, bool wake) {
  Kernel& kernel = *ds.kernel;
  (void)kernel.interlocked_exchange(ds.SenderBusy, 0);
  if (kernel.interlocked_exchange(ds.SenderWanted, 0) != 0) wake = true;
  if (wake) (void)kernel.set_event(ds.SenderWake, kSenderWakeBoost);
}

// A helper's pass: only when nobody sends now and the sender thread has no
// stashed datagram to send first; otherwise the sender thread is woken for
// the work (it may be past these ports in its pass already).
void help_send(DriverState& ds) {
  Kernel& kernel = *ds.kernel;
  if (kernel.interlocked_exchange(ds.SenderBusy, 1) != 0) {
    (void)kernel.set_event(ds.SenderWake, kSenderWakeBoost);
    return;
  }
  const bool left_to_sender = ds.StashedPort >= 0 || !send_pass(ds, true);
  leave_sender(ds, left_to_sender);
}

}  // namespace

// A caller above passive level (a request sent down at dispatch level)
// does not help: the scope then changes nothing.
SenderHelp::SenderHelp(DriverState& ds)
    : ds_(ds), helping_(ds.kernel->current_irql() == KIRQL::PASSIVE_LEVEL && t_helping == nullptr) {
  if (!helping_) return;
  t_helping = &ds;
  t_queued_while_helping = false;
}

SenderHelp::~SenderHelp() {
  if (!helping_) return;
  t_helping = nullptr;
  if (!t_queued_while_helping) return;
  t_queued_while_helping = false;
  help_send(ds_);
}

void QueueLinkMessage(DriverState& ds, uint32_t port, uint8_t type, const uint8_t* payload,
                      uint32_t length) {
  if (!link_open(ds, port) && type != LINK_MSG_OPEN && type != LINK_MSG_CLOSE) return;
  LinkMessage* message = allocate_message(ds);
  if (message) {
    const bool control = type == LINK_MSG_MODEM_CONTROL;
    const uint32_t copied = control ? 0 : std::min<uint32_t>(length, kMaxQueuedPayload);
    uint16_t length_seq = static_cast<uint16_t>(control ? length : copied + kHeaderBytes);
    if (type == LINK_MSG_HOST_ACK)
      length_seq |= static_cast<uint16_t>((ds.RxSeq[port] & 0xF) << 12);
    message->Header = {type, static_cast<uint8_t>(ds.RemotePort[port] & 0xFF), length_seq};
    if (payload && copied) std::memcpy(message->Payload.data(), payload, copied);
    const KIRQL irql = ds.kernel->acquire_spin_lock(ds.OutQueueLock);
    const bool room = ds.OutQueueDepth[port] < kOutQueueLimit;
    if (room) {
      LinkMessage** tail = &ds.OutQueue[port];
      while (*tail) tail = &(*tail)->Next;
      *tail = message;
      ++ds.OutQueueDepth[port];
    }
    ds.kernel->release_spin_lock(ds.OutQueueLock, irql);
    if (!room) {
      LinkCounters::add(ds.LinkStats[port].queue_full);
      release_message(ds, message);
    }
  }
  note_send_work(ds, port);
}

void MarkTxPending(DriverState& ds, uint32_t port) {
  if (!link_open(ds, port)) return;
  const KIRQL irql = ds.kernel->acquire_spin_lock(ds.OutQueueLock);
  ds.TxPending[port] = 1;
  ds.kernel->release_spin_lock(ds.OutQueueLock, irql);
  note_send_work(ds, port);
}

void DiscardQueuedMessages(DriverState& ds, uint32_t port) {
  const KIRQL irql = ds.kernel->acquire_spin_lock(ds.OutQueueLock);
  LinkMessage* list = ds.OutQueue[port];
  ds.OutQueue[port] = nullptr;
  ds.OutQueueDepth[port] = 0;
  ds.TxPending[port] = 0;
  ds.kernel->release_spin_lock(ds.OutQueueLock, irql);
  while (list) {
    LinkMessage* next = list->Next;
    release_message(ds, list);
    list = next;
  }
}

// Context: sender thread, passive. Takes no PortLock. Asks for SenderBusy
// (SenderWanted first, so that a holder leaving now sees the request) and,
// when a helper holds it, waits for the wake-up that helper gives on leaving.
void SenderThread(void* context) {
  auto& ds = *static_cast<DriverState*>(context);
  Kernel& kernel = *ds.kernel;
  for (;;) {
    (void)kernel.wait_for_single_object(ds.SenderWake, std::nullopt);
    (void)kernel.interlocked_exchange(ds.SenderWanted, 1);
    if (kernel.interlocked_exchange(ds.SenderBusy, 1) == 0) {
      (void)kernel.interlocked_exchange(ds.SenderWanted, 0);
      send_stashed(ds);
      (void)send_pass(ds, false);
      leave_sender(ds, false);
    }
    if (ds.StopLink) return;
  }
}

}  // namespace velto::portdriver
