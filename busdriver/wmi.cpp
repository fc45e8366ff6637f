// WMI: the adapter provides one data block holding a single 32-bit value,
// always 0, through the WMI library. It registers in AddDevice and leaves
// at surprise removal or removal. Its requests are counted like any other,
// so a stop or removal waits for them; a child is no provider and completes
// WMI requests as they came.
#include <cstring>

#include "busdriver/driver.h"
#include "platform/kernel/rtl.h"

namespace velto::busdriver {

namespace {

using namespace platform;

const WMIGUIDREGINFO kWmiGuids[] = {{&kWmiDataBlock, 1, 0}};
constexpr uint32_t kBlockBytes = sizeof(uint32_t);

}  // namespace

NTSTATUS RegisterWmi(AdapterExtension& adapter) {
  WMILIB_CONTEXT& info = adapter.WmiInfo;
  info.GuidCount = 1;
  info.GuidList = kWmiGuids;
  info.QueryWmiRegInfo = QueryWmiRegInfo;
  info.QueryWmiDataBlock = QueryWmiDataBlock;
  info.SetWmiDataBlock = SetWmiDataBlock;
  info.SetWmiDataItem = SetWmiDataItem;
  info.ExecuteWmiMethod = nullptr;
  info.WmiFunctionControl = nullptr;
  const NTSTATUS status =
      kernel_of(adapter.Header.Self)
          .wmi_registration_control(adapter.Header.Self, WMIREG_ACTION_REGISTER);
  adapter.WmiDataValue = 0;
  return status;
}

void DeregisterWmi(AdapterExtension& adapter) {
  (void)kernel_of(adapter.Header.Self)
      .wmi_registration_control(adapter.Header.Self, WMIREG_ACTION_DEREGISTER);
}

// Context: passive; may come at any time, also during Plug and Play
// handling. Blocks: as the lower driver does, for a request passed down.
NTSTATUS DispatchSystemControl(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& kernel = kernel_of(device);
  if (!header_of(device).IsAdapter) return CompleteRequest(kernel, irp, irp->IoStatus.Status);
  AdapterExtension& adapter = adapter_of(device);
  if (!EnterCounted(adapter)) return CompleteRequest(kernel, irp, STATUS_DELETE_PENDING);
  SYSCTL_IRP_DISPOSITION disposition = SYSCTL_IRP_DISPOSITION::IrpProcessed;
  NTSTATUS status = wmi_system_control(kernel, adapter.WmiInfo, device, irp, &disposition);
  switch (disposition) {
    case SYSCTL_IRP_DISPOSITION::IrpProcessed:
      break;
    case SYSCTL_IRP_DISPOSITION::IrpNotCompleted:
      kernel.complete_request(irp, IO_NO_INCREMENT);
      break;
    case SYSCTL_IRP_DISPOSITION::IrpNotWmi:
    case SYSCTL_IRP_DISPOSITION::IrpForward:
      skip_current_irp_stack_location(*irp);
      status = kernel.call_driver(adapter.LowerDevice, irp);
      break;
  }
  LowerOutstanding(adapter);
  return status;
}

// One instance, named after the adapter's physical device; the instance
// name is left as it came.
NTSTATUS QueryWmiRegInfo(DEVICE_OBJECT* device, uint32_t* reg_flags, UNICODE_STRING*,
                         UNICODE_STRING** registry_path, UNICODE_STRING* mof_resource_name,
                         DEVICE_OBJECT** pdo) {
  *reg_flags = WMIREG_FLAG_INSTANCE_PDO;
  *registry_path = &driver_state(device).RegistryPath;
  init_unicode_string(*mof_resource_name, u"MofResourceName");
  *pdo = adapter_of(device).UnderlyingDevice;
  return STATUS_SUCCESS;
}

NTSTATUS QueryWmiDataBlock(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index, uint32_t, uint32_t,
                           uint32_t* instance_length_array, uint32_t buffer_available,
                           uint8_t* buffer) {
  NTSTATUS status = STATUS_WMI_GUID_NOT_FOUND;
  uint32_t size = 0;
  if (guid_index == 0 && buffer_available < kBlockBytes) {
    status = STATUS_BUFFER_TOO_SMALL;
    size = kBlockBytes;
  } else if (guid_index == 0) {
    const uint32_t value = adapter_of(device).WmiDataValue;
    std::memcpy(buffer, &value, kBlockBytes);
    instance_length_array[0] = kBlockBytes;
    status = STATUS_SUCCESS;
    size = kBlockBytes;
  }
  return wmi_complete_request(kernel_of(device), device, irp, status, size, IO_NO_INCREMENT);
}

// The whole block may be written and nothing is stored: the value stays 0.
NTSTATUS SetWmiDataBlock(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index, uint32_t, uint32_t,
                         uint8_t*) {
  const NTSTATUS status = guid_index == 0 ? STATUS_SUCCESS : STATUS_WMI_GUID_NOT_FOUND;
  return wmi_complete_request(kernel_of(device), device, irp, status, 0, IO_NO_INCREMENT);
}

NTSTATUS SetWmiDataItem(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index, uint32_t, uint32_t,
                        uint32_t, uint8_t*) {
  const NTSTATUS status = guid_index == 0 ? STATUS_WMI_READ_ONLY : STATUS_WMI_GUID_NOT_FOUND;
  return wmi_complete_request(kernel_of(device), device, irp, status, 0, IO_NO_INCREMENT);
}

}  // namespace velto::busdriver
