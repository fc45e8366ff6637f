// The Plug and Play entry of both kinds of device, and the adapter's
// handling: it acts on a request and passes it to the device below, except
// that a start first lets the drivers below finish theirs. A stop waits
// until every other request on the adapter has ended, a removal until none
// is left at all; both wait without a time limit, since a stop or removal
// that gave up would leave the device half gone.
#include "busdriver/driver.h"
#include "common/assert.h"

namespace velto::busdriver {

namespace {

using namespace platform;

// The completion routine of ForwardAndWait. Context: any level; it only
// signals the event the waiting start sleeps on, which lives on that
// start's stack, and takes the request back for it.
NTSTATUS forward_completion(DEVICE_OBJECT* device, IRP*, void* event) {
  (void)kernel_of(device).set_event(*static_cast<KEVENT*>(event), IO_NO_INCREMENT);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down as it stands and lowers the count.
// Context: passive, the request counted. Blocks: as the lower driver does.
NTSTATUS pass_down(AdapterExtension& adapter, IRP* irp) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  skip_current_irp_stack_location(*irp);
  const NTSTATUS status = kernel.call_driver(adapter.LowerDevice, irp);
  LowerOutstanding(adapter);
  return status;
}

NTSTATUS succeed_and_pass_down(AdapterExtension& adapter, IRP* irp, DevicePnpState state) {
  adapter.Header.PnpState.store(state);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return pass_down(adapter, irp);
}

// An enabled interface that is enabled again reports so with an
// informational status: still a success. Context: passive, counted.
// Blocks: until the lower drivers have finished the start.
NTSTATUS start_adapter(AdapterExtension& adapter, IRP* irp) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  NTSTATUS status = ForwardAndWait(adapter, irp);
  if (NT_SUCCESS(status)) {
    CaptureResources(adapter, *irp);
    status = kernel.set_device_interface_state(adapter.InterfaceName, true);
    if (NT_SUCCESS(status)) adapter.Header.PnpState.store(DevicePnpState::Started);
  }
  (void)CompleteRequest(kernel, irp, status);
  LowerOutstanding(adapter);
  return status;
}

// The stop's own request is let go while it waits, so that the count can
// fall back to the bias; StopIdleEvent is signalled when it does.
// Context: passive, counted. Blocks: until every other request has ended.
NTSTATUS stop_adapter(AdapterExtension& adapter, IRP* irp) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  LowerOutstanding(adapter);
  (void)kernel.wait_for_single_object(adapter.StopIdleEvent, std::nullopt);
  RaiseOutstanding(adapter);
  return succeed_and_pass_down(adapter, irp, DevicePnpState::Stopped);
}

// A child deleted here may still be referenced by someone who sends it
// requests; marked Deleted, it refuses them instead of reaching for an
// adapter that is gone. Context: passive. Locks: takes ChildLock.
void delete_remaining_children(AdapterExtension& adapter) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  kernel.acquire_fast_mutex(adapter.ChildLock);
  for (uint32_t i = 0; adapter.ChildCount != 0 && i < kChildSlots; ++i) {
    DEVICE_OBJECT* child = adapter.ChildSlots[i];
    if (!child) continue;
    --adapter.ChildCount;
    child_of(child).Header.PnpState.store(DevicePnpState::Deleted);
    kernel.delete_device(child);
    adapter.ChildSlots[i] = nullptr;
  }
  VELTO_ASSERT(adapter.ChildCount == 0, "ChildCount counted children that were in no slot");
  kernel.release_fast_mutex(adapter.ChildLock);
}

// After the double lowering (this request and the bias) the count can only
// reach zero for good: a request that raises it from now on sees Deleted
// and lowers it again. Context: passive, counted. Blocks: until no request
// is left; then the adapter is gone.
NTSTATUS remove_adapter(AdapterExtension& adapter, IRP* irp) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  if (adapter.Header.PnpState.load() != DevicePnpState::SurpriseRemovePending) {
    ReleaseInterfaceAndWmi(adapter);
  }
  adapter.Header.PnpState.store(DevicePnpState::Deleted);
  LowerOutstanding(adapter);
  LowerOutstanding(adapter);
  (void)kernel.wait_for_single_object(adapter.RemoveEvent, std::nullopt);
  delete_remaining_children(adapter);
  irp->IoStatus.Status = STATUS_SUCCESS;
  skip_current_irp_stack_location(*irp);
  DEVICE_OBJECT* lower = adapter.LowerDevice;
  const NTSTATUS status = kernel.call_driver(lower, irp);
  kernel.detach_device(lower);
  kernel.delete_device(adapter.Header.Self);
  return status;
}

NTSTATUS adapter_relations(AdapterExtension& adapter, IRP* irp) {
  if (irp->Parameters.QueryDeviceRelations.Type != DEVICE_RELATION_TYPE::BusRelations) {
    return pass_down(adapter, irp);
  }
  const NTSTATUS status = EnumerateChildren(adapter, irp);
  if (!NT_SUCCESS(status)) {
    (void)CompleteRequest(kernel_of(adapter.Header.Self), irp, status);
    LowerOutstanding(adapter);
    return status;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  return pass_down(adapter, irp);
}

}  // namespace

// The event is a synchronisation event on this routine's stack; the
// completion routine only signals it. Context: passive. Blocks: until the
// lower drivers finish the request.
NTSTATUS ForwardAndWait(AdapterExtension& adapter, IRP* irp) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  KEVENT finished;
  kernel.initialize_event(finished, EVENT_TYPE::SynchronizationEvent, false, "ForwardAndWait");
  copy_current_irp_stack_location_to_next(*irp);
  set_completion_routine(*irp, forward_completion, &finished, true, true, true);
  NTSTATUS status = kernel.call_driver(adapter.LowerDevice, irp);
  if (status == STATUS_PENDING) {
    (void)kernel.wait_for_single_object(finished, std::nullopt);
    status = irp->IoStatus.Status;
  }
  return status;
}

// Context: passive, Plug and Play handling of the adapter. Blocks: never.
void ReleaseInterfaceAndWmi(AdapterExtension& adapter) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  if (adapter.InterfaceName.Buffer) {
    (void)kernel.set_device_interface_state(adapter.InterfaceName, false);
    kernel.free_unicode_string(adapter.InterfaceName);
  }
  DeregisterWmi(adapter);
}

NTSTATUS AdapterPnp(AdapterExtension& adapter, IRP* irp) {
  switch (irp->MinorFunction) {
    case IRP_MN::START_DEVICE:
      return start_adapter(adapter, irp);
    case IRP_MN::QUERY_REMOVE_DEVICE:
      return succeed_and_pass_down(adapter, irp, DevicePnpState::RemovePending);
    case IRP_MN::REMOVE_DEVICE:
      return remove_adapter(adapter, irp);
    case IRP_MN::CANCEL_REMOVE_DEVICE:
    case IRP_MN::CANCEL_STOP_DEVICE:
      return succeed_and_pass_down(adapter, irp, DevicePnpState::Started);
    case IRP_MN::STOP_DEVICE:
      return stop_adapter(adapter, irp);
    case IRP_MN::QUERY_STOP_DEVICE:
      return succeed_and_pass_down(adapter, irp, DevicePnpState::StopPending);
    case IRP_MN::QUERY_DEVICE_RELATIONS:
      return adapter_relations(adapter, irp);
    case IRP_MN::SURPRISE_REMOVAL:
      ReleaseInterfaceAndWmi(adapter);
      return succeed_and_pass_down(adapter, irp, DevicePnpState::SurpriseRemovePending);
    default:
      return pass_down(adapter, irp);
  }
}

// Context: passive; one Plug and Play request per device at a time.
NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& kernel = kernel_of(device);
  if (header_of(device).IsAdapter) {
    AdapterExtension& adapter = adapter_of(device);
    if (!EnterCounted(adapter)) return CompleteRequest(kernel, irp, STATUS_DELETE_PENDING);
    return AdapterPnp(adapter, irp);
  }
  ChildExtension& child = child_of(device);
  if (child.Header.PnpState.load() == DevicePnpState::Deleted) {
    return CompleteRequest(kernel, irp, STATUS_DELETE_PENDING);
  }
  return ChildPnp(child, irp);
}

}  // namespace velto::busdriver
