// The adapter's and the children's Plug and Play handling: the state each
// request leaves and whether the adapter passes it down, restarts, starts
// that fail, the resources a start captures, a stop that waits for a
// request in progress, removal with and without surprise removal, and
// requests that come after a device was removed.
#include <cstring>

#include "busdriver/bus_fixture.h"

namespace velto::busdriver::testing {
namespace {

using namespace platform;

// Sends Plug and Play requests to adapters and their children and checks the status, device state,
// captured resources and request count they leave. Tables of steps feed the state tests, where a
// step begins in the state the one before it left. The adapter's count rests at 1, is 2 with one
// request in progress and falls to 0 on removal. Stop and removal wait for it, which the timed
// tests show with a second thread whose WMI request the root device holds back. Tests that look at
// a device after its removal take a reference first and drop it at the end.
struct Step {
  uint8_t minor;
  NTSTATUS status;
  DevicePnpState state;
  bool passed_down = true;  // adapter only: the request reached the device below
  // Used when the minor is QUERY_DEVICE_RELATIONS; the default is a relation the adapter does not
  // answer but passes down.
  DEVICE_RELATION_TYPE relation = DEVICE_RELATION_TYPE::RemovalRelations;
};

struct StateCase {
  const char* name;
  std::vector<Step> steps;
};

using S = DevicePnpState;

// STATUS_NOT_SUPPORTED marks a request that came back with the status it was sent with. The
// restart gives STATUS_OBJECT_NAME_EXISTS because a stop leaves the interface enabled; that code
// is informational, so NT_SUCCESS accepts it and the state becomes Started.
const StateCase kAdapterCases[] = {
    {"QueryStopAndCancel",
     {{IRP_MN::QUERY_STOP_DEVICE, STATUS_SUCCESS, S::StopPending},
      {IRP_MN::CANCEL_STOP_DEVICE, STATUS_SUCCESS, S::Started}}},
    {"QueryRemoveAndCancel",
     {{IRP_MN::QUERY_REMOVE_DEVICE, STATUS_SUCCESS, S::RemovePending},
      {IRP_MN::CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, S::Started}}},
    {"StopAndStartAgainWithTheInterfaceStillEnabled",
     {{IRP_MN::QUERY_STOP_DEVICE, STATUS_SUCCESS, S::StopPending},
      {IRP_MN::STOP_DEVICE, STATUS_SUCCESS, S::Stopped},
      {IRP_MN::START_DEVICE, STATUS_OBJECT_NAME_EXISTS, S::Started}}},
    {"ACancelFromStoppedStillMeansStarted",
     {{IRP_MN::STOP_DEVICE, STATUS_SUCCESS, S::Stopped},
      {IRP_MN::CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, S::Started}}},
    {"OtherRelationsPassDownAsTheyCame",
     {{IRP_MN::QUERY_DEVICE_RELATIONS, STATUS_NOT_SUPPORTED, S::Started}}},
    {"AnyOtherRequestPassesDownAsItCame",
     {{IRP_MN::QUERY_RESOURCES, STATUS_NOT_SUPPORTED, S::Started},
      {IRP_MN::QUERY_PNP_DEVICE_STATE, STATUS_NOT_SUPPORTED, S::Started},
      {IRP_MN::QUERY_ID, STATUS_NOT_SUPPORTED, S::Started}}},
    {"SurpriseRemoval", {{IRP_MN::SURPRISE_REMOVAL, STATUS_SUCCESS, S::SurpriseRemovePending}}},
};

class AdapterStates : public BusFixture, public ::testing::WithParamInterface<StateCase> {};

TEST_P(AdapterStates, FollowEachRequestAndPassItDown) {
  DeviceNode* node = started_adapter(2);
  ASSERT_NE(node, nullptr);
  for (const Step& step : GetParam().steps) {
    // Read anew before each step, since starting the adapter has already sent requests to the root
    // device, a start among them.
    const uint32_t seen_before = root_bus::Counts(node->pdo).pnp[step.minor];
    const RequestResult result = pnp(fdo(node), step.minor, [&](IRP& irp) {
      if (step.minor == IRP_MN::QUERY_DEVICE_RELATIONS) {
        irp.Parameters.QueryDeviceRelations.Type = step.relation;
      }
    });
    EXPECT_EQ(result.io_status.Status, step.status) << int(step.minor);
    // The dispatch routine has to return the same status the request was completed with; a pending
    // return would show up here.
    EXPECT_EQ(result.returned, step.status) << int(step.minor);
    EXPECT_EQ(adapter(node).Header.PnpState.load(), step.state) << int(step.minor);
    // passed_down adds 1 or 0, so a request sent down twice fails as surely as one not sent at
    // all.
    EXPECT_EQ(root_bus::Counts(node->pdo).pnp[step.minor], seen_before + step.passed_down);
    // Back at the idle value of 1, so the step lowered the count as often as it raised it.
    EXPECT_EQ(adapter(node).OutstandingRequests.load(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(AdapterPnp, AdapterStates, ::testing::ValuesIn(kAdapterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike the adapter's, a child's restart is plain STATUS_SUCCESS. A cancelled removal goes to
// Started and not back to the state before the query: Stopped, RemovePending, Started.
const StateCase kChildCases[] = {
    {"QueryStopStopAndStart",
     {{IRP_MN::QUERY_STOP_DEVICE, STATUS_SUCCESS, S::StopPending},
      {IRP_MN::STOP_DEVICE, STATUS_SUCCESS, S::Stopped},
      {IRP_MN::START_DEVICE, STATUS_SUCCESS, S::Started}}},
    {"QueryRemoveThenCancelFromStopped",
     {{IRP_MN::STOP_DEVICE, STATUS_SUCCESS, S::Stopped},
      {IRP_MN::QUERY_REMOVE_DEVICE, STATUS_SUCCESS, S::RemovePending},
      {IRP_MN::CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, S::Started}}},
    {"CancelStop",
     {{IRP_MN::QUERY_STOP_DEVICE, STATUS_SUCCESS, S::StopPending},
      {IRP_MN::CANCEL_STOP_DEVICE, STATUS_SUCCESS, S::Started}}},
    {"SurpriseRemoval", {{IRP_MN::SURPRISE_REMOVAL, STATUS_SUCCESS, S::SurpriseRemovePending}}},
};

class ChildStates : public BusFixture, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ChildStates, FollowEachRequest) {
  DeviceNode* node = started_adapter(2);
  ASSERT_NE(node, nullptr);
  DEVICE_OBJECT* child = pnp_->children(node).at(1)->pdo;
  // A child answers its requests itself. Comparing the root device's whole record of counts before
  // and after shows that no request of any kind travelled down.
  const RootBusCounts before = root_bus::Counts(node->pdo);
  for (const Step& step : GetParam().steps) {
    const RequestResult result = pnp(child, step.minor);
    EXPECT_EQ(result.io_status.Status, step.status) << int(step.minor);
    EXPECT_EQ(child_of(child).Header.PnpState.load(), step.state) << int(step.minor);
  }
  const RootBusCounts after = root_bus::Counts(node->pdo);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

INSTANTIATE_TEST_SUITE_P(ChildPnp, ChildStates, ::testing::ValuesIn(kChildCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StartFailure {
  const char* name;
  NTSTATUS lower_status;
  bool link_taken;  // another object already has the interface's name
  NTSTATUS status;
};

class StartFailures : public BusFixture, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, LeaveTheStateAndTheInterfaceAsTheyWere) {
  RootBusBehaviour behaviour;
  behaviour.start_status = GetParam().lower_status;
  DeviceNode* node = nullptr;
  // Adds the adapter without starting it, so the start below is its first and NotStarted is the
  // state to fall back to.
  ASSERT_EQ(add(&node, {}, behaviour), STATUS_SUCCESS);
  UNICODE_STRING target;
  init_unicode_string(target, u"\\Device\\Elsewhere");
  if (GetParam().link_taken) {
    // Enabling the interface makes a symbolic link under this name. With the name already taken,
    // the start fails after the lower drivers have succeeded.
    ASSERT_EQ(kernel().create_symbolic_link(adapter(node).InterfaceName, target), STATUS_SUCCESS);
  }
  EXPECT_EQ(pnp_->start(node), GetParam().status);
  // Holds for both rows, also for the one where the devices below did start.
  EXPECT_EQ(adapter(node).Header.PnpState.load(), DevicePnpState::NotStarted);
  for (const auto& record : kernel().device_interfaces()) EXPECT_FALSE(record.enabled);
  EXPECT_EQ(adapter(node).OutstandingRequests.load(), 1);
  if (GetParam().link_taken) {
    // Success here means the failed start left the other object's link in place. It also removes
    // the link again for the rest of the test.
    EXPECT_EQ(kernel().delete_symbolic_link(adapter(node).InterfaceName), STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AdapterPnp, StartFailures,
    ::testing::Values(StartFailure{"LowerDriversRefuse", STATUS_INSUFFICIENT_RESOURCES, false,
                                   STATUS_INSUFFICIENT_RESOURCES},
                      StartFailure{"TheInterfaceCannotBeEnabled", STATUS_SUCCESS, true,
                                   STATUS_OBJECT_NAME_COLLISION}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusFixture, AStartWaitsForLowerDriversThatFinishLater) {
  RootBusBehaviour later;
  // Requests to the root device finish 7 ms later, so the adapter must wait for the start to
  // complete below before it touches anything that depends on it.
  later.complete_after_100ns = relative_ms(7);
  DeviceNode* node = started_adapter(1, later);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(adapter(node).Header.PnpState.load(), DevicePnpState::Started);
  EXPECT_GE(root_bus::Counts(node->pdo).pended, 1u);
  // Enumeration worked as well, so the delay did not cut the start short.
  EXPECT_EQ(pnp_->children(node).size(), 1u);
}

// --- resources ------------------------------------------------------------------------

CM_PARTIAL_RESOURCE_DESCRIPTOR port(uint32_t start, uint16_t flags) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d;
  d.Type = CM_RESOURCE_TYPE::CmResourceTypePort;
  d.Flags = flags;
  // Ports are told apart by their start address; the flags passed in are a second mark that shows
  // which descriptor a captured flag word came from.
  d.u.Port.Start.LowPart = start;
  d.u.Port.Length = 8;
  return d;
}
CM_PARTIAL_RESOURCE_DESCRIPTOR memory(uint32_t start, uint16_t flags) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d;
  d.Type = CM_RESOURCE_TYPE::CmResourceTypeMemory;
  d.Flags = flags;
  d.u.Memory.Start.LowPart = start;
  d.u.Memory.Length = 0x1000;
  return d;
}
CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt(uint32_t vector) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d;
  d.Type = CM_RESOURCE_TYPE::CmResourceTypeInterrupt;
  // A value that must not turn up in the captured Flags, which are expected to be a port's.
  d.Flags = 0x77;
  d.u.Interrupt.Vector = vector;
  return d;
}
CM_PARTIAL_RESOURCE_DESCRIPTOR dma() {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d;
  d.Type = CM_RESOURCE_TYPE::CmResourceTypeDma;
  // A resource type the capture has no slot for; placed between ports, it must not shift their
  // numbering.
  d.Flags = 0x99;
  return d;
}

// Builds a resource list whose pointers lead into this object's own vectors and array. The object
// therefore has to outlive the start that reads the list and must not be copied or moved in
// between.
struct OneList {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> partial;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> second_full;  // never read
  CM_FULL_RESOURCE_DESCRIPTOR full[2];
  CM_RESOURCE_LIST list;
  // Call this once the vectors are filled: it stores their sizes and data pointers, and a later
  // insertion could leave both out of date.
  const CM_RESOURCE_LIST* make() {
    full[0].PartialResourceList.Count = static_cast<uint32_t>(partial.size());
    full[0].PartialResourceList.PartialDescriptors = partial.data();
    full[1].PartialResourceList.Count = static_cast<uint32_t>(second_full.size());
    full[1].PartialResourceList.PartialDescriptors = second_full.data();
    // The second full descriptor is always set up but is counted only if it holds something.
    list.Count = second_full.empty() ? 1 : 2;
    list.List = full;
    return &list;
  }
};

uint32_t port_start(const ResourceCopy& copy, int slot) {
  return copy.Port[slot].Port.Start.LowPart;
}
uint32_t memory_start(const ResourceCopy& copy, int slot) {
  return copy.Memory[slot].Memory.Start.LowPart;
}

TEST_F(BusFixture, AStartCapturesPortsMemoryAndTheInterruptInTheirSlotOrder) {
  DeviceNode* node = nullptr;
  ASSERT_EQ(add(&node), STATUS_SUCCESS);
  // The two lists share no address, so a raw value in the translated record, or the reverse, would
  // be seen.
  OneList raw, translated;
  raw.partial = {
      port(0x100, 0x11),    memory(0xA000, 0x21), port(0x200, 0x12), dma(),
      port(0x300, 0x13),    memory(0xB000, 0x22), interrupt(5),      port(0x400, 0x14),
      port(0x500, 0x15),    port(0x600, 0x16),    port(0x700, 0x17), memory(0xC000, 0x23),
      memory(0xD000, 0x24), interrupt(9)};
  // Port 0x900 lies in the second full descriptor and must appear in no slot.
  raw.second_full = {port(0x900, 0x19)};
  translated.partial = {memory(0xE000, 0x31), port(0x800, 0x18)};
  ASSERT_EQ(pnp_->start(node, raw.make(), translated.make()), STATUS_SUCCESS);
  // A reference and not a copy: it is read again after the second start to see what that start
  // changed.
  const ResourceCopy& r = adapter(node).ResourceRecord[0];
  // The first port goes to slot 2, the second to 0, the third to 1.
  EXPECT_EQ(port_start(r, 2), 0x100u);
  EXPECT_EQ(port_start(r, 0), 0x200u);
  EXPECT_EQ(port_start(r, 1), 0x300u);
  EXPECT_EQ(port_start(r, 3), 0x400u);
  EXPECT_EQ(port_start(r, 4), 0x500u);
  EXPECT_EQ(port_start(r, 5), 0x600u);  // the seventh port is left out
  // Memory ranges have a slot order of their own: the first goes to slot 0, the second to 2 and
  // the third to 1.
  EXPECT_EQ(memory_start(r, 0), 0xA000u);
  EXPECT_EQ(memory_start(r, 2), 0xB000u);
  EXPECT_EQ(memory_start(r, 1), 0xC000u);       // the fourth memory range is left out
  EXPECT_EQ(r.Interrupt.Interrupt.Vector, 9u);  // the last interrupt wins
  EXPECT_EQ(r.Flags, 0x12u);                    // the second port came after the first memory range
  const ResourceCopy& t = adapter(node).ResourceRecord[1];
  EXPECT_EQ(memory_start(t, 0), 0xE000u);
  // Each kind is numbered separately. The port follows a memory range in this list but is still
  // the first port, so it lands in slot 2.
  EXPECT_EQ(port_start(t, 2), 0x800u);
  EXPECT_EQ(t.Flags, 0x18u);

  // A later start overwrites only the slots its lists fill.
  ASSERT_EQ(pnp_->stop(node), STATUS_SUCCESS);
  OneList again;
  // Numbering begins again with each start: the single port is a first port once more and replaces
  // 0x100 in slot 2, while slot 0 keeps 0x200.
  again.partial = {port(0xF00, 0x41)};
  // NT_SUCCESS and not STATUS_SUCCESS, because a restart with the interface still enabled returns
  // STATUS_OBJECT_NAME_EXISTS.
  ASSERT_TRUE(NT_SUCCESS(pnp_->start(node, again.make(), nullptr)));
  EXPECT_EQ(port_start(r, 2), 0xF00u);
  EXPECT_EQ(port_start(r, 0), 0x200u);
  EXPECT_EQ(memory_start(r, 1), 0xC000u);
  EXPECT_EQ(r.Flags, 0x41u);
  // The second start passed no translated list, and the record of the first one is kept.
  EXPECT_EQ(memory_start(t, 0), 0xE000u);
}

// --- stop and removal ---------------------------------------------------------------------

struct Timed {
  // Shared with the thread by pointer and kept on the test's stack, so the test waits for the
  // thread before it returns.
  BusFixture* fixture;
  DEVICE_OBJECT* adapter;
  int64_t ended_100ns = 0;
};

// A WMI request for another provider: the adapter passes it down, and the
// root device keeps it for a while, so it stays counted all that time.
void slow_wmi_request(void* context) {
  auto* t = static_cast<Timed*>(context);
  uint8_t buffer[8] = {};
  (void)t->fixture->send().wmi(t->adapter, IRP_MN::QUERY_ALL_DATA, 1, &kWmiDataBlock, buffer,
                               SendTo::kThisDevice);
  // Written when the request has come back; the test reads it after waiting for the thread, so the
  // two do not race.
  t->ended_100ns = t->fixture->sim().query_system_time();
}

TEST_F(BusFixture, AStopWaitsForARequestInProgress) {
  RootBusBehaviour slow;
  slow.answer_delay_100ns = relative_ms(50);
  DeviceNode* node = started_adapter(1, slow);
  ASSERT_NE(node, nullptr);
  Timed timed{this, fdo(node)};
  // Taken before the thread exists, so the request's 50 ms fall wholly between this time and the
  // end of the stop.
  const int64_t begin = kernel().query_system_time();
  KTHREAD* thread = nullptr;
  ASSERT_EQ(kernel().create_system_thread(slow_wmi_request, &timed, "wmi", &thread),
            STATUS_SUCCESS);
  // Until the request is counted.
  for (int i = 0; i < 100 && adapter(node).OutstandingRequests.load() == 1; ++i) {
    (void)kernel().delay_execution_thread(relative_us(100));
  }
  // One for the idle adapter and one for the WMI request. The polling sleeps 100 times 100 us,
  // about 10 ms, which is well within the 50 ms the request is held.
  ASSERT_EQ(adapter(node).OutstandingRequests.load(), 2);
  ASSERT_EQ(pnp_->stop(node), STATUS_SUCCESS);
  // Taken before waiting for the thread; taken afterwards, it would be later than the request's
  // end even if the stop had not waited.
  const int64_t stopped = kernel().query_system_time();
  EXPECT_EQ(kernel().wait_for_thread(thread, std::nullopt), STATUS_SUCCESS);
  kernel().close_thread(thread);
  EXPECT_GE(stopped, timed.ended_100ns);
  // 50 ms in units of 100 ns, that is 500,000.
  EXPECT_GE(stopped - begin, 50 * 10'000);
  EXPECT_EQ(adapter(node).Header.PnpState.load(), DevicePnpState::Stopped);
  EXPECT_EQ(adapter(node).OutstandingRequests.load(), 1);
}

TEST_F(BusFixture, ARemovalWaitsForARequestInProgress) {
  RootBusBehaviour slow;
  slow.answer_delay_100ns = relative_ms(50);
  DeviceNode* node = started_adapter(1, slow);
  ASSERT_NE(node, nullptr);
  DEVICE_OBJECT* device = fdo(node);
  DEVICE_OBJECT* pdo = node->pdo;
  // The removal deletes the adapter and may let go of the device below it; these references keep
  // both objects in memory until the checks are done.
  kernel().reference_object(device);
  kernel().reference_object(pdo);
  Timed timed{this, device};
  KTHREAD* thread = nullptr;
  ASSERT_EQ(kernel().create_system_thread(slow_wmi_request, &timed, "wmi", &thread),
            STATUS_SUCCESS);
  for (int i = 0; i < 100 && adapter(node).OutstandingRequests.load() == 1; ++i) {
    (void)kernel().delay_execution_thread(relative_us(100));
  }
  ASSERT_EQ(adapter(node).OutstandingRequests.load(), 2);
  ASSERT_EQ(pnp_->remove(node), STATUS_SUCCESS);
  // As with the stop, the time is taken before the thread is waited for, so it proves that the
  // removal itself did the waiting.
  const int64_t removed = kernel().query_system_time();
  EXPECT_EQ(kernel().wait_for_thread(thread, std::nullopt), STATUS_SUCCESS);
  kernel().close_thread(thread);
  EXPECT_GE(removed, timed.ended_100ns);
  EXPECT_EQ(root_bus::Counts(pdo).removed_busy, 0u);
  EXPECT_EQ(root_bus::Counts(pdo).after_deletion, 0u);
  kernel().dereference_object(pdo);
  kernel().dereference_object(device);
}

// Stop and removal wait without a time limit. A request that never ends
// keeps them waiting, and the simulation's hang report names the wait.
struct EndlessWait {
  const char* name;
  bool removal;
  const char* report;
};

// The reports differ in the event: a stop waits on StopIdleEvent and a removal on RemoveEvent. The
// group (.|\n)* lets the match run across line breaks, and the doubled backslashes make the
// parentheses literal.
const EndlessWait kEndlessWaits[] = {
    {"Stop", false,
     "hang: every thread is blocked(.|\n)*blocked on event 'StopIdleEvent \\(the adapter's stop "
     "waits for its requests in progress\\)'"},
    {"Removal", true,
     "hang: every thread is blocked(.|\n)*blocked on event 'RemoveEvent \\(the adapter's removal "
     "waits for its requests in progress\\)'"},
};

class EndlessWaits : public BusFixture, public ::testing::WithParamInterface<EndlessWait> {};

TEST_P(EndlessWaits, AreNamedByTheHangReport) {
  // This style runs the death test in a newly started process instead of continuing in a bare
  // fork, which matters because the simulation runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeviceNode* node = started_adapter(1);
  ASSERT_NE(node, nullptr);
  // The statement runs in the other process, so the extra count exists there alone. This process's
  // adapter stays at 1 and can still be removed in the teardown.
  EXPECT_DEATH(
      {
        RaiseOutstanding(adapter(node));  // a request that never ends
        if (GetParam().removal) {
          (void)pnp_->remove(node);
        } else {
          (void)pnp_->stop(node);
        }
      },
      GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(AdapterPnp, EndlessWaits, ::testing::ValuesIn(kEndlessWaits),
                         [](const auto& info) { return std::string(info.param.name); });

// Removal of an adapter whose children the Plug and Play manager never
// learned of: the adapter deletes them itself, and a child someone still
// references refuses what it is sent afterwards instead of reaching for
// the adapter that is gone.
TEST_F(BusFixture, RemovalWaitsForTheCountAndDeletesTheChildrenLeft) {
  set_service_dword(layout::kMaxPort, 3);
  DeviceNode* node = nullptr;
  ASSERT_EQ(add(&node), STATUS_SUCCESS);
  // Sent straight to the adapter and not through the Plug and Play manager, which would otherwise
  // enumerate the children and remove them itself.
  ASSERT_EQ(pnp(fdo(node), IRP_MN::START_DEVICE).io_status.Status, STATUS_SUCCESS);
  // Asking for bus relations creates the three children. The list holds references on them, so it
  // is released here; otherwise the children would outlive the removal.
  release_relations(kernel(),
                    relations(fdo(node), DEVICE_RELATION_TYPE::BusRelations).io_status.Information);
  DEVICE_OBJECT* device = fdo(node);
  EXPECT_EQ(adapter(node).ChildCount, 3u);
  // The underlying device, the adapter and three children.
  EXPECT_EQ(kernel().live_device_objects(), 5u);
  kernel().reference_object(device);  // to look at the record afterwards
  // Fetched now because the removal empties the slots.
  DEVICE_OBJECT* kept = adapter(node).ChildSlots[1];
  kernel().reference_object(kept);
  ASSERT_EQ(pnp_->remove(node), STATUS_SUCCESS);
  EXPECT_EQ(pnp(kept, IRP_MN::QUERY_ID).io_status.Status, STATUS_DELETE_PENDING);
  EXPECT_EQ(pnp(kept, IRP_MN::REMOVE_DEVICE).io_status.Status, STATUS_DELETE_PENDING);
  // Has to come before the count of live devices below, which would otherwise find this child as
  // well as the adapter.
  kernel().dereference_object(kept);
  const AdapterExtension& a = adapter_of(device);
  EXPECT_TRUE(device->deleted);
  EXPECT_EQ(a.Header.PnpState.load(), DevicePnpState::Deleted);
  // Removal also takes away the 1 that an idle adapter holds, so the count ends at zero.
  EXPECT_EQ(a.OutstandingRequests.load(), 0);
  EXPECT_EQ(a.ChildCount, 0u);
  for (DEVICE_OBJECT* slot : a.ChildSlots) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(a.InterfaceName.Buffer, nullptr);
  EXPECT_FALSE(kernel().wmi_registered(device));
  EXPECT_EQ(kernel().live_device_objects(), 1u);  // only the adapter, referenced here
  const auto interfaces = kernel().device_interfaces();
  ASSERT_EQ(interfaces.size(), 1u);
  // Enabled by the one start and disabled by the removal, once each.
  EXPECT_EQ(interfaces[0].enables, 1u);
  EXPECT_EQ(interfaces[0].disables, 1u);
  EXPECT_FALSE(interfaces[0].left_enabled_at_deletion);
  // The record looked at above lies in this device, so the last reference is dropped after every
  // check.
  kernel().dereference_object(device);
}

TEST_F(BusFixture, RemovalAfterSurpriseRemovalReleasesNothingTwice) {
  DeviceNode* node = started_adapter(2);
  ASSERT_NE(node, nullptr);
  pnp_->surprise_remove(node);
  const WmiRegistrationStats wmi = kernel().wmi_stats();
  // Surprise removal and removal both come to the point of leaving WMI, but one registration must
  // be matched by one deregistration, with no stray one.
  EXPECT_EQ(wmi.registrations, 1u);
  EXPECT_EQ(wmi.deregistrations, 1u);
  EXPECT_EQ(wmi.stray_deregistrations, 0u);
  const auto interfaces = kernel().device_interfaces();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].disables, 1u);
  EXPECT_FALSE(interfaces[0].left_enabled_at_deletion);
}

struct Late {
  const char* name;
  // A plain function pointer: the lambdas in the table capture nothing and get the fixture and the
  // device as arguments.
  RequestResult (*send)(BusFixture& f, DEVICE_OBJECT* device);
  NTSTATUS adapter_status;
  NTSTATUS child_status;
  // A refused power request must still let the next one start, so the set-power row expects 1 and
  // the others 0.
  int power_next_started;
};

// The open row differs from the rest because opening is refused in any state, not just after
// removal.
const Late kLateRequests[] = {
    {"Start", [](BusFixture& f, DEVICE_OBJECT* d) { return f.pnp(d, IRP_MN::START_DEVICE); },
     STATUS_DELETE_PENDING, STATUS_DELETE_PENDING, 0},
    {"Remove", [](BusFixture& f, DEVICE_OBJECT* d) { return f.pnp(d, IRP_MN::REMOVE_DEVICE); },
     STATUS_DELETE_PENDING, STATUS_DELETE_PENDING, 0},
    {"BusRelations",
     [](BusFixture& f, DEVICE_OBJECT* d) {
       return f.relations(d, DEVICE_RELATION_TYPE::BusRelations);
     },
     STATUS_DELETE_PENDING, STATUS_DELETE_PENDING, 0},
    {"Identifier", [](BusFixture& f, DEVICE_OBJECT* d) { return f.pnp(d, IRP_MN::QUERY_ID); },
     STATUS_DELETE_PENDING, STATUS_DELETE_PENDING, 0},
    {"SetPower",
     [](BusFixture& f, DEVICE_OBJECT* d) {
       POWER_STATE d3{};
       d3.DeviceState = DEVICE_POWER_STATE::PowerDeviceD3;
       // Sent to this very device and not to the top of its stack, since the removed device itself
       // has to refuse it.
       return f.send().set_power(d, POWER_STATE_TYPE::DevicePowerState, d3, SendTo::kThisDevice);
     },
     STATUS_DELETE_PENDING, STATUS_DELETE_PENDING, 1},
    {"Wmi",
     [](BusFixture& f, DEVICE_OBJECT* d) {
       uint8_t buffer[16] = {};
       // The device's own address names it as the provider the request is meant for; the slow
       // request above passes 1 and so belongs to another provider.
       return f.send().wmi(d, IRP_MN::QUERY_ALL_DATA, reinterpret_cast<uintptr_t>(d),
                           &kWmiDataBlock, buffer, SendTo::kThisDevice);
     },
     STATUS_DELETE_PENDING, STATUS_NOT_SUPPORTED, 0},  // a child is no WMI provider
    {"Open",
     [](BusFixture& f, DEVICE_OBJECT* d) { return f.send().create(d, SendTo::kThisDevice); },
     STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST, 0},
};

class LateRequests : public BusFixture, public ::testing::WithParamInterface<Late> {};

TEST_P(LateRequests, ToARemovedAdapterOrChildAreRefusedUncounted) {
  DeviceNode* node = started_adapter(2);
  ASSERT_NE(node, nullptr);
  DEVICE_OBJECT* device = fdo(node);
  DEVICE_OBJECT* child = pnp_->children(node).at(0)->pdo;
  // Both references are taken before the removal, which would otherwise free the objects the late
  // requests are sent to.
  kernel().reference_object(device);
  kernel().reference_object(child);
  ASSERT_EQ(pnp_->remove(node), STATUS_SUCCESS);
  for (DEVICE_OBJECT* target : {device, child}) {
    const RequestResult result = GetParam().send(*this, target);
    EXPECT_EQ(result.io_status.Status,
              target == device ? GetParam().adapter_status : GetParam().child_status);
    EXPECT_EQ(result.power_next_started, GetParam().power_next_started);
  }
  // Removal left the count at 0, and the refused requests have not changed it: a raise that finds
  // the adapter Deleted is taken back.
  EXPECT_EQ(adapter_of(device).OutstandingRequests.load(), 0);
  kernel().dereference_object(child);
  kernel().dereference_object(device);
}

INSTANTIATE_TEST_SUITE_P(AdapterPnp, LateRequests, ::testing::ValuesIn(kLateRequests),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::busdriver::testing
