// The read engine: moves bytes from a port's RxRing into the current read
// request, and ends the read under the serial timeout rules. Reads are
// served one at a time in arrival order; a read completes when it has all
// its bytes, when it may return early, when a total or interval timeout
// expires, or ends by cancel, purge or cleanup. The link queues ReadDpc
// whenever a data datagram for the port was handled.
//
// The ring's only reader is this engine, under PortLock. Every routine that
// may end the pending read (arrival, the two timers, cancel) decides under
// the cancel spin lock, and only while the read's cancel routine is still
// installed: taking the routine off makes the read that routine's to
// complete, so no read is completed twice or filled after it went. A timer
// expiry counts only once the current read's own deadline (or tick) has
// come: an expiry that was already due when its read completed finds the
// next read's time still ahead, and sets the timer to it instead.
#include <optional>

#include "common/assert.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

// How a read ends, kept in ReadTickState once it is no longer pending.
constexpr int32_t READ_END_CANCEL = -1;
constexpr int32_t READ_END_TOTAL = -2;
constexpr int32_t READ_END_DONE = -3;

Kernel& kernel_of(PortExtension& port) {
  return *port.Driver->kernel;
}

// What the timeouts make of a read when it starts.
struct ReadPlan {
  bool return_now = false;     // with what is there, possibly nothing
  bool return_on_any = false;  // as soon as the read holds anything, at its start
  bool cut_to_one = false;     // the read is cut down to 1 byte
  std::optional<int64_t> total;  // the total timeout, 100-ns units
};

ReadPlan plan_read(const SERIAL_TIMEOUTS& t, uint32_t bytes) {
  const uint32_t rit = t.ReadIntervalTimeout;
  const uint32_t m = t.ReadTotalTimeoutMultiplier;
  const uint32_t c = t.ReadTotalTimeoutConstant;
  ReadPlan plan;
  if (rit == MAXULONG) {
    if (c == MAXULONG) return plan;  // waits for all its bytes
    if (m == 0 && c == 0) {
      plan.return_now = true;
    } else if (m == MAXULONG) {
      plan.return_on_any = true;
      plan.cut_to_one = true;
      plan.total = TotalTimeout100ns(bytes, 0, c);
    } else {
      plan.return_on_any = true;
      plan.total = TotalTimeout100ns(bytes, m, c);
    }
  } else if (m != 0 || c != 0) {
    plan.total = TotalTimeout100ns(bytes, m, c);
  }
  return plan;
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

void arm_interval_tick_locked(PortExtension& port, int64_t now) {
  port.ReadIntervalDue = now - *port.PollPeriod;
  (void)kernel_of(port).set_timer(port.ReadIntervalTimer, *port.PollPeriod, &port.ReadIntervalDpc);
}

// The read stays pending with its cancel routine and its timers.
// Locks: PortLock and the cancel spin lock held.
void leave_pending_locked(PortExtension& port, IRP& irp, const ReadPlan& plan, bool interval) {
  Kernel& kernel = kernel_of(port);
  const int64_t now = kernel.query_system_time();
  if (plan.cut_to_one) {
    port.ReadBytesNeeded = 1;
    irp.Parameters.Read.Length = 1;
  }
  port.ReadTickState = static_cast<int32_t>(irp.IoStatus.Information);
  port.BytesSinceTick = 0;
  irp.IoStatus.Status = STATUS_PENDING;
  irp.PendingReturned = true;
  (void)irp.CancelRoutine.exchange(CancelCurrentRead);
  if (plan.total) {
    port.TotalTimerArmed = 1;
    port.ReadUsesTotalTimer = 1;
    port.ReadTotalDeadline = now + *plan.total;
    (void)kernel.set_timer(port.ReadTotalTimer, -*plan.total, &port.ReadTotalDpc);
  }
  port.ReadUsesIntervalTimer = interval ? 1 : 0;
  if (interval) {
    port.IntervalStartTime = now;
    arm_interval_tick_locked(port, now);
  }
}

// Starts the current read: it takes what the ring holds, and either ends
// now (complete, returned early, or cancelled before it began) or stays
// pending. Returns the status the read ends with now, or STATUS_PENDING.
// Locks: takes PortLock, then the cancel spin lock.
NTSTATUS start_one_read(PortExtension& port, IRP& irp) {
  Kernel& kernel = kernel_of(port);
  (void)kernel.cancel_timer(port.ReadTotalTimer);
  (void)kernel.cancel_timer(port.ReadIntervalTimer);
  const KIRQL port_irql = kernel.acquire_spin_lock(port.PortLock);
  const KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  port.ReadBytesNeeded = irp.Parameters.Read.Length;
  port.ReadUsesTotalTimer = 0;
  port.TotalTimerArmed = 0;
  port.ReadUsesIntervalTimer = 0;
  port.ReadTotalDeadline = 0;
  const SERIAL_TIMEOUTS t = port.Timeouts;
  const ReadPlan plan = plan_read(t, port.ReadBytesNeeded);
  const bool interval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXULONG;
  if (interval) {
    port.IntervalTimeout = int64_t{t.ReadIntervalTimeout} * 10'000;
    port.PollPeriod = port.IntervalTimeout < port.PollPeriodThreshold ? &port.FastPollPeriod
                                                                       : &port.SlowPollPeriod;
  }
  NTSTATUS status = STATUS_PENDING;
  // Cancelled before it began: nothing is taken from the ring, so no byte
  // is lost with it.
  if (irp.Cancel.load()) {
    irp.IoStatus.Information = 0;
    status = STATUS_CANCELLED;
  } else if (CopyFromRxRing_locked(port, irp);
             plan.return_now || port.ReadBytesNeeded == 0 ||
             (plan.return_on_any && irp.IoStatus.Information != 0)) {
    status = STATUS_SUCCESS;
  } else {
    leave_pending_locked(port, irp, plan, interval);
  }
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  return status;
}

void finish_read(PortExtension& port, NTSTATUS status) {
  const KIRQL irql = kernel_of(port).acquire_cancel_spin_lock();
  FinishCurrent(port, irql, status, port.CurrentReadIrp, &port.ReadQueue, &port.ReadIntervalTimer,
                &port.ReadTotalTimer, StartRead, GetNextRequest);
}

// The pending read, if it is still ours to end (its cancel routine is
// installed). Locks: the cancel spin lock held.
IRP* pending_read_locked(PortExtension& port) {
  IRP* irp = port.CurrentReadIrp;
  return irp && irp->CancelRoutine.load() != nullptr ? irp : nullptr;
}

// Ends the pending read with `end`: its cancel routine comes off, so the
// caller completes it. Locks: the cancel spin lock held.
void take_read_locked(PortExtension& port, IRP& irp, int32_t end) {
  (void)irp.CancelRoutine.exchange(nullptr);
  port.ReadTickState = end;
  port.TotalTimerArmed = 0;
}

enum class TickOutcome : uint8_t { kWait, kDone, kTimedOut };

// One interval tick of the pending read. IntervalStartTime is the first
// tick that saw new bytes; the read ends at the first later tick at which
// IntervalTimeout has passed since then, so the interval is measured in
// whole ticks. Locks: PortLock and the cancel spin lock held.
TickOutcome interval_tick_locked(PortExtension& port, IRP& irp, int64_t now) {
  (void)CopyFromRxRing_locked(port, irp);
  if (port.ReadBytesNeeded == 0) return TickOutcome::kDone;
  if (port.BytesSinceTick != 0) {
    port.ReadTickState = static_cast<int32_t>(port.BytesSinceTick);
    port.BytesSinceTick = 0;
    port.IntervalStartTime = now;
  } else if (port.ReadTickState != 0 && now - port.IntervalStartTime >= port.IntervalTimeout) {
    return TickOutcome::kTimedOut;
  }
  arm_interval_tick_locked(port, now);
  return TickOutcome::kWait;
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
  const KIRQL port_irql = kernel.acquire_spin_lock(port.PortLock);
  const KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  // Without its cancel routine the read is starting, or being ended by
  // someone else: it is not ours to fill. A read that starts copies what
  // came meanwhile itself.
  IRP* irp = pending_read_locked(port);
  bool done = false;
  if (irp) {
    (void)CopyFromRxRing_locked(port, *irp);
    done = port.ReadBytesNeeded == 0;
    if (done) take_read_locked(port, *irp, READ_END_DONE);
  }
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  if (done) finish_read(port, STATUS_SUCCESS);
}

// Routine of ReadTotalDpc: the read ends with the bytes it holds, taking
// what the ring has first.
// Context: DPC. Locks: takes PortLock, then the cancel spin lock.
void ReadTotalTimeout(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  const KIRQL port_irql = kernel.acquire_spin_lock(port.PortLock);
  const KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  IRP* irp = pending_read_locked(port);
  std::optional<NTSTATUS> end;
  if (irp && port.ReadUsesTotalTimer && port.TotalTimerArmed) {
    const int64_t now = kernel.query_system_time();
    if (now >= port.ReadTotalDeadline) {
      (void)CopyFromRxRing_locked(port, *irp);
      const bool all = port.ReadBytesNeeded == 0;
      take_read_locked(port, *irp, all ? READ_END_DONE : READ_END_TOTAL);
      end = all ? STATUS_SUCCESS : STATUS_TIMEOUT;
    } else {
      (void)kernel.set_timer(port.ReadTotalTimer, -(port.ReadTotalDeadline - now),
                             &port.ReadTotalDpc);
    }
  }
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  if (end) finish_read(port, *end);
}

// Routine of ReadIntervalDpc: the poll of a read with an interval timeout,
// every 100 ms (1 s for intervals of 20 s and more) while it is pending.
// Context: DPC. Locks: takes PortLock, then the cancel spin lock.
void ReadIntervalTick(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  Kernel& kernel = kernel_of(port);
  const KIRQL port_irql = kernel.acquire_spin_lock(port.PortLock);
  const KIRQL cancel_irql = kernel.acquire_cancel_spin_lock();
  IRP* irp = pending_read_locked(port);
  std::optional<NTSTATUS> end;
  if (irp && port.ReadUsesIntervalTimer) {
    const int64_t now = kernel.query_system_time();
    if (now < port.ReadIntervalDue) {
      (void)kernel.set_timer(port.ReadIntervalTimer, -(port.ReadIntervalDue - now),
                             &port.ReadIntervalDpc);
    } else {
      switch (interval_tick_locked(port, *irp, now)) {
        case TickOutcome::kWait: break;
        case TickOutcome::kDone:
          take_read_locked(port, *irp, READ_END_DONE);
          end = STATUS_SUCCESS;
          break;
        case TickOutcome::kTimedOut:
          take_read_locked(port, *irp, READ_END_TOTAL);
          end = STATUS_TIMEOUT;
          break;
      }
    }
  }
  kernel.release_cancel_spin_lock(cancel_irql);
  kernel.release_spin_lock(port.PortLock, port_irql);
  if (end) finish_read(port, *end);
}

// Cancel routine of the current read, entered with the cancel spin lock held.
void CancelCurrentRead(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  VELTO_ASSERT(port.CurrentReadIrp == irp, "a cancelled read that is not current");
  (void)irp;
  port.ReadTickState = READ_END_CANCEL;
  port.TotalTimerArmed = 0;
  FinishCurrent(port, irp->CancelIrql, STATUS_CANCELLED, port.CurrentReadIrp, &port.ReadQueue,
                &port.ReadIntervalTimer, &port.ReadTotalTimer, StartRead, GetNextRequest);
}

}  // namespace velto::portdriver
