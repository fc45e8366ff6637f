// A child's answers to the identification queries of Plug and Play: its
// identifiers, its description, its bus, its capabilities (the adapter's
// stack is asked for its own first), its target relation, and the query
// interface through which a caller holds a reference that keeps the child
// from being removed. Every block handed back belongs to the asker.
#include <algorithm>
#include <cstring>

#include "busdriver/driver.h"
#include "platform/kernel/rtl.h"

namespace velto::busdriver {

namespace {

using namespace platform;

constexpr std::u16string_view kDescription = u"ZANIV VELTO-IOP Serial Port";

// A zero-filled block of the driver's pool; nullptr when there is none.
void* zeroed_block(Kernel& kernel, size_t bytes) {
  void* block = kernel.allocate_pool_with_tag(POOL_TYPE::PagedPool, bytes, kPoolTag);
  if (block) std::memset(block, 0, bytes);
  return block;
}

NTSTATUS hand_back(Kernel& kernel, IRP* irp, const void* source, size_t bytes) {
  void* block = zeroed_block(kernel, bytes);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(block, source, bytes);
  irp->IoStatus.Information = reinterpret_cast<uintptr_t>(block);
  return STATUS_SUCCESS;
}

// The adapter's stack answers a capabilities query of its own, sent to the
// top of that stack in a request the kernel builds.
NTSTATUS query_parent_capabilities(AdapterExtension& adapter, DEVICE_CAPABILITIES* capabilities) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  KEVENT finished;
  kernel.initialize_event(finished, EVENT_TYPE::NotificationEvent, false, "parent capabilities");
  IO_STATUS_BLOCK io_status{STATUS_NOT_SUPPORTED, 0};
  DEVICE_OBJECT* top = kernel.get_attached_device_reference(adapter.LowerDevice);
  IRP* irp = kernel.build_synchronous_fsd_request(IRP_MJ::PNP, top, &finished, &io_status);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (irp) {
    irp->MinorFunction = IRP_MN::QUERY_CAPABILITIES;
    irp->IoStatus = IO_STATUS_BLOCK{STATUS_NOT_SUPPORTED, 0};
    irp->Parameters.DeviceCapabilities.Capabilities = capabilities;
    if (kernel.call_driver(top, irp) == STATUS_PENDING) {
      (void)kernel.wait_for_single_object(finished, std::nullopt);
    }
    status = io_status.Status;  // the request is freed by now
  }
  kernel.dereference_object(top);
  return status;
}

void take_from_parent(ChildExtension& child, const DEVICE_CAPABILITIES& parent,
                      DEVICE_CAPABILITIES& caps) {
  caps.LockSupported = 0;
  caps.EjectSupported = 0;
  caps.Removable = 0;
  caps.DockDevice = 0;
  caps.SilentInstall = 0;
  caps.RawDeviceOK = 0;
  caps.SurpriseRemovalOK = 0;
  caps.HardwareDisabled = 0;
  caps.UniqueID = 1;
  caps.UINumber = child.UiNumber;
  std::copy(std::begin(parent.DeviceState), std::end(parent.DeviceState),
            std::begin(caps.DeviceState));
  caps.SystemWake = parent.SystemWake;
  caps.DeviceWake = parent.DeviceWake;
  caps.D1Latency = 0;
  caps.D2Latency = 0;
  caps.D3Latency = 0;
}

// --- the child's query interface; resident, called at any level ---------------------------

void interface_reference(void* context) {
  auto* child = static_cast<ChildExtension*>(context);
  (void)kernel_of(child->Header.Self).interlocked_increment(child->InterfaceReferences);
}

void interface_dereference(void* context) {
  auto* child = static_cast<ChildExtension*>(context);
  (void)kernel_of(child->Header.Self).interlocked_decrement(child->InterfaceReferences);
}

// This system's adapter has no resources for its ports to share out; only
// the maker's other adapter models, which have no row here, would.
bool query_port_resources(void*, void*) {
  return true;
}

bool clear_record(void*, void* record) {
  std::memset(record, 0, 8 * sizeof(uint32_t));
  return true;
}

}  // namespace

NTSTATUS QueryChildId(ChildExtension& child, IRP* irp) {
  Kernel& kernel = kernel_of(child.Header.Self);
  switch (irp->Parameters.QueryId.IdType) {
    case BUS_QUERY_ID_TYPE::BusQueryDeviceID:
      return hand_back(kernel, irp, child.DeviceId, 30);
    case BUS_QUERY_ID_TYPE::BusQueryHardwareIDs:
      return hand_back(kernel, irp, child.HardwareIds, 32);
    case BUS_QUERY_ID_TYPE::BusQueryCompatibleIDs:
      return hand_back(kernel, irp, child.CompatibleIds, 30);
    case BUS_QUERY_ID_TYPE::BusQueryInstanceID:
      return hand_back(kernel, irp, child.InstanceId, 18);
    default:
      return irp->IoStatus.Status;
  }
}

NTSTATUS QueryChildText(ChildExtension& child, IRP* irp) {
  if (irp->Parameters.QueryDeviceText.DeviceTextType != DEVICE_TEXT_TYPE::DeviceTextDescription) {
    return irp->IoStatus.Status;
  }
  if (irp->IoStatus.Information != 0) return STATUS_SUCCESS;  // a text from above stays
  return hand_back(kernel_of(child.Header.Self), irp, kDescription.data(),
                   (kDescription.size() + 1) * sizeof(char16_t));
}

NTSTATUS QueryChildBusInformation(ChildExtension& child, IRP* irp) {
  PNP_BUS_INFORMATION information;
  information.BusTypeGuid = kBusTypeGuid;
  information.LegacyBusType = INTERFACE_TYPE::PNPBus;
  information.BusNumber = adapter_of(child.Parent).BusNumber;
  return hand_back(kernel_of(child.Header.Self), irp, &information, sizeof information);
}

NTSTATUS QueryChildCapabilities(ChildExtension& child, IRP* irp) {
  DEVICE_CAPABILITIES& caps = *irp->Parameters.DeviceCapabilities.Capabilities;
  if (caps.Version < 1) return STATUS_NOT_SUPPORTED;
  DEVICE_CAPABILITIES parent;
  parent.Size = sizeof parent;
  parent.Version = 1;
  parent.Address = 0xFFFFFFFF;
  parent.UINumber = 0xFFFFFFFF;
  const NTSTATUS status = query_parent_capabilities(adapter_of(child.Parent), &parent);
  if (!NT_SUCCESS(status)) return status;
  take_from_parent(child, parent, caps);
  return STATUS_SUCCESS;
}

// A list already attached is released with the reference it holds on each
// entry; the new one holds one on the child.
NTSTATUS QueryChildTargetRelation(ChildExtension& child, IRP* irp) {
  Kernel& kernel = kernel_of(child.Header.Self);
  if (auto* earlier = reinterpret_cast<DEVICE_RELATIONS*>(irp->IoStatus.Information)) {
    for (uint32_t i = 0; i < earlier->Count; ++i) {
      kernel.dereference_object(relations_objects(*earlier)[i]);
    }
    kernel.free_pool(earlier);
    irp->IoStatus.Information = 0;
  }
  auto* list = static_cast<DEVICE_RELATIONS*>(zeroed_block(kernel, relations_bytes(1)));
  if (!list) return STATUS_INSUFFICIENT_RESOURCES;
  kernel.reference_object(child.Header.Self);
  list->Count = 1;
  relations_objects(*list)[0] = child.Header.Self;
  irp->IoStatus.Information = reinterpret_cast<uintptr_t>(list);
  return STATUS_SUCCESS;
}

// The caller's record must have room for the whole interface; its Version
// is not looked at.
NTSTATUS QueryChildInterface(ChildExtension& child, IRP* irp) {
  const auto& asked = irp->Parameters.QueryInterface;
  if (!asked.InterfaceType || !(*asked.InterfaceType == kInterfaceClass)) {
    return irp->IoStatus.Status;
  }
  if (asked.Size < sizeof(ChildInterface)) return STATUS_INVALID_PARAMETER;
  auto* filled = reinterpret_cast<ChildInterface*>(asked.Interface);
  filled->Context = &child;
  filled->InterfaceReference = interface_reference;
  filled->InterfaceDereference = interface_dereference;
  filled->QueryPortResources = query_port_resources;
  filled->ClearRecord = clear_record;
  filled->InterfaceReference(filled->Context);
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}

}  // namespace velto::busdriver
