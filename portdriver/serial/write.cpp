// The write engine: carries a write request to the device server in chunks of
// at most 128 bytes. One chunk at a time goes into the port's TxRing; the
// next one goes in once the device server has acknowledged it, and the write
// completes when its last chunk is acknowledged. A 200 ms timer asks the
// device server for its acknowledgement while a chunk waits; a chunk it did
// not get is sent again. Flushes queue behind writes and complete when they
// reach the head of the queue.
//
// The chunk state (BatchInFlight, ChunkAcknowledged, MoreToWrite) is under
// PortLock. The write's buffer and counters are touched under PortLock and
// the cancel spin lock while its cancel routine is installed, so a cancel
// cannot complete it meanwhile.
#include "platform/kernel/assert.h"
#include <optional>

#include "platform/kernel/rtl.h"
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

constexpr int64_t kAckTimeout100ns = -2'000'000;  // 200 ms

Kernel& kernel_of(PortExtension& port) {
  return *port.Driver->kernel;
}

// Puts the write's next bytes into the ring (which is empty: the chunk before
// was acknowledged) and asks the sender for a data message.
// Locks: PortLock and the cancel spin lock held; the write is ours to read.
void place_chunk_locked(PortExtension& port, IRP& irp) {
  DriverState& ds = *port.Driver;
  TxRing& ring = ds.TxRing[port.PortIndex];
  const uint32_t free_bytes =
      static_cast<uint32_t>(kTxRingBytes - ring.Filled.load(std::memory_order_acquire));
  const uint32_t n = std::min(free_bytes, irp.Parameters.Write.Length);
  const auto* source = static_cast<const uint8_t*>(irp.SystemBuffer) + irp.IoStatus.Information;
  int32_t w = ring.WriteIndex.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < n; ++i) {
    ring.Data[w] = source[i];
    w = (w + 1) % kTxRingBytes;
  }
  ring.WriteIndex.store(w, std::memory_order_release);
  ring.Filled.fetch_add(static_cast<int32_t>(n), std::memory_order_acq_rel);
  port.RetransmitLength = n;
  irp.Parameters.Write.Length -= n;
  irp.IoStatus.Information += n;
  port.MoreToWrite = irp.Parameters.Write.Length != 0 ? 1 : 0;
  if (!port.MoreToWrite) port.TxDrained = 1;
  port.BatchInFlight = 1;
  MarkTxPending(ds, port.PortIndex);
}

enum class StepAction : uint8_t {
  kNothing,   // no write of ours, or the chunk still waits
  kComplete,  // the write's last chunk was acknowledged: it is ours to complete
};

// Locks: PortLock and the cancel spin lock held.
StepAction write_step_locked(PortExtension& port) {
  IRP* irp = port.CurrentWriteIrp;
  if (!irp || irp->CancelRoutine.load() == nullptr || port.CompletingIrp != 0)
    return StepAction::kNothing;
  if (port.BatchInFlight && port.ChunkAcknowledged) {
    port.BatchInFlight = 0;
    port.ChunkAcknowledged = 0;
  }
  if (port.BatchInFlight) {
    if (port.RetransmitPending) MarkTxPending(*port.Driver, port.PortIndex);
  } else if (irp->Parameters.Write.Length != 0) {
    place_chunk_locked(port, *irp);
  } else {
    (void)irp->CancelRoutine.exchange(nullptr);
    port.QueuedTxBytes -= static_cast<uint32_t>(irp->IoStatus.Information);
    return StepAction::kComplete;
  }
  (void)kernel_of(port).set_timer(port.AckTimer, kAckTimeout100ns, &port.AckTimeoutDpc);
  return StepAction::kNothing;
}

}  // namespace

// The starter of the write queue; repeated while a next write becomes
// current and was cancelled before it began.
NTSTATUS StartWrite(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  std::optional<NTSTATUS> result;
  for (;;) {
    const KIRQL irql = kernel.acquire_cancel_spin_lock();
    IRP* irp = port.CurrentWriteIrp;
    VELTO_ASSERT(irp && irp->MajorFunction == IRP_MJ::WRITE, "StartWrite without a current write");
    if (!irp->Cancel.load()) {
      if (!result) result = STATUS_PENDING;
      irp->IoStatus.Status = STATUS_PENDING;
      irp->PendingReturned = true;
      (void)irp->CancelRoutine.exchange(CancelCurrentWrite);
      (void)kernel.insert_queue_dpc(port.WriteDpc, nullptr, nullptr);
      kernel.release_cancel_spin_lock(irql);
      return *result;
    }
    port.QueuedTxBytes -= irp->Parameters.Write.Length + static_cast<uint32_t>(irp->IoStatus.Information);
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
  KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  const StepAction action = write_step_locked(port);
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  if (action != StepAction::kComplete) return;
  cancel_irql = kernel.acquire_cancel_spin_lock();
  FinishCurrent(port, cancel_irql, STATUS_SUCCESS, port.CurrentWriteIrp, &port.WriteQueue, nullptr,
                nullptr, StartWrite, GetNextWrite);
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
  const bool linked = (port.PortState.load(std::memory_order_acquire) & LINK_OPEN) != 0;
  if (port.BatchInFlight && !port.ChunkAcknowledged && linked) {
    port.RetransmitPending = 1;
    QueueLinkMessage(ds, port.PortIndex, LINK_MSG_ACK_REQUEST, nullptr, 0);
    (void)kernel.set_timer(port.AckTimer, kAckTimeout100ns, &port.AckTimeoutDpc);
  }
  kernel.release_spin_lock(port.PortLock, irql);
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
                     is_list_empty(port.WriteQueue);
  if (empty && (port.WaitMask & SERIAL_EV_TXEMPTY)) {
    port.PendingEvents |= SERIAL_EV_TXEMPTY;
    Report_locked(port);
  }
  kernel.release_cancel_spin_lock(irql);
}

// Cancel routine of the current write, entered with the cancel spin lock
// held. Its bytes no longer wait to go out.
void CancelCurrentWrite(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  VELTO_ASSERT(port.CurrentWriteIrp == irp, "a cancelled write that is not current");
  port.QueuedTxBytes -= irp->Parameters.Write.Length + static_cast<uint32_t>(irp->IoStatus.Information);
  FinishCurrent(port, irp->CancelIrql, STATUS_CANCELLED, port.CurrentWriteIrp, &port.WriteQueue,
                nullptr, nullptr, StartWrite, GetNextWrite);
}

// The immediate character's step. The control request does not take
// immediate characters yet, so none is ever waiting when the status pass
// hands one over. Context: DPC.
void ImmediateStep(KDPC*, void*, void*, void*) {}

}  // namespace velto::portdriver
