// Port open and close: the handshakes with the device server that owns the
// remote serial port. Open sends the port's settings in an open message and
// waits until the link has seen the server's open reply; close sends a close
// message and waits for the close reply. Both retry on one fixed schedule
// (at most 11 attempts: queue the message, sleep 50 ms, then look for the
// reply up to 100 times, 20 ms apart; about 22.5 s in all) and sleep in the
// caller's thread. Open also starts a fresh session (sequences, rings,
// queued messages, events) and reserves the per-open buffer; close lets the
// chunk in flight reach the device first, then clears the session.
//
// Each port keeps its handshake state (HandshakeState), which the link
// reads: an open reply counts only while the port is opening, a close reply
// only while it is closing. One open or close runs per port at a time: open
// claims the port under PortLock and refuses while another holds it.
#include <cstring>

#include "platform/kernel/rtl.h"
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

constexpr int kHandshakeAttempts = 11;
constexpr int kRepliesLooks = 100;
constexpr int64_t kAfterMessage100ns = -500'000;  // 50 ms
constexpr int64_t kBetweenLooks100ns = -200'000;  // 20 ms
constexpr size_t kOpenPayloadWritten = 9;         // the four words and SettingsByte
// A close first gives the chunk in flight this long to be acknowledged:
// five acknowledgement requests, where a LAN answers in a millisecond.
constexpr int kDrainLooks = 50;

Kernel& kernel_of(PortExtension& port) {
  return *port.Driver->kernel;
}

// The settings that do not survive a close, and the image the open message
// carries, built for this port alone.
void reset_settings(PortExtension& port) {
  port.ModeWord = static_cast<uint16_t>(port.ModeWord & ~0x0070);
  port.HandFlow.ControlHandShake = 0;
  port.HandFlow.FlowReplace = 0;
  port.SettingsByte = 0;
  port.FlowWord = 0;
  port.Word1 = 0;
  port.SettingsChars[4] = 1;
  port.SettingsChars[5] = 0;
  uint16_t mode = WithLineBits(port.ModeWord, port.LineControl);
  mode = static_cast<uint16_t>((mode & ~0x000F) | BaudCode(port.CurrentBaud));
  port.ModeWord = static_cast<uint16_t>(mode | 0x0C80);
  port.EventWord = 0x8000;
  port.OpenPayload.fill(0);
  const uint16_t words[] = {port.FlowWord, port.Word1, port.ModeWord, port.EventWord};
  for (size_t i = 0; i < 4; ++i) {
    port.OpenPayload[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
    port.OpenPayload[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  port.OpenPayload[kOpenPayloadWritten - 1] = port.SettingsByte;
}

// The per-open buffer, as large as the system's size allows.
NTSTATUS allocate_open_buffer(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  uint32_t sizes[3] = {128, 0, 0};
  switch (kernel.query_system_size()) {
    case MM_SYSTEMSIZE::MmSmallSystem:
      break;
    case MM_SYSTEMSIZE::MmMediumSystem:
      sizes[0] = 1024, sizes[1] = 128;
      break;
    case MM_SYSTEMSIZE::MmLargeSystem:
      sizes[0] = 4096, sizes[1] = 1024, sizes[2] = 128;
      break;
  }
  for (uint32_t size : sizes) {
    if (size == 0) break;
    port.OpenBuffer = kernel.allocate_pool_with_tag(POOL_TYPE::NonPagedPool, size, kPoolTag);
    if (port.OpenBuffer) {
      port.OpenBufferSize = size;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INSUFFICIENT_RESOURCES;
}

void release_open_buffer(PortExtension& port) {
  if (port.OpenBuffer) kernel_of(port).free_pool(port.OpenBuffer);
  port.OpenBuffer = nullptr;
  port.OpenBufferSize = 0;
}

// Takes the port for an open: refused while an application holds it, the
// link is open, or another open or close runs.
bool claim_for_open(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  const bool free = (port.PortState.load() & (PORT_OPEN | LINK_OPEN)) == 0 &&
                    port.HandshakeState.load() == Handshake::kIdle;
  if (free) port.HandshakeState = Handshake::kOpening;
  kernel.release_spin_lock(port.PortLock, irql);
  return free;
}

void set_handshake(PortExtension& port, Handshake state) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  port.HandshakeState = state;
  kernel.release_spin_lock(port.PortLock, irql);
}

// What a session leaves behind, cleared before the next one starts: the
// out-of-order count, messages still queued, the transmit ring and the
// chunk state, the modem status. The sequences start at 1.
// The device reports its lines right after its open reply. An application
// that asks for them as soon as its open returns must not find them all off
// (DCD down) for the moment the report is on its way, so the open waits
// for it, at most 20 ms (a device that sends none costs that).
// Context: passive. Blocks: up to 20 ms.
void await_first_status(PortExtension& port) {
  constexpr int64_t kFirstStatusWaitMs = 20;
  Kernel& kernel = kernel_of(port);
  kernel.clear_event(port.HandshakeReply);
  if (port.StatusHeard.load() != 0) return;
  (void)kernel.wait_for_single_object(port.HandshakeReply, relative_ms(kFirstStatusWaitMs));
}

void start_session(PortExtension& port) {
  DriverState& ds = *port.Driver;
  Kernel& kernel = *ds.kernel;
  const uint32_t k = port.PortIndex;
  DiscardQueuedMessages(ds, k);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  ds.RxBadSeqCount[k] = 0;
  TxRing& tx = ds.TxRing[k];
  tx.Data = ds.TxStorage + size_t{k} * kTxRingBytes;
  tx.ReadIndex = 0;
  tx.WriteIndex = 0;
  tx.Filled = 0;
  port.MoreToWrite = 0;
  port.RetransmitPending = 0;
  port.BatchInFlight = 0;
  port.ChunkAcknowledged = 0;
  port.RetransmitLength = 0;
  port.ImmediateWaiting = 0;
  port.HostAckHeld = 0;
  port.StatusHeard = 0;
  port.RxAckQueuedAt = 0;
  port.RxLongestPayload = 0;
  port.RxLastFull = false;
  port.ModemStatus = 0;
  port.KeepaliveDue = 0;
  // The server may be another than last session's: measure anew.
  port.SeqHold = SequenceHold{.pinned_100ns = ds.SeqHoldPinned100ns};
  ds.TxSeq[k] = 1;
  ds.RxSeq[k] = 1;
  kernel.release_spin_lock(port.PortLock, irql);
}

// Queues the message and waits for done() on the fixed schedule. Returns
// whether done() came true. Each pause of the schedule is a wait on
// HandshakeReply, which the receiver sets when it takes the reply: a reply
// ends the handshake a round trip after the message, while a server that
// does not answer sees the same attempts at the same times as with plain
// pauses. Context: passive; sleeps.
template <typename Done>
bool run_handshake(PortExtension& port, uint8_t type, const uint8_t* payload, uint32_t length,
                   Done done) {
  DriverState& ds = *port.Driver;
  Kernel& kernel = *ds.kernel;
  // A reply of an earlier handshake may have left it set.
  kernel.clear_event(port.HandshakeReply);
  const auto pause = [&](int64_t interval) {
    return kernel.wait_for_single_object(port.HandshakeReply, interval) == STATUS_SUCCESS;
  };
  for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
    const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
    QueueLinkMessage(ds, port.PortIndex, type, payload, length);
    kernel.release_spin_lock(port.PortLock, irql);
    if (pause(kAfterMessage100ns) && done()) return true;
    for (int look = 0; look < kRepliesLooks; ++look) {
      if (done()) return true;
      (void)pause(kBetweenLooks100ns);
    }
  }
  return false;
}

// The open gave up. The server may still have taken one of the attempts
// (its reply was lost or late), so one close tells it to let the port go;
// no reply is waited for, and any that comes is ignored.
void give_up_open(PortExtension& port) {
  DriverState& ds = *port.Driver;
  Kernel& kernel = *ds.kernel;
  // Freed while the port is still claimed (opening): the next open may
  // claim it as soon as the lock below is dropped.
  release_open_buffer(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  port.HandshakeState = Handshake::kIdle;
  port.PortState = 0;
  QueueLinkMessage(ds, port.PortIndex, LINK_MSG_CLOSE, nullptr, 0);
  ds.TxSeq[port.PortIndex] = 0;
  ds.RxSeq[port.PortIndex] = 0;
  kernel.release_spin_lock(port.PortLock, irql);
}

// The server accepted: the port is open, with DCD on and no events, and
// its receive ring is bound.
void finish_open(PortExtension& port) {
  DriverState& ds = *port.Driver;
  Kernel& kernel = *ds.kernel;
  const uint32_t k = port.PortIndex;
  KIRQL irql = kernel.acquire_cancel_spin_lock();
  port.LastModemStatus = 0;
  port.PendingEvents = 0;
  port.WaitMask = 0;
  port.WaitResultSlot = nullptr;
  port.QueuedTxBytes = 0;
  kernel.release_cancel_spin_lock(irql);
  irql = kernel.acquire_spin_lock(port.PortLock);
  port.ModemStatus.fetch_or(SERIAL_MSR_DCD);
  RxRing& rx = ds.RxRing[k];
  rx.Data = ds.RxStorage + size_t{k} * kRxRingBytes;
  rx.ReadIndex = 0;
  rx.WriteIndex = 0;
  port.PortState = PORT_OPEN | LINK_OPEN;
  port.HandshakeState = Handshake::kIdle;
  kernel.release_spin_lock(port.PortLock, irql);
}

NTSTATUS fail_open(PortExtension& port, IRP* irp, NTSTATUS status, int8_t boost) {
  irp->IoStatus.Information = 0;
  CompleteNow(kernel_of(port), irp, status, boost);
  return status;
}

// Everything a session used goes back to its closed state; the port stays
// claimed (closing) until the last of it is done.
void clear_session(PortExtension& port) {
  DriverState& ds = *port.Driver;
  Kernel& kernel = *ds.kernel;
  const uint32_t k = port.PortIndex;
  KIRQL irql = kernel.acquire_cancel_spin_lock();
  port.QueuedTxBytes = 0;
  port.WaitResultSlot = nullptr;
  port.PendingEvents = 0;
  port.WaitMask = 0;
  kernel.release_cancel_spin_lock(irql);
  irql = kernel.acquire_spin_lock(port.PortLock);
  port.TxHoldReasons = 0;
  port.ModemStatus = 0;
  port.PortState = 0;
  port.Timeouts = SERIAL_TIMEOUTS{};
  RxRing& rx = ds.RxRing[k];
  rx.Data = nullptr;
  rx.ReadIndex = 0;
  rx.WriteIndex = 0;
  ds.TxSeq[k] = 0;
  ds.RxSeq[k] = 0;
  kernel.release_spin_lock(port.PortLock, irql);
  for (KTIMER* timer :
       {&port.ReadTotalTimer, &port.ReadIntervalTimer, &port.ImmediateTimer, &port.AckTimer,
        &port.WriteTotalTimer, &port.PaceTimer, &port.HostAckTimer}) {
    (void)kernel.cancel_timer(*timer);
  }
  release_open_buffer(port);
  // Only now may the next open claim the port: claimed earlier, it would
  // allocate its buffer and arm its timers while this close still frees and
  // cancels them.
  set_handshake(port, Handshake::kIdle);
}

bool chunk_in_flight(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  const bool in_flight = port.BatchInFlight != 0 && port.ChunkAcknowledged == 0;
  kernel.release_spin_lock(port.PortLock, irql);
  return in_flight;
}

// A write that was cancelled, purged or timed out counted its chunk in
// flight as written, and the link sends that chunk until the device
// acknowledges it; the close message would end the session under it. So
// the close waits for that acknowledgement first, for a bounded time: a
// device that is silent, reports its link down or holds the chunk back may
// never take it, and the chunk is abandoned and counted.
// Context: passive (the caller's thread); sleeps up to about 1 s.
void drain_chunk_in_flight(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  for (int look = 0; look < kDrainLooks; ++look) {
    if (!chunk_in_flight(port)) return;
    (void)kernel.delay_execution_thread(kBetweenLooks100ns);
  }
  if (chunk_in_flight(port))
    LinkCounters::add(port.Driver->LinkStats[port.PortIndex].abandoned_chunks);
}

}  // namespace

// Context: passive (the caller's thread); sleeps up to about 22.5 s.
NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  DriverState& ds = *port.Driver;
  if (irp->Parameters.Create.Options & FILE_DIRECTORY_FILE)
    return fail_open(port, irp, STATUS_NOT_A_DIRECTORY, IO_NO_INCREMENT);
  if (!claim_for_open(port)) return fail_open(port, irp, STATUS_FILES_OPEN, IO_NO_INCREMENT);
  ReadPortConfigurationForOpen(ds, port.PortIndex);
  if (ds.ServerIp[port.PortIndex] == 0) {
    LinkCounters::add(ds.LinkStats[port.PortIndex].opens_unmapped);
    set_handshake(port, Handshake::kIdle);
    return fail_open(port, irp, STATUS_FILES_OPEN, IO_SERIAL_INCREMENT);
  }
  reset_settings(port);
  if (!NT_SUCCESS(allocate_open_buffer(port))) {
    set_handshake(port, Handshake::kIdle);
    return fail_open(port, irp, STATUS_INSUFFICIENT_RESOURCES, IO_NO_INCREMENT);
  }
  EnsureReceiver(ds, ds.ServerIp[port.PortIndex]);
  start_session(port);
  const bool accepted =
      run_handshake(port, LINK_MSG_OPEN, port.OpenPayload.data(), kOpenPayloadBytes,
                    [&port] { return (port.PortState.load() & LINK_OPEN) != 0; });
  if (!accepted) {
    LinkCounters::add(ds.LinkStats[port.PortIndex].opens_unanswered);
    give_up_open(port);
    return fail_open(port, irp, STATUS_FILES_OPEN, IO_SERIAL_INCREMENT);
  }
  await_first_status(port);
  finish_open(port);
  irp->IoStatus.Information = 0;
  CompleteNow(*ds.kernel, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Context: passive (the caller's thread); sleeps up to about 23.5 s. The
// port is closed afterwards whether or not the server replied.
NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  Kernel& kernel = kernel_of(port);
  drain_chunk_in_flight(port);
  KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  port.HandshakeState = Handshake::kClosing;
  port.PortState.fetch_and(static_cast<uint16_t>(~LINK_OPEN));
  kernel.release_spin_lock(port.PortLock, irql);
  (void)run_handshake(port, LINK_MSG_CLOSE, nullptr, 0,
                      [&port] { return port.PortState.load() == 0; });
  clear_session(port);
  irp->IoStatus.Information = 0;
  CompleteNow(kernel, irp, STATUS_SUCCESS, IO_SERIAL_INCREMENT);
  return STATUS_SUCCESS;
}

}  // namespace velto::portdriver
