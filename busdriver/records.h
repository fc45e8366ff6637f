// The bus driver's records: the head both device records begin with, the
// adapter's record, a child's record, the interface a child hands out, the
// driver-wide record, and the identifiers and GUIDs the bus is known by.
// The dispatch routines read the head first, to learn which record they hold
// and in what state the device is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/kernel/kernel.h"
#include "platform/kernel/wmilib.h"

namespace velto::busdriver {

using platform::CM_RESOURCE_DATA;
using platform::DEVICE_OBJECT;
using platform::DEVICE_POWER_STATE;
using platform::DRIVER_OBJECT;
using platform::FAST_MUTEX;
using platform::GUID;
using platform::IRP;
using platform::Kernel;
using platform::KEVENT;
using platform::NTSTATUS;
using platform::SYSTEM_POWER_STATE;
using platform::UNICODE_STRING;
using platform::WMILIB_CONTEXT;

// Every block the driver allocates carries this tag: the bytes "FMxO".
inline constexpr uint32_t kPoolTag = 0x4F784D46;
static_assert(kPoolTag == platform::make_pool_tag("FMxO"));

inline constexpr uint32_t kChildSlots = 64;
// The model code of this system's adapter, in its driver key's "ZANIVDEVICE".
inline constexpr uint32_t kAdapterCode = 0x20060000;

// The adapter's device interface class, also the type of a child's
// query interface.
inline constexpr GUID kInterfaceClass{
    0xD0D1A9DB, 0x334F, 0x4E90, {0x80, 0x32, 0x6E, 0x4D, 0x3D, 0x45, 0xD6, 0x0B}};
// The adapter's one WMI data block.
inline constexpr GUID kWmiDataBlock{
    0x3EAA03B5, 0xBD39, 0x420A, {0xA2, 0xB1, 0x86, 0xAA, 0x0A, 0x2F, 0x04, 0x7A}};
// The bus type every child reports.
inline constexpr GUID kBusTypeGuid{
    0xC7F6F7F8, 0x0475, 0x4314, {0x8B, 0x18, 0x70, 0xBF, 0x03, 0x5F, 0x73, 0x8D}};

// Where a device is in its Plug and Play life. No earlier state is
// remembered: a cancel always returns to Started.
enum class DevicePnpState : uint32_t {
  NotStarted = 0,             // created, never started
  Started = 1,                // started, or a query-stop or query-remove was cancelled
  StopPending = 2,            // a query-stop was accepted
  Stopped = 3,                // stopped
  RemovePending = 4,          // a query-remove was accepted
  SurpriseRemovePending = 5,  // surprise-removed; its removal comes next
  Deleted = 6,                // removed: Plug and Play, power and WMI requests are refused
};

// The head of both records. Self and IsAdapter are set at creation and never
// change. PnpState is written by the device's Plug and Play handling (one
// request at a time) and read by every dispatch routine, so it is atomic; a
// child's power states are written by its power handling and read when the
// adapter creates children, so they are atomic too. The adapter's power
// states keep their initial values.
struct ExtensionHeader {
  DEVICE_OBJECT* Self = nullptr;
  uint8_t IsAdapter = 0;
  std::atomic<DevicePnpState> PnpState{DevicePnpState::NotStarted};
  std::atomic<SYSTEM_POWER_STATE> SystemPowerState{SYSTEM_POWER_STATE::PowerSystemWorking};
  std::atomic<DEVICE_POWER_STATE> DevicePowerState{DEVICE_POWER_STATE::PowerDeviceD0};
};

// One copy of the hardware resources assigned at a start.
struct ResourceCopy {
  CM_RESOURCE_DATA Port[6];
  CM_RESOURCE_DATA Memory[3];
  uint32_t Flags;  // a 16-bit flags value
  CM_RESOURCE_DATA Interrupt;
};

// The adapter's record. Fields set in AddDevice (UnderlyingDevice,
// AdapterCode, BusNumber, LowerDevice, WmiInfo, WmiDataValue,
// AdapterVariant, PortCount) are read-only afterwards. ChildSlots and
// ChildCount are under ChildLock. ResourceRecord and InterfaceName belong
// to the Plug and Play handling, which has one request at a time.
// OutstandingRequests changes only atomically.
struct AdapterExtension {
  ExtensionHeader Header;
  DEVICE_OBJECT* UnderlyingDevice = nullptr;
  uint32_t AdapterCode = 0;
  uint32_t BusNumber = 0;  // nothing sets it: always 0
  DEVICE_OBJECT* LowerDevice = nullptr;
  DEVICE_OBJECT* ChildSlots[kChildSlots] = {};
  uint32_t ChildCount = 0;
  ResourceCopy ResourceRecord[2] = {};  // raw, translated
  FAST_MUTEX ChildLock;
  // Requests in progress plus a bias of 1 held for the adapter's life.
  std::atomic<int32_t> OutstandingRequests{1};
  KEVENT RemoveEvent;            // auto-reset: the count reached 0
  KEVENT StopIdleEvent;          // auto-reset: the count fell back to the bias
  UNICODE_STRING InterfaceName;  // the device interface's link name; null buffer when none
  WMILIB_CONTEXT WmiInfo;
  uint32_t WmiDataValue = 0;
  uint32_t AdapterVariant = 0;  // nothing sets it: always 0
  uint32_t PortCount = 0;       // "MaxPort" as read at AddDevice
};

// A child's record. Everything but the head's state, the power states and
// InterfaceReferences is written once, at creation, under the adapter's
// ChildLock. InterfaceReferences changes only atomically, from any context.
struct ChildExtension {
  ExtensionHeader Header;
  DEVICE_OBJECT* Parent = nullptr;  // the adapter
  char16_t DeviceId[30] = {};
  char16_t HardwareIds[32] = {};    // a multi-string
  char16_t CompatibleIds[30] = {};  // a multi-string
  char16_t InstanceId[18] = {};
  uint32_t ChildIndex = 0;
  uint32_t UiNumber = 0;
  std::atomic<int32_t> InterfaceReferences{0};
};

static_assert(std::is_standard_layout_v<AdapterExtension> &&
                  offsetof(AdapterExtension, Header) == 0,
              "the adapter's record begins with the head");
static_assert(std::is_standard_layout_v<ChildExtension> && offsetof(ChildExtension, Header) == 0,
              "a child's record begins with the head");

// What a child fills for IRP_MN_QUERY_INTERFACE: the standard head, then
// three function slots, of which the second is left as the caller set it.
using PQUERY_PORT_RESOURCES = bool (*)(void* context, void* record);
using PCLEAR_RECORD = bool (*)(void* context, void* record);
struct ChildInterface {
  uint16_t Size = 0;
  uint16_t Version = 0;
  void* Context = nullptr;
  platform::PINTERFACE_REFERENCE InterfaceReference = nullptr;
  platform::PINTERFACE_DEREFERENCE InterfaceDereference = nullptr;
  PQUERY_PORT_RESOURCES QueryPortResources = nullptr;
  void* SecondSlot = nullptr;
  PCLEAR_RECORD ClearRecord = nullptr;
};

// The driver-wide record: a copy of the registry path the driver was
// started with, for WMI. Its text follows the record in the same block.
struct BusDriverState {
  UNICODE_STRING RegistryPath;
};

inline ExtensionHeader& header_of(DEVICE_OBJECT* device) {
  return *static_cast<ExtensionHeader*>(device->DeviceExtension);
}
inline AdapterExtension& adapter_of(DEVICE_OBJECT* device) {
  return *static_cast<AdapterExtension*>(device->DeviceExtension);
}
inline ChildExtension& child_of(DEVICE_OBJECT* device) {
  return *static_cast<ChildExtension*>(device->DeviceExtension);
}
inline Kernel& kernel_of(DEVICE_OBJECT* device) {
  return *device->DriverObject->kernel;
}
inline BusDriverState& driver_state(DEVICE_OBJECT* device) {
  return *static_cast<BusDriverState*>(device->DriverObject->DriverExtension);
}

}  // namespace velto::busdriver
