// Driver start-up and unload on the simulation kernel: how the store's values
// become ports and names, what happens when names or memory are missing, and
// that unload (or a start-up that fails) leaves nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/store_layout.h"
#include "platform/kernel/rtl.h"
#include "platform/sim/testing.h"
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {
namespace {

using platform::sim::SimTest;
using store::Store;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These paths carry the hive prefix because the layout constants are joined to it here, just as
// startup.cpp puts kMachinePrefix before kServicesPath.
const std::string kService = "HKLM\\" + std::string(layout::kPortServiceKey);
const std::string kChild = "HKLM\\" + std::string(layout::kFirstChildParametersKey);
const std::string kSerialComm = "HKLM\\" + std::string(layout::kSerialCommKey);

// Fixture for one driver instance at a time. A test writes store values first and then calls
// load(), since DriverEntry reads the configuration while it runs. driver_ is non-null exactly
// while a driver is loaded, and ds() depends on that.
class StartupTest : public SimTest {
 protected:
  // Only the service key is made here. The child key that holds PortName is left to each test,
  // because a missing key and a missing value give different first COM numbers.
  void SetUp() override {
    SimTest::SetUp();
    store().create_key(kService);
  }

  void set_dword(const std::string& key, const std::string& name, uint32_t v) {
    store().set_value(key, name, layout::ValueType::REG_DWORD, Store::dword_data(v));
  }
  void set_port_name(const std::string& text) {
    store().set_value(kChild, "PortName", layout::ValueType::REG_SZ, Store::sz_data(text));
  }

  // Returns DriverEntry's status. After a failed start-up driver_ is null, so a following unload()
  // does nothing.
  NTSTATUS load() {
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = kernel().load_driver(
        u"Veltop", u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Veltop", DriverEntry,
        &status, kPoolTag);
    return status;
  }

  // Clearing the pointer makes a second call harmless, which matters because TearDown calls this
  // again after tests that unload themselves.
  void unload() {
    if (driver_) kernel().unload_driver(driver_);
    driver_ = nullptr;
  }

  // The driver has to go before the simulation fixture is torn down, also when a failed ASSERT
  // left the test body early.
  void TearDown() override {
    unload();
    SimTest::TearDown();
  }

  // Valid only between a successful load() and unload(): release_driver destroys the DriverState
  // and frees its memory.
  DriverState& ds() { return driver_state(driver_); }

  // "\DosDevices\COM5" -> "\Device\vcserial2", for every DOS name.
  std::vector<std::string> dos_names() {
    std::vector<std::string> names;
    for (const auto& link : kernel().symbolic_links()) {
      names.push_back(platform::to_utf8(link) + " -> " +
                      platform::to_utf8(kernel().lookup(link).target));
    }
    // Sorted so that ElementsAre does not depend on enumeration order. The order is that of text,
    // so COM10 would come before COM3.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> serial_comm() {
    std::vector<std::string> values;
    // An absent key counts as no values, so expect_nothing_left accepts a removed key as well as
    // an empty one.
    if (!store().key_exists(kSerialComm)) return values;
    for (const auto& v : store().list_values(kSerialComm)) {
      // The suffix is the stored size in bytes: "COM3" with its NUL gives "/5", which would show a
      // lost terminator that the text alone hides.
      values.push_back(v.name + "=" + Store::as_text(v) + "/" + std::to_string(v.data.size()));
    }
    std::sort(values.begin(), values.end());
    return values;
  }

  // Holds only after unload or a failed load. The link and thread checks cover the whole simulated
  // kernel, not just this driver, so a test that makes a symbolic link of its own must delete it
  // first.
  void expect_nothing_left() {
    EXPECT_EQ(kernel().live_pool_blocks(kPoolTag), 0u);
    EXPECT_THAT(kernel().symbolic_links(), IsEmpty());
    EXPECT_THAT(serial_comm(), IsEmpty());
    EXPECT_EQ(kernel().live_threads(), 0u);
    EXPECT_EQ(kernel().configuration_information().SerialCount, 0u);
  }

  DRIVER_OBJECT* driver_ = nullptr;
};

// One stored PortName and the COM number it must give. port_name without a value needs key_exists
// to tell a key lacking the value from no key at all.
struct PortNameCase {
  const char* name;
  std::optional<std::string> port_name;  // nullopt: no value
  bool key_exists;
  int32_t first_com;
};

class PortNameDigits : public StartupTest, public ::testing::WithParamInterface<PortNameCase> {};

TEST_P(PortNameDigits, GiveTheFirstComNumber) {
  const PortNameCase& c = GetParam();
  if (c.key_exists) store().create_key(kChild);
  if (c.port_name) set_port_name(*c.port_name);
  // One port keeps the expected list to a single name, built from the first COM number itself.
  set_dword(kService, "MaxPort", 1);
  ASSERT_EQ(load(), STATUS_SUCCESS);
  EXPECT_EQ(ds().FirstComNumber, c.first_com);
  EXPECT_THAT(dos_names(), ElementsAre("\\DosDevices\\COM" + std::to_string(c.first_com) +
                                       " -> \\Device\\vcserial0"));
}

// Digits are gathered across other characters, so COM1x2 gives 12 and COMX gives 0. A missing
// value also gives 0, while a missing key gives 3. The case names become part of the test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Startup, PortNameDigits,
                         ::testing::Values(PortNameCase{"COM5", "COM5", true, 5},
                                           PortNameCase{"COM12", "COM12", true, 12},
                                           PortNameCase{"COM123", "COM123", true, 123},
                                           PortNameCase{"COM1x2", "COM1x2", true, 12},
                                           PortNameCase{"NoDigits", "COMX", true, 0},
                                           PortNameCase{"MissingValue", std::nullopt, true, 0},
                                           PortNameCase{"MissingKey", std::nullopt, false, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, MaxPortGivesThePortCount) {
  // Missing: eight ports.
  ASSERT_EQ(load(), STATUS_SUCCESS);
  EXPECT_EQ(ds().PortCount, 8);
  EXPECT_EQ(kernel().configuration_information().SerialCount, 8u);
  unload();
  expect_nothing_left();

  // Above the port table: clamped, and said so.
  set_dword(kService, "MaxPort", 300);
  ASSERT_EQ(load(), STATUS_SUCCESS);
  EXPECT_EQ(ds().PortCount, 256);
  // With 256 ports the indexes run from 0 to 255, so this is the last device.
  EXPECT_NE(kernel().lookup(u"\\Device\\vcserial255").device, nullptr);
  EXPECT_THAT(kernel().debug_output(), testing::Contains(testing::HasSubstr("MaxPort 300")));
  unload();
  expect_nothing_left();

  set_dword(kService, "MaxPort", 0);
  // DriverEntry looks for a device only after start_link has succeeded, so this failure also has
  // to stop the link's start-up thread; the thread count in expect_nothing_left checks that.
  EXPECT_EQ(load(), STATUS_SERIAL_NO_DEVICE_INITED);
  EXPECT_EQ(driver_, nullptr);
  expect_nothing_left();
}

TEST_F(StartupTest, PortsGetDeviceNamesComNamesSerialCommValuesAndServerSettings) {
  set_port_name("COM3");
  set_dword(kService, "MaxPort", 4);
  // Value names count from 1 and the arrays from 0, and the server port is the stored number less
  // one: StartNum2 = 5 becomes RemotePort[1] = 4.
  set_dword(kService, "StartNum2", 5);
  set_dword(kService, "dAddress2", 0xC0000214);  // 192.0.2.20
  ASSERT_EQ(load(), STATUS_SUCCESS);
  EXPECT_THAT(dos_names(), ElementsAre("\\DosDevices\\COM3 -> \\Device\\vcserial0",
                                       "\\DosDevices\\COM4 -> \\Device\\vcserial1",
                                       "\\DosDevices\\COM5 -> \\Device\\vcserial2",
                                       "\\DosDevices\\COM6 -> \\Device\\vcserial3"));
  // The data is the text with its NUL counted.
  EXPECT_THAT(serial_comm(), ElementsAre("vcserial0=COM3/5", "vcserial1=COM4/5", "vcserial2=COM5/5",
                                         "vcserial3=COM6/5"));
  // Missing values take the driver's defaults of 3.
  EXPECT_EQ(ds().RemotePort[0], 2);
  // The address default is used as it is, while the StartNum default of 3 is reduced to 2 like a
  // stored value.
  EXPECT_EQ(ds().ServerIp[0], 3u);
  EXPECT_EQ(ds().RemotePort[1], 4);
  EXPECT_EQ(ds().ServerIp[1], 0xC0000214u);
  PortExtension* port = ds().Ports[2];
  ASSERT_NE(port, nullptr);
  // The first COM number plus the port's index: 3 + 2.
  EXPECT_EQ(port->ComNumber, 5u);
  EXPECT_EQ(port->CurrentBaud, 9600u);
  // Eight data bits, one stop bit and no parity: the low two bits are set, the stop and parity
  // bits clear.
  EXPECT_EQ(port->LineControl, 3);
  EXPECT_EQ(port->SpecialChars.XonChar, 0x11);
  // The write engine reads its bytes from the request's SystemBuffer, which the system supplies
  // for devices with this flag.
  EXPECT_EQ(port->DeviceObject->Flags & DO_BUFFERED_IO, DO_BUFFERED_IO);
  unload();
  expect_nothing_left();
}

// Any stored StartNum gives a defined server port, with no arithmetic
// overflow: 0 (a port not in use) and 0x80000000 wrap, and only the low byte
// would travel.
TEST_F(StartupTest, OutOfRangeStartNumsGiveDefinedServerPorts) {
  set_dword(kService, "MaxPort", 3);
  set_dword(kService, "StartNum1", 0x80000000);
  set_dword(kService, "StartNum2", 0);
  set_dword(kService, "StartNum3", 0xFFFFFFFF);
  ASSERT_EQ(load(), STATUS_SUCCESS);
  EXPECT_EQ(ds().RemotePort[0], 0x7FFFFFFF);
  EXPECT_EQ(ds().RemotePort[1], -1);
  // 0xFFFFFFFF is -1 as a signed 32-bit number, and one less is -2.
  EXPECT_EQ(ds().RemotePort[2], -2);
  unload();
  expect_nothing_left();
}

// Takes the place of a port's own DPC routine. The cast relies on that DPC's context being the
// port.
void queue_a_link_message(KDPC*, void* context, void*, void*) {
  auto& port = *static_cast<PortExtension*>(context);
  QueueLinkMessage(*port.Driver, port.PortIndex, LINK_MSG_CLOSE, nullptr, 0);
}

// A DPC that queues a link message while the driver unloads: the message is
// freed with the others whenever the DPC runs, since unload frees queued
// messages only once every timer and DPC is quiet. The seeds vary where the
// DPC runs.
TEST_F(StartupTest, UnloadFreesAMessageThatALateDpcQueues) {
  set_dword(kService, "MaxPort", 1);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    PortExtension& port = *ds().Ports[0];
    // The state is set by hand, as no open request is sent in this test.
    port.PortState = PORT_OPEN | LINK_OPEN;
    // Only the routine is replaced; the context from the DPC's initialization stays and reaches
    // queue_a_link_message.
    port.ReadTotalDpc.DeferredRoutine = queue_a_link_message;
    (void)kernel().set_timer(port.ReadTotalTimer, platform::relative_us(round * 50), nullptr);
    (void)kernel().insert_queue_dpc(port.ReadTotalDpc, nullptr, nullptr);
    // release_driver flushes queued DPCs in quiesce_timers_and_dpcs before it calls ReleaseLink,
    // so a message queued by the flush is still found and freed.
    unload();
    expect_nothing_left();
  }
}

TEST_F(StartupTest, ComNameTakenByAnotherDriverLeavesThatPortUnnamedAndTheLinkAlone) {
  set_port_name("COM3");
  set_dword(kService, "MaxPort", 3);
  UNICODE_STRING link, target;
  platform::init_unicode_string(link, u"\\DosDevices\\COM4");
  platform::init_unicode_string(target, u"\\Device\\Serial0");
  // Made before the load, so that the driver finds COM4 occupied when it names its second port.
  ASSERT_EQ(kernel().create_symbolic_link(link, target), STATUS_SUCCESS);

  ASSERT_EQ(load(), STATUS_SUCCESS);
  // The numbering does not close up around the taken name: the third port is still COM5.
  EXPECT_THAT(dos_names(), ElementsAre("\\DosDevices\\COM3 -> \\Device\\vcserial0",
                                       "\\DosDevices\\COM4 -> \\Device\\Serial0",
                                       "\\DosDevices\\COM5 -> \\Device\\vcserial2"));
  EXPECT_THAT(serial_comm(), ElementsAre("vcserial0=COM3/5", "vcserial2=COM5/5"));
  EXPECT_NE(kernel().lookup(u"\\Device\\vcserial1").device, nullptr);
  unload();
  // The other driver's name survives our unload.
  EXPECT_THAT(dos_names(), ElementsAre("\\DosDevices\\COM4 -> \\Device\\Serial0"));
  // The test's own link has to go, since expect_nothing_left accepts no symbolic link.
  ASSERT_EQ(kernel().delete_symbolic_link(link), STATUS_SUCCESS);
  expect_nothing_left();
}

TEST_F(StartupTest, WorkingStringAllocationFailureLogsTheErrorAndCreatesNoPort) {
  // Each size picks out a different paged allocation to refuse.
  for (uint16_t bytes : {uint16_t{10}, uint16_t{256}}) {
    SCOPED_TRACE(bytes);
    bool failed_once = false;
    kernel().allocation_faults() = {.fail_if = [&](POOL_TYPE type, size_t size, uint32_t) {
      if (failed_once || type != POOL_TYPE::PagedPool || size != bytes) return false;
      // The assignment is intended: it records the refusal and returns true, so just the first
      // matching allocation fails. Eight ports are configured by default, and that one refusal
      // leaves none.
      return failed_once = true;
    }};
    // prepare ignores the result of CreatePorts, so the failure shows up as a driver without
    // devices, not as a lack of memory.
    EXPECT_EQ(load(), STATUS_SERIAL_NO_DEVICE_INITED);
    // The hook refers to failed_once, which ends with this round, so it must be removed before
    // then.
    kernel().allocation_faults() = {};
    ASSERT_FALSE(kernel().error_log().empty());
    const auto entry = kernel().error_log().back().packet;
    EXPECT_EQ(entry.ErrorCode, make_status(0xC0060008));
    EXPECT_EQ(entry.UniqueErrorValue, 9u);
    EXPECT_EQ(entry.FinalStatus, STATUS_SUCCESS);
    EXPECT_EQ(kernel().lookup(u"\\Device\\vcserial0").kind,
              platform::ObjectNamespace::Entry::Kind::kNone);
    expect_nothing_left();
  }
}

TEST_F(StartupTest, DeviceCreationFailureKeepsTheEarlierPorts) {
  set_dword(kService, "MaxPort", 4);
  int devices = 0;
  kernel().allocation_faults() = {.fail_if = [&](POOL_TYPE, size_t, uint32_t tag) {
    // The count moves only for device allocations. The third one belongs to port index 2, so ports
    // 0 and 1 exist already.
    return tag == make_pool_tag("Devi") && ++devices == 3;
  }};
  ASSERT_EQ(load(), STATUS_SUCCESS);
  kernel().allocation_faults() = {};
  for (const char16_t* name : {u"\\Device\\vcserial0", u"\\Device\\vcserial1"}) {
    EXPECT_NE(kernel().lookup(name).device, nullptr);
  }
  EXPECT_EQ(kernel().lookup(u"\\Device\\vcserial2").device, nullptr);
  EXPECT_EQ(ds().Ports[2], nullptr);
  // The system count is still raised by the configured count.
  EXPECT_EQ(kernel().configuration_information().SerialCount, 4u);
  unload();
  // The system count returns to 0 because release_driver subtracts the same PortCount of 4 that
  // DriverEntry added, whatever number of devices was made.
  expect_nothing_left();
}

// Every allocation that the driver makes from load to unload, refused in
// turn, those of the link's threads after start-up included: start-up either
// succeeds or fails cleanly, the link copes, and whatever was made, unload
// takes back.
TEST_F(StartupTest, EveryFailedAllocationLeavesNothingBehind) {
  set_dword(kService, "MaxPort", 2);
  set_dword(kService, "dAddress2", 0xC000020B);  // a second server, a second receiver
  const auto cycle = [&] {
    const NTSTATUS status = load();
    (void)kernel().delay_execution_thread(platform::relative_ms(300));  // the link comes up
    return status;
  };
  // A clean cycle is counted first to learn how many allocations there are to refuse.
  const uint64_t base = kernel().allocations_made();
  ASSERT_EQ(cycle(), STATUS_SUCCESS);
  unload();
  const uint64_t used = kernel().allocations_made() - base;
  ASSERT_GT(used, 8u);
  for (uint64_t n = 1; n <= used; ++n) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n << " of " << used);
    // fail_nth is an absolute count, so n is added to those already made: after 100 allocations, n
    // = 3 refuses number 103.
    kernel().allocation_faults() = {.fail_nth = kernel().allocations_made() + n};
    const NTSTATUS status = cycle();
    kernel().allocation_faults() = {};
    // A refused allocation may be survived, may leave no port at all, or may stop start-up
    // outright, as with the DriverState or a shared buffer.
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_SERIAL_NO_DEVICE_INITED ||
                status == STATUS_INSUFFICIENT_RESOURCES)
        << std::hex << platform::status_code(status);
    EXPECT_EQ(status == STATUS_SUCCESS, driver_ != nullptr);
    // After a failed start-up this does nothing, and the check below then judges DriverEntry's own
    // clean-up.
    unload();
    expect_nothing_left();
  }
}

}  // namespace
}  // namespace velto::portdriver
