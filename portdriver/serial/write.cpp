// The write engine: carries a write request to the device server in chunks of
// at most 128 bytes. One chunk at a time goes into the port's TxRing; the
// next one goes in once the device server has acknowledged it, and the write
// completes when its last chunk is acknowledged. A 200 ms timer asks the
// device server for its acknowledgement while a chunk waits; a chunk it did
// not get is sent again. Flushes queue behind writes and complete when they
// reach the head of the queue. A write total timeout ends a write whose
// device stopped answering, with the bytes the device acknowledged.
//
// The immediate character (TransmitCommChar) travels as a chunk of one
// byte: it goes when no chunk is in flight, or right after the chunk in
// flight is acknowledged, ahead of the write's next chunk; the engine waits
// for its acknowledgement like any chunk's. So the ring only ever holds one
// chunk, its sequence is never skipped, and nothing it carries is lost.
//
// The chunk state (BatchInFlight, ChunkAcknowledged, ImmediateWaiting) and
// the ring are changed under PortLock only, by WriteStep and ImmediateStep
// alike. Nothing is placed while the link is down: the sender would not
// send it, and a write that ends counts what it placed as reaching the
// device. A request's buffer and counters are
// touched under PortLock and the cancel spin lock while its cancel routine
// is installed, so a cancel cannot complete it meanwhile.
#include <optional>

#include "common/assert.h"
#include "platform/kernel/rtl.h"
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

constexpr int64_t kAckTimeout100ns = -2'000'000;  // 200 ms
// Longer than any run: a saturated timeout never fires.
constexpr int64_t kLongestTimeout100ns = INT64_MAX / 4;

Kernel& kernel_of(PortExtension& port) {
  return *port.Driver->kernel;
}

SERIAL_TIMEOUTS copy_timeouts(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  const SERIAL_TIMEOUTS t = port.Timeouts;
  kernel.release_spin_lock(port.PortLock, irql);
  return t;
}

// Arms timer for a deadline `timeout` from now; returns the deadline, or 0
// (and arms nothing) without a timeout.
int64_t arm_deadline(Kernel& kernel, KTIMER& timer, KDPC& dpc, int64_t timeout) {
  if (timeout <= 0) return 0;
  (void)kernel.set_timer(timer, -timeout, &dpc);
  return kernel.query_system_time() + timeout;
}

// An expiry that came before its request's deadline was armed for an
// earlier request: the current one's timer goes on to its own deadline.
void rearm_until(Kernel& kernel, KTIMER& timer, KDPC& dpc, int64_t deadline, int64_t now) {
  (void)kernel.set_timer(timer, -(deadline - now), &dpc);
}

// The device acknowledged the chunk in flight: the ring is free again.
// Locks: PortLock held.
void settle_chunk_locked(PortExtension& port) {
  port.StatsTransmitted.fetch_add(port.RetransmitLength, std::memory_order_relaxed);
  port.BatchInFlight = 0;
  port.ChunkAcknowledged = 0;
}

bool chunk_in_flight_locked(const PortExtension& port) {
  return port.BatchInFlight != 0 && port.ChunkAcknowledged == 0;
}

// The receiver clears LINK_OPEN under PortLock when the device reports its
// link down, and close under it too. Locks: PortLock held.
bool link_open_locked(const PortExtension& port) {
  return (port.PortState.load(std::memory_order_acquire) & LINK_OPEN) != 0;
}

// When a copy with sequence seq last went: placed, or sent again.
// Locks: PortLock held.
int64_t last_use_locked(const PortExtension& port, int32_t seq) {
  const auto s = static_cast<size_t>(seq);
  return std::max(port.SeqPlacedAt[s], port.SeqSentAt[s].load(std::memory_order_relaxed));
}

// Whether the next chunk's sequence may be used now; if not, PaceTimer
// runs the write engine again once it may. The device takes the sequence
// after the next one as new data as soon as it has the next one: so both
// must have rested for the hold, or a late copy of the one after would be
// taken. Locks: PortLock held.
bool sequence_ready_locked(PortExtension& port) {
  DriverState& ds = *port.Driver;
  const int32_t tx_seq = ds.TxSeq[port.PortIndex];
  if (tx_seq == 0) return true;  // no session: nothing goes out
  const int32_t next = SeqSuccessor(tx_seq);
  const int64_t last = std::max(last_use_locked(port, next), last_use_locked(port, SeqSuccessor(next)));
  const int64_t now = kernel_of(port).query_system_time();
  const int64_t wait = last == 0 ? 0 : last + port.SeqHold.hold_100ns(now) - now;
  if (wait <= 0) return true;
  (void)kernel_of(port).set_timer(port.PaceTimer, -wait, &port.PaceDpc);
  return false;
}

// Puts bytes into the empty ring as the next chunk and asks the sender for
// a data message. Locks: PortLock held.
void place_bytes_locked(PortExtension& port, const uint8_t* bytes, uint32_t n) {
  DriverState& ds = *port.Driver;
  TxRing& ring = ds.TxRing[port.PortIndex];
  VELTO_ASSERT(ring.Filled.load() == 0 && n <= kTxRingBytes, "a chunk placed over another");
  int32_t w = ring.WriteIndex.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < n; ++i) {
    ring.Data[w] = bytes[i];
    w = (w + 1) % kTxRingBytes;
  }
  ring.WriteIndex.store(w, std::memory_order_release);
  ring.Filled.fetch_add(static_cast<int32_t>(n), std::memory_order_acq_rel);
  if (const int32_t tx_seq = ds.TxSeq[port.PortIndex]; tx_seq != 0)
    port.SeqPlacedAt[static_cast<size_t>(SeqSuccessor(tx_seq))] =
        kernel_of(port).query_system_time();
  port.RetransmitLength = n;
  port.BatchInFlight = 1;
  MarkTxPending(ds, port.PortIndex);
  (void)kernel_of(port).set_timer(port.AckTimer, kAckTimeout100ns, &port.AckTimeoutDpc);
}

// The write's next chunk. Locks: PortLock and the cancel spin lock held;
// the write is ours to read.
void place_chunk_locked(PortExtension& port, IRP& irp) {
  const uint32_t n = std::min<uint32_t>(kTxRingBytes, irp.Parameters.Write.Length);
  place_bytes_locked(port, static_cast<const uint8_t*>(irp.SystemBuffer) + irp.IoStatus.Information,
                     n);
  irp.Parameters.Write.Length -= n;
  irp.IoStatus.Information += n;
  port.MoreToWrite = irp.Parameters.Write.Length != 0 ? 1 : 0;
  if (!port.MoreToWrite) port.TxDrained = 1;
}

// A write leaves the engine (completed, cancelled or timed out): its bytes
// no longer wait, and the chunk state stays for the chunk in flight.
// Locks: the cancel spin lock held.
void write_ends_locked(PortExtension& port, IRP& irp) {
  port.QueuedTxBytes -=
      irp.Parameters.Write.Length + static_cast<uint32_t>(irp.IoStatus.Information);
  port.MoreToWrite = 0;
  port.WriteDeadline = 0;
}

enum class StepAction : uint8_t {
  kNothing,   // no write of ours, or the chunk still waits
  kComplete,  // the write's last chunk was acknowledged: it is ours to complete
};

// Locks: PortLock and the cancel spin lock held.
StepAction write_step_locked(PortExtension& port) {
  if (port.BatchInFlight && port.ChunkAcknowledged) settle_chunk_locked(port);
  if (!port.BatchInFlight && port.ImmediateWaiting) {
    // The immediate character goes first; its step wakes the engine again.
    port.ImmediateWaiting = 0;
    (void)kernel_of(port).insert_queue_dpc(port.ImmediateDpc, nullptr, nullptr);
    return StepAction::kNothing;
  }
  // The chunk in flight is sent again when the device did not get it, even
  // with no write current: it may carry an immediate character, or belong to
  // a write that was cancelled or timed out, and nothing goes after it until
  // it is acknowledged.
  if (port.BatchInFlight) {
    if (port.RetransmitPending) {
      MarkTxPending(*port.Driver, port.PortIndex);
      (void)kernel_of(port).set_timer(port.AckTimer, kAckTimeout100ns, &port.AckTimeoutDpc);
    }
    return StepAction::kNothing;
  }
  IRP* irp = port.CurrentWriteIrp;
  if (!irp || irp->MajorFunction != IRP_MJ::WRITE || irp->CancelRoutine.load() == nullptr)
    return StepAction::kNothing;
  if (irp->Parameters.Write.Length != 0) {
    if (link_open_locked(port) && sequence_ready_locked(port)) place_chunk_locked(port, *irp);
    return StepAction::kNothing;
  }
  (void)irp->CancelRoutine.exchange(nullptr);
  write_ends_locked(port, *irp);
  return StepAction::kComplete;
}

// Arms the write's total timeout, if the port has one. Locks: the cancel
// spin lock held.
void arm_write_timeout_locked(PortExtension& port, const IRP& irp, const SERIAL_TIMEOUTS& t) {
  int64_t timeout = 0;
  if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
    timeout = TotalTimeout100ns(irp.Parameters.Write.Length, t.WriteTotalTimeoutMultiplier,
                                t.WriteTotalTimeoutConstant);
  }
  port.WriteDeadline =
      arm_deadline(kernel_of(port), port.WriteTotalTimer, port.WriteTotalDpc, timeout);
}

void finish_write(PortExtension& port, NTSTATUS status) {
  const KIRQL irql = kernel_of(port).acquire_cancel_spin_lock();
  FinishCurrent(port, irql, status, port.CurrentWriteIrp, &port.WriteQueue, nullptr,
                &port.WriteTotalTimer, StartWrite, GetNextWrite);
}

void finish_immediate(PortExtension& port, NTSTATUS status) {
  const KIRQL irql = kernel_of(port).acquire_cancel_spin_lock();
  FinishCurrent(port, irql, status, port.CurrentImmediateIrp, nullptr, nullptr,
                &port.ImmediateTimer, nullptr, GetNextImmediate);
}

}  // namespace

int64_t TotalTimeout100ns(uint32_t count, uint32_t multiplier, uint32_t constant) {
  // At most (2^32 - 1)^2 + 2^32 - 1 ms: fits in 64 bits unsigned.
  const uint64_t ms = uint64_t{count} * multiplier + constant;
  if (ms > static_cast<uint64_t>(kLongestTimeout100ns / 10'000)) return kLongestTimeout100ns;
  return static_cast<int64_t>(ms) * 10'000;
}

// The starter of the write queue; repeated while a next write becomes
// current and was cancelled before it began.
NTSTATUS StartWrite(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  std::optional<NTSTATUS> result;
  for (;;) {
    const SERIAL_TIMEOUTS timeouts = copy_timeouts(port);
    const KIRQL irql = kernel.acquire_cancel_spin_lock();
    IRP* irp = port.CurrentWriteIrp;
    VELTO_ASSERT(irp && irp->MajorFunction == IRP_MJ::WRITE, "StartWrite without a current write");
    if (!irp->Cancel.load()) {
      if (!result) result = STATUS_PENDING;
      irp->IoStatus.Status = STATUS_PENDING;
      irp->PendingReturned = true;
      (void)irp->CancelRoutine.exchange(CancelCurrentWrite);
      arm_write_timeout_locked(port, *irp, timeouts);
      (void)kernel.insert_queue_dpc(port.WriteDpc, nullptr, nullptr);
      kernel.release_cancel_spin_lock(irql);
      return *result;
    }
    write_ends_locked(port, *irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    if (!result) result = STATUS_CANCELLED;
    kernel.release_cancel_spin_lock(irql);
    IRP* next = nullptr;
    GetNextWrite(port, port.CurrentWriteIrp, &port.WriteQueue, &next, true);
    if (!next) return *result;
  }
}

// Routine of WriteDpc, queued by StartWrite and by the link when the chunk
// in flight was acknowledged or must be resent.
// Context: DPC. Locks: takes PortLock, then the cancel spin lock.
void WriteStep(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  const KIRQL port_irql = kernel.acquire_spin_lock(port.PortLock);
  const KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  const StepAction action = write_step_locked(port);
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  if (action == StepAction::kComplete) finish_write(port, STATUS_SUCCESS);
}

// Routine of AckTimeoutDpc: 200 ms passed without an acknowledgement of the
// chunk in flight, so the device server is asked which data it has. It
// repeats every 200 ms while the chunk waits and the link is open; a timer
// that fires after its chunk was settled, or after the port closed, ends
// there instead of asking for ever.
// Context: DPC. Locks: takes PortLock.
void AckTimeout(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  DriverState& ds = *port.Driver;
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  if (chunk_in_flight_locked(port) && link_open_locked(port)) {
    port.RetransmitPending = 1;
    QueueLinkMessage(ds, port.PortIndex, LINK_MSG_ACK_REQUEST, nullptr, 0);
    (void)kernel.set_timer(port.AckTimer, kAckTimeout100ns, &port.AckTimeoutDpc);
  }
  kernel.release_spin_lock(port.PortLock, irql);
}

// The write ends with STATUS_TIMEOUT and the bytes it placed: those the
// device acknowledged and a chunk still in flight, which stays in flight
// until the device acknowledges it; the next write's first chunk waits for
// that. As with a cancel, the count is what reaches the device.
// Context: DPC. Locks: takes PortLock, then the cancel spin lock.
void WriteTimeout(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  const KIRQL port_irql = kernel.acquire_spin_lock(port.PortLock);
  const KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  IRP* irp = port.CurrentWriteIrp;
  bool expired = false;
  if (irp && irp->MajorFunction == IRP_MJ::WRITE && port.WriteDeadline != 0 &&
      irp->CancelRoutine.load() != nullptr) {
    const int64_t now = kernel.query_system_time();
    if (now >= port.WriteDeadline) {
      (void)irp->CancelRoutine.exchange(nullptr);
      write_ends_locked(port, *irp);
      expired = true;
    } else {
      rearm_until(kernel, port.WriteTotalTimer, port.WriteTotalDpc, port.WriteDeadline, now);
    }
  }
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  if (expired) finish_write(port, STATUS_TIMEOUT);
}

void GetNextWrite(PortExtension& port, IRP*& current, LIST_ENTRY* queue, IRP** next,
                  bool complete_current) {
  for (;;) {
    GetNextRequest(port, current, queue, next, complete_current);
    if (!*next) {
      SignalTxEmpty(port);
      return;
    }
    if ((*next)->MajorFunction != IRP_MJ::FLUSH_BUFFERS) return;
    (*next)->IoStatus.Status = STATUS_SUCCESS;  // completed by the next turn
    complete_current = true;
  }
}

// Context: up to DISPATCH_LEVEL. Locks: takes the cancel spin lock.
void SignalTxEmpty(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  const bool empty = port.ImmediatePending == 0 && port.CurrentWriteIrp == nullptr &&
                     port.CurrentImmediateIrp == nullptr && is_list_empty(port.WriteQueue);
  if (empty && (port.WaitMask & SERIAL_EV_TXEMPTY)) {
    port.PendingEvents |= SERIAL_EV_TXEMPTY;
    Report_locked(port);
  }
  kernel.release_cancel_spin_lock(irql);
}

// Cancel routine of the current write, entered with the cancel spin lock
// held. Its bytes no longer wait to go out; a chunk of it still in flight
// is settled by its acknowledgement, before the next write's first chunk.
void CancelCurrentWrite(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  VELTO_ASSERT(port.CurrentWriteIrp == irp, "a cancelled write that is not current");
  write_ends_locked(port, *irp);
  FinishCurrent(port, irp->CancelIrql, STATUS_CANCELLED, port.CurrentWriteIrp, &port.WriteQueue,
                nullptr, &port.WriteTotalTimer, StartWrite, GetNextWrite);
}

// --- the immediate character

namespace {

// Starts the current immediate character: its timeout (the write timeouts
// for one character) and the hand-over to the next status pass.
NTSTATUS start_immediate(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  const SERIAL_TIMEOUTS t = copy_timeouts(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  IRP* irp = port.CurrentImmediateIrp;
  if (irp->Cancel.load()) {
    port.CurrentImmediateIrp = nullptr;
    port.QueuedTxBytes -= 1;
    kernel.release_cancel_spin_lock(irql);
    irp->IoStatus.Information = 0;
    CompleteNow(kernel, irp, STATUS_CANCELLED);
    return STATUS_CANCELLED;
  }
  irp->IoStatus.Status = STATUS_PENDING;
  irp->PendingReturned = true;
  (void)irp->CancelRoutine.exchange(CancelImmediate);
  int64_t timeout = 0;
  if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0)
    timeout = TotalTimeout100ns(1, t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
  port.ImmediateDeadline =
      arm_deadline(kernel, port.ImmediateTimer, port.ImmediateTimeoutDpc, timeout);
  port.ImmediateChar = *static_cast<const uint8_t*>(irp->SystemBuffer);
  port.ImmediatePending = 1;
  kernel.release_cancel_spin_lock(irql);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS QueueImmediate(PortExtension& port, IRP& irp) {
  Kernel& kernel = kernel_of(port);
  // With the link down the character could only wait, and TransmitCommChar
  // would not return; it fails at once instead.
  if ((port.PortState.load(std::memory_order_acquire) & LINK_OPEN) == 0) {
    CompleteNow(kernel, &irp, STATUS_DEVICE_NOT_CONNECTED);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  NTSTATUS refused = STATUS_SUCCESS;
  if (port.CurrentImmediateIrp) {
    refused = STATUS_INVALID_PARAMETER;
  } else if (irp.Cancel.load()) {
    refused = STATUS_CANCELLED;
  } else {
    port.QueuedTxBytes += 1;
    port.CurrentImmediateIrp = &irp;
  }
  kernel.release_cancel_spin_lock(irql);
  if (refused != STATUS_SUCCESS) {
    CompleteNow(kernel, &irp, refused);
    return refused;
  }
  return start_immediate(port);
}

namespace {

// The current immediate character leaves its step, placed or not: the
// step completes it. Locks: PortLock and the cancel spin lock held.
void take_immediate_locked(PortExtension& port, IRP& irp) {
  port.ImmediateWaiting = 0;
  (void)irp.CancelRoutine.exchange(nullptr);
  port.ImmediateDeadline = 0;
}

}  // namespace

// Routine of ImmediateDpc. The character goes as a chunk of its own when
// the ring is free; behind a chunk in flight it waits for that chunk's
// acknowledgement, and the write engine hands it back here before its
// next chunk. With the link down it ends as one made then would: nothing
// would carry it. Context: DPC. Locks: takes PortLock, then the cancel spin
// lock.
void ImmediateStep(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  const KIRQL port_irql = kernel.acquire_spin_lock(port.PortLock);
  const KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  IRP* irp = port.CurrentImmediateIrp;
  std::optional<NTSTATUS> end;
  if (irp && irp->CancelRoutine.load() != nullptr) {
    if (port.BatchInFlight && port.ChunkAcknowledged) settle_chunk_locked(port);
    if (!link_open_locked(port)) {
      take_immediate_locked(port, *irp);
      end = STATUS_DEVICE_NOT_CONNECTED;
    } else if (port.BatchInFlight || !sequence_ready_locked(port)) {
      port.ImmediateWaiting = 1;
    } else {
      place_bytes_locked(port, &port.ImmediateChar, 1);
      take_immediate_locked(port, *irp);
      end = STATUS_SUCCESS;
    }
  } else {
    port.ImmediateWaiting = 0;  // the character is gone
  }
  // A write that stood aside for the character goes on once it is gone
  // unsent; one that is sent wakes the engine with its acknowledgement.
  if (end != STATUS_SUCCESS && !port.ImmediateWaiting)
    (void)kernel.insert_queue_dpc(port.WriteDpc, nullptr, nullptr);
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  if (!end) return;
  if (*end == STATUS_SUCCESS) kernel.debug_print("do CurrentImmediateIrp\n");
  finish_immediate(port, *end);
}

// Routine of ImmediateTimeoutDpc. Context: DPC. Locks: takes the cancel
// spin lock.
void ImmediateTimeout(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  IRP* irp = port.CurrentImmediateIrp;
  if (!irp || port.ImmediateDeadline == 0 || irp->CancelRoutine.load() == nullptr) {
    kernel.release_cancel_spin_lock(irql);
    return;
  }
  const int64_t now = kernel.query_system_time();
  if (now < port.ImmediateDeadline) {
    rearm_until(kernel, port.ImmediateTimer, port.ImmediateTimeoutDpc, port.ImmediateDeadline, now);
    kernel.release_cancel_spin_lock(irql);
    return;
  }
  FinishCurrent(port, irql, STATUS_TIMEOUT, port.CurrentImmediateIrp, nullptr, nullptr,
                &port.ImmediateTimer, nullptr, GetNextImmediate);
}

// Cancel routine of the immediate character, entered with the cancel spin
// lock held.
void CancelImmediate(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  if (port.CurrentImmediateIrp != irp) {
    port.Driver->kernel->release_cancel_spin_lock(irp->CancelIrql);
    return;
  }
  FinishCurrent(port, irp->CancelIrql, STATUS_CANCELLED, port.CurrentImmediateIrp, nullptr, nullptr,
                &port.ImmediateTimer, nullptr, GetNextImmediate);
}

void CancelCurrentImmediate(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  IRP* irp = port.CurrentImmediateIrp;
  const PDRIVER_CANCEL routine = irp ? irp->CancelRoutine.exchange(nullptr) : nullptr;
  if (!routine) {  // none, or its step is placing it and completes it
    kernel.release_cancel_spin_lock(irql);
    return;
  }
  irp->Cancel.store(true);
  irp->CancelIrql = irql;
  routine(port.DeviceObject, irp);
}

// The next-request routine of the immediate character: there is no queue;
// its count leaves QueuedTxBytes, and the transmit side may now be empty.
void GetNextImmediate(PortExtension& port, IRP*& current, LIST_ENTRY*, IRP** next,
                      bool complete_current) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  IRP* old = current;
  current = nullptr;
  if (next) *next = nullptr;
  port.QueuedTxBytes -= 1;
  port.ImmediatePending = 0;
  port.ImmediateDeadline = 0;
  kernel.release_cancel_spin_lock(irql);
  SignalTxEmpty(port);
  if (complete_current && old) kernel.complete_request(old, IO_SERIAL_INCREMENT);
}

}  // namespace velto::portdriver
