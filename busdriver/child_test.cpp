// A child's answers: its capabilities built on the adapter stack's, its
// query interface and the references that hold off its removal, its target
// relation, and the requests it leaves with the status they came with.
#include <cstring>

#include "busdriver/bus_fixture.h"

namespace velto::busdriver::testing {
namespace {

using namespace platform;

// Drives one child of a started four-child adapter through its Plug and Play queries and compares
// what comes back with values planted beforehand. SetUp starts the adapter over a root device that
// answers as behaviour() says and keeps the third child as the target. A capability query sent to
// that child goes on to the adapter's stack, while the other answers are checked at the child
// itself. Inputs are prefilled with ones, odd constants or sentinels, so a field the child wrote
// can be told from one it left. Allocation faults and interface references last beyond one
// request, so tests clear or release them before going on.
class Child : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // behaviour() is virtual and is called here rather than in a constructor, so a derived
    // fixture's override already decides how the root device answers while the adapter starts.
    node_ = started_adapter(4, behaviour());
    ASSERT_NE(node_, nullptr);
    child_ = pnp_->children(node_).at(2)->pdo;
  }
  virtual RootBusBehaviour behaviour() {
    RootBusBehaviour b;
    // Gives the seven entries the values 1, 2, 3, 4, 1, 2, 3, so neighbours differ and a copy
    // shifted by one entry would be noticed.
    for (int s = 0; s < 7; ++s) {
      b.capabilities.DeviceState[s] = static_cast<DEVICE_POWER_STATE>(1 + s % 4);
    }
    b.capabilities.SystemWake = SYSTEM_POWER_STATE::PowerSystemSleeping3;
    b.capabilities.DeviceWake = DEVICE_POWER_STATE::PowerDeviceD2;
    // Nonzero latencies, so that the zeros the child is expected to report cannot have been copied
    // from the stack.
    b.capabilities.D1Latency = 11;
    b.capabilities.D3Latency = 33;
    return b;
  }

  RequestResult capabilities(DEVICE_CAPABILITIES& caps) {
    return pnp(child_, IRP_MN::QUERY_CAPABILITIES,
               [&](IRP& irp) { irp.Parameters.DeviceCapabilities.Capabilities = &caps; });
  }

  DeviceNode* node_ = nullptr;
  DEVICE_OBJECT* child_ = nullptr;
};

// Every flag set and the address chosen by the caller.
DEVICE_CAPABILITIES asked_for() {
  DEVICE_CAPABILITIES caps;
  // With all bits set, a flag the child clears reads 0 and one it leaves alone reads 1. The fields
  // after this are then given usable or recognisable values, Size and Version first of all because
  // the child checks the version.
  std::memset(static_cast<void*>(&caps), 0xFF, sizeof caps);
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.Address = 0x1234;
  caps.UINumber = 77;
  return caps;
}

TEST_F(Child, CapabilitiesComeFromTheAdapterStackWithTheChildsOwnFlags) {
  DEVICE_CAPABILITIES caps = asked_for();
  ASSERT_EQ(capabilities(caps).io_status.Status, STATUS_SUCCESS);
  // The child's own answer: these eight flags were 1 in the caller's record and have to be
  // cleared.
  for (uint32_t bit : std::initializer_list<uint32_t>{
           caps.LockSupported, caps.EjectSupported, caps.Removable, caps.DockDevice,
           caps.SilentInstall, caps.RawDeviceOK, caps.SurpriseRemovalOK, caps.HardwareDisabled}) {
    EXPECT_EQ(bit, 0u);
  }
  EXPECT_EQ(caps.UniqueID, 1u);
  // These flags keep the ones the caller put there, which shows that the child changes single bits
  // and does not zero the record or copy the stack's over it.
  for (uint32_t bit : std::initializer_list<uint32_t>{
           caps.DeviceD1, caps.DeviceD2, caps.WakeFromD0, caps.WakeFromD1, caps.WakeFromD2,
           caps.WakeFromD3, caps.NonDynamic, caps.WarmEjectSupported, caps.NoDisplayInUI,
           caps.Reserved1, caps.WakeFromInterrupt}) {
    EXPECT_EQ(bit, 1u);
  }
  EXPECT_EQ(caps.Reserved, 0x1FFu);
  EXPECT_EQ(caps.Address, 0x1234u);
  // The caller's 77 is replaced by the child's index; the fixture picked index 2.
  EXPECT_EQ(caps.UINumber, 2u);
  for (int s = 0; s < 7; ++s) {
    EXPECT_EQ(caps.DeviceState[s], static_cast<DEVICE_POWER_STATE>(1 + s % 4)) << s;
  }
  EXPECT_EQ(caps.SystemWake, SYSTEM_POWER_STATE::PowerSystemSleeping3);
  EXPECT_EQ(caps.DeviceWake, DEVICE_POWER_STATE::PowerDeviceD2);
  // The stack answered 11 for D1 and 33 for D3, yet the child reports no latency at all.
  EXPECT_EQ(caps.D1Latency, 0u);
  EXPECT_EQ(caps.D2Latency, 0u);
  EXPECT_EQ(caps.D3Latency, 0u);
}

struct CapabilityFailure {
  const char* name;
  uint16_t version;
  // Without a value the root device keeps the answer set up by the fixture.
  std::optional<NTSTATUS> parent_status;  // the adapter stack's answer
  bool no_request;                        // the kernel has no memory for the request
  NTSTATUS status;
};

class CapabilityFailures : public Child, public ::testing::WithParamInterface<CapabilityFailure> {};

TEST_P(CapabilityFailures, AreReportedForTheChildsQuery) {
  const CapabilityFailure& c = GetParam();
  if (c.parent_status) {
    root_bus::Behaviour(node_->pdo).pnp_status[IRP_MN::QUERY_CAPABILITIES] = *c.parent_status;
  }
  if (c.no_request) {
    // Fails by tag and not by size, so other pool allocations made during the query still succeed.
    kernel().allocation_faults().fail_if = [](POOL_TYPE, size_t, uint32_t tag) {
      return tag == make_pool_tag("Irp ");
    };
  }
  DEVICE_CAPABILITIES caps = asked_for();
  caps.Version = c.version;
  // Taken after the version is set, so the comparison below covers the whole record: a failed
  // query must not leave it half filled in.
  const DEVICE_CAPABILITIES before = caps;
  EXPECT_EQ(capabilities(caps).io_status.Status, c.status);
  // Lifted right after the query, or the fault would also hit requests made later, such as those
  // of the teardown.
  kernel().allocation_faults().fail_if = {};
  EXPECT_EQ(std::memcmp(&caps, &before, sizeof caps), 0);
  // An idle adapter counts 1, so the failed query has left no request counted.
  EXPECT_EQ(adapter(node_).OutstandingRequests.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Child, CapabilityFailures,
                         ::testing::Values(CapabilityFailure{"VersionZero", 0, std::nullopt, false,
                                                             STATUS_NOT_SUPPORTED},
                                           CapabilityFailure{"AdapterStackFails", 1,
                                                             STATUS_INVALID_DEVICE_STATE, false,
                                                             STATUS_INVALID_DEVICE_STATE},
                                           CapabilityFailure{"NoRequest", 1, std::nullopt, true,
                                                             STATUS_INSUFFICIENT_RESOURCES}),
                         [](const auto& info) { return std::string(info.param.name); });

class ChildOverSlowStack : public Child {
  RootBusBehaviour behaviour() override {
    // Starts from the base answers, so the capabilities stay the same and the delay of 3 ms is the
    // one difference.
    RootBusBehaviour b = Child::behaviour();
    b.complete_after_100ns = relative_ms(3);
    return b;
  }
};

TEST_F(ChildOverSlowStack, CapabilitiesWaitForAnAdapterStackThatAnswersLater) {
  DEVICE_CAPABILITIES caps = asked_for();
  // Starting this slow stack may already have pended requests, so the count is compared with its
  // value just before the query.
  const uint32_t pended = root_bus::Counts(node_->pdo).pended;
  ASSERT_EQ(capabilities(caps).io_status.Status, STATUS_SUCCESS);
  EXPECT_GT(root_bus::Counts(node_->pdo).pended, pended);
  // D2 can come only from the stack's late answer, since the caller's record held all ones here;
  // the child therefore read it after the wait.
  EXPECT_EQ(caps.DeviceWake, DEVICE_POWER_STATE::PowerDeviceD2);
}

// The caller's record, with a sentinel in the slot the child leaves alone
// and room after the interface to show nothing is written past it.
struct InterfaceRecord {
  ChildInterface iface;
  uint32_t after = 0xA5A5A5A5;
};

RequestResult query_interface(BusFixture& f, DEVICE_OBJECT* child, const GUID& type, uint16_t size,
                              InterfaceRecord& record) {
  // The size goes both into the record and into the request, so a test can claim a smaller record
  // than it really passes.
  record.iface.Size = size;
  record.iface.Version = 9;
  record.iface.SecondSlot = &record;
  return f.pnp(child, IRP_MN::QUERY_INTERFACE, [&](IRP& irp) {
    irp.Parameters.QueryInterface.InterfaceType = &type;
    irp.Parameters.QueryInterface.Size = size;
    irp.Parameters.QueryInterface.Version = 9;
    irp.Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(&record.iface);
    // A marker for the result: a served query sets it to 0, and an interface type the child does
    // not know leaves 0x55.
    irp.IoStatus.Information = 0x55;
  });
}

TEST_F(Child, AHeldInterfaceKeepsTheChildFromBeingRemoved) {
  InterfaceRecord record;
  const RequestResult result =
      query_interface(*this, child_, kInterfaceClass, sizeof(ChildInterface), record);
  ASSERT_EQ(result.io_status.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.io_status.Information, 0u);
  EXPECT_EQ(record.iface.Size, sizeof(ChildInterface));
  EXPECT_EQ(record.iface.Version, 9);
  EXPECT_EQ(record.iface.SecondSlot, &record);
  EXPECT_EQ(record.after, 0xA5A5A5A5u);
  EXPECT_EQ(record.iface.Context, &child_of(child_));
  // Handing out the interface takes one reference on the caller's behalf; the caller gives it back
  // through InterfaceDereference.
  EXPECT_EQ(child_of(child_).InterfaceReferences.load(), 1);
  uint32_t words[9];
  std::fill(std::begin(words), std::end(words), 7u);
  EXPECT_TRUE(record.iface.QueryPortResources(record.iface.Context, words));
  EXPECT_EQ(words[0], 7u);  // nothing to share out for this adapter
  // Clears eight of the nine words; the ninth keeps its 7 and shows where the clearing ends.
  EXPECT_TRUE(record.iface.ClearRecord(record.iface.Context, words));
  EXPECT_EQ(std::count(std::begin(words), std::end(words), 0u), 8);
  EXPECT_EQ(words[8], 7u);

  DeviceNode* node = pnp_->children(node_).at(2);
  // The reference is still held, so removal is refused and the child stays Started; the same node
  // can be removed once the reference is back.
  EXPECT_EQ(pnp_->remove(node), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(child_of(child_).Header.PnpState.load(), DevicePnpState::Started);
  record.iface.InterfaceDereference(record.iface.Context);
  EXPECT_EQ(child_of(child_).InterfaceReferences.load(), 0);
  EXPECT_EQ(pnp_->remove(node), STATUS_SUCCESS);
}

TEST_F(Child, AnInterfaceOfAnotherTypeOrTooSmallARecordIsNotServed) {
  InterfaceRecord record;
  const GUID other{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  RequestResult result = query_interface(*this, child_, other, sizeof(ChildInterface), record);
  EXPECT_EQ(result.io_status.Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(result.io_status.Information, 0x55u);
  EXPECT_EQ(record.iface.Context, nullptr);
  // One byte short is enough to be refused. The record is used again from the first query, so a
  // null Context shows that neither query filled it in.
  result = query_interface(*this, child_, kInterfaceClass, sizeof(ChildInterface) - 1, record);
  EXPECT_EQ(result.io_status.Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(record.iface.Context, nullptr);
  EXPECT_EQ(child_of(child_).InterfaceReferences.load(), 0);
}

TEST_F(Child, TheTargetRelationIsTheChildItselfInPlaceOfAnyEarlierList) {
  auto* earlier = static_cast<DEVICE_RELATIONS*>(
      kernel().allocate_pool_with_tag(POOL_TYPE::PagedPool, relations_bytes(1), 7));
  earlier->Count = 1;
  relations_objects(*earlier)[0] = node_->pdo;
  // A relations list owns one reference on each object in it, so the planted list needs its own;
  // whoever discards the list has to drop it.
  kernel().reference_object(node_->pdo);
  const int32_t references = child_->references;
  const RequestResult result = relations(child_, DEVICE_RELATION_TYPE::TargetDeviceRelation,
                                         reinterpret_cast<uintptr_t>(earlier));
  ASSERT_EQ(result.io_status.Status, STATUS_SUCCESS);
  EXPECT_EQ(listed(result), std::vector<DEVICE_OBJECT*>{child_});
  EXPECT_EQ(child_->references, references + 1);
  // Zero means the child dropped the old list's reference, and no live block with tag 7 means it
  // freed the list too.
  EXPECT_EQ(node_->pdo->references, 0);
  EXPECT_EQ(kernel().live_pool_blocks(7), 0u);
  release_relations(kernel(), result.io_status.Information);
}

TEST_F(Child, ADescriptionAlreadyAttachedStays) {
  void* text = kernel().allocate_pool_with_tag(POOL_TYPE::PagedPool, 4, 7);
  const RequestResult result = pnp(child_, IRP_MN::QUERY_DEVICE_TEXT, [&](IRP& irp) {
    irp.Parameters.QueryDeviceText.DeviceTextType = DEVICE_TEXT_TYPE::DeviceTextDescription;
    irp.IoStatus.Information = reinterpret_cast<uintptr_t>(text);
  });
  EXPECT_EQ(result.io_status.Status, STATUS_SUCCESS);
  // The same pointer comes back, so the block still belongs to the test, which frees it.
  EXPECT_EQ(result.io_status.Information, reinterpret_cast<uintptr_t>(text));
  kernel().free_pool(text);
}

TEST_F(Child, AnIdentifierWithoutMemoryFails) {
  // Matches one size, 18 bytes or nine UTF-16 units, under the driver's tag, so that other
  // allocations go through.
  kernel().allocation_faults().fail_if = [](POOL_TYPE, size_t bytes, uint32_t tag) {
    return tag == kPoolTag && bytes == 18;
  };
  const RequestResult result = pnp(child_, IRP_MN::QUERY_ID, [](IRP& irp) {
    irp.Parameters.QueryId.IdType = BUS_QUERY_ID_TYPE::BusQueryInstanceID;
  });
  kernel().allocation_faults().fail_if = {};
  EXPECT_EQ(result.io_status.Status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(result.io_status.Information, 0u);
}

struct Unanswered {
  const char* name;
  uint8_t minor;
  std::function<void(IRP&)> setup;
  NTSTATUS status;
};

class UnansweredRequests : public Child, public ::testing::WithParamInterface<Unanswered> {};

TEST_P(UnansweredRequests, KeepTheStatusTheyCameWithUnlessTheChildHasOne) {
  const RequestResult result = pnp(child_, GetParam().minor, [&](IRP& irp) {
    irp.IoStatus.Information = 0;
    // Rows without parameters have an empty function, and calling an empty std::function throws.
    if (GetParam().setup) GetParam().setup(irp);
  });
  EXPECT_EQ(result.io_status.Status, GetParam().status);
  EXPECT_EQ(result.io_status.Information, 0u);
  EXPECT_EQ(child_of(child_).Header.PnpState.load(), DevicePnpState::Started);
}

// STATUS_NOT_SUPPORTED is the status the request was sent with, so those rows show a request left
// as it came. Resource requirements and the usage notification are the rows where the child sets a
// status of its own.
INSTANTIATE_TEST_SUITE_P(
    Child, UnansweredRequests,
    ::testing::Values(
        Unanswered{"SerialNumber", IRP_MN::QUERY_ID,
                   [](IRP& irp) {
                     irp.Parameters.QueryId.IdType = BUS_QUERY_ID_TYPE::BusQueryDeviceSerialNumber;
                   },
                   STATUS_NOT_SUPPORTED},
        Unanswered{"LocationText", IRP_MN::QUERY_DEVICE_TEXT,
                   [](IRP& irp) {
                     irp.Parameters.QueryDeviceText.DeviceTextType =
                         DEVICE_TEXT_TYPE::DeviceTextLocationInformation;
                   },
                   STATUS_NOT_SUPPORTED},
        Unanswered{"BusRelations", IRP_MN::QUERY_DEVICE_RELATIONS,
                   [](IRP& irp) {
                     irp.Parameters.QueryDeviceRelations.Type = DEVICE_RELATION_TYPE::BusRelations;
                   },
                   STATUS_NOT_SUPPORTED},
        Unanswered{"Resources", IRP_MN::QUERY_RESOURCES, {}, STATUS_NOT_SUPPORTED},
        Unanswered{"ResourceRequirements", IRP_MN::QUERY_RESOURCE_REQUIREMENTS, {}, STATUS_SUCCESS},
        Unanswered{
            "UsageNotification", IRP_MN::DEVICE_USAGE_NOTIFICATION, {}, STATUS_NOT_IMPLEMENTED},
        Unanswered{"Eject", IRP_MN::EJECT, {}, STATUS_NOT_SUPPORTED},
        Unanswered{"DeviceState", IRP_MN::QUERY_PNP_DEVICE_STATE, {}, STATUS_NOT_SUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::busdriver::testing
