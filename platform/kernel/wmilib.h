// The WMI library a driver links: it decodes a WMI request (IRP_MJ_SYSTEM_
// CONTROL) against the driver's registration record, calls the driver's
// routine for it, and tells the driver what is left for it to do with the
// request (one of four dispositions). The driver's routines finish their
// requests with wmi_complete_request.
//
// The request's buffers, in this system's own layout:
// - a query (QUERY_ALL_DATA, QUERY_SINGLE_INSTANCE): a WMI_QUERY_HEAD, then
//   the data area, BufferSize counting both. The library gives the routine
//   the data area and the head's InstanceLength as its instance length
//   array (one instance); the completion stores the bytes used (or, with
//   STATUS_BUFFER_TOO_SMALL, the bytes needed) in DataBytes and Information;
// - a change of the whole block (CHANGE_SINGLE_INSTANCE): the new data;
// - a change of one item (CHANGE_SINGLE_ITEM): a WMI_ITEM_HEAD, then the data;
// - REGINFO: room for a WMI_REGINFO, which the library fills from the
//   driver's QueryWmiRegInfo.
// Only the library touches a request after the driver's routine returns it
// as processed: nothing, since the routine has completed it.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

namespace velto::platform {

struct WMIGUIDREGINFO {
  const GUID* Guid = nullptr;
  uint32_t InstanceCount = 0;
  uint32_t Flags = 0;
};

using PWMI_QUERY_REGINFO = NTSTATUS (*)(DEVICE_OBJECT* device, uint32_t* reg_flags,
                                        UNICODE_STRING* instance_name,
                                        UNICODE_STRING** registry_path,
                                        UNICODE_STRING* mof_resource_name, DEVICE_OBJECT** pdo);
using PWMI_QUERY_DATABLOCK = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index,
                                          uint32_t instance_index, uint32_t instance_count,
                                          uint32_t* instance_length_array,
                                          uint32_t buffer_available, uint8_t* buffer);
using PWMI_SET_DATABLOCK = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index,
                                        uint32_t instance_index, uint32_t buffer_size,
                                        uint8_t* buffer);
using PWMI_SET_DATAITEM = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index,
                                       uint32_t instance_index, uint32_t data_item_id,
                                       uint32_t buffer_size, uint8_t* buffer);
using PWMI_EXECUTE_METHOD = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index,
                                         uint32_t instance_index, uint32_t method_id,
                                         uint32_t in_buffer_size, uint32_t out_buffer_size,
                                         uint8_t* buffer);
enum class WMIENABLEDISABLECONTROL : uint32_t { WmiEventControl = 0, WmiDataBlockControl = 1 };
using PWMI_FUNCTION_CONTROL = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index,
                                           WMIENABLEDISABLECONTROL function, bool enable);

struct WMILIB_CONTEXT {
  uint32_t GuidCount = 0;
  const WMIGUIDREGINFO* GuidList = nullptr;
  PWMI_QUERY_REGINFO QueryWmiRegInfo = nullptr;
  PWMI_QUERY_DATABLOCK QueryWmiDataBlock = nullptr;
  PWMI_SET_DATABLOCK SetWmiDataBlock = nullptr;
  PWMI_SET_DATAITEM SetWmiDataItem = nullptr;
  PWMI_EXECUTE_METHOD ExecuteWmiMethod = nullptr;
  PWMI_FUNCTION_CONTROL WmiFunctionControl = nullptr;
};

// What the library did with a request.
enum class SYSCTL_IRP_DISPOSITION : uint8_t {
  IrpProcessed,     // a routine was called and has completed the request
  IrpNotCompleted,  // decoded, not completed: the driver completes it with its status
  IrpNotWmi,        // not a WMI request: the driver passes it down
  IrpForward,       // for another device: the driver passes it down
};

struct WMI_QUERY_HEAD {
  uint32_t InstanceLength = 0;  // written by the driver's routine
  uint32_t DataBytes = 0;       // written at completion
};
struct WMI_ITEM_HEAD {
  uint32_t DataItemId = 0;
  uint32_t Reserved = 0;
};
struct WMI_REGINFO {
  uint32_t RegFlags = 0;
  uint32_t GuidCount = 0;
  DEVICE_OBJECT* Pdo = nullptr;
  char16_t RegistryPath[160] = {};    // terminated; cut to fit
  char16_t MofResourceName[64] = {};  // terminated; cut to fit
  char16_t InstanceName[64] = {};     // as the routine left it
};

// WmiSystemControl. Returns the status of the routine called, or the
// request's status when none was.
NTSTATUS wmi_system_control(Kernel& kernel, const WMILIB_CONTEXT& context, DEVICE_OBJECT* device,
                            IRP* irp, SYSCTL_IRP_DISPOSITION* disposition);
// WmiCompleteRequest: completes the request with status; buffer_used is
// the data bytes written, or needed when status is STATUS_BUFFER_TOO_SMALL.
NTSTATUS wmi_complete_request(Kernel& kernel, DEVICE_OBJECT* device, IRP* irp, NTSTATUS status,
                              uint32_t buffer_used, int8_t boost);

}  // namespace velto::platform
