// The bus driver's entry points and the routines its files share. The
// kernel loads the driver through DriverEntry; the Plug and Play manager
// hands it its adapter through AddDevice and sends the adapter and its
// children their Plug and Play, power and WMI requests through the
// dispatch routines installed there.
#pragma once

#include "busdriver/records.h"

namespace velto::busdriver {

// --- start-up, open and close (startup.cpp)
// Writes "ChkFlag" = 0, keeps a copy of the registry path and installs
// the entry points. Context: passive.
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path);
void DriverUnload(DRIVER_OBJECT* driver);
// Creates the adapter device on the underlying physical device: one per
// load of the driver ("ChkFlag"). Context: passive.
NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* underlying);
// Open and close of any device of the driver: refused.
NTSTATUS DispatchCreateClose(DEVICE_OBJECT* device, IRP* irp);

// --- the adapter's count of requests in progress (request_count.cpp)
// Context: any level. Blocks: never.
void RaiseOutstanding(AdapterExtension& adapter);
void LowerOutstanding(AdapterExtension& adapter);
// Raises the count for a Plug and Play, power or WMI request, unless the
// adapter is Deleted: then the count is left as it was and false returned.
// The state is looked at after the raise, so a removal that has not yet
// set Deleted waits for the request, and one that has set it never finds
// the request counted once it has waited.
bool EnterCounted(AdapterExtension& adapter);

// --- Plug and Play (pnp.cpp: the entry; adapter_pnp.cpp; child_pnp.cpp)
NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp);
// The adapter's handling, with the request counted; lowers the count.
NTSTATUS AdapterPnp(AdapterExtension& adapter, IRP* irp);
// Passes the request to the lower driver and waits for it to finish there;
// the request comes back unfinished. Context: passive.
NTSTATUS ForwardAndWait(AdapterExtension& adapter, IRP* irp);
// The resource lists of a start, into ResourceRecord.
void CaptureResources(AdapterExtension& adapter, const IRP& irp);
// Disables and releases the device interface, if held, and leaves WMI.
void ReleaseInterfaceAndWmi(AdapterExtension& adapter);
// A child's handling; completes the request.
NTSTATUS ChildPnp(ChildExtension& child, IRP* irp);
// Identifier, text, bus information, capabilities, relation and interface
// answers of a child (child_queries.cpp); each returns the status to
// complete with, which is the request's own when it is not answered.
NTSTATUS QueryChildId(ChildExtension& child, IRP* irp);
NTSTATUS QueryChildText(ChildExtension& child, IRP* irp);
NTSTATUS QueryChildBusInformation(ChildExtension& child, IRP* irp);
NTSTATUS QueryChildCapabilities(ChildExtension& child, IRP* irp);
NTSTATUS QueryChildTargetRelation(ChildExtension& child, IRP* irp);
NTSTATUS QueryChildInterface(ChildExtension& child, IRP* irp);

// --- enumeration (enumeration.cpp, identifiers.cpp)
// Bus relations: creates the children not there yet and reports them all
// after whatever drivers above already listed. Context: passive. Locks:
// takes ChildLock.
NTSTATUS EnumerateChildren(AdapterExtension& adapter, IRP* irp);
// Whether the model table has a row for an adapter of `code`.
bool HasModelRow(uint32_t code);
// The device ID and hardware IDs of child `index` of an adapter of `code`
// (empty when the code has no row in the model table).
void WriteModelIdentifiers(uint32_t code, uint32_t variant, uint32_t index,
                           char16_t (&device_id)[30], char16_t (&hardware_ids)[32]);

// --- power (power.cpp) and WMI (wmi.cpp)
NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchSystemControl(DEVICE_OBJECT* device, IRP* irp);
// Registers the adapter as the provider of its data block; the status of
// the registration. Context: passive.
NTSTATUS RegisterWmi(AdapterExtension& adapter);
void DeregisterWmi(AdapterExtension& adapter);
// The routines the WMI library calls.
NTSTATUS QueryWmiRegInfo(DEVICE_OBJECT* device, uint32_t* reg_flags, UNICODE_STRING* instance_name,
                         UNICODE_STRING** registry_path, UNICODE_STRING* mof_resource_name,
                         DEVICE_OBJECT** pdo);
NTSTATUS QueryWmiDataBlock(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index,
                           uint32_t instance_index, uint32_t instance_count,
                           uint32_t* instance_length_array, uint32_t buffer_available,
                           uint8_t* buffer);
NTSTATUS SetWmiDataBlock(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index,
                         uint32_t instance_index, uint32_t buffer_size, uint8_t* buffer);
NTSTATUS SetWmiDataItem(DEVICE_OBJECT* device, IRP* irp, uint32_t guid_index,
                        uint32_t instance_index, uint32_t data_item_id, uint32_t buffer_size,
                        uint8_t* buffer);

// Completes a request that is not passed on. Returns status.
NTSTATUS CompleteRequest(Kernel& kernel, IRP* irp, NTSTATUS status);

}  // namespace velto::busdriver
