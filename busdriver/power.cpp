// Power requests. The adapter passes every one down and keeps no power
// state of its own; a child records what it is set to and tells the power
// manager its device state. No transition is ever refused. Every request is
// followed by PoStartNextPowerIrp, so the power manager can send the next.
#include "busdriver/driver.h"

namespace velto::busdriver {

namespace {

using namespace platform;

NTSTATUS refuse_deleted(Kernel& kernel, IRP* irp) {
  kernel.start_next_power_irp(irp);
  return CompleteRequest(kernel, irp, STATUS_DELETE_PENDING);
}

// Counted while it is passed down, in every state: a request that went
// down uncounted could still be on its way to the device below when a
// removal lets that device go.
NTSTATUS adapter_power(AdapterExtension& adapter, IRP* irp) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  if (!EnterCounted(adapter)) return refuse_deleted(kernel, irp);
  kernel.start_next_power_irp(irp);
  skip_current_irp_stack_location(*irp);
  const NTSTATUS status = kernel.call_power_driver(adapter.LowerDevice, irp);
  LowerOutstanding(adapter);
  return status;
}

NTSTATUS set_child_power(ChildExtension& child, IRP* irp) {
  const auto& power = irp->Parameters.Power;
  if (power.Type == POWER_STATE_TYPE::SystemPowerState) {
    child.Header.SystemPowerState.store(power.State.SystemState);
    return STATUS_SUCCESS;
  }
  if (power.Type == POWER_STATE_TYPE::DevicePowerState) {
    (void)kernel_of(child.Header.Self)
        .set_power_state(child.Header.Self, POWER_STATE_TYPE::DevicePowerState, power.State);
    child.Header.DevicePowerState.store(power.State.DeviceState);
    return STATUS_SUCCESS;
  }
  return irp->IoStatus.Status;
}

NTSTATUS child_power(ChildExtension& child, IRP* irp) {
  Kernel& kernel = kernel_of(child.Header.Self);
  if (child.Header.PnpState.load() == DevicePnpState::Deleted) return refuse_deleted(kernel, irp);
  NTSTATUS status = irp->IoStatus.Status;
  if (irp->MinorFunction == IRP_MN::SET_POWER) status = set_child_power(child, irp);
  if (irp->MinorFunction == IRP_MN::QUERY_POWER) status = STATUS_SUCCESS;
  kernel.start_next_power_irp(irp);
  return CompleteRequest(kernel, irp, status);
}

}  // namespace

// Context: passive (the devices are power-pageable). Blocks: as the lower
// driver does, for the adapter.
NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp) {
  if (header_of(device).IsAdapter) return adapter_power(adapter_of(device), irp);
  return child_power(child_of(device), irp);
}

}  // namespace velto::busdriver
