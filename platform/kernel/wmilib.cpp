// The WMI library: decoding a request, calling the driver's routine for it,
// and completing it for the routine.
#include "platform/kernel/wmilib.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/rtl.h"

namespace velto::platform {

namespace {

// Dispatch and wmi_complete_request share this test, so both agree on which requests carry a
// WMI_QUERY_HEAD at the start of their buffer.
bool is_query(uint8_t minor) {
  return minor == IRP_MN::QUERY_ALL_DATA || minor == IRP_MN::QUERY_SINGLE_INSTANCE;
}

// Finishes the request inside the library. The result is stored before complete_request because
// the request may be gone afterwards; the status returned is therefore the argument, not a value
// read back from irp.
NTSTATUS complete_now(Kernel& kernel, IRP* irp, NTSTATUS status, uintptr_t information,
                      SYSCTL_IRP_DISPOSITION* disposition) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  kernel.complete_request(irp, IO_NO_INCREMENT);
  *disposition = SYSCTL_IRP_DISPOSITION::IrpProcessed;
  return status;
}

// Records a status but does not complete the request. IrpNotCompleted tells the caller that it
// still owns the request and has to complete it.
NTSTATUS leave_to_driver(IRP* irp, NTSTATUS status, SYSCTL_IRP_DISPOSITION* disposition) {
  irp->IoStatus.Status = status;
  *disposition = SYSCTL_IRP_DISPOSITION::IrpNotCompleted;
  return status;
}

// Capacity counts UTF-16 units including the NUL and must be at least 1, or capacity - 1 would
// wrap. Longer text is cut: "COM10" into 4 units becomes "COM". A null text gives just the NUL.
void copy_text(char16_t* out, size_t capacity, const UNICODE_STRING* text) {
  const std::u16string_view v = text ? view(*text) : std::u16string_view{};
  const size_t n = std::min(v.size(), capacity - 1);
  std::copy_n(v.data(), n, out);
  out[n] = u'\0';
}

NTSTATUS registration_info(Kernel& kernel, const WMILIB_CONTEXT& context, DEVICE_OBJECT* device,
                           IRP* irp, SYSCTL_IRP_DISPOSITION* disposition) {
  if (!context.QueryWmiRegInfo) {
    return leave_to_driver(irp, STATUS_INVALID_DEVICE_REQUEST, disposition);
  }
  // Information carries the size needed, so the asker can learn how large a buffer to supply.
  if (irp->Parameters.WMI.BufferSize < sizeof(WMI_REGINFO) || !irp->Parameters.WMI.Buffer) {
    return complete_now(kernel, irp, STATUS_BUFFER_TOO_SMALL, sizeof(WMI_REGINFO), disposition);
  }
  // The record is built here and copied out only after the driver's routine succeeds, so a failure
  // leaves the asker's buffer untouched.
  WMI_REGINFO info;
  UNICODE_STRING instance_name{};
  // The routine fills in the other two strings, but for this one it supplies a pointer to a
  // string; if it leaves the pointer null, the path is copied as empty.
  UNICODE_STRING* registry_path = nullptr;
  UNICODE_STRING mof_resource_name{};
  // Unlike the data callbacks below, this routine must not complete the request: that happens here
  // once its answer is copied.
  const NTSTATUS status = context.QueryWmiRegInfo(device, &info.RegFlags, &instance_name,
                                                  &registry_path, &mof_resource_name, &info.Pdo);
  if (!NT_SUCCESS(status)) return complete_now(kernel, irp, status, 0, disposition);
  info.GuidCount = context.GuidCount;
  copy_text(info.RegistryPath, std::size(info.RegistryPath), registry_path);
  copy_text(info.MofResourceName, std::size(info.MofResourceName), &mof_resource_name);
  copy_text(info.InstanceName, std::size(info.InstanceName), &instance_name);
  std::memcpy(irp->Parameters.WMI.Buffer, &info, sizeof info);
  return complete_now(kernel, irp, STATUS_SUCCESS, sizeof info, disposition);
}

// The index of the request's data block in the registration, or -1.
int guid_index_of(const WMILIB_CONTEXT& context, const IRP& irp) {
  if (!irp.Parameters.WMI.DataPath) return -1;
  for (uint32_t i = 0; i < context.GuidCount; ++i) {
    if (context.GuidList[i].Guid && *context.GuidList[i].Guid == *irp.Parameters.WMI.DataPath) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Splits the buffer into a head and the data after it, then hands the request to the driver's
// callback. Both query minors are answered alike, for one instance with index 0.
NTSTATUS query_block(Kernel& kernel, const WMILIB_CONTEXT& context, DEVICE_OBJECT* device, IRP* irp,
                     uint32_t index, SYSCTL_IRP_DISPOSITION* disposition) {
  if (!context.QueryWmiDataBlock) {
    return leave_to_driver(irp, STATUS_INVALID_DEVICE_REQUEST, disposition);
  }
  const uint32_t size = irp->Parameters.WMI.BufferSize;
  // This check also keeps the subtraction below from wrapping: a buffer 32 bytes larger than the
  // head offers the callback exactly 32 bytes, and one equal to it offers 0.
  if (size < sizeof(WMI_QUERY_HEAD) || !irp->Parameters.WMI.Buffer) {
    return complete_now(kernel, irp, STATUS_BUFFER_TOO_SMALL, 0, disposition);
  }
  auto* head = static_cast<WMI_QUERY_HEAD*>(irp->Parameters.WMI.Buffer);
  auto* data = static_cast<uint8_t*>(irp->Parameters.WMI.Buffer) + sizeof(WMI_QUERY_HEAD);
  *disposition = SYSCTL_IRP_DISPOSITION::IrpProcessed;
  // The callback writes the instance's length straight into the head. It may complete the request
  // before it returns, so irp must not be touched after this call.
  return context.QueryWmiDataBlock(device, irp, index, 0, 1, &head->InstanceLength,
                                   size - static_cast<uint32_t>(sizeof(WMI_QUERY_HEAD)), data);
}

NTSTATUS change_item(Kernel& kernel, const WMILIB_CONTEXT& context, DEVICE_OBJECT* device, IRP* irp,
                     uint32_t index, SYSCTL_IRP_DISPOSITION* disposition) {
  if (!context.SetWmiDataItem) {
    return leave_to_driver(irp, STATUS_INVALID_DEVICE_REQUEST, disposition);
  }
  const uint32_t size = irp->Parameters.WMI.BufferSize;
  // The buffer is input here, so a short one is an invalid parameter, not a request for more room.
  if (size < sizeof(WMI_ITEM_HEAD) || !irp->Parameters.WMI.Buffer) {
    return complete_now(kernel, irp, STATUS_INVALID_PARAMETER, 0, disposition);
  }
  auto* head = static_cast<WMI_ITEM_HEAD*>(irp->Parameters.WMI.Buffer);
  auto* data = static_cast<uint8_t*>(irp->Parameters.WMI.Buffer) + sizeof(WMI_ITEM_HEAD);
  *disposition = SYSCTL_IRP_DISPOSITION::IrpProcessed;
  return context.SetWmiDataItem(device, irp, index, 0, head->DataItemId,
                                size - static_cast<uint32_t>(sizeof(WMI_ITEM_HEAD)), data);
}

NTSTATUS function_control(const WMILIB_CONTEXT& context, DEVICE_OBJECT* device, IRP* irp,
                          uint32_t index, SYSCTL_IRP_DISPOSITION* disposition) {
  const uint8_t minor = irp->MinorFunction;
  // Having no control routine is not an error: the request is left to the driver with success.
  if (!context.WmiFunctionControl) return leave_to_driver(irp, STATUS_SUCCESS, disposition);
  // Two flags encode the four minors: ENABLE_EVENTS gives event control with true,
  // DISABLE_COLLECTION gives data block control with false.
  const bool events = minor == IRP_MN::ENABLE_EVENTS || minor == IRP_MN::DISABLE_EVENTS;
  const bool enable = minor == IRP_MN::ENABLE_EVENTS || minor == IRP_MN::ENABLE_COLLECTION;
  *disposition = SYSCTL_IRP_DISPOSITION::IrpProcessed;
  return context.WmiFunctionControl(device, irp, index,
                                    events ? WMIENABLEDISABLECONTROL::WmiEventControl
                                           : WMIENABLEDISABLECONTROL::WmiDataBlockControl,
                                    enable);
}

NTSTATUS data_request(Kernel& kernel, const WMILIB_CONTEXT& context, DEVICE_OBJECT* device,
                      IRP* irp, uint32_t index, SYSCTL_IRP_DISPOSITION* disposition) {
  const uint8_t minor = irp->MinorFunction;
  if (is_query(minor)) return query_block(kernel, context, device, irp, index, disposition);
  if (minor == IRP_MN::CHANGE_SINGLE_ITEM) {
    return change_item(kernel, context, device, irp, index, disposition);
  }
  if (minor == IRP_MN::CHANGE_SINGLE_INSTANCE) {
    if (!context.SetWmiDataBlock) {
      return leave_to_driver(irp, STATUS_INVALID_DEVICE_REQUEST, disposition);
    }
    *disposition = SYSCTL_IRP_DISPOSITION::IrpProcessed;
    // The callback gets the whole buffer and its full size, with no head taken off as change_item
    // does.
    return context.SetWmiDataBlock(device, irp, index, 0, irp->Parameters.WMI.BufferSize,
                                   static_cast<uint8_t*>(irp->Parameters.WMI.Buffer));
  }
  if (minor == IRP_MN::EXECUTE_METHOD) {
    if (!context.ExecuteWmiMethod) {
      return leave_to_driver(irp, STATUS_INVALID_DEVICE_REQUEST, disposition);
    }
    *disposition = SYSCTL_IRP_DISPOSITION::IrpProcessed;
    // Input and output share one buffer, so its size is passed for both.
    return context.ExecuteWmiMethod(device, irp, index, 0, 0, irp->Parameters.WMI.BufferSize,
                                    irp->Parameters.WMI.BufferSize,
                                    static_cast<uint8_t*>(irp->Parameters.WMI.Buffer));
  }
  return function_control(context, device, irp, index, disposition);
}

}  // namespace

// Sorts a request by kind, then by target device, then by data block. The caller must act on the
// disposition, not just the status: after IrpProcessed the request is no longer its to use, while
// the other values leave it uncompleted.
NTSTATUS wmi_system_control(Kernel& kernel, const WMILIB_CONTEXT& context, DEVICE_OBJECT* device,
                            IRP* irp, SYSCTL_IRP_DISPOSITION* disposition) {
  if (irp->MajorFunction != IRP_MJ::SYSTEM_CONTROL || irp->MinorFunction > IRP_MN::EXECUTE_METHOD) {
    *disposition = SYSCTL_IRP_DISPOSITION::IrpNotWmi;
    return irp->IoStatus.Status;
  }
  // ProviderId holds the target device's address as an integer. A request for another device is
  // left unchanged for the caller to pass down.
  if (irp->Parameters.WMI.ProviderId != reinterpret_cast<uintptr_t>(device)) {
    *disposition = SYSCTL_IRP_DISPOSITION::IrpForward;
    return irp->IoStatus.Status;
  }
  // Registration concerns the device as a whole, so it is answered before the GUID lookup, which
  // could otherwise reject it.
  if (irp->MinorFunction == IRP_MN::REGINFO) {
    return registration_info(kernel, context, device, irp, disposition);
  }
  const int index = guid_index_of(context, *irp);
  if (index < 0) return complete_now(kernel, irp, STATUS_WMI_GUID_NOT_FOUND, 0, disposition);
  return data_request(kernel, context, device, irp, static_cast<uint32_t>(index), disposition);
}

// Driver callbacks finish a request through this. For a query it also records the byte count in
// the head, and it does so before completion, while the buffer is still the request's to write.
NTSTATUS wmi_complete_request(Kernel& kernel, DEVICE_OBJECT*, IRP* irp, NTSTATUS status,
                              uint32_t buffer_used, int8_t boost) {
  if (is_query(irp->MinorFunction) && irp->Parameters.WMI.Buffer &&
      irp->Parameters.WMI.BufferSize >= sizeof(WMI_QUERY_HEAD)) {
    static_cast<WMI_QUERY_HEAD*>(irp->Parameters.WMI.Buffer)->DataBytes = buffer_used;
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = buffer_used;
  kernel.complete_request(irp, boost);
  return status;
}

}  // namespace velto::platform
