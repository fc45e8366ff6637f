// Power and WMI: what a child records and reports for each power request,
// the adapter passing power down untouched, and the adapter's one WMI data
// block: queries with room and without, writes of the block and of an item,
// requests the library does not complete, and the registration record.
#include <cstring>

#include "busdriver/bus_fixture.h"

namespace velto::busdriver::testing {
namespace {

using namespace platform;

// Only the member that matches the request's type is filled, over a zeroed value; set_child_power
// looks at the type first and then reads that one member.
POWER_STATE device_state(DEVICE_POWER_STATE s) {
  POWER_STATE p{};
  p.DeviceState = s;
  return p;
}
POWER_STATE system_state(SYSTEM_POWER_STATE s) {
  POWER_STATE p{};
  p.SystemState = s;
  return p;
}

// One request to a child and everything it should leave behind. A child starts at D0 and Working,
// so a row that expects those two values says the request changed nothing.
struct PowerCase {
  const char* name;
  uint8_t minor;
  POWER_STATE_TYPE type;
  POWER_STATE state;
  NTSTATUS status;
  DEVICE_POWER_STATE device_after;
  SYSTEM_POWER_STATE system_after;
  uint32_t reports;  // PoSetPowerState calls for the child
};

constexpr auto D0 = DEVICE_POWER_STATE::PowerDeviceD0;
constexpr auto Working = SYSTEM_POWER_STATE::PowerSystemWorking;

// Only a set changes state, and only a device set is reported. SetDeviceD3 stores D3 and makes one
// report, while SetSystemSleeping stores its state and makes none. Type 7 matches neither branch
// of set_child_power, so the request keeps the status it came with. The query asks about D3 and
// succeeds, yet D0 stays. The last two rows are neither set nor query, so their status is also
// left alone.
const PowerCase kChildPower[] = {
    {"SetDeviceD3", IRP_MN::SET_POWER, POWER_STATE_TYPE::DevicePowerState,
     device_state(DEVICE_POWER_STATE::PowerDeviceD3), STATUS_SUCCESS,
     DEVICE_POWER_STATE::PowerDeviceD3, Working, 1},
    {"SetSystemSleeping", IRP_MN::SET_POWER, POWER_STATE_TYPE::SystemPowerState,
     system_state(SYSTEM_POWER_STATE::PowerSystemSleeping3), STATUS_SUCCESS, D0,
     SYSTEM_POWER_STATE::PowerSystemSleeping3, 0},
    {"SetOfAnotherType", IRP_MN::SET_POWER, static_cast<POWER_STATE_TYPE>(7),
     device_state(DEVICE_POWER_STATE::PowerDeviceD3), STATUS_NOT_SUPPORTED, D0, Working, 0},
    {"QueryAlwaysSucceeds", IRP_MN::QUERY_POWER, POWER_STATE_TYPE::DevicePowerState,
     device_state(DEVICE_POWER_STATE::PowerDeviceD3), STATUS_SUCCESS, D0, Working, 0},
    {"WaitWakeIsNotAnswered", IRP_MN::WAIT_WAKE, POWER_STATE_TYPE::DevicePowerState,
     device_state(D0), STATUS_NOT_SUPPORTED, D0, Working, 0},
    {"PowerSequenceIsNotAnswered", IRP_MN::POWER_SEQUENCE, POWER_STATE_TYPE::DevicePowerState,
     device_state(D0), STATUS_NOT_SUPPORTED, D0, Working, 0},
};

class ChildPower : public BusFixture, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(ChildPower, IsRecordedReportedAndNeverRefused) {
  const PowerCase& c = GetParam();
  DeviceNode* node = started_adapter(1);
  ASSERT_NE(node, nullptr);
  DEVICE_OBJECT* child = pnp_->children(node).at(0)->pdo;
  // Taken after the start, so that the comparison at the end covers the child's request alone.
  const RootBusCounts before = root_bus::Counts(node->pdo);
  // The request arrives already holding STATUS_NOT_SUPPORTED. A row that expects that value thus
  // shows the child left the status as it was, and a row that expects success shows the child
  // wrote it.
  const RequestResult result = send().send(
      child, IRP_MJ::POWER, c.minor,
      [&](IRP& irp) {
        irp.Parameters.Power.Type = c.type;
        irp.Parameters.Power.State = c.state;
      },
      STATUS_NOT_SUPPORTED, SendTo::kThisDevice);
  EXPECT_EQ(result.io_status.Status, c.status);
  EXPECT_EQ(result.returned, c.status);
  // The power manager holds back the next power request until this call, so it must come exactly
  // once, also for requests the child does not answer.
  EXPECT_EQ(result.power_next_started, 1);
  EXPECT_EQ(child_of(child).Header.DevicePowerState.load(), c.device_after);
  EXPECT_EQ(child_of(child).Header.SystemPowerState.load(), c.system_after);
  const auto reported = kernel().reported_power_state(child);
  // A child that has reported nothing may have no entry at all, which counts as zero reports.
  EXPECT_EQ(reported ? reported->device_reports : 0u, c.reports);
  if (c.reports) {
    EXPECT_EQ(reported->device, c.device_after);
  }
  // A child completes its power requests itself; none may travel on to the device below the
  // adapter.
  EXPECT_EQ(root_bus::Counts(node->pdo).power, before.power);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Power, ChildPower, ::testing::ValuesIn(kChildPower),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusFixture, TheAdapterPassesPowerDownInEveryStateAndKeepsItsOwn) {
  DeviceNode* node = nullptr;
  ASSERT_EQ(add(&node), STATUS_SUCCESS);
  for (int round = 0; round < 2; ++round) {  // not started, then started
    const RequestResult result = send().set_power(node->pdo, POWER_STATE_TYPE::DevicePowerState,
                                                  device_state(DEVICE_POWER_STATE::PowerDeviceD3));
    EXPECT_EQ(result.io_status.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.power_next_started, 1);
    // The count accumulates over both rounds: 1 after the first request, 2 after the second.
    EXPECT_EQ(root_bus::Counts(node->pdo).power, round + 1u);
    // The request asked for D3. D0 here, and in the power manager's record below, shows that the
    // adapter neither stored nor reported it.
    EXPECT_EQ(adapter(node).Header.DevicePowerState.load(), D0);
    EXPECT_EQ(kernel().reported_power_state(fdo(node))->device, D0);
    // Back to the bias of 1: the count rises to 2 while the request is passed down and must fall
    // again, or a later removal would wait for a request that has already ended.
    EXPECT_EQ(adapter(node).OutstandingRequests.load(), 1);
    if (round == 0) {
      ASSERT_EQ(pnp_->start(node), STATUS_SUCCESS);
    }
  }
  // Children made later take the adapter's states, which stayed.
  const DEVICE_OBJECT* child = pnp_->children(node).at(0)->pdo;
  EXPECT_EQ(child_of(const_cast<DEVICE_OBJECT*>(child)).Header.DevicePowerState.load(), D0);
}

// --- WMI --------------------------------------------------------------------------------

struct WmiCase {
  const char* name;
  uint8_t minor;
  bool other_provider;
  const GUID* block;
  // Sent as the request's buffer; its size sets how much room a query has.
  std::vector<uint8_t> buffer;
  NTSTATUS status;
  // For a query this is the size of the data, also when it did not fit.
  uintptr_t information;
  bool reaches_lower;
};

// The 0xEE filling makes a zero found later proof that the query wrote it.
std::vector<uint8_t> query_buffer(uint32_t data_bytes) {
  return std::vector<uint8_t>(sizeof(WMI_QUERY_HEAD) + data_bytes, 0xEE);
}
std::vector<uint8_t> item_buffer() {
  std::vector<uint8_t> b(sizeof(WMI_ITEM_HEAD) + 4, 0x11);
  return b;
}

const GUID kOtherBlock{9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};

// The block's data is 4 bytes. Room for 8 or 4 succeeds with Information 4; room for 2 fails, and
// Information still gives the 4 that are needed. Writing the whole block succeeds but must not
// change it, while writing an item is refused as read-only. Only the last two rows travel to the
// device below, so their status is the one they get there.
const WmiCase kWmiCases[] = {
    {"QueryWithRoom", IRP_MN::QUERY_ALL_DATA, false, &kWmiDataBlock, query_buffer(8),
     STATUS_SUCCESS, 4, false},
    {"QuerySingleInstanceWithRoom", IRP_MN::QUERY_SINGLE_INSTANCE, false, &kWmiDataBlock,
     query_buffer(4), STATUS_SUCCESS, 4, false},
    {"QueryWithTwoBytes", IRP_MN::QUERY_ALL_DATA, false, &kWmiDataBlock, query_buffer(2),
     STATUS_BUFFER_TOO_SMALL, 4, false},
    {"WriteOfTheBlock", IRP_MN::CHANGE_SINGLE_INSTANCE, false, &kWmiDataBlock,
     std::vector<uint8_t>{1, 2, 3, 4}, STATUS_SUCCESS, 0, false},
    {"WriteOfAnItem", IRP_MN::CHANGE_SINGLE_ITEM, false, &kWmiDataBlock, item_buffer(),
     STATUS_WMI_READ_ONLY, 0, false},
    {"AnotherBlock", IRP_MN::QUERY_ALL_DATA, false, &kOtherBlock, query_buffer(8),
     STATUS_WMI_GUID_NOT_FOUND, 0, false},
    {"EventsAreLeftToTheAdapter",
     IRP_MN::ENABLE_EVENTS,
     false,
     &kWmiDataBlock,
     {},
     STATUS_SUCCESS,
     0,
     false},
    {"AMethodIsLeftToTheAdapter",
     IRP_MN::EXECUTE_METHOD,
     false,
     &kWmiDataBlock,
     {},
     STATUS_INVALID_DEVICE_REQUEST,
     0,
     false},
    {"AnotherProviderIsPassedDown", IRP_MN::QUERY_ALL_DATA, true, &kWmiDataBlock, query_buffer(8),
     STATUS_NOT_SUPPORTED, 0, true},
    {"NotAWmiRequestIsPassedDown", 0x0B, false, &kWmiDataBlock, query_buffer(8),
     STATUS_NOT_SUPPORTED, 0, true},
};

class Wmi : public BusFixture, public ::testing::WithParamInterface<WmiCase> {
 protected:
  RequestResult query(DeviceNode* node, std::vector<uint8_t>& buffer, uint8_t minor,
                      const GUID* block, bool other_provider = false) {
    // A WMI request names its target by device object address, and 1 is never the adapter's.
    const uintptr_t provider = other_provider ? 1 : reinterpret_cast<uintptr_t>(fdo(node));
    return send().wmi(node->pdo, minor, provider, block, buffer);
  }
};

TEST_P(Wmi, TheDataBlockHoldsZeroAndCannotBeChanged) {
  const WmiCase& c = GetParam();
  DeviceNode* node = started_adapter(1);
  ASSERT_NE(node, nullptr);
  // The request works in this copy, because the row itself is const.
  std::vector<uint8_t> buffer = c.buffer;
  const RequestResult result = query(node, buffer, c.minor, c.block, c.other_provider);
  EXPECT_EQ(result.io_status.Status, c.status);
  EXPECT_EQ(result.returned, c.status);
  EXPECT_EQ(result.io_status.Information, c.information);
  EXPECT_EQ(root_bus::Counts(node->pdo).system_control, c.reaches_lower ? 1u : 0u);
  EXPECT_EQ(adapter(node).OutstandingRequests.load(), 1);
  // Only the successful queries return data to check: the short query fails on status, and the
  // accepted write has Information 0.
  if (c.status == STATUS_SUCCESS && c.information == 4) {
    WMI_QUERY_HEAD head;
    std::memcpy(&head, buffer.data(), sizeof head);
    EXPECT_EQ(head.InstanceLength, 4u);
    EXPECT_EQ(head.DataBytes, 4u);
    uint32_t value = 0xFFFFFFFF;
    std::memcpy(&value, buffer.data() + sizeof head, 4);
    EXPECT_EQ(value, 0u);
  }
  // Whatever came before, the block still reads 0.
  std::vector<uint8_t> after = query_buffer(4);
  // For the row that writes 1, 2, 3, 4, a stored value would show up here as nonzero.
  EXPECT_EQ(query(node, after, IRP_MN::QUERY_ALL_DATA, &kWmiDataBlock).io_status.Status,
            STATUS_SUCCESS);
  uint32_t value = 0xFFFFFFFF;
  std::memcpy(&value, after.data() + sizeof(WMI_QUERY_HEAD), 4);
  EXPECT_EQ(value, 0u);
}

INSTANTIATE_TEST_SUITE_P(Wmi, Wmi, ::testing::ValuesIn(kWmiCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusFixture, TheRegistrationNamesTheInstanceAfterThePhysicalDevice) {
  DeviceNode* node = started_adapter(1);
  ASSERT_NE(node, nullptr);
  std::vector<uint8_t> buffer(sizeof(WMI_REGINFO));
  const RequestResult result = send().wmi(node->pdo, IRP_MN::REGINFO,
                                          reinterpret_cast<uintptr_t>(fdo(node)), nullptr, buffer);
  ASSERT_EQ(result.io_status.Status, STATUS_SUCCESS);
  WMI_REGINFO info;
  std::memcpy(&info, buffer.data(), sizeof info);
  // With this flag WMI derives the instance names from the physical device, so Pdo must be filled
  // in as well.
  EXPECT_EQ(info.RegFlags, WMIREG_FLAG_INSTANCE_PDO);
  EXPECT_EQ(info.GuidCount, 1u);
  EXPECT_EQ(info.Pdo, node->pdo);
  EXPECT_EQ(std::u16string_view(info.RegistryPath), kBusServicePath);
  EXPECT_EQ(std::u16string_view(info.MofResourceName), u"MofResourceName");
  EXPECT_EQ(std::u16string_view(info.InstanceName), u"");
}

TEST_F(BusFixture, AChildCompletesWmiRequestsAsTheyCame) {
  DeviceNode* node = started_adapter(1);
  ASSERT_NE(node, nullptr);
  DEVICE_OBJECT* child = pnp_->children(node).at(0)->pdo;
  std::vector<uint8_t> buffer(sizeof(WMI_REGINFO), 0xEE);
  const RequestResult result =
      send().wmi(child, IRP_MN::REGINFO, reinterpret_cast<uintptr_t>(child), nullptr, buffer);
  EXPECT_EQ(result.io_status.Status, STATUS_NOT_SUPPORTED);
  // Not one byte of the filling may change: the child writes no registration of its own.
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), static_cast<long>(buffer.size()));
  EXPECT_EQ(root_bus::Counts(node->pdo).system_control, 0u);
}

// The library only passes index 0 for the one block registered; the routines
// still answer another index as unknown.
TEST_F(BusFixture, TheRoutinesAnswerAnUnknownBlockIndexAsNotFound) {
  DeviceNode* node = started_adapter(1);
  ASSERT_NE(node, nullptr);
  DEVICE_OBJECT* device = fdo(node);
  uint8_t buffer[8] = {};
  uint32_t lengths[1] = {};
  // Round 0 queries, round 1 sets the block and round 2 sets an item, each called directly with
  // block index 1.
  for (int routine = 0; routine < 3; ++routine) {
    IRP* irp = kernel().allocate_irp();
    irp->MajorFunction = IRP_MJ::SYSTEM_CONTROL;
    irp->MinorFunction = routine == 0 ? IRP_MN::QUERY_ALL_DATA : IRP_MN::CHANGE_SINGLE_ITEM;
    NTSTATUS status = STATUS_SUCCESS;
    if (routine == 0) status = QueryWmiDataBlock(device, irp, 1, 0, 1, lengths, 8, buffer);
    if (routine == 1) status = SetWmiDataBlock(device, irp, 1, 0, 8, buffer);
    if (routine == 2) status = SetWmiDataItem(device, irp, 1, 0, 1, 8, buffer);
    EXPECT_EQ(status, STATUS_WMI_GUID_NOT_FOUND) << routine;
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    // The routine completes the request itself even when it refuses the index; the test still owns
    // the memory and frees it.
    EXPECT_TRUE(irp->completed.load());
    kernel().free_irp(irp);
  }
}

}  // namespace
}  // namespace velto::busdriver::testing
