// The read engine: moves bytes from a port's RxRing into the current read
// request. Reads are served one at a time in arrival order; a read completes
// when it has all its bytes, or ends by cancel, purge or cleanup. The link
// queues ReadDpc whenever a data datagram for the port was handled.
//
// The ring's only reader is this engine, under PortLock: StartRead copies
// with it held, and so does ReadArrival, which also holds the cancel spin
// lock and touches the read only while its cancel routine is installed, so
// a cancel cannot complete the request while bytes go into it.
#include "platform/kernel/assert.h"
#include <optional>

#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

Kernel& kernel_of(PortExtension& port) {
  return *port.Driver->kernel;
}

// Copies what the ring holds, up to what the read still needs, behind the
// bytes already delivered. Returns the bytes moved.
// Locks: PortLock held; the read is the caller's to fill.
uint32_t CopyFromRxRing_locked(PortExtension& port, IRP& irp) {
  RxRing& ring = port.Driver->RxRing[port.PortIndex];
  if (!ring.Data) return 0;
  int32_t r = ring.ReadIndex.load(std::memory_order_relaxed);
  const int32_t w = ring.WriteIndex.load(std::memory_order_acquire);
  const auto held = static_cast<uint32_t>((w - r + kRxRingBytes) % kRxRingBytes);
  const uint32_t n = std::min(held, port.ReadBytesNeeded);
  auto* destination = static_cast<uint8_t*>(irp.SystemBuffer) +
                      (irp.Parameters.Read.Length - port.ReadBytesNeeded);
  for (uint32_t i = 0; i < n; ++i) {
    destination[i] = ring.Data[r];
    r = (r + 1) % kRxRingBytes;
  }
  ring.ReadIndex.store(r, std::memory_order_release);
  port.ReadBytesNeeded -= n;
  irp.IoStatus.Information += n;
  port.BytesSinceTick += n;
  return n;
}

// Starts the current read: it takes what the ring holds, and either ends
// now (complete, or cancelled before it began) or stays pending with its
// cancel routine. Returns the status the read ends with now, or
// STATUS_PENDING. Locks: takes PortLock, then the cancel spin lock.
NTSTATUS start_one_read(PortExtension& port, IRP& irp) {
  Kernel& kernel = kernel_of(port);
  port.ReadBytesNeeded = irp.Parameters.Read.Length;
  port.BytesSinceTick = 0;
  const KIRQL port_irql = kernel.acquire_spin_lock(port.PortLock);
  const KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  NTSTATUS status = STATUS_PENDING;
  if (irp.Cancel.load()) {
    irp.IoStatus.Information = 0;  // nothing was taken from the ring
    status = STATUS_CANCELLED;
  } else if (CopyFromRxRing_locked(port, irp); port.ReadBytesNeeded == 0) {
    status = STATUS_SUCCESS;
  } else {
    port.ReadTickState = static_cast<int32_t>(irp.IoStatus.Information);
    irp.IoStatus.Status = STATUS_PENDING;
    irp.PendingReturned = true;
    (void)irp.CancelRoutine.exchange(CancelCurrentRead);
  }
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  return status;
}

}  // namespace

// The starter of the read queue; repeated while a next read becomes current
// and ends at once. Context: passive, or a completion hand-over.
NTSTATUS StartRead(PortExtension& port) {
  Kernel& kernel = kernel_of(port);
  std::optional<NTSTATUS> result;
  for (;;) {
    IRP* irp = port.CurrentReadIrp;
    VELTO_ASSERT(irp, "StartRead without a current read");
    const NTSTATUS status = start_one_read(port, *irp);
    if (!result) result = status;
    if (status == STATUS_PENDING) break;
    irp->IoStatus.Status = status;
    IRP* next = nullptr;
    GetNextRequest(port, port.CurrentReadIrp, &port.ReadQueue, &next, true);
    if (!next) break;
  }
  (void)kernel.interlocked_exchange(port.ReadStarting, 0);
  return *result;
}

// Routine of ReadDpc. Context: DPC. Locks: takes PortLock, then the cancel
// spin lock. Blocks: never.
void ReadArrival(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  RecordEvents(port, SERIAL_EV_RXCHAR | SERIAL_EV_BREAK);
  const KIRQL port_irql = kernel.acquire_spin_lock(port.PortLock);
  KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  IRP* irp = port.CurrentReadIrp;
  // Without its cancel routine the read is starting, or being ended by
  // someone else: it is not ours to fill.
  const bool ours = irp && irp->CancelRoutine.load() != nullptr && port.CompletingIrp == 0;
  if (ours) (void)CopyFromRxRing_locked(port, *irp);
  const bool done = ours && port.ReadBytesNeeded == 0 && irp->CancelRoutine.exchange(nullptr);
  if (done) port.ReadTickState = -3;  // all bytes: a late interval tick must not end a later read
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  if (!done) return;
  cancel_irql = kernel.acquire_cancel_spin_lock();
  FinishCurrent(port, cancel_irql, STATUS_SUCCESS, port.CurrentReadIrp, &port.ReadQueue,
                &port.ReadIntervalTimer, &port.ReadTotalTimer, StartRead, GetNextRequest);
}

// Cancel routine of the current read, entered with the cancel spin lock held.
void CancelCurrentRead(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  VELTO_ASSERT(port.CurrentReadIrp == irp, "a cancelled read that is not current");
  (void)irp;
  port.ReadTickState = -1;
  FinishCurrent(port, irp->CancelIrql, STATUS_CANCELLED, port.CurrentReadIrp, &port.ReadQueue,
                &port.ReadIntervalTimer, &port.ReadTotalTimer, StartRead, GetNextRequest);
}

}  // namespace velto::portdriver
