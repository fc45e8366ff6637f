// The request queues shared by every engine: a request starts at once when
// nothing of its kind is in progress, else it waits in its FIFO queue; it
// can be cancelled while it waits or while it runs; when the current request
// ends, the next one is made current and started. Also the two starters of
// this layer, flush and purge.
//
// The cancel spin lock guards the queues, the current references and the
// cancel routines. A pending request belongs to whoever takes its cancel
// routine off under that lock (see driver.h), which is what keeps a cancel
// and an engine's completion from both completing it.
#include <cstring>
#include "common/assert.h"

#include "platform/kernel/rtl.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

Kernel& kernel_of(PortExtension& port) {
  return *port.Driver->kernel;
}

uint32_t read_mask(const IRP& irp) {
  uint32_t mask = 0;
  std::memcpy(&mask, irp.SystemBuffer, sizeof mask);
  return mask;
}

// Empties the receive ring: what a purge with RXCLEAR asks for. The ring's
// reader is the read engine, which moves ReadIndex only under PortLock.
// Context: passive. Locks: takes PortLock.
void clear_receive_ring(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  RxRing& ring = port.Driver->RxRing[port.PortIndex];
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  ring.ReadIndex.store(ring.WriteIndex.load(std::memory_order_acquire), std::memory_order_release);
  kernel.release_spin_lock(port.PortLock, irql);
}

}  // namespace

void CompleteNow(Kernel& kernel, IRP* irp, NTSTATUS status, int8_t boost) {
  irp->IoStatus.Status = status;
  kernel.complete_request(irp, boost);
}

NTSTATUS StartOrQueue(PortExtension& port, IRP* irp, LIST_ENTRY& queue, IRP*& current,
                      StartRoutine starter) {
  Kernel& kernel = kernel_of(port);
  const bool write = irp->MajorFunction == IRP_MJ::WRITE;
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  if (write) port.QueuedTxBytes += irp->Parameters.Write.Length;
  if (is_list_empty(queue) && current == nullptr) {
    if (irp->MajorFunction == IRP_MJ::READ) (void)kernel.interlocked_exchange(port.ReadStarting, 1);
    current = irp;
    kernel.release_cancel_spin_lock(irql);
    return starter(port);
  }
  if (irp->Cancel.load()) {
    // Counted above, never queued: its bytes are not waiting.
    if (write) port.QueuedTxBytes -= irp->Parameters.Write.Length;
    kernel.release_cancel_spin_lock(irql);
    irp->IoStatus.Information = 0;
    CompleteNow(kernel, irp, STATUS_CANCELLED);
    return STATUS_CANCELLED;
  }
  irp->IoStatus.Status = STATUS_PENDING;
  irp->PendingReturned = true;
  insert_tail_list(queue, irp->ListEntry);
  (void)irp->CancelRoutine.exchange(CancelQueued);
  kernel.release_cancel_spin_lock(irql);
  return STATUS_PENDING;
}

void GetNextRequest(PortExtension& port, IRP*& current, LIST_ENTRY* queue, IRP** next,
                    bool complete_current) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  IRP* old = current;
  current = nullptr;
  if (queue && !is_list_empty(*queue)) {
    IRP* head = irp_from_list_entry(remove_head_list(*queue));
    // Every queued request has CancelQueued installed: a cancel takes the
    // routine and unlinks the request under this same lock.
    const PDRIVER_CANCEL routine = head->CancelRoutine.exchange(nullptr);
    VELTO_ASSERT(routine == CancelQueued, "a queued request without its cancel routine");
    (void)routine;
    current = head;
  }
  if (next) *next = current;
  kernel.release_cancel_spin_lock(irql);
  if (complete_current && old) kernel.complete_request(old, IO_SERIAL_INCREMENT);
}

void FinishCurrent(PortExtension& port, KIRQL irql, NTSTATUS status, IRP*& current,
                   LIST_ENTRY* queue, KTIMER* interval_timer, KTIMER* total_timer,
                   StartRoutine starter, NextRoutine next_routine) {
  Kernel& kernel = kernel_of(port);
  IRP* irp = current;
  VELTO_ASSERT(irp, "FinishCurrent without a current request");
  (void)irp->CancelRoutine.exchange(nullptr);
  if (interval_timer) (void)kernel.cancel_timer(*interval_timer);
  if (total_timer) (void)kernel.cancel_timer(*total_timer);
  irp->IoStatus.Status = status;
  // A cancelled read keeps the count of the bytes it took from the ring:
  // they are in its buffer and nowhere else, so the caller must get them. A
  // cancelled write keeps the count of the bytes it placed: the device
  // acknowledged them, or they are the chunk in flight, which the link goes
  // on sending until it is acknowledged; a caller told 0 would send them
  // twice. Any other cancelled request reports nothing done.
  const bool keeps_count =
      irp->MajorFunction == IRP_MJ::READ || irp->MajorFunction == IRP_MJ::WRITE;
  if (status == STATUS_CANCELLED && !keeps_count) irp->IoStatus.Information = 0;
  // Marked before the lock goes, so that an engine's DPC that runs in the
  // gap already stands aside.
  (void)kernel.interlocked_exchange(port.CompletingIrp, 1);
  if (next_routine) {
    kernel.release_cancel_spin_lock(irql);
    IRP* started = nullptr;
    next_routine(port, current, queue, &started, true);
    (void)kernel.interlocked_exchange(port.CompletingIrp, 0);
    if (started && starter) (void)starter(port);
    return;
  }
  current = nullptr;
  kernel.release_cancel_spin_lock(irql);
  kernel.complete_request(irp, IO_SERIAL_INCREMENT);
  (void)kernel.interlocked_exchange(port.CompletingIrp, 0);
}

void CancelAllInQueue(PortExtension& port, LIST_ENTRY& queue, IRP*& current) {
  Kernel& kernel = kernel_of(port);
  KIRQL irql = kernel.acquire_cancel_spin_lock();
  while (!is_list_empty(queue)) {
    IRP* irp = irp_from_list_entry(queue.Blink);  // newest first
    const PDRIVER_CANCEL routine = irp->CancelRoutine.exchange(nullptr);
    VELTO_ASSERT(routine, "a queued request without its cancel routine");
    irp->Cancel.store(true);
    irp->CancelIrql = irql;
    routine(port.DeviceObject, irp);  // unlinks it and releases the lock
    irql = kernel.acquire_cancel_spin_lock();
  }
  IRP* irp = current;
  if (!irp) {
    kernel.release_cancel_spin_lock(irql);
    return;
  }
  irp->Cancel.store(true);
  const PDRIVER_CANCEL routine = irp->CancelRoutine.exchange(nullptr);
  if (!routine) {
    // Still starting (its starter sees the flag) or already ending.
    kernel.release_cancel_spin_lock(irql);
    return;
  }
  irp->CancelIrql = irql;
  routine(port.DeviceObject, irp);
}

// Context: any, cancel spin lock held (the routine was taken off by the
// canceller). Releases the lock.
void CancelQueued(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  Kernel& kernel = kernel_of(port);
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_CANCELLED;
  (void)remove_entry_list(irp->ListEntry);
  if (irp->MajorFunction == IRP_MJ::WRITE) port.QueuedTxBytes -= irp->Parameters.Write.Length;
  kernel.release_cancel_spin_lock(irp->CancelIrql);
  kernel.complete_request(irp, IO_SERIAL_INCREMENT);
}

// The flush reaches here only as the current request of the write queue,
// that is once every write before it has ended.
NTSTATUS StartFlush(PortExtension& port) {
  port.CurrentWriteIrp->IoStatus.Status = STATUS_SUCCESS;
  IRP* next = nullptr;
  GetNextWrite(port, port.CurrentWriteIrp, &port.WriteQueue, &next, true);
  if (next) (void)StartWrite(port);
  return STATUS_SUCCESS;
}

// The purge mask was checked by the control handler. TXCLEAR has nothing to
// clear: no output is held beyond the chunk in flight.
NTSTATUS StartPurge(PortExtension& port) {
  IRP* next = nullptr;
  do {
    IRP* irp = port.CurrentPurgeIrp;
    const uint32_t mask = read_mask(*irp);
    if (mask & SERIAL_PURGE_TXABORT) CancelAllInQueue(port, port.WriteQueue, port.CurrentWriteIrp);
    if (mask & SERIAL_PURGE_RXABORT) CancelAllInQueue(port, port.ReadQueue, port.CurrentReadIrp);
    if (mask & SERIAL_PURGE_RXCLEAR) clear_receive_ring(port);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    GetNextRequest(port, port.CurrentPurgeIrp, &port.PurgeQueue, &next, true);
  } while (next);
  return STATUS_SUCCESS;
}

}  // namespace velto::portdriver
