// A child's Plug and Play handling. A child is the bottom of its own stack:
// it completes every request itself. Its state changes are never refused,
// except a query-remove while someone holds its query interface; its
// removal empties its slot in the adapter under the adapter's ChildLock and
// deletes it, and the next enumeration makes it again.
#include "busdriver/driver.h"

namespace velto::busdriver {

namespace {

using namespace platform;

NTSTATUS move_to(ChildExtension& child, DevicePnpState state) {
  child.Header.PnpState.store(state);
  return STATUS_SUCCESS;
}

NTSTATUS query_remove(ChildExtension& child) {
  if (child.InterfaceReferences.load() > 0) return STATUS_UNSUCCESSFUL;
  return move_to(child, DevicePnpState::RemovePending);
}

// The child's record may be gone as soon as its device is deleted, so the
// kernel and the adapter are taken first. Context: passive. Locks: takes
// the adapter's ChildLock.
NTSTATUS remove_child(ChildExtension& child, IRP* irp) {
  Kernel& kernel = kernel_of(child.Header.Self);
  AdapterExtension& adapter = adapter_of(child.Parent);
  child.Header.PnpState.store(DevicePnpState::Deleted);
  kernel.acquire_fast_mutex(adapter.ChildLock);
  --adapter.ChildCount;
  adapter.ChildSlots[child.ChildIndex] = nullptr;
  kernel.delete_device(child.Header.Self);
  kernel.release_fast_mutex(adapter.ChildLock);
  return CompleteRequest(kernel, irp, STATUS_SUCCESS);
}

NTSTATUS child_relations(ChildExtension& child, IRP* irp) {
  if (irp->Parameters.QueryDeviceRelations.Type != DEVICE_RELATION_TYPE::TargetDeviceRelation) {
    return irp->IoStatus.Status;
  }
  return QueryChildTargetRelation(child, irp);
}

// The status a request is completed with; the request's own when the child
// does not answer it.
NTSTATUS child_status(ChildExtension& child, IRP* irp) {
  switch (irp->MinorFunction) {
    case IRP_MN::START_DEVICE:
    case IRP_MN::CANCEL_REMOVE_DEVICE:
    case IRP_MN::CANCEL_STOP_DEVICE:
      return move_to(child, DevicePnpState::Started);
    case IRP_MN::QUERY_REMOVE_DEVICE:
      return query_remove(child);
    case IRP_MN::STOP_DEVICE:
      return move_to(child, DevicePnpState::Stopped);
    case IRP_MN::QUERY_STOP_DEVICE:
      return move_to(child, DevicePnpState::StopPending);
    case IRP_MN::SURPRISE_REMOVAL:
      return move_to(child, DevicePnpState::SurpriseRemovePending);
    case IRP_MN::QUERY_DEVICE_RELATIONS:
      return child_relations(child, irp);
    case IRP_MN::QUERY_INTERFACE:
      return QueryChildInterface(child, irp);
    case IRP_MN::QUERY_CAPABILITIES:
      return QueryChildCapabilities(child, irp);
    case IRP_MN::QUERY_DEVICE_TEXT:
      return QueryChildText(child, irp);
    case IRP_MN::QUERY_ID:
      return QueryChildId(child, irp);
    case IRP_MN::QUERY_BUS_INFORMATION:
      return QueryChildBusInformation(child, irp);
    case IRP_MN::QUERY_RESOURCE_REQUIREMENTS:
      return STATUS_SUCCESS;  // needs no resources: the information stays as it came
    case IRP_MN::DEVICE_USAGE_NOTIFICATION:
      return STATUS_NOT_IMPLEMENTED;
    default:
      return irp->IoStatus.Status;
  }
}

}  // namespace

// Context: passive. Blocks: only for a capabilities query, which waits for
// the adapter's stack.
NTSTATUS ChildPnp(ChildExtension& child, IRP* irp) {
  if (irp->MinorFunction == IRP_MN::REMOVE_DEVICE) return remove_child(child, irp);
  const NTSTATUS status = child_status(child, irp);
  return CompleteRequest(kernel_of(child.Header.Self), irp, status);
}

}  // namespace velto::busdriver
