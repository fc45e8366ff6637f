// Driver entry and AddDevice: the single-adapter rule in "ChkFlag", what a
// failure at each step leaves behind, the adapter's record as AddDevice
// fills it, and the refusal of open and close.
#include "busdriver/bus_fixture.h"
#include "platform/kernel/io_manager.h"

namespace velto::busdriver::testing {
namespace {

using namespace platform;
using ::testing::IsEmpty;

// Puts the driver's entry and AddDevice through the fixture's load, add and unload, and judges
// them by what they leave in the store, the kernel's counters and the adapter's record. The flag
// lives in the store and so outlasts a device: a test that needs a second accepted adapter must
// unload and load in between. Tables drive the cases that differ only in their input, namely the
// failing steps, the adapter codes and the port counts. Allocation failures come from a hook on
// the kernel, which a test sets just before the call that is to fail and clears right after it.
class Startup : public BusFixture {};

TEST_F(Startup, OneAdapterIsAcceptedPerLoadOfTheDriver) {
  EXPECT_EQ(chk_flag(), 0u);
  DeviceNode* first = nullptr;
  ASSERT_EQ(add(&first), STATUS_SUCCESS);
  EXPECT_EQ(chk_flag(), 256u);
  const size_t devices = kernel().live_device_objects();
  DeviceNode* second = nullptr;
  // The refusal comes before AddDevice creates a device, so the count of live objects taken above
  // must not move.
  EXPECT_EQ(add(&second), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(kernel().live_device_objects(), devices);
  EXPECT_EQ(chk_flag(), 256u);
  ASSERT_EQ(pnp_->remove(first), STATUS_SUCCESS);
  EXPECT_EQ(add(&second), STATUS_DEVICE_CONFIGURATION_ERROR);  // still the same load
  // Only the driver's entry writes 0, so it takes a fresh load, not the removal above, to make
  // room for another adapter.
  unload();
  ASSERT_EQ(load(), STATUS_SUCCESS);
  EXPECT_EQ(chk_flag(), 0u);
  EXPECT_EQ(add(&second), STATUS_SUCCESS);
}

TEST_F(Startup, AMissingFlagCountsAsZero) {
  // With the value gone, the read falls back to 0, which differs from 256; AddDevice goes on and
  // its own write creates the value again.
  ASSERT_TRUE(store().delete_value(kService, "ChkFlag"));
  DeviceNode* node = nullptr;
  EXPECT_EQ(add(&node), STATUS_SUCCESS);
  EXPECT_EQ(chk_flag(), 256u);
}

// One failing step of AddDevice: either the installation lacks something or `refuse` picks the
// allocation to fail; a null `refuse` fails none. `status` must come back from AddDevice
// unchanged.
struct AddFailure {
  const char* name;
  Installation installation;
  // Which allocation of the kernel's to refuse.
  bool (*refuse)(POOL_TYPE, size_t bytes, uint32_t tag);
  NTSTATUS status;
};

// The rows follow AddDevice's order: creating the device, opening the driver key, registering the
// interface, registering with WMI. The first leaves no device to undo, the second only deletes it,
// and the last two also have to detach it.
const AddFailure kAddFailures[] = {
    {"NoAdapterDevice",
     {},
     [](POOL_TYPE, size_t bytes, uint32_t) {
       return bytes == sizeof(DEVICE_OBJECT) + sizeof(AdapterExtension);
     },
     STATUS_INSUFFICIENT_RESOURCES},
    {"NoDriverKey", Installation{.driver_key = false}, nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
    {"NoDeviceInterface",
     {},
     [](POOL_TYPE, size_t, uint32_t tag) { return tag == make_pool_tag("DIfc"); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"NoWmiRegistration",
     {},
     [](POOL_TYPE, size_t, uint32_t tag) { return tag == make_pool_tag("WmiR"); },
     STATUS_INSUFFICIENT_RESOURCES},
};

class AddFailures : public BusFixture, public ::testing::WithParamInterface<AddFailure> {};

TEST_P(AddFailures, LeaveTheFlagSetAndNothingBehind) {
  const AddFailure& c = GetParam();
  // The driver is already loaded here, so the hook meets only the allocations made from the add
  // onwards.
  if (c.refuse) kernel().allocation_faults().fail_if = c.refuse;
  DeviceNode* node = nullptr;
  EXPECT_EQ(add(&node, c.installation), c.status);
  // Cleared before the second add below, so that its refusal can come only from the flag.
  kernel().allocation_faults().fail_if = {};
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(chk_flag(), 256u);
  EXPECT_EQ(kernel().live_device_objects(), 0u);
  EXPECT_EQ(kernel().live_pool_blocks(kPoolTag), 1u);  // the driver's path copy
  EXPECT_FALSE(kernel().wmi_stats().registrations > kernel().wmi_stats().deregistrations);
  // A registered interface may leave its record behind, but no failed add may leave one enabled.
  for (const auto& record : kernel().device_interfaces()) EXPECT_FALSE(record.enabled);
  // The flag was written before the step that failed, so even a failed add uses up this load's
  // single adapter.
  EXPECT_EQ(add(&node), STATUS_DEVICE_CONFIGURATION_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Startup, AddFailures, ::testing::ValuesIn(kAddFailures),
                         [](const auto& info) { return std::string(info.param.name); });

struct CodeCase {
  const char* name;
  Installation installation;
  uint32_t code;
};

// The value's type is not looked at, only its length. The bytes are copied to the start of a
// zeroed field, low byte first: 34 12 gives 0x1234 with the upper half still 0. Five bytes or the
// eight-letter text overrun the query's room for 4, the query fails and the code stays 0.
const CodeCase kCodes[] = {
    {"ThisSystemsAdapter", {}, kAdapterCode},
    {"TwoBytesOfBinaryFillTheLowHalf",
     Installation{.type = layout::ValueType::REG_BINARY, .data = {0x34, 0x12}}, 0x1234},
    {"FourBytesOfBinary", Installation{.type = layout::ValueType::REG_BINARY, .data = {1, 2, 3, 4}},
     0x04030201},
    {"TextLongerThanFourBytes",
     Installation{.type = layout::ValueType::REG_SZ, .data = Store::sz_data("ABCDEFGH")}, 0},
    {"FiveBytesOfBinary",
     Installation{.type = layout::ValueType::REG_BINARY, .data = {1, 2, 3, 4, 5}}, 0},
    {"NoValue", Installation{.type = std::nullopt}, 0},
};

class AdapterCodes : public BusFixture, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(AdapterCodes, AreTakenOnlyWhenTheyFitInFourBytes) {
  DeviceNode* node = nullptr;
  // A missing or oversized code does not fail the add; it only leaves 0 in the record.
  ASSERT_EQ(add(&node, GetParam().installation), STATUS_SUCCESS);
  EXPECT_EQ(adapter(node).AdapterCode, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Startup, AdapterCodes, ::testing::ValuesIn(kCodes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Startup, AddDeviceFillsTheAdapterRecord) {
  DeviceNode* node = nullptr;
  ASSERT_EQ(add(&node), STATUS_SUCCESS);
  DEVICE_OBJECT* device = fdo(node);
  AdapterExtension& a = adapter(node);
  EXPECT_EQ(a.Header.Self, device);
  EXPECT_EQ(a.Header.IsAdapter, 1);
  EXPECT_EQ(a.Header.PnpState.load(), DevicePnpState::NotStarted);
  EXPECT_EQ(a.Header.SystemPowerState.load(), SYSTEM_POWER_STATE::PowerSystemWorking);
  EXPECT_EQ(a.Header.DevicePowerState.load(), DEVICE_POWER_STATE::PowerDeviceD0);
  ASSERT_TRUE(kernel().reported_power_state(device));
  EXPECT_EQ(kernel().reported_power_state(device)->device, DEVICE_POWER_STATE::PowerDeviceD0);
  // One report exactly: AddDevice tells the kernel of D0 once, while filling the record.
  EXPECT_EQ(kernel().reported_power_state(device)->device_reports, 1u);
  EXPECT_EQ(a.UnderlyingDevice, node->pdo);
  // Nothing else is attached above the physical device, so the attach returns that device itself.
  EXPECT_EQ(a.LowerDevice, node->pdo);
  EXPECT_EQ(a.BusNumber, 0u);
  EXPECT_EQ(a.AdapterVariant, 0u);
  EXPECT_EQ(a.PortCount, 8u);  // no "MaxPort"
  EXPECT_EQ(a.ChildCount, 0u);
  // The count starts at its bias of 1, meaning no request is in progress. The events must agree
  // with that: the stop event starts set, so a stop with no requests does not wait, and the remove
  // event stays clear until the count reaches 0.
  EXPECT_EQ(a.OutstandingRequests.load(), 1);
  EXPECT_TRUE(kernel().read_state_event(a.StopIdleEvent));
  EXPECT_FALSE(kernel().read_state_event(a.RemoveEvent));
  // Masking with both flags checks two things at once: the pagable flag was set and the
  // initializing flag was cleared.
  EXPECT_EQ(device->Flags & (DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING), DO_POWER_PAGABLE);
  EXPECT_EQ(device->DeviceType, DEVICE_TYPE::FILE_DEVICE_BUS_EXTENDER);
  EXPECT_TRUE(device->name.empty());
  EXPECT_EQ(view(a.InterfaceName),
            u"\\??\\ROOT#ZANIVBUS#0000#{D0D1A9DB-334F-4E90-8032-6E4D3D45D60B}");
  EXPECT_TRUE(kernel().wmi_registered(device));
  EXPECT_EQ(a.WmiDataValue, 0u);
  EXPECT_EQ(view(driver_state(device).RegistryPath), kBusServicePath);
  // The copy has room for a terminator: a path of 10 characters takes 20 bytes and gets a maximum
  // length of 22.
  EXPECT_EQ(driver_state(device).RegistryPath.MaximumLength, kBusServicePath.size() * 2 + 2);
}

struct PortCountCase {
  const char* name;
  std::optional<uint32_t> max_port;
  uint32_t port_count;
};

class PortCounts : public BusFixture, public ::testing::WithParamInterface<PortCountCase> {};

// The value is taken as it stands: 100 is not cut down, and a stored 0 stays 0, since the default
// of 8 replaces only a missing value.
TEST_P(PortCounts, AreReadFromMaxPortWithoutABound) {
  // Must be written before the add, because AddDevice reads the value while it fills the record.
  if (GetParam().max_port) set_service_dword(layout::kMaxPort, *GetParam().max_port);
  DeviceNode* node = nullptr;
  ASSERT_EQ(add(&node), STATUS_SUCCESS);
  EXPECT_EQ(adapter(node).PortCount, GetParam().port_count);
}

INSTANTIATE_TEST_SUITE_P(Startup, PortCounts,
                         ::testing::Values(PortCountCase{"Absent", std::nullopt, 8},
                                           PortCountCase{"Zero", 0, 0},
                                           PortCountCase{"Three", 3, 3},
                                           PortCountCase{"AboveTheTable", 100, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Startup, WithoutMemoryForThePathCopyTheDriverDoesNotLoad) {
  unload();
  // Seeds the flag with 256, so that the 0 found at the end can only have been written by the
  // failed load.
  set_service_dword(layout::kChkFlag, 256);
  kernel().allocation_faults().fail_if = [](POOL_TYPE, size_t, uint32_t tag) {
    return tag == kPoolTag;
  };
  EXPECT_EQ(load(), STATUS_INSUFFICIENT_RESOURCES);
  kernel().allocation_faults().fail_if = {};
  EXPECT_EQ(driver_, nullptr);
  EXPECT_EQ(chk_flag(), 0u);  // written before the copy was tried
}

TEST_F(Startup, OpenAndCloseAreRefusedOnEveryDevice) {
  DeviceNode* node = started_adapter(2);
  ASSERT_NE(node, nullptr);
  DEVICE_OBJECT* child = pnp_->children(node).at(0)->pdo;
  // The adapter and a child take different branches of the dispatch routine, the child's without
  // counting, yet the caller must see the same result.
  for (DEVICE_OBJECT* device : {fdo(node), child}) {
    for (const RequestResult& r :
         {send().create(device, SendTo::kThisDevice), send().close(device, SendTo::kThisDevice)}) {
      EXPECT_EQ(r.returned, STATUS_INVALID_DEVICE_REQUEST);
      EXPECT_EQ(r.io_status.Status, STATUS_INVALID_DEVICE_REQUEST);
      EXPECT_EQ(r.io_status.Information, 0u);
    }
  }
  // The same refusal by the route of an ordinary open, through the interface's name; no handle may
  // come of it.
  IoManager io(kernel());
  FileHandle* handle = nullptr;
  EXPECT_EQ(io.open(view(adapter(node).InterfaceName), 0, &handle), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(handle, nullptr);
  // Each open or close raised the adapter's count to 2 and lowered it again. Were one left
  // uncounted-down, a later stop would wait for it without end.
  EXPECT_EQ(adapter(node).OutstandingRequests.load(), 1);
}

}  // namespace
}  // namespace velto::busdriver::testing
