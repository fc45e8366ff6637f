// Serial control requests (IOCTL_SERIAL_*): one row per control code, with
// the buffer lengths it needs (a shorter buffer gets STATUS_BUFFER_TOO_SMALL
// and changes nothing). Most are answered from the port record; settings,
// break and modem-line changes go to the device server as link messages,
// queued under PortLock together with the change itself; the wait-mask
// requests, purge and the immediate character go through their queues. A
// code without a row is refused with STATUS_INVALID_PARAMETER.
#include <cstring>
#include <optional>

#include "platform/kernel/rtl.h"
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

// What a row's handler decides: a final status with the reply's length, or
// that the request went to a queue (its status is then the queue's).
struct ControlResult {
  NTSTATUS status = STATUS_SUCCESS;
  uint32_t information = 0;
  bool queued = false;
};

using ControlHandler = ControlResult (*)(PortExtension& port, IRP& irp);

struct ControlRow {
  uint32_t code;
  uint32_t input_min;
  uint32_t output_min;
  ControlHandler handler;
};

Kernel& kernel_of(PortExtension& port) {
  return *port.Driver->kernel;
}

template <typename T>
T read_input(const IRP& irp) {
  T value{};
  std::memcpy(&value, irp.SystemBuffer, sizeof value);
  return value;
}

template <typename T>
ControlResult reply(IRP& irp, const T& value) {
  std::memcpy(irp.SystemBuffer, &value, sizeof value);
  return {STATUS_SUCCESS, sizeof value};
}

ControlResult queued(NTSTATUS status) {
  return {status, 0, true};
}

// --- line settings

// The rate is stored and sent as it is; a rate without a baud code is sent
// with code 0, and the device server takes it from there.
ControlResult set_baud_rate(PortExtension& port, IRP& irp) {
  const auto baud = read_input<uint32_t>(irp);
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  const bool changed = baud != port.CurrentBaud;
  if (changed) {
    port.CurrentBaud = baud;
    port.ModeWord = static_cast<uint16_t>((port.ModeWord & ~0x000F) | BaudCode(baud));
    QueueSettingsMessage_locked(port);
  }
  kernel.release_spin_lock(port.PortLock, irql);
  if (changed) kernel.stall_execution_processor(100);
  return {};
}

ControlResult get_baud_rate(PortExtension& port, IRP& irp) {
  return reply(irp, port.CurrentBaud);
}

// LineControl's bits for a SERIAL_LINE_CONTROL, or nothing when it is refused.
std::optional<uint8_t> line_control_bits(const SERIAL_LINE_CONTROL& lc) {
  if (lc.WordLength < 5 || lc.WordLength > 8) return std::nullopt;
  constexpr uint8_t kParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
  if (lc.Parity > 4) return std::nullopt;
  uint8_t stop = 0;
  switch (lc.StopBits) {
    case 0: break;
    case 1:  // one and a half: only with 5 data bits
      if (lc.WordLength != 5) return std::nullopt;
      stop = 0x04;
      break;
    case 2:  // two: only with 6 to 8 data bits
      if (lc.WordLength == 5) return std::nullopt;
      stop = 0x04;
      break;
    default: return std::nullopt;
  }
  return static_cast<uint8_t>((lc.WordLength - 5) | stop | kParityBits[lc.Parity]);
}

ControlResult set_line_control(PortExtension& port, IRP& irp) {
  const auto bits = line_control_bits(read_input<SERIAL_LINE_CONTROL>(irp));
  if (!bits) return {STATUS_INVALID_PARAMETER};
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  if ((port.LineControl & 0x3F) != *bits) {
    port.LineControl = static_cast<uint8_t>((port.LineControl & 0x40) | *bits);
    port.ModeWord = WithLineBits(port.ModeWord, port.LineControl);
    QueueSettingsMessage_locked(port);
  }
  kernel.release_spin_lock(port.PortLock, irql);
  return {};
}

ControlResult get_line_control(PortExtension& port, IRP& irp) {
  const uint8_t lc = port.LineControl;
  SERIAL_LINE_CONTROL out;
  out.WordLength = static_cast<uint8_t>(5 + (lc & 0x03));
  switch (lc & 0x38) {
    case 0x08: out.Parity = 1; break;
    case 0x18: out.Parity = 2; break;
    case 0x28: out.Parity = 3; break;
    case 0x38: out.Parity = 4; break;
    default: out.Parity = 0; break;
  }
  if (lc & 0x04) out.StopBits = out.WordLength == 5 ? 1 : 2;
  return reply(irp, out);
}

ControlResult get_chars(PortExtension& port, IRP& irp) {
  return reply(irp, port.SpecialChars);
}

ControlResult set_chars(PortExtension& port, IRP& irp) {
  port.SpecialChars = read_input<SERIAL_CHARS>(irp);
  return {};
}

ControlResult get_handflow(PortExtension& port, IRP& irp) {
  return reply(irp, port.HandFlow);
}

// RTS handshake and automatic receive flow control are the device server's
// to apply, so a change of either is sent; the rest is stored only.
ControlResult set_handflow(PortExtension& port, IRP& irp) {
  const auto hf = read_input<SERIAL_HANDFLOW>(irp);
  if ((hf.ControlHandShake & SERIAL_CONTROL_INVALID) || (hf.FlowReplace & SERIAL_FLOW_INVALID))
    return {STATUS_INVALID_PARAMETER};
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  bool changed = false;
  if ((hf.FlowReplace ^ port.HandFlow.FlowReplace) & SERIAL_RTS_MASK) {
    if ((hf.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE)
      port.ModeWord = static_cast<uint16_t>(port.ModeWord & ~0x0800);
    else
      port.ModeWord = static_cast<uint16_t>(port.ModeWord | 0x0800);
    changed = true;
  }
  if ((hf.FlowReplace ^ port.HandFlow.FlowReplace) & SERIAL_AUTO_RECEIVE) {
    if (hf.FlowReplace & SERIAL_AUTO_RECEIVE)
      port.FlowWord = static_cast<uint16_t>(port.FlowWord | 0x1400);
    else
      port.FlowWord = static_cast<uint16_t>(port.FlowWord & ~0x1400);
    changed = true;
  }
  port.HandFlow = hf;
  if (changed) QueueSettingsMessage_locked(port);
  kernel.release_spin_lock(port.PortLock, irql);
  return {};
}

// --- break and modem lines

// Queues a message for the device server under PortLock. While the link is
// not open the link drops it, and the request still succeeds.
void queue_locked_message(PortExtension& port, uint8_t type, uint32_t value) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  QueueLinkMessage(*port.Driver, port.PortIndex, type, nullptr, value);
  kernel.release_spin_lock(port.PortLock, irql);
}

ControlResult set_break(PortExtension& port, bool on) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  if (on)
    port.TxHoldReasons |= kTxHoldBreak;
  else
    port.TxHoldReasons &= ~kTxHoldBreak;
  QueueLinkMessage(*port.Driver, port.PortIndex, on ? LINK_MSG_BREAK_ON : LINK_MSG_BREAK_OFF,
                   nullptr, 0);
  kernel.release_spin_lock(port.PortLock, irql);
  return {};
}
ControlResult set_break_on(PortExtension& port, IRP&) {
  return set_break(port, true);
}
ControlResult set_break_off(PortExtension& port, IRP&) {
  return set_break(port, false);
}

// Modem-control commands: the high nibble sets (1), clears (2) or writes
// both lines (4); 0x02 stands for DTR and 0x04 for RTS.
constexpr uint32_t kSetDtr = 0x12, kClearDtr = 0x22, kSetRts = 0x14, kClearRts = 0x24;
constexpr uint32_t kWriteLines = 0x40;

ControlResult dtr(PortExtension& port, uint32_t command) {
  if ((port.HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE)
    return {STATUS_INVALID_PARAMETER};
  queue_locked_message(port, LINK_MSG_MODEM_CONTROL, command);
  return {};
}
ControlResult set_dtr(PortExtension& port, IRP&) {
  return dtr(port, kSetDtr);
}
ControlResult clr_dtr(PortExtension& port, IRP&) {
  return dtr(port, kClearDtr);
}

ControlResult rts(PortExtension& port, uint32_t command) {
  const uint32_t mode = port.HandFlow.FlowReplace & SERIAL_RTS_MASK;
  if (mode == SERIAL_RTS_HANDSHAKE || mode == SERIAL_TRANSMIT_TOGGLE)
    return {STATUS_INVALID_PARAMETER};
  queue_locked_message(port, LINK_MSG_MODEM_CONTROL, command);
  return {};
}
ControlResult set_rts(PortExtension& port, IRP&) {
  return rts(port, kSetRts);
}
ControlResult clr_rts(PortExtension& port, IRP&) {
  return rts(port, kClearRts);
}

ControlResult set_modem_control(PortExtension& port, IRP& irp) {
  const auto value = read_input<uint32_t>(irp);
  uint32_t command = kWriteLines;
  if (value & 0x1) command |= 0x02;
  if (value & 0x2) command |= 0x04;
  queue_locked_message(port, LINK_MSG_MODEM_CONTROL, command);
  return {};
}

ControlResult get_modem_control(PortExtension& port, IRP& irp) {
  return reply(irp, (port.ModemStatus.load(std::memory_order_acquire) >> 1) & 7u);
}

ControlResult get_modem_status(PortExtension& port, IRP& irp) {
  return reply(irp, port.ModemStatus.load(std::memory_order_acquire));
}

// --- timeouts

ControlResult set_timeouts(PortExtension& port, IRP& irp) {
  const auto t = read_input<SERIAL_TIMEOUTS>(irp);
  if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
      t.ReadTotalTimeoutConstant == MAXULONG) {
    return {STATUS_INVALID_PARAMETER};
  }
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  port.Timeouts = t;
  kernel.release_spin_lock(port.PortLock, irql);
  return {};
}

ControlResult get_timeouts(PortExtension& port, IRP& irp) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  const SERIAL_TIMEOUTS t = port.Timeouts;
  kernel.release_spin_lock(port.PortLock, irql);
  return reply(irp, t);
}

// --- events

ControlResult get_wait_mask(PortExtension& port, IRP& irp) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  const uint32_t mask = port.WaitMask;
  kernel.release_cancel_spin_lock(irql);
  return reply(irp, mask);
}

// A mask with RXFLAG has the device server watch for the event character;
// the changed image goes with the next settings message. The first status
// pass after a new mask reports every line of it that is on.
ControlResult set_wait_mask(PortExtension& port, IRP& irp) {
  const auto mask = read_input<uint32_t>(irp);
  if (mask & ~SERIAL_EV_VALID) return {STATUS_INVALID_PARAMETER};
  Kernel& kernel = kernel_of(port);
  KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  if (mask & SERIAL_EV_RXFLAG) {
    port.EventWord = 0x81;
    port.SettingsChars[0] = port.SpecialChars.EventChar;
    port.SettingsChars[1] = port.SpecialChars.EventChar;
  } else if (port.WaitMask & SERIAL_EV_RXFLAG) {
    port.EventWord = 0x8000;
  }
  kernel.release_spin_lock(port.PortLock, irql);
  irql = kernel.acquire_cancel_spin_lock();
  port.LastModemStatus = 0;
  kernel.release_cancel_spin_lock(irql);
  return queued(StartOrQueue(port, &irp, port.MaskQueue, port.CurrentMaskIrp, StartMask));
}

ControlResult wait_on_mask(PortExtension& port, IRP& irp) {
  return queued(StartOrQueue(port, &irp, port.MaskQueue, port.CurrentMaskIrp, StartMask));
}

// --- queues and status

ControlResult purge(PortExtension& port, IRP& irp) {
  const auto mask = read_input<uint32_t>(irp);
  if (mask == 0 || (mask & ~0xFu) != 0) return {STATUS_INVALID_PARAMETER};
  return queued(StartOrQueue(port, &irp, port.PurgeQueue, port.CurrentPurgeIrp, StartPurge));
}

ControlResult immediate_char(PortExtension& port, IRP& irp) {
  return queued(QueueImmediate(port, irp));
}

ControlResult get_commstatus(PortExtension& port, IRP& irp) {
  Kernel& kernel = kernel_of(port);
  SERIAL_STATUS status;
  KIRQL irql = kernel.acquire_spin_lock(port.PortLock);
  if (port.TxHoldReasons & kTxHoldBreak) status.HoldReasons = SERIAL_TX_WAITING_ON_BREAK;
  const RxRing& ring = port.Driver->RxRing[port.PortIndex];
  status.AmountInInQueue = static_cast<uint32_t>(
      (ring.WriteIndex.load() - ring.ReadIndex.load() + kRxRingBytes) % kRxRingBytes);
  kernel.release_spin_lock(port.PortLock, irql);
  irql = kernel.acquire_cancel_spin_lock();
  status.AmountInOutQueue = port.QueuedTxBytes != 0 ? 1024 : 0;
  kernel.release_cancel_spin_lock(irql);
  status.WaitForImmediate = port.ImmediatePending.load();
  return reply(irp, status);
}

ControlResult get_properties(PortExtension&, IRP& irp) {
  SERIAL_COMMPROP p;
  p.PacketLength = sizeof p;
  p.PacketVersion = 2;
  p.ServiceMask = 1;           // serial communications
  p.MaxBaud = 0x10000000;      // user-defined rates
  p.ProvSubType = 1;           // RS-232
  p.ProvCapabilities = 0xFF;   // DTR/DSR, RTS/CTS, DCD, parity check, XON/XOFF, timeouts
  p.SettableParams = 0x7F;     // parity, baud, data and stop bits, handshake, checks
  p.SettableBaud = 0x10066BF2;  // 110 to 115200, and user-defined
  p.SettableData = 0x000F;      // 5 to 8 data bits
  p.SettableStopParity = 0x0705;
  return reply(irp, p);
}

ControlResult config_size(PortExtension&, IRP& irp) {
  return reply(irp, uint32_t{0});
}

ControlResult get_stats(PortExtension& port, IRP& irp) {
  SERIALPERF_STATS stats;
  stats.ReceivedCount = port.StatsReceived.load(std::memory_order_relaxed);
  stats.TransmittedCount = port.StatsTransmitted.load(std::memory_order_relaxed);
  stats.BufferOverrunErrorCount = port.StatsBufferOverruns.load(std::memory_order_relaxed);
  return reply(irp, stats);
}

ControlResult clear_stats(PortExtension& port, IRP&) {
  port.StatsReceived = 0;
  port.StatsTransmitted = 0;
  port.StatsBufferOverruns = 0;
  return {};
}

ControlResult succeed(PortExtension&, IRP&) {
  return {};
}
ControlResult not_implemented(PortExtension&, IRP&) {
  return {STATUS_NOT_IMPLEMENTED};
}

constexpr ControlRow kControlTable[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, 4, 0, set_baud_rate},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, 0, 0, succeed},
    {IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0, set_line_control},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, set_break_on},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, set_break_off},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, immediate_char},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0, set_timeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS), get_timeouts},
    {IOCTL_SERIAL_SET_DTR, 0, 0, set_dtr},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, clr_dtr},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, succeed},
    {IOCTL_SERIAL_SET_RTS, 0, 0, set_rts},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, clr_rts},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, not_implemented},
    {IOCTL_SERIAL_SET_XON, 0, 0, not_implemented},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, get_wait_mask},
    {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, set_wait_mask},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, wait_on_mask},
    // The mask is read from the input, so a shorter one is refused first.
    {IOCTL_SERIAL_PURGE, 4, 0, purge},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, 4, get_baud_rate},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL), get_line_control},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS), get_chars},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0, set_chars},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW), get_handflow},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0, set_handflow},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, get_modem_status},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS), get_commstatus},
    {IOCTL_SERIAL_XOFF_COUNTER, 0, 0, not_implemented},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP), get_properties},
    {IOCTL_SERIAL_GET_DTRRTS, 0, 0, not_implemented},
    {IOCTL_SERIAL_LSRMST_INSERT, 0, 0, not_implemented},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, 4, config_size},
    {IOCTL_SERIAL_GET_STATS, 0, sizeof(SERIALPERF_STATS), get_stats},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0, clear_stats},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, 4, get_modem_control},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, 4, 0, set_modem_control},
};

const ControlRow* find_row(uint32_t code) {
  for (const ControlRow& row : kControlTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

// Context: passive (the caller's thread).
NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  irp->IoStatus.Information = 0;
  const auto& parameters = irp->Parameters.DeviceIoControl;
  const ControlRow* row = find_row(parameters.IoControlCode);
  ControlResult result{STATUS_INVALID_PARAMETER};
  if (row && (parameters.InputBufferLength < row->input_min ||
              parameters.OutputBufferLength < row->output_min)) {
    result = {STATUS_BUFFER_TOO_SMALL};
  } else if (row) {
    // What the request queues for the device (settings, lines, a break,
    // an immediate character) goes out from the caller's thread when
    // nobody else is sending.
    SenderHelp help(*port.Driver);
    result = row->handler(port, *irp);
  }
  if (result.queued) return result.status;
  irp->IoStatus.Information = result.information;
  CompleteNow(kernel_of(port), irp, result.status);
  return result.status;
}

}  // namespace velto::portdriver
