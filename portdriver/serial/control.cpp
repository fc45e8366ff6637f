// Serial control requests (IOCTL_SERIAL_*): one row per control code, with
// the buffer lengths it needs. Most are answered from the port record; the
// wait-mask requests and purge go through their queues. A code without a row
// is refused with STATUS_INVALID_PARAMETER.
#include <cstring>

#include "platform/kernel/rtl.h"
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

ControlResult get_wait_mask(PortExtension& port, IRP& irp) {
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  const uint32_t mask = port.WaitMask;
  kernel.release_cancel_spin_lock(irql);
  return reply(irp, mask);
}

// The first pass after a new mask reports every line of it that is on.
ControlResult set_wait_mask(PortExtension& port, IRP& irp) {
  const auto mask = read_input<uint32_t>(irp);
  if (mask & ~SERIAL_EV_VALID) return {STATUS_INVALID_PARAMETER};
  Kernel& kernel = kernel_of(port);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  port.LastModemStatus = 0;
  kernel.release_cancel_spin_lock(irql);
  return queued(StartOrQueue(port, &irp, port.MaskQueue, port.CurrentMaskIrp, StartMask));
}

ControlResult wait_on_mask(PortExtension& port, IRP& irp) {
  return queued(StartOrQueue(port, &irp, port.MaskQueue, port.CurrentMaskIrp, StartMask));
}

ControlResult purge(PortExtension& port, IRP& irp) {
  const auto mask = read_input<uint32_t>(irp);
  if (mask == 0 || (mask & ~0xFu) != 0) return {STATUS_INVALID_PARAMETER};
  return queued(StartOrQueue(port, &irp, port.PurgeQueue, port.CurrentPurgeIrp, StartPurge));
}

ControlResult get_modem_status(PortExtension& port, IRP& irp) {
  return reply(irp, port.ModemStatus.load(std::memory_order_acquire));
}

constexpr ControlRow kControlTable[] = {
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0, set_timeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS), get_timeouts},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, get_wait_mask},
    {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, set_wait_mask},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, wait_on_mask},
    // The mask is read from the input, so a shorter one is refused first.
    {IOCTL_SERIAL_PURGE, 4, 0, purge},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, get_modem_status},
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
    result = row->handler(port, *irp);
  }
  if (result.queued) return result.status;
  irp->IoStatus.Information = result.information;
  CompleteNow(kernel_of(port), irp, result.status);
  return result.status;
}

}  // namespace velto::portdriver
