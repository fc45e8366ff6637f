// Event-mask waiting: an application chooses serial events with
// SET_WAIT_MASK and waits for them with WAIT_ON_MASK. Events are recorded in
// PendingEvents as they happen (data arrival, the transmit side running
// empty, modem-line changes seen by the status pass) and handed to the one
// pending wait, whose result slot is the first four bytes of its buffer.
//
// Every update of WaitMask, PendingEvents, WaitResultSlot and CurrentWaitIrp
// is made under the cancel spin lock: the wait's start and its cancel
// routine run under it anyway, and a recorder that took any other lock could
// lose an event to, or report it twice beside, a cancel on another
// processor.
#include "platform/kernel/assert.h"
#include <cstring>
#include <optional>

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
// STATUS_CANCELLED. Locks: the cancel spin lock held.
void give_result_locked(PortExtension& port, uint32_t events) {
  VELTO_ASSERT(port.WaitResultSlot && port.CurrentWaitIrp, "a result for a wait that does not wait");
  std::memcpy(port.WaitResultSlot, &events, sizeof events);
  port.WaitResultSlot = nullptr;
  port.CurrentWaitIrp->IoStatus.Information = kWaitResultBytes;
  (void)port.CurrentWaitIrp->CancelRoutine.exchange(nullptr);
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
    irp->IoStatus.Status = STATUS_SUCCESS;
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

// Routine of WaitDoneDpc: completes the wait that was given its result.
// Context: DPC. Locks: takes the cancel spin lock.
void WaitDone(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  IRP* wait = port.CurrentWaitIrp;
  if (!wait || port.WaitResultSlot) {  // no wait, or one still waiting
    kernel.release_cancel_spin_lock(irql);
    return;
  }
  FinishCurrent(port, irql, STATUS_SUCCESS, port.CurrentWaitIrp, nullptr, nullptr, nullptr,
                nullptr, nullptr);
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
