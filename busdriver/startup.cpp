// Driver entry, unload, and AddDevice with the single-adapter rule: the
// driver's entry writes "ChkFlag" = 0 to the port driver's service key, and
// AddDevice refuses an adapter while the value says 256, which it writes
// itself before anything else, so that one load serves one adapter whatever
// becomes of it. Open and close of the driver's devices are refused.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "busdriver/driver.h"
#include "common/store_layout.h"
#include "platform/kernel/rtl.h"

namespace velto::busdriver {

namespace {

using namespace platform;

const std::u16string kPortServiceKey =
    to_utf16(layout::kMachinePrefix) + to_utf16(layout::kPortServiceKey);

// RtlQueryRegistryValues of one DWORD of the port driver's service key; the
// default when the value (or the key) is missing. The result is ignored.
uint32_t read_service_dword(Kernel& kernel, std::string_view name, uint32_t fallback) {
  uint32_t value = fallback;
  const std::u16string wide = to_utf16(name);
  RegistryQueryEntry entry{RegistryQueryEntry::Kind::Direct, wide, &value, fallback};
  (void)kernel.query_registry_values(RegistryRelativeTo::RTL_REGISTRY_ABSOLUTE, kPortServiceKey,
                                     std::span(&entry, 1));
  return value;
}

// RtlWriteRegistryValue of "ChkFlag"; the result is ignored.
void write_chk_flag(Kernel& kernel, uint32_t value) {
  const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  (void)kernel.write_registry_value(RegistryRelativeTo::RTL_REGISTRY_ABSOLUTE, kPortServiceKey,
                                    to_utf16(layout::kChkFlag),
                                    static_cast<uint32_t>(layout::ValueType::REG_DWORD), data);
}

// "ZANIVDEVICE" from the adapter's driver key into AdapterCode: taken only
// when the query succeeds with at most 4 bytes of data, which a buffer with
// room for exactly 4 ensures. A failure to open the key is AddDevice's.
NTSTATUS read_adapter_code(Kernel& kernel, AdapterExtension& adapter) {
  HANDLE key = nullptr;
  const NTSTATUS opened = kernel.open_device_registry_key(adapter.UnderlyingDevice,
                                                          PLUGPLAY_REGKEY_DRIVER, 0x20000, &key);
  if (!NT_SUCCESS(opened)) return opened;
  constexpr std::u16string_view kName = u"ZANIVDEVICE";
  constexpr size_t kBytes = sizeof(KEY_VALUE_FULL_INFORMATION) + (kName.size() + 1) * 2 + 4;
  alignas(KEY_VALUE_FULL_INFORMATION) uint8_t buffer[kBytes] = {};
  uint32_t length = 0;
  if (NT_SUCCESS(kernel.query_value_key(key, kName,
                                        KEY_VALUE_INFORMATION_CLASS::KeyValueFullInformation,
                                        buffer, kBytes, &length))) {
    const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer);
    if (info->DataLength <= 4 && info->DataOffset + info->DataLength <= kBytes) {
      std::memcpy(&adapter.AdapterCode, buffer + info->DataOffset, info->DataLength);
    }
  }
  (void)kernel.close_key(key);
  return STATUS_SUCCESS;
}

// AddDevice goes on with such an adapter, but nothing can install its
// children; whoever reads the debug output learns why.
void warn_if_unknown_model(Kernel& kernel, uint32_t code) {
  if (HasModelRow(code)) return;
  char line[160];
  std::snprintf(line, sizeof line,
                "Veltob: the adapter's \"ZANIVDEVICE\" code 0x%08X matches no adapter model; "
                "its children will have no device ID and no hardware IDs",
                code);
  kernel.debug_print(line);
}

void initialise_record(Kernel& kernel, DEVICE_OBJECT* device, DEVICE_OBJECT* underlying) {
  AdapterExtension& adapter = adapter_of(device);
  adapter.Header.Self = device;
  adapter.Header.IsAdapter = 1;
  POWER_STATE d0{};
  d0.DeviceState = DEVICE_POWER_STATE::PowerDeviceD0;
  (void)kernel.set_power_state(device, POWER_STATE_TYPE::DevicePowerState, d0);
  adapter.UnderlyingDevice = underlying;
}

void initialise_synchronisation(Kernel& kernel, AdapterExtension& adapter) {
  kernel.initialize_fast_mutex(adapter.ChildLock, "ChildLock");
  adapter.OutstandingRequests.store(1);
  // Stop and removal wait on these without a time limit; the names say
  // what hangs when a request never ends.
  kernel.initialize_event(adapter.RemoveEvent, EVENT_TYPE::SynchronizationEvent, false,
                          "RemoveEvent (the adapter's removal waits for its requests in progress)");
  kernel.initialize_event(adapter.StopIdleEvent, EVENT_TYPE::SynchronizationEvent, true,
                          "StopIdleEvent (the adapter's stop waits for its requests in progress)");
}

// Undoes an AddDevice that failed after the device was attached.
NTSTATUS abandon(Kernel& kernel, AdapterExtension& adapter, NTSTATUS status) {
  kernel.free_unicode_string(adapter.InterfaceName);
  if (adapter.LowerDevice) kernel.detach_device(adapter.LowerDevice);
  kernel.delete_device(adapter.Header.Self);
  return status;
}

// The steps after the record is filled: attach, the interface, WMI.
NTSTATUS join_stack(Kernel& kernel, AdapterExtension& adapter) {
  DEVICE_OBJECT* device = adapter.Header.Self;
  device->Flags |= DO_POWER_PAGABLE;
  adapter.LowerDevice = kernel.attach_device_to_device_stack(device, adapter.UnderlyingDevice);
  // A device to attach to is gone already: nothing could be passed down.
  if (!adapter.LowerDevice) return abandon(kernel, adapter, STATUS_NO_SUCH_DEVICE);
  NTSTATUS status = kernel.register_device_interface(adapter.UnderlyingDevice, kInterfaceClass,
                                                     nullptr, &adapter.InterfaceName);
  if (!NT_SUCCESS(status)) return abandon(kernel, adapter, status);
  status = RegisterWmi(adapter);
  if (!NT_SUCCESS(status)) return abandon(kernel, adapter, status);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CompleteRequest(Kernel& kernel, IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  kernel.complete_request(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path) {
  Kernel& kernel = *driver->kernel;
  write_chk_flag(kernel, 0);
  const uint16_t bytes = static_cast<uint16_t>(registry_path->Length + 2);
  void* block =
      kernel.allocate_pool_with_tag(POOL_TYPE::PagedPool, sizeof(BusDriverState) + bytes, kPoolTag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* state = new (block) BusDriverState{};
  auto* text = reinterpret_cast<char16_t*>(state + 1);
  std::memset(text, 0, bytes);
  state->RegistryPath = UNICODE_STRING{0, bytes, text};
  copy_string(state->RegistryPath, *registry_path);
  driver->DriverExtension = state;
  driver->AddDevice = AddDevice;
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::CREATE)] = DispatchCreateClose;
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::CLOSE)] = DispatchCreateClose;
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::PNP)] = DispatchPnp;
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::POWER)] = DispatchPower;
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::SYSTEM_CONTROL)] = DispatchSystemControl;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

// Every device object is gone by now; only the path copy is left.
void DriverUnload(DRIVER_OBJECT* driver) {
  auto* state = static_cast<BusDriverState*>(driver->DriverExtension);
  if (!state) return;
  state->~BusDriverState();
  driver->kernel->free_pool(state);
  driver->DriverExtension = nullptr;
}

// Context: passive; the system calls it one device at a time.
NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* underlying) {
  Kernel& kernel = *driver->kernel;
  if (read_service_dword(kernel, layout::kChkFlag, 0) == layout::kChkFlagAdapterActive) {
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  // Before anything can fail: the value stays 256 whatever happens next.
  write_chk_flag(kernel, layout::kChkFlagAdapterActive);
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = create_device_with_extension<AdapterExtension>(
      kernel, driver, nullptr, DEVICE_TYPE::FILE_DEVICE_BUS_EXTENDER, 0, false, &device);
  if (!NT_SUCCESS(status)) return status;
  initialise_record(kernel, device, underlying);
  AdapterExtension& adapter = adapter_of(device);
  status = read_adapter_code(kernel, adapter);
  if (!NT_SUCCESS(status)) {
    kernel.delete_device(device);
    return status;
  }
  warn_if_unknown_model(kernel, adapter.AdapterCode);
  adapter.PortCount = read_service_dword(kernel, layout::kMaxPort, layout::kMaxPortDefault);
  initialise_synchronisation(kernel, adapter);
  return join_stack(kernel, adapter);
}

// The adapter counts an open or close while it completes it, whatever its
// state; a child does not count. Context: passive. Blocks: never.
NTSTATUS DispatchCreateClose(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& kernel = kernel_of(device);
  irp->IoStatus.Information = 0;
  if (!header_of(device).IsAdapter) {
    return CompleteRequest(kernel, irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  AdapterExtension& adapter = adapter_of(device);
  RaiseOutstanding(adapter);
  const NTSTATUS status = CompleteRequest(kernel, irp, STATUS_INVALID_DEVICE_REQUEST);
  LowerOutstanding(adapter);
  return status;
}

}  // namespace velto::busdriver
