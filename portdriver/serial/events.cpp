// Event-mask waiting: an application chooses serial events with
// SET_WAIT_MASK and waits for them with WAIT_ON_MASK. Events are recorded in
// PendingEvents as they happen (data arrival, the transmit side running
// empty, modem-line changes seen by the status pass) and handed to the one
// pending wait, whose result slot is the first four bytes of its buffer.
//
// A wait that is given its result is finished at that moment: it leaves
// CurrentWaitIrp for FinishedWaits, which WaitDoneDpc completes in order,
// so the next WAIT_ON_MASK is accepted however late that DPC runs. Only a
// wait that still waits for its result makes another one refused.
//
// Every update of WaitMask, PendingEvents, WaitResultSlot, CurrentWaitIrp
// and FinishedWaits is made under the cancel spin lock: the wait's start and
// its cancel routine run under it anyway, and a recorder that took any other
// lock could lose an event to, or report it twice beside, a cancel on
// another processor.
#include <cstring>
#include <optional>

#include "common/assert.h"
#include "platform/kernel/rtl.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

constexpr uint32_t kWaitResultBytes = 4;

Kernel& kernel_of(PortExtension& port) {
  return *port.Driver->kernel;
}

// Gives the pending wait its result and hands its completion to WaitDoneDpc.
// Taking the cancel routine off makes the wait the DPC's: a cancel that comes
// now finds no routine, so the reported events cannot be replaced by
// STATUS_CANCELLED. The wait is no longer current: the caller may be a DPC
// or hold PortLock, where a request cannot be completed, but the wait is
// over, and a new one must not be refused because the DPC has not run yet.
// Locks: the cancel spin lock held.
void give_result_locked(PortExtension& port, uint32_t events) {
  IRP* wait = port.CurrentWaitIrp;
  VELTO_ASSERT(port.WaitResultSlot && wait, "a result for a wait that does not wait");
  std::memcpy(port.WaitResultSlot, &events, sizeof events);
  port.WaitResultSlot = nullptr;
  wait->IoStatus.Status = STATUS_SUCCESS;
  wait->IoStatus.Information = kWaitResultBytes;
  (void)wait->CancelRoutine.exchange(nullptr);
  port.CurrentWaitIrp = nullptr;
  insert_tail_list(port.FinishedWaits, wait->ListEntry);
  (void)kernel_of(port).insert_queue_dpc(port.WaitDoneDpc, nullptr, nullptr);
}

// SET_WAIT_MASK: a pending wait ends with mask 0, and only events of the new
// mask stay pending. Locks: the cancel spin lock held.
void set_wait_mask_locked(PortExtension& port, IRP* irp) {
  uint32_t mask = 0;
  std::memcpy(&mask, irp->SystemBuffer, sizeof mask);
  if (port.WaitResultSlot) give_result_locked(port, 0);
  port.PendingEvents &= mask;
  port.WaitMask = mask;
  irp->IoStatus.Status = STATUS_SUCCESS;
}

// WAIT_ON_MASK that is accepted: it becomes the pending wait, answered at
// once when events are already pending. Locks: the cancel spin lock held.
void start_wait_locked(PortExtension& port, IRP* irp) {
  irp->IoStatus.Status = STATUS_PENDING;
  irp->PendingReturned = true;
  port.CurrentWaitIrp = irp;
  port.WaitResultSlot = static_cast<uint32_t*>(irp->SystemBuffer);
  if (port.PendingEvents != 0) {
    Report_locked(port);
    return;
  }
  (void)irp->CancelRoutine.exchange(CancelWait);
}

}  // namespace

void Report_locked(PortExtension& port) {
  if (!port.WaitResultSlot || port.PendingEvents == 0) return;
  const uint32_t events = port.PendingEvents;
  port.PendingEvents = 0;
  give_result_locked(port, events);
}

void RecordEvents(PortExtension& port, uint32_t events) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  if (port.WaitMask & events) {
    port.PendingEvents |= port.WaitMask & events;
    Report_locked(port);
  }
  kernel.release_cancel_spin_lock(irql);
}

// The starter of the mask queue, for SET_WAIT_MASK and WAIT_ON_MASK alike, so
// that they take effect in the order they were made. A wait leaves the queue
// and becomes CurrentWaitIrp; every other request completes here.
// Context: passive, or a completion hand-over. Locks: takes the cancel spin lock.
NTSTATUS StartMask(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  std::optional<NTSTATUS> result;
  IRP* next = nullptr;
  do {
    const KIRQL irql = kernel.acquire_cancel_spin_lock();
    IRP* irp = port.CurrentMaskIrp;
    bool complete = true;
    if (irp->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_SET_WAIT_MASK) {
      set_wait_mask_locked(port, irp);
    } else if (port.WaitMask == 0 || port.CurrentWaitIrp) {
      irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    } else if (irp->Cancel.load()) {
      irp->IoStatus.Status = STATUS_CANCELLED;
    } else {
      // It is CurrentWaitIrp now, but it stays CurrentMaskIrp until
      // GetNextRequest below makes the next one current, without completing
      // it. Cleared here, the queue would look idle once the lock goes: a
      // request made meanwhile would start on its own thread, and
      // GetNextRequest would then take it from under that thread.
      start_wait_locked(port, irp);
      complete = false;
    }
    if (!result) result = complete ? irp->IoStatus.Status : STATUS_PENDING;
    kernel.release_cancel_spin_lock(irql);
    GetNextRequest(port, port.CurrentMaskIrp, &port.MaskQueue, &next, complete);
  } while (next);
  return *result;
}

// Routine of WaitDoneDpc: completes the waits that were given their
// results, oldest first. Each is taken off the list under the lock and
// completed after it, as a request is never completed under a spin lock.
// Context: DPC. Locks: takes the cancel spin lock. Blocks: never.
void WaitDone(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  for (;;) {
    const KIRQL irql = kernel.acquire_cancel_spin_lock();
    if (is_list_empty(port.FinishedWaits)) {
      kernel.release_cancel_spin_lock(irql);
      return;
    }
    IRP* wait = irp_from_list_entry(remove_head_list(port.FinishedWaits));
    kernel.release_cancel_spin_lock(irql);
    VELTO_ASSERT(wait->CancelRoutine.load() == nullptr, "a finished wait with its cancel routine");
    kernel.complete_request(wait, IO_SERIAL_INCREMENT);
  }
}

// Cancel routine of the pending wait, entered with the cancel spin lock held.
void CancelWait(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  Kernel& kernel = kernel_of(port);
  if (port.CurrentWaitIrp != irp) {
    kernel.release_cancel_spin_lock(irp->CancelIrql);
    return;
  }
  port.WaitResultSlot = nullptr;
  FinishCurrent(port, irp->CancelIrql, STATUS_CANCELLED, port.CurrentWaitIrp, nullptr, nullptr,
                nullptr, nullptr, nullptr);
}

}  // namespace velto::portdriver
