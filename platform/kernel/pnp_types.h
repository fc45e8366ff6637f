// The records that Plug and Play, power and WMI requests carry between the
// system and a driver: GUIDs, relation lists, identifier and text types,
// device capabilities, bus information, query-interface records, hardware
// resource lists, power states, and the minor function codes of the three
// request kinds. They keep the system's names and numbering, because a bus
// driver's answers are defined in those terms; where the system lays a record
// out with a trailing array of unknown length, the record here says how its
// entries are reached instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto::platform {

struct DEVICE_OBJECT;

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend bool operator==(const GUID&, const GUID&) = default;
};

// "{D0D1A9DB-334F-4E90-8032-6E4D3D45D60B}": braces, upper-case hex digits.
std::u16string guid_text(const GUID& guid);

// --- minor functions ----------------------------------------------------------

namespace IRP_MN {
// IRP_MJ_PNP
inline constexpr uint8_t START_DEVICE = 0x00;
inline constexpr uint8_t QUERY_REMOVE_DEVICE = 0x01;
inline constexpr uint8_t REMOVE_DEVICE = 0x02;
inline constexpr uint8_t CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr uint8_t STOP_DEVICE = 0x04;
inline constexpr uint8_t QUERY_STOP_DEVICE = 0x05;
inline constexpr uint8_t CANCEL_STOP_DEVICE = 0x06;
inline constexpr uint8_t QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr uint8_t QUERY_INTERFACE = 0x08;
inline constexpr uint8_t QUERY_CAPABILITIES = 0x09;
inline constexpr uint8_t QUERY_RESOURCES = 0x0A;
inline constexpr uint8_t QUERY_RESOURCE_REQUIREMENTS = 0x0B;
inline constexpr uint8_t QUERY_DEVICE_TEXT = 0x0C;
inline constexpr uint8_t FILTER_RESOURCE_REQUIREMENTS = 0x0D;
inline constexpr uint8_t READ_CONFIG = 0x0F;
inline constexpr uint8_t WRITE_CONFIG = 0x10;
inline constexpr uint8_t EJECT = 0x11;
inline constexpr uint8_t SET_LOCK = 0x12;
inline constexpr uint8_t QUERY_ID = 0x13;
inline constexpr uint8_t QUERY_PNP_DEVICE_STATE = 0x14;
inline constexpr uint8_t QUERY_BUS_INFORMATION = 0x15;
inline constexpr uint8_t DEVICE_USAGE_NOTIFICATION = 0x16;
inline constexpr uint8_t SURPRISE_REMOVAL = 0x17;
inline constexpr uint8_t PNP_MAXIMUM = SURPRISE_REMOVAL;
// IRP_MJ_POWER
inline constexpr uint8_t WAIT_WAKE = 0x00;
inline constexpr uint8_t POWER_SEQUENCE = 0x01;
inline constexpr uint8_t SET_POWER = 0x02;
inline constexpr uint8_t QUERY_POWER = 0x03;
// IRP_MJ_SYSTEM_CONTROL (WMI)
inline constexpr uint8_t QUERY_ALL_DATA = 0x00;
inline constexpr uint8_t QUERY_SINGLE_INSTANCE = 0x01;
inline constexpr uint8_t CHANGE_SINGLE_INSTANCE = 0x02;
inline constexpr uint8_t CHANGE_SINGLE_ITEM = 0x03;
inline constexpr uint8_t ENABLE_EVENTS = 0x04;
inline constexpr uint8_t DISABLE_EVENTS = 0x05;
inline constexpr uint8_t ENABLE_COLLECTION = 0x06;
inline constexpr uint8_t DISABLE_COLLECTION = 0x07;
inline constexpr uint8_t REGINFO = 0x08;
inline constexpr uint8_t EXECUTE_METHOD = 0x09;
}  // namespace IRP_MN

// --- relations, identifiers, texts ----------------------------------------------

enum class DEVICE_RELATION_TYPE : uint32_t {
  BusRelations = 0,
  EjectionRelations = 1,
  PowerRelations = 2,
  RemovalRelations = 3,
  TargetDeviceRelation = 4,
  SingleBusRelations = 5,
};

// A relations list: Count, then Count device object pointers. It is one pool
// block of relations_bytes(Count); whoever receives it with a request owns
// the block and one reference on every entry.
struct DEVICE_RELATIONS {
  uint32_t Count = 0;
  uint32_t Reserved = 0;  // keeps the entries pointer-aligned
};
constexpr size_t relations_bytes(uint32_t count) {
  return sizeof(DEVICE_RELATIONS) + size_t{count} * sizeof(DEVICE_OBJECT*);
}
inline DEVICE_OBJECT** relations_objects(DEVICE_RELATIONS& relations) {
  return reinterpret_cast<DEVICE_OBJECT**>(reinterpret_cast<char*>(&relations) +
                                           sizeof(DEVICE_RELATIONS));
}

enum class BUS_QUERY_ID_TYPE : uint32_t {
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4,
  BusQueryContainerID = 5,
};

enum class DEVICE_TEXT_TYPE : uint32_t {
  DeviceTextDescription = 0,
  DeviceTextLocationInformation = 1,
};

enum class DEVICE_USAGE_NOTIFICATION_TYPE : uint32_t {
  DeviceUsageTypeUndefined = 0,
  DeviceUsageTypePaging = 1,
  DeviceUsageTypeHibernation = 2,
  DeviceUsageTypeDumpFile = 3,
};

enum class INTERFACE_TYPE : int32_t { Internal = 0, PNPBus = 15 };

struct PNP_BUS_INFORMATION {
  GUID BusTypeGuid;
  INTERFACE_TYPE LegacyBusType = INTERFACE_TYPE::Internal;
  uint32_t BusNumber = 0;
};

// --- power --------------------------------------------------------------------------

enum class SYSTEM_POWER_STATE : uint32_t {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7,
};

enum class DEVICE_POWER_STATE : uint32_t {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5,
};

enum class POWER_STATE_TYPE : uint32_t { SystemPowerState = 0, DevicePowerState = 1 };

union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};

enum class POWER_ACTION : uint32_t { PowerActionNone = 0, PowerActionSleep = 2 };

// --- capabilities ----------------------------------------------------------------------

// The flags word keeps the system's bit order, so that "the flags after
// NoDisplayInUI" means the same bits as on the system.
struct DEVICE_CAPABILITIES {
  uint16_t Size = 0;
  uint16_t Version = 0;
  uint32_t DeviceD1 : 1 = 0;
  uint32_t DeviceD2 : 1 = 0;
  uint32_t LockSupported : 1 = 0;
  uint32_t EjectSupported : 1 = 0;
  uint32_t Removable : 1 = 0;
  uint32_t DockDevice : 1 = 0;
  uint32_t UniqueID : 1 = 0;
  uint32_t SilentInstall : 1 = 0;
  uint32_t RawDeviceOK : 1 = 0;
  uint32_t SurpriseRemovalOK : 1 = 0;
  uint32_t WakeFromD0 : 1 = 0;
  uint32_t WakeFromD1 : 1 = 0;
  uint32_t WakeFromD2 : 1 = 0;
  uint32_t WakeFromD3 : 1 = 0;
  uint32_t HardwareDisabled : 1 = 0;
  uint32_t NonDynamic : 1 = 0;
  uint32_t WarmEjectSupported : 1 = 0;
  uint32_t NoDisplayInUI : 1 = 0;
  uint32_t Reserved1 : 1 = 0;
  uint32_t WakeFromInterrupt : 1 = 0;
  uint32_t SecureDevice : 1 = 0;
  uint32_t ChildOfVgaEnabledBridge : 1 = 0;
  uint32_t DecodeIoOnBoot : 1 = 0;
  uint32_t Reserved : 9 = 0;
  uint32_t Address = 0;
  uint32_t UINumber = 0;
  DEVICE_POWER_STATE DeviceState[7] = {};  // indexed by SYSTEM_POWER_STATE
  SYSTEM_POWER_STATE SystemWake = SYSTEM_POWER_STATE::PowerSystemUnspecified;
  DEVICE_POWER_STATE DeviceWake = DEVICE_POWER_STATE::PowerDeviceUnspecified;
  uint32_t D1Latency = 0;
  uint32_t D2Latency = 0;
  uint32_t D3Latency = 0;
};

// --- query interface ----------------------------------------------------------------

using PINTERFACE_REFERENCE = void (*)(void* context);
using PINTERFACE_DEREFERENCE = void (*)(void* context);

// The head every queried interface begins with; the caller sets Size and
// Version, the driver fills the rest (and whatever follows the head).
struct INTERFACE {
  uint16_t Size = 0;
  uint16_t Version = 0;
  void* Context = nullptr;
  PINTERFACE_REFERENCE InterfaceReference = nullptr;
  PINTERFACE_DEREFERENCE InterfaceDereference = nullptr;
};

// --- hardware resources ---------------------------------------------------------------

enum class CM_RESOURCE_TYPE : uint8_t {
  CmResourceTypeNull = 0,
  CmResourceTypePort = 1,
  CmResourceTypeInterrupt = 2,
  CmResourceTypeMemory = 3,
  CmResourceTypeDma = 4,
  CmResourceTypeDeviceSpecific = 5,
};

// A physical address as two 32-bit halves, so that a port or memory range
// (address and length) is 12 bytes, as the resource records keep it.
struct PHYSICAL_ADDRESS {
  uint32_t LowPart = 0;
  int32_t HighPart = 0;
};

// The resource data of one descriptor: 12 bytes, read as a port or memory
// range or as an interrupt.
union CM_RESOURCE_DATA {
  struct {
    PHYSICAL_ADDRESS Start;
    uint32_t Length;
  } Port;
  struct {
    PHYSICAL_ADDRESS Start;
    uint32_t Length;
  } Memory;
  struct {
    uint32_t Level;
    uint32_t Vector;
    uint32_t Affinity;
  } Interrupt;
  uint8_t Bytes[12];
};
static_assert(sizeof(CM_RESOURCE_DATA) == 12, "resource data is 12 bytes");

struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  CM_RESOURCE_TYPE Type = CM_RESOURCE_TYPE::CmResourceTypeNull;
  uint8_t ShareDisposition = 0;
  uint16_t Flags = 0;
  CM_RESOURCE_DATA u{};
};

struct CM_PARTIAL_RESOURCE_LIST {
  uint16_t Version = 1;
  uint16_t Revision = 1;
  uint32_t Count = 0;
  const CM_PARTIAL_RESOURCE_DESCRIPTOR* PartialDescriptors = nullptr;  // Count entries
};

struct CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType = INTERFACE_TYPE::Internal;
  uint32_t BusNumber = 0;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};

struct CM_RESOURCE_LIST {
  uint32_t Count = 0;
  const CM_FULL_RESOURCE_DESCRIPTOR* List = nullptr;  // Count entries
};

// --- the registry of a device ----------------------------------------------------------

// IoOpenDeviceRegistryKey: which of a device's keys.
inline constexpr uint32_t PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr uint32_t PLUGPLAY_REGKEY_DRIVER = 2;

enum class KEY_VALUE_INFORMATION_CLASS : uint32_t {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

// KeyValueFullInformation: this head, then the value's name (NameLength
// bytes of UTF-16, no terminator), then the data at DataOffset.
struct KEY_VALUE_FULL_INFORMATION {
  uint32_t TitleIndex = 0;
  uint32_t Type = 0;
  uint32_t DataOffset = 0;
  uint32_t DataLength = 0;
  uint32_t NameLength = 0;
};
inline char16_t* key_value_name(KEY_VALUE_FULL_INFORMATION& info) {
  return reinterpret_cast<char16_t*>(reinterpret_cast<char*>(&info) +
                                     sizeof(KEY_VALUE_FULL_INFORMATION));
}

// An open registry key; the kernel owns what it points at.
struct RegistryKey;
using HANDLE = RegistryKey*;

// --- WMI registration -------------------------------------------------------------------

inline constexpr uint32_t WMIREG_ACTION_REGISTER = 1;
inline constexpr uint32_t WMIREG_ACTION_DEREGISTER = 2;
inline constexpr uint32_t WMIREG_FLAG_INSTANCE_PDO = 0x00000020;

}  // namespace velto::platform
