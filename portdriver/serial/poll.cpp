// The periodic status pass: 20 ms after start-up, then every 30 ms, it
// visits every port that an application holds, turns changes of the modem
// lines the device server reported into serial events, reports a transmit
// side that ran empty, and hands a waiting immediate character to its step.
//
// Ports that are open but whose link went down are visited too: the link
// clears their modem status, so the application sees DCD drop and a wait
// for SERIAL_EV_RLSD completes, instead of a port that looks alive.
//
// A port whose link is open and has heard nothing from its server for 2 s
// asks it for an acknowledgement, and again every 2 s while it stays quiet:
// a live server answers, so whoever watches the port's received count (the
// pseudo-terminal's bridge) tells an idle port from one whose server went
// away, as it does from an unacknowledged write. The requests go at the
// ticks of one 2 s clock, so that the quiet ports of a busy host ask in the
// same pass, one wake-up of the sender for all, and their answers come
// together too.
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

constexpr int64_t kPollPeriod100ns = -300'000;  // 30 ms
constexpr int64_t kKeepaliveAfter100ns = 20'000'000;  // 2 s

// The first tick of the keepalive clock at or after `at`.
int64_t next_tick(int64_t at) {
  return (at + kKeepaliveAfter100ns - 1) / kKeepaliveAfter100ns * kKeepaliveAfter100ns;
}

// Context: the status pass, for a port whose link is open.
void keep_alive(DriverState& ds, PortExtension& port, int32_t k, int64_t now) {
  const uint64_t heard = ds.LinkStats[k].received.load(std::memory_order_relaxed);
  const int64_t due = port.KeepaliveDue.load(std::memory_order_relaxed);
  if (due == 0 || heard != port.KeepaliveHeard) {
    port.KeepaliveHeard = heard;
    port.KeepaliveDue.store(next_tick(now + kKeepaliveAfter100ns), std::memory_order_relaxed);
    return;
  }
  if (now < due) return;
  QueueLinkMessage(ds, static_cast<uint32_t>(k), LINK_MSG_ACK_REQUEST, nullptr, 0);
  port.KeepaliveDue.store(next_tick(now + 1), std::memory_order_relaxed);
}

// The events of one port's modem-status change and drained transmit side.
// Locks: the cancel spin lock held.
void poll_port_locked(PortExtension& port) {
  if (port.WaitMask == 0) return;  // LastModemStatus keeps its value
  const auto s = static_cast<uint16_t>(port.ModemStatus.load(std::memory_order_acquire) & 0xFFFF);
  const uint16_t changed = s ^ port.LastModemStatus;
  uint32_t events = 0;
  if (changed & SERIAL_MSR_DCD) events |= SERIAL_EV_RLSD;
  if ((port.WaitMask & SERIAL_EV_TXEMPTY) && port.TxDrained.exchange(0) != 0)
    events |= SERIAL_EV_TXEMPTY;
  if (changed & SERIAL_MSR_DSR) events |= SERIAL_EV_DSR;
  if (changed & SERIAL_MSR_CTS) events |= SERIAL_EV_CTS;
  port.PendingEvents |= events & port.WaitMask;
  port.LastModemStatus = s;
  if (port.CurrentWaitIrp) Report_locked(port);
}

}  // namespace

// Context: DPC. Locks: takes the cancel spin lock per port. Blocks: never.
void PollPass(KDPC*, void* context, void*, void*) {
  auto& ds = *static_cast<DriverState*>(context);
  Kernel& kernel = *ds.kernel;
  const int64_t now = kernel.query_system_time();
  for (int32_t k = 0; k < ds.PortCount; ++k) {
    PortExtension* port = ds.Ports[k];
    if (!port) continue;
    const uint16_t state = port->PortState.load(std::memory_order_acquire);
    if ((state & (PORT_OPEN | LINK_OPEN)) == 0) continue;
    if ((state & LINK_OPEN) && port->ImmediatePending.exchange(0) != 0)
      (void)kernel.insert_queue_dpc(port->ImmediateDpc, nullptr, nullptr);
    if (state & LINK_OPEN) keep_alive(ds, *port, k, now);
    const KIRQL irql = kernel.acquire_cancel_spin_lock();
    poll_port_locked(*port);
    kernel.release_cancel_spin_lock(irql);
  }
  if (ds.PollStopping) return;
  (void)kernel.set_timer(ds.PollTimer, kPollPeriod100ns, &ds.PollDpc);
}

}  // namespace velto::portdriver
