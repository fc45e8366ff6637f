// The kernel's Plug and Play layer on the simulation kernel: fast mutexes,
// requests that climb back up a device stack through completion routines,
// device stacks and references, a device's driver key, device interfaces,
// the Plug and Play manager's request sequences against a small function
// driver of the test's own, the power manager's bookkeeping, and the WMI
// library's dispositions and registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/wmilib.h"
#include "platform/sim/testing.h"

namespace velto::platform::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Exercises the kernel through a small driver whose behaviour is steered by the global g_test.
// PnpKernelTest resets g_test, loads the driver through test_entry and creates a PnpManager; a
// test then adjusts g_test, adds a root device with add() and drives the manager. Requests arrive
// at test_pnp, which sends them to fdo_pnp or kid_pnp, and both append to g_test.log, which
// take_log() hands over and empties. Settings that shape the start or the enumeration must
// therefore be in place before start() or enumerate() runs. The WMI dispositions use a bare device
// instead, and the rule violations run in death tests with kernels of their own.
constexpr uint32_t kTestTag = make_pool_tag("Test");

// --- fast mutexes ----------------------------------------------------------------

struct Counter {
  Kernel* kernel = nullptr;
  FAST_MUTEX mutex;
  int value = 0;
  bool irql_was_apc = true;
};

// A read, a wait and a write: without the mutex another thread's update
// falls between them.
void add_ten_times(void* context) {
  auto* c = static_cast<Counter*>(context);
  for (int i = 0; i < 10; ++i) {
    c->kernel->acquire_fast_mutex(c->mutex);
    c->irql_was_apc &= c->kernel->current_irql() == KIRQL::APC_LEVEL;
    // The delay between the read and the write invites a switch. If two threads got in here
    // together, both could read 4 and both write 5, and one addition would be lost.
    const int read = c->value;
    (void)c->kernel->delay_execution_thread(relative_ms(1));
    c->value = read + 1;
    c->kernel->release_fast_mutex(c->mutex);
  }
}

// Three threads add ten times each, so 30 is the one right total. Each seed gets a fresh store and
// kernel, which makes a failing seed repeatable by itself.
TEST(SimFastMutex, KeepsAReadWaitAndWriteWholeOnEverySchedule) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    auto store = store::Store::open(":memory:");
    SimKernel kernel(store, sweep_options(seed));
    Counter c;
    c.kernel = &kernel;
    kernel.initialize_fast_mutex(c.mutex, "counter mutex");
    KTHREAD* threads[3];
    for (auto*& t : threads) {
      ASSERT_EQ(kernel.create_system_thread(add_ten_times, &c, "adder", &t), STATUS_SUCCESS);
    }
    for (auto* t : threads) {
      // The counter and its mutex live on this stack frame, so the threads have to be finished
      // before the loop body ends.
      ASSERT_EQ(kernel.wait_for_thread(t, std::nullopt), STATUS_SUCCESS);
      kernel.close_thread(t);
    }
    EXPECT_EQ(c.value, 30) << "seed " << seed << ": " << kernel.replay_hint();
    EXPECT_TRUE(c.irql_was_apc);
    EXPECT_EQ(kernel.current_irql(), KIRQL::PASSIVE_LEVEL);
  }
}

// Ends its thread with the mutex still held, on purpose: the death test for a thread that ends
// while holding a fast mutex uses it.
void hold_and_return(void* context) {
  auto* c = static_cast<Counter*>(context);
  c->kernel->acquire_fast_mutex(c->mutex);
}

// --- a small function driver for the manager's tests --------------------------------
//
// It attaches to the physical device it is given, logs every Plug and Play
// request it sees as "fdo:<minor>" or "kid<i>:<minor>", passes the adapter's
// requests down (a start through a completion routine that takes it back),
// and reports as many children as the test asks for.

const char* minor_name(uint8_t minor) {
  // Indexed by the minor function code itself, so the order of the names is fixed. Code 0x13 is
  // entry 19, "ID", and 0x17 is entry 23, "SURPRISE", the last.
  static const char* const kNames[] = {
      "START",       "QUERY_REMOVE", "REMOVE",    "CANCEL_REMOVE", "STOP",         "QUERY_STOP",
      "CANCEL_STOP", "RELATIONS",    "INTERFACE", "CAPS",          "RES",          "RES_REQ",
      "TEXT",        "FILTER",       "0E",        "READ_CONFIG",   "WRITE_CONFIG", "EJECT",
      "SET_LOCK",    "ID",           "PNP_STATE", "BUS_INFO",      "USAGE",        "SURPRISE"};
  // A code past the table, such as 0x18, is logged as "?" and does not read beyond the array.
  return minor < std::size(kNames) ? kNames[minor] : "?";
}

// What a test asks of the driver, and what the driver recorded. children has to stay between 0 and
// 4, since fdo_relations uses it to index the kids array without a check of its own.
struct TestSettings {
  int children = 0;
  bool leave_initializing = false;
  bool report_first_child_twice = false;
  bool kid_refuses_query_remove = false;
  std::vector<std::string> log;
  // What call_driver returned in fdo_start before any waiting, so STATUS_PENDING here shows that
  // the lower device had not finished at once.
  NTSTATUS lower_start_returned = STATUS_SUCCESS;
};
TestSettings g_test;

// One layout serves both kinds of device: the fdo flag decides which handler test_pnp calls, and
// each kind fills in just its own pointers.
struct TestExtension {
  bool fdo = false;
  DEVICE_OBJECT* self = nullptr;
  DEVICE_OBJECT* lower = nullptr;   // fdo
  DEVICE_OBJECT* parent = nullptr;  // kid
  int index = 0;
  // A null slot means that the child has no device at present; fdo_relations makes one when that
  // index is next to be reported.
  DEVICE_OBJECT* kids[4] = {};  // fdo
};

// The cast is unchecked, so this holds just for devices created with a TestExtension, as
// test_add_device and make_kid do.
TestExtension& ext(DEVICE_OBJECT* device) {
  return *static_cast<TestExtension*>(device->DeviceExtension);
}

// The status stops the completion from climbing further. Whoever set this routine owns the request
// again and has to complete it a second time.
NTSTATUS take_back(DEVICE_OBJECT*, IRP*, void*) {
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The event is set even when the lower device finishes at once and nobody waits for it. Returning
// STATUS_MORE_PROCESSING_REQUIRED then leaves the request with fdo_start, which completes it.
NTSTATUS signal_and_take_back(DEVICE_OBJECT* device, IRP*, void* event) {
  (void)device->DriverObject->kernel->set_event(*static_cast<KEVENT*>(event), IO_NO_INCREMENT);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The lower device gets this driver's own stack location, so no completion routine can be set on
// this path. Status and information must be filled in beforehand, and the request must not be
// touched afterwards, as it may already be completed.
NTSTATUS pass_down(TestExtension& e, IRP* irp) {
  skip_current_irp_stack_location(*irp);
  return e.self->DriverObject->kernel->call_driver(e.lower, irp);
}

// An information of 0 means "leave what is there", so this cannot be used to clear the field. The
// status is returned from the parameter, not read back from the request, which no longer belongs
// to the driver once complete_request is called.
NTSTATUS complete(DEVICE_OBJECT* device, IRP* irp, NTSTATUS status, uintptr_t information = 0) {
  irp->IoStatus.Status = status;
  if (information) irp->IoStatus.Information = information;
  device->DriverObject->kernel->complete_request(irp, IO_NO_INCREMENT);
  return status;
}

// Lets the lower device start first, takes the request back, and completes it with the status the
// lower device left. This is how a start failure of the root device gets through to the manager.
NTSTATUS fdo_start(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& kernel = *device->DriverObject->kernel;
  KEVENT event;
  kernel.initialize_event(event, EVENT_TYPE::SynchronizationEvent, false, "start event");
  // Copied, not skipped as in pass_down: the completion routine needs a stack location for the
  // lower device that is separate from this driver's.
  copy_current_irp_stack_location_to_next(*irp);
  // The routine is asked for on success, error and cancel alike. Were one left out, the request
  // could finish without coming back here, and the completion below would be its second.
  set_completion_routine(*irp, signal_and_take_back, &event, true, true, true);
  g_test.lower_start_returned = kernel.call_driver(ext(device).lower, irp);
  // Without STATUS_PENDING the routine has already run inside call_driver. With it, the wait also
  // keeps the event, which lives on this stack, in existence until the routine has set it.
  if (g_test.lower_start_returned == STATUS_PENDING) {
    (void)kernel.wait_for_single_object(event, std::nullopt);
  }
  return complete(device, irp, irp->IoStatus.Status);
}

// Returns void because ASSERT_EQ leaves the function with a plain return when it fails.
void make_kid(DEVICE_OBJECT* fdo, int index) {
  Kernel& kernel = *fdo->DriverObject->kernel;
  DEVICE_OBJECT* kid = nullptr;
  ASSERT_EQ(create_device_with_extension<TestExtension>(
                kernel, fdo->DriverObject, nullptr, DEVICE_TYPE::FILE_DEVICE_SERIAL_PORT,
                FILE_AUTOGENERATED_DEVICE_NAME, false, &kid),
            STATUS_SUCCESS);
  ext(kid).self = kid;
  ext(kid).parent = fdo;
  ext(kid).index = index;
  // Cleared last, when the extension is complete. The kernel does not do this for devices that a
  // driver creates outside its entry routine.
  kid->Flags &= ~DO_DEVICE_INITIALIZING;
  ext(fdo).kids[index] = kid;
}

// Answers a bus relations request: makes the children that are missing, lists the existing ones
// under their old pointers, and sends the list down with the request. Keeping the pointers is what
// lets the manager tell a known child from a new one.
NTSTATUS fdo_relations(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& kernel = *device->DriverObject->kernel;
  TestExtension& e = ext(device);
  std::vector<DEVICE_OBJECT*> kids;
  for (int i = 0; i < g_test.children; ++i) {
    if (!e.kids[i]) make_kid(device, i);
    kids.push_back(e.kids[i]);
  }
  // With one child this gives a Count of 2 with the same pointer in both entries. It is referenced
  // twice in the loop below, since references go by entry, not by device.
  if (g_test.report_first_child_twice && !kids.empty()) kids.push_back(kids.front());
  auto* list = static_cast<DEVICE_RELATIONS*>(kernel.allocate_pool_with_tag(
      POOL_TYPE::PagedPool, relations_bytes(static_cast<uint32_t>(kids.size())), kTestTag));
  list->Count = static_cast<uint32_t>(kids.size());
  for (size_t i = 0; i < kids.size(); ++i) {
    // By the rules of this request, whoever receives the list drops one reference for each entry
    // and frees the list, so the driver takes the references here and does not free the block.
    kernel.reference_object(kids[i]);
    relations_objects(*list)[i] = kids[i];
  }
  // Filled in before the request goes down, because the root device at the bottom is the one that
  // completes it.
  irp->IoStatus.Information = reinterpret_cast<uintptr_t>(list);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return pass_down(e, irp);
}

NTSTATUS fdo_remove(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& kernel = *device->DriverObject->kernel;
  TestExtension& e = ext(device);
  // The loop variable is a reference to the slot, so setting it to null clears the array itself.
  // Children that had their own remove request have cleared their slots already and are skipped.
  for (DEVICE_OBJECT*& kid : e.kids) {
    if (kid) kernel.delete_device(kid);
    kid = nullptr;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  // The order matters: the request needs the lower device while it is still attached, and the
  // kernel reports a device deleted before it is detached. The extension behind e belongs to the
  // device, so e.lower is read before delete_device.
  const NTSTATUS status = pass_down(e, irp);
  kernel.detach_device(e.lower);
  kernel.delete_device(device);
  return status;
}

NTSTATUS fdo_pnp(DEVICE_OBJECT* device, IRP* irp) {
  g_test.log.push_back(std::string("fdo:") + minor_name(irp->MinorFunction));
  switch (irp->MinorFunction) {
    case IRP_MN::START_DEVICE:
      return fdo_start(device, irp);
    case IRP_MN::QUERY_DEVICE_RELATIONS:
      // Just the bus relations are this driver's to answer. Other relation types go down with
      // their status unchanged, which tells the sender that nobody here handled them.
      if (irp->Parameters.QueryDeviceRelations.Type == DEVICE_RELATION_TYPE::BusRelations) {
        return fdo_relations(device, irp);
      }
      return pass_down(ext(device), irp);
    case IRP_MN::REMOVE_DEVICE:
      return fdo_remove(device, irp);
    default:
      // Success is set before passing down, as a function driver does for requests it agrees to.
      // The root device can still replace it, which the completion routine cases rely on.
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(ext(device), irp);
  }
}

// Copies the text with a terminator into a pool block that the receiver of the request is to free.
// "TEST\KID0" has 9 characters, so the block takes 9 * 2 + 2 = 20 bytes.
uintptr_t text_block(Kernel& kernel, std::u16string_view text) {
  const size_t bytes = text.size() * 2 + 2;
  auto* block =
      static_cast<char16_t*>(kernel.allocate_pool_with_tag(POOL_TYPE::PagedPool, bytes, kTestTag));
  std::memcpy(block, text.data(), text.size() * 2);
  block[text.size()] = u'\0';
  return reinterpret_cast<uintptr_t>(block);
}

// A child is the bottom of its own stack, so every branch completes the request here and none
// passes it on.
NTSTATUS kid_pnp(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& kernel = *device->DriverObject->kernel;
  TestExtension& e = ext(device);
  g_test.log.push_back("kid" + std::to_string(e.index) + ":" + minor_name(irp->MinorFunction));
  switch (irp->MinorFunction) {
    case IRP_MN::QUERY_ID:
      // The kind of ID asked for is not looked at: all get the same text. That is why the expected
      // logs show four equal "ID" entries for a new child.
      return complete(device, irp, STATUS_SUCCESS,
                      text_block(kernel, u"TEST\\KID" + to_utf16(std::to_string(e.index))));
    case IRP_MN::QUERY_REMOVE_DEVICE:
      return complete(device, irp,
                      g_test.kid_refuses_query_remove ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    case IRP_MN::REMOVE_DEVICE:
      // With the slot empty, the next fdo_relations makes a new device for this index, which the
      // manager sees as a new arrival.
      ext(e.parent).kids[e.index] = nullptr;
      kernel.delete_device(device);
      return complete(device, irp, STATUS_SUCCESS);
    case IRP_MN::START_DEVICE:
    case IRP_MN::STOP_DEVICE:
    case IRP_MN::QUERY_STOP_DEVICE:
    case IRP_MN::CANCEL_STOP_DEVICE:
    case IRP_MN::CANCEL_REMOVE_DEVICE:
    case IRP_MN::SURPRISE_REMOVAL:
      return complete(device, irp, STATUS_SUCCESS);
    default:
      // Requests such as the text or the capabilities finish with the status they came with, the
      // sign that the driver did not handle them.
      return complete(device, irp, irp->IoStatus.Status);
  }
}

NTSTATUS test_pnp(DEVICE_OBJECT* device, IRP* irp) {
  return ext(device).fdo ? fdo_pnp(device, irp) : kid_pnp(device, irp);
}

// Refusing the open leaves no file to close, while the log entry still proves that the request got
// to the function driver.
NTSTATUS test_create(DEVICE_OBJECT* device, IRP* irp) {
  g_test.log.push_back("fdo:CREATE");
  return complete(device, irp, STATUS_ACCESS_DENIED);
}

NTSTATUS test_add_device(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  Kernel& kernel = *driver->kernel;
  DEVICE_OBJECT* fdo = nullptr;
  NTSTATUS status = create_device_with_extension<TestExtension>(
      kernel, driver, nullptr, DEVICE_TYPE::FILE_DEVICE_BUS_EXTENDER, 0, false, &fdo);
  if (!NT_SUCCESS(status)) return status;
  ext(fdo).fdo = true;
  ext(fdo).self = fdo;
  // The device returned is the one to send requests to from now on. pass_down and fdo_start rely
  // on it, so it is stored before the device is announced as initialised.
  ext(fdo).lower = kernel.attach_device_to_device_stack(fdo, pdo);
  // Left set on request, so that a test can see the manager report it.
  if (!g_test.leave_initializing) fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS test_entry(DRIVER_OBJECT* driver, const UNICODE_STRING*) {
  driver->AddDevice = test_add_device;
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::PNP)] = test_pnp;
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::CREATE)] = test_create;
  driver->DriverUnload = [](DRIVER_OBJECT*) {};
  return STATUS_SUCCESS;
}

// Gives each test a fresh g_test, a loaded driver and a manager. A test may leave its devices
// standing, because the count of live devices is checked after the manager and the driver are
// gone.
class PnpKernelTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_test = TestSettings{};
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = kernel().load_driver(u"TestFunction", u"", test_entry, &status, kTestTag);
    ASSERT_NE(driver_, nullptr);
    pnp_ = std::make_unique<PnpManager>(kernel());
  }
  void TearDown() override {
    // The manager goes before the driver is unloaded, since its nodes still refer to devices of
    // that driver. The count that follows catches a device kept alive by a forgotten reference.
    pnp_.reset();
    if (driver_) kernel().unload_driver(driver_);
    EXPECT_EQ(kernel().live_device_objects(), 0u);
    SimTest::TearDown();
  }

  // EXPECT_EQ stands here because ASSERT_EQ cannot be used in a function that returns a value. On
  // failure the caller may get a null node.
  DeviceNode* add(const RootBusBehaviour& behaviour = {}) {
    DeviceNode* node = nullptr;
    EXPECT_EQ(pnp_->add_root_device(driver_, u"ROOT\\TEST\\0000", behaviour, &node),
              STATUS_SUCCESS);
    return node;
  }
  std::vector<std::string> take_log() { return std::exchange(g_test.log, {}); }

  DRIVER_OBJECT* driver_ = nullptr;
  std::unique_ptr<PnpManager> pnp_;
};

// --- the manager's sequences --------------------------------------------------------------

struct SequenceCase {
  const char* name;
  void (*run)(PnpManager& pnp, DeviceNode* node);
  std::vector<std::string> log;
};

const SequenceCase kSequences[] = {
    {"Stop",
     [](PnpManager& pnp, DeviceNode* n) { EXPECT_EQ(pnp.stop(n), STATUS_SUCCESS); },
     {"fdo:QUERY_STOP", "fdo:STOP"}},
    {"QueryStopAndCancel",
     [](PnpManager& pnp, DeviceNode* n) {
       EXPECT_EQ(pnp.query_stop_and_cancel(n), STATUS_SUCCESS);
     },
     {"fdo:QUERY_STOP", "fdo:CANCEL_STOP"}},
    {"QueryRemoveAndCancelAsksTheChildrenFirst",
     [](PnpManager& pnp, DeviceNode* n) {
       // The question goes from the children up to the parent and the cancel comes back the
       // opposite way, so the parent is in service again before its children are.
       EXPECT_EQ(pnp.query_remove_and_cancel(n), STATUS_SUCCESS);
     },
     {"kid0:QUERY_REMOVE", "kid1:QUERY_REMOVE", "fdo:QUERY_REMOVE", "fdo:CANCEL_REMOVE",
      "kid1:CANCEL_REMOVE", "kid0:CANCEL_REMOVE"}},
    {"RemoveTakesTheChildrenFirst",
     [](PnpManager& pnp, DeviceNode* n) { EXPECT_EQ(pnp.remove(n), STATUS_SUCCESS); },
     {"kid0:QUERY_REMOVE", "kid1:QUERY_REMOVE", "fdo:QUERY_REMOVE", "kid0:REMOVE", "kid1:REMOVE",
      "fdo:REMOVE"}},
    {"SurpriseRemovalThenRemoval",
     [](PnpManager& pnp, DeviceNode* n) { pnp.surprise_remove(n); },
     {"kid0:SURPRISE", "kid1:SURPRISE", "fdo:SURPRISE", "kid0:REMOVE", "kid1:REMOVE",
      "fdo:REMOVE"}},
    {"AChildRemovedAloneComesBackAtTheNextEnumeration",
     [](PnpManager& pnp, DeviceNode* n) {
       // Removing kid1 empties its slot, so the enumeration finds a new device there and takes it
       // through the whole arrival. kid0 is reported under its old pointer and gets no request at
       // all.
       EXPECT_EQ(pnp.remove(pnp.children(n).at(1)), STATUS_SUCCESS);
       EXPECT_EQ(pnp.enumerate(n), STATUS_SUCCESS);
       EXPECT_EQ(pnp.children(n).size(), 2u);
     },
     {"kid1:QUERY_REMOVE", "kid1:REMOVE", "fdo:RELATIONS", "kid1:ID", "kid1:ID", "kid1:ID",
      "kid1:ID", "kid1:TEXT", "kid1:BUS_INFO", "kid1:CAPS", "kid1:START", "kid1:RELATIONS"}},
};

class PnpSequences : public PnpKernelTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(PnpSequences, ReachTheDriversInTheSystemsOrder) {
  g_test.children = 2;
  DeviceNode* node = add();
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(pnp_->start(node), STATUS_SUCCESS);
  // Both children pass through the same nine requests, one child after the other, which with the
  // parent's two makes 20 entries. Taking the log also empties it, so the case's own log starts
  // clean.
  EXPECT_THAT(take_log(),
              ElementsAre("fdo:START", "fdo:RELATIONS", "kid0:ID", "kid0:ID", "kid0:ID", "kid0:ID",
                          "kid0:TEXT", "kid0:BUS_INFO", "kid0:CAPS", "kid0:START", "kid0:RELATIONS",
                          "kid1:ID", "kid1:ID", "kid1:ID", "kid1:ID", "kid1:TEXT", "kid1:BUS_INFO",
                          "kid1:CAPS", "kid1:START", "kid1:RELATIONS"));
  GetParam().run(*pnp_, node);
  EXPECT_THAT(take_log(), ElementsAreArray(GetParam().log));
  EXPECT_THAT(pnp_->problems(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(PnpManager, PnpSequences, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpKernelTest, ARefusedQueryRemoveIsCancelledForThoseAskedAndKeepsTheDevice) {
  g_test.children = 2;
  g_test.kid_refuses_query_remove = true;
  DeviceNode* node = add();
  ASSERT_EQ(pnp_->start(node), STATUS_SUCCESS);
  take_log();
  EXPECT_EQ(pnp_->remove(node), STATUS_UNSUCCESSFUL);
  // kid0 refuses as the first one asked, so neither kid1 nor the parent is asked, and no cancel is
  // logged. The second remove, with the refusal switched off, shows that the device was left in a
  // working state.
  EXPECT_THAT(take_log(), ElementsAre("kid0:QUERY_REMOVE"));
  g_test.kid_refuses_query_remove = false;
  EXPECT_EQ(pnp_->remove(node), STATUS_SUCCESS);
}

TEST_F(PnpKernelTest, ALowerDeviceThatFinishesLaterIsWaitedFor) {
  RootBusBehaviour later;
  later.complete_after_100ns = relative_ms(5);
  DeviceNode* node = add(later);
  const int64_t before = kernel().query_system_time();
  ASSERT_EQ(pnp_->start(node), STATUS_SUCCESS);
  EXPECT_EQ(g_test.lower_start_returned, STATUS_PENDING);
  // System time counts in units of 100 ns, so 5 ms is 5 * 10'000 = 50,000 units. The start must
  // take at least that long, which shows that fdo_start really waited.
  EXPECT_GE(kernel().query_system_time() - before, 5 * 10'000);
  EXPECT_GE(root_bus::Counts(node->pdo).pended, 1u);
  EXPECT_EQ(node->state, NodeState::kStarted);
}

TEST_F(PnpKernelTest, AFailedStartLeavesTheNodeUnstartedWithTheLowerStatus) {
  RootBusBehaviour failing;
  failing.start_status = STATUS_INSUFFICIENT_RESOURCES;
  DeviceNode* node = add(failing);
  EXPECT_EQ(pnp_->start(node), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(node->state, NodeState::kStartFailed);
  // No "fdo:RELATIONS" follows, as a device that failed to start is not enumerated.
  EXPECT_THAT(take_log(), ElementsAre("fdo:START"));
}

// Both broken rules are recorded in problems() while the start itself still succeeds. The list
// holds the one child twice, and the manager keeps a single node for it.
TEST_F(PnpKernelTest, RulesBrokenByADriverAreReported) {
  g_test.children = 1;
  g_test.leave_initializing = true;
  g_test.report_first_child_twice = true;
  DeviceNode* node = add();
  ASSERT_EQ(pnp_->start(node), STATUS_SUCCESS);
  EXPECT_THAT(pnp_->problems(),
              ElementsAre("ROOT\\TEST\\0000: the device is still initialising after AddDevice",
                          "ROOT\\TEST\\0000: a child was reported twice in one list"));
  EXPECT_EQ(pnp_->children(node).size(), 1u);
}

TEST_F(PnpKernelTest, AChildTheBusStopsReportingIsSurpriseRemovedAndRemoved) {
  g_test.children = 2;
  DeviceNode* node = add();
  ASSERT_EQ(pnp_->start(node), STATUS_SUCCESS);
  take_log();
  g_test.children = 1;
  DEVICE_OBJECT* kid1 = pnp_->children(node).at(1)->pdo;
  ext(node->pdo->AttachedDevice).kids[1] = nullptr;  // the bus forgets it ...
  // This reference keeps the device object in being after the manager has removed it. It has to be
  // dropped at the end, or the live device count in TearDown would not reach zero.
  kernel().reference_object(kid1);
  EXPECT_EQ(pnp_->enumerate(node), STATUS_SUCCESS);
  // A child that is already gone cannot refuse, so there is no "QUERY_REMOVE" before the surprise
  // removal.
  EXPECT_THAT(take_log(), ElementsAre("fdo:RELATIONS", "kid1:SURPRISE", "kid1:REMOVE"));
  EXPECT_EQ(pnp_->children(node).size(), 1u);
  kernel().dereference_object(kid1);
}

// --- requests passed down a stack ------------------------------------------------------

struct Completion {
  int calls = 0;
  NTSTATUS answer = STATUS_SUCCESS;
};

NTSTATUS count_completion(DEVICE_OBJECT*, IRP*, void* context) {
  auto* c = static_cast<Completion*>(context);
  ++c->calls;
  return c->answer;
}

// The three on_ flags go to set_completion_routine, lower_status and cancelled set up the outcome,
// and called says whether the routine should have run.
struct RoutineCase {
  const char* name;
  bool on_success, on_error, on_cancel;
  NTSTATUS lower_status;
  bool cancelled;
  bool called;
};

// The last case settles a question of precedence: once the request is marked cancelled, the cancel
// flag alone decides. STATUS_CANCELLED is an error, yet a routine asked for on error is not
// called.
const RoutineCase kRoutineCases[] = {
    {"SuccessOnly_Success", true, false, false, STATUS_SUCCESS, false, true},
    {"SuccessOnly_Error", true, false, false, STATUS_UNSUCCESSFUL, false, false},
    {"ErrorOnly_Error", false, true, false, STATUS_UNSUCCESSFUL, false, true},
    {"ErrorOnly_Success", false, true, false, STATUS_SUCCESS, false, false},
    {"CancelOnly_Cancelled", false, false, true, STATUS_CANCELLED, true, true},
    {"SuccessAndError_Cancelled", true, true, false, STATUS_CANCELLED, true, false},
};

class CompletionRoutines : public PnpKernelTest,
                           public ::testing::WithParamInterface<RoutineCase> {};

// The function driver's start sends requests to the root device; here the
// test plays the function driver by hand on the same stack.
TEST_P(CompletionRoutines, RunForTheOutcomesTheyAskFor) {
  const RoutineCase& c = GetParam();
  RootBusBehaviour behaviour;
  // Makes the root device finish this one request with the status of the case, since the request
  // is sent straight to it and bypasses the function driver's handler.
  behaviour.pnp_status[IRP_MN::QUERY_STOP_DEVICE] = c.lower_status;
  DeviceNode* node = add(behaviour);
  DEVICE_OBJECT* fdo = node->pdo->AttachedDevice;
  IRP* irp = kernel().allocate_irp();
  irp->MajorFunction = IRP_MJ::PNP;
  irp->MinorFunction = IRP_MN::QUERY_STOP_DEVICE;
  irp->Cancel = c.cancelled;
  Completion completion;
  // Location 0 is the function driver's, as if the system had called it.
  ASSERT_EQ(irp->CurrentLocation, -1);
  // A new request stands at -1, before the first location. Stepping to 0 makes the test the owner
  // of that location, so that the routine it sets is run when the request climbs back.
  ++irp->CurrentLocation;
  irp->Stack[0].DeviceObject = fdo;
  set_completion_routine(*irp, count_completion, &completion, c.on_success, c.on_error,
                         c.on_cancel);
  EXPECT_EQ(kernel().call_driver(ext(fdo).lower, irp), c.lower_status);
  EXPECT_EQ(completion.calls, c.called ? 1 : 0);
  EXPECT_TRUE(irp->completed.load());
  kernel().free_irp(irp);
}

INSTANTIATE_TEST_SUITE_P(RequestStack, CompletionRoutines, ::testing::ValuesIn(kRoutineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpKernelTest, ARoutineThatTakesTheRequestBackFinishesItLater) {
  DeviceNode* node = add();
  DEVICE_OBJECT* fdo = node->pdo->AttachedDevice;
  IRP* irp = kernel().allocate_irp();
  irp->MajorFunction = IRP_MJ::PNP;
  irp->MinorFunction = IRP_MN::QUERY_STOP_DEVICE;
  ++irp->CurrentLocation;
  irp->Stack[0].DeviceObject = fdo;
  set_completion_routine(*irp, take_back, nullptr, true, true, true);
  EXPECT_EQ(kernel().call_driver(ext(fdo).lower, irp), STATUS_SUCCESS);
  EXPECT_FALSE(irp->completed.load());
  // The climb stopped at the function driver's location, so the second complete_request goes on
  // from there to the end.
  EXPECT_EQ(irp->CurrentLocation, 0);
  irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
  kernel().complete_request(irp, IO_NO_INCREMENT);
  EXPECT_TRUE(irp->completed.load());
  // The timeout of 0 means that the request must be finished already. The result is that of the
  // wait, not the STATUS_UNSUCCESSFUL set in the request.
  EXPECT_EQ(kernel().wait_for_completion(irp, 0), STATUS_SUCCESS);
  kernel().free_irp(irp);
}

TEST_F(PnpKernelTest, ASynchronousRequestReportsIntoItsBuildersBlockAndEvent) {
  DeviceNode* node = add();
  KEVENT done;
  kernel().initialize_event(done, EVENT_TYPE::NotificationEvent, false, "capabilities done");
  // Both starting values differ from the expected ones, so the checks below show that the
  // completion really wrote them: the 7 has to become 0.
  IO_STATUS_BLOCK io_status{STATUS_PENDING, 7};
  DEVICE_OBJECT* top = kernel().get_attached_device_reference(node->pdo);
  IRP* irp = kernel().build_synchronous_fsd_request(IRP_MJ::PNP, top, &done, &io_status);
  ASSERT_NE(irp, nullptr);
  DEVICE_CAPABILITIES capabilities;
  irp->MinorFunction = IRP_MN::QUERY_CAPABILITIES;
  // Plug and Play requests start out as not supported, so that a request no driver handles is told
  // apart from one that succeeded.
  irp->IoStatus = {STATUS_NOT_SUPPORTED, 0};
  irp->Parameters.DeviceCapabilities.Capabilities = &capabilities;
  (void)kernel().call_driver(top, irp);  // the request is freed by now
  EXPECT_EQ(kernel().wait_for_single_object(done, 0), STATUS_SUCCESS);
  EXPECT_EQ(io_status.Status, STATUS_SUCCESS);
  EXPECT_EQ(io_status.Information, 0u);
  kernel().dereference_object(top);

  // Only blocks with this tag fail, which hits the request itself and leaves other allocations
  // alone. The builder then returns null and leaves nothing to free. The fault is lifted below
  // because the teardown may need requests again.
  kernel().allocation_faults().fail_if = [](POOL_TYPE, size_t, uint32_t tag) {
    return tag == make_pool_tag("Irp ");
  };
  EXPECT_EQ(kernel().build_synchronous_fsd_request(IRP_MJ::PNP, top, &done, &io_status), nullptr);
  kernel().allocation_faults().fail_if = {};
}

// --- device objects, references, driver keys, interfaces ------------------------------------

TEST_F(PnpKernelTest, ADeletedDeviceStaysUntilItsLastReferenceGoes) {
  DeviceNode* node = add();
  DEVICE_OBJECT* fdo = node->pdo->AttachedDevice;
  EXPECT_EQ(kernel().attached_device(node->pdo), fdo);
  EXPECT_EQ(ext(fdo).lower, node->pdo);
  // The two are the root bus's physical device and the function device attached to it.
  EXPECT_EQ(kernel().live_device_objects(), 2u);
  DEVICE_OBJECT* top = kernel().get_attached_device_reference(node->pdo);
  EXPECT_EQ(top, fdo);
  EXPECT_EQ(pnp_->remove(node), STATUS_SUCCESS);
  // Removal deletes both devices, but the reference taken for top holds the function device back,
  // extension included, until it is dropped.
  EXPECT_EQ(kernel().live_device_objects(), 1u);  // the function device, still referenced
  EXPECT_TRUE(fdo->deleted);
  EXPECT_EQ(ext(fdo).self, fdo);  // its extension is still there
  kernel().dereference_object(top);
  EXPECT_EQ(kernel().live_device_objects(), 0u);
}

// buffer is the length told to the kernel, not the size of the real array, which is 64 bytes in
// each case. data holds the bytes as the store keeps them.
struct ValueCase {
  const char* name;
  layout::ValueType type;
  std::vector<uint8_t> data;
  uint32_t buffer;
  NTSTATUS status;
  uint32_t data_length;  // as reported
};

// The fixed part of the structure takes 20 bytes and the name 22, so the data starts at 42 or
// later. Four more bytes fit into 48; the text does not, as its 6 stored bytes are reported as 12
// in UTF-16. A length of 12 cannot even take the fixed part.
const ValueCase kValueCases[] = {
    {"DwordFits", layout::ValueType::REG_DWORD, {0x00, 0x00, 0x06, 0x20}, 48, STATUS_SUCCESS, 4},
    {"TwoByteBinaryFits", layout::ValueType::REG_BINARY, {0x34, 0x12}, 48, STATUS_SUCCESS, 2},
    {"LongTextOverflows",
     layout::ValueType::REG_SZ,
     {'A', 'B', 'C', 'D', 'E', 0},
     48,
     STATUS_BUFFER_OVERFLOW,
     12},
    {"HeadDoesNotFit", layout::ValueType::REG_DWORD, {1, 0, 0, 0}, 12, STATUS_BUFFER_TOO_SMALL, 0},
};

class DriverKeyValues : public PnpKernelTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(DriverKeyValues, AreReadWithTheirFullInformation) {
  const ValueCase& c = GetParam();
  DeviceNode* node = nullptr;
  ASSERT_EQ(pnp_->add_root_device(driver_, u"ROOT\\TEST\\0000", {}, &node,
                                  [&](const std::string& key) {
                                    // Writes the value while the device is being added, so that
                                    // the driver key exists by the time the test opens it.
                                    store().set_value("HKLM\\" + key, "ZANIVDEVICE", c.type,
                                                      c.data);
                                  }),
            STATUS_SUCCESS);
  HANDLE key = nullptr;
  ASSERT_EQ(kernel().open_device_registry_key(node->pdo, PLUGPLAY_REGKEY_DRIVER, 0x20000, &key),
            STATUS_SUCCESS);
  // Aligned because the bytes are read through a KEY_VALUE_FULL_INFORMATION pointer below.
  alignas(8) uint8_t buffer[64];
  std::memset(buffer, 0xEE, sizeof buffer);
  uint32_t needed = 0;
  EXPECT_EQ(kernel().query_value_key(key, u"ZANIVDEVICE",
                                     KEY_VALUE_INFORMATION_CLASS::KeyValueFullInformation, buffer,
                                     c.buffer, &needed),
            c.status);
  auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
  // On overflow the head is still filled in and needed tells the full size, so a caller can retry
  // with a larger buffer. When the buffer is too small for the head, nothing in it may be read.
  if (c.status != STATUS_BUFFER_TOO_SMALL) {
    EXPECT_EQ(info->DataLength, c.data_length);
    EXPECT_EQ(info->Type, static_cast<uint32_t>(c.type));
    // Counted in bytes without a terminator: 11 characters of 2 bytes each.
    EXPECT_EQ(info->NameLength, 22u);
    EXPECT_EQ(needed, info->DataOffset + info->DataLength);
  }
  if (c.status == STATUS_SUCCESS) {
    EXPECT_EQ(std::u16string_view(key_value_name(*info), 11), u"ZANIVDEVICE");
    EXPECT_EQ(0, std::memcmp(buffer + info->DataOffset, c.data.data(), c.data.size()));
  }
  EXPECT_EQ(kernel().query_value_key(key, u"Missing",
                                     KEY_VALUE_INFORMATION_CLASS::KeyValueFullInformation, buffer,
                                     sizeof buffer, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(kernel().close_key(key), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(PnpKernel, DriverKeyValues, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// add() gives no callback to install a driver key, so there is none to open, and the handle stays
// null.
TEST_F(PnpKernelTest, ADeviceWithoutAnInstalledDriverKeyCannotOpenIt) {
  DeviceNode* node = add();
  HANDLE key = nullptr;
  EXPECT_EQ(kernel().open_device_registry_key(node->pdo, PLUGPLAY_REGKEY_DRIVER, 0x20000, &key),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
}

constexpr GUID kTestInterface{
    0xD0D1A9DB, 0x334F, 0x4E90, {0x80, 0x32, 0x6E, 0x4D, 0x3D, 0x45, 0xD6, 0x0B}};

TEST_F(PnpKernelTest, AnEnabledInterfaceLeadsToTheTopOfItsDevicesStack) {
  DeviceNode* node = add();
  UNICODE_STRING name, again;
  ASSERT_EQ(kernel().register_device_interface(node->pdo, kTestInterface, nullptr, &name),
            STATUS_SUCCESS);
  // Registering the same class for the same device again yields the same name, but in a string of
  // its own, so each of the two is freed separately.
  ASSERT_EQ(kernel().register_device_interface(node->pdo, kTestInterface, nullptr, &again),
            STATUS_SUCCESS);
  EXPECT_EQ(view(name), u"\\??\\ROOT#TEST#0000#{D0D1A9DB-334F-4E90-8032-6E4D3D45D60B}");
  EXPECT_EQ(view(name), view(again));
  kernel().free_unicode_string(again);
  IoManager io(kernel());
  FileHandle* handle = nullptr;
  // A registered name leads nowhere until the interface is enabled, and the same status comes back
  // once it has been disabled.
  EXPECT_EQ(io.open(view(name), 0, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(kernel().set_device_interface_state(name, true), STATUS_SUCCESS);
  EXPECT_EQ(kernel().set_device_interface_state(name, true), STATUS_OBJECT_NAME_EXISTS);
  // The refusal comes from test_create, so the name was resolved and the open reached the top of
  // the stack, not just the physical device it was registered for.
  EXPECT_EQ(io.open(view(name), 0, &handle), STATUS_ACCESS_DENIED);
  EXPECT_THAT(take_log(), ElementsAre("fdo:CREATE"));
  EXPECT_EQ(kernel().set_device_interface_state(name, false), STATUS_SUCCESS);
  EXPECT_EQ(io.open(view(name), 0, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(kernel().set_device_interface_state(name, true), STATUS_SUCCESS);
  EXPECT_EQ(pnp_->remove(node), STATUS_SUCCESS);
  const auto records = kernel().device_interfaces();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].left_enabled_at_deletion);
  // Three enabling calls succeeded or found the name in place, but the one answered with
  // STATUS_OBJECT_NAME_EXISTS is not counted, which leaves 2.
  EXPECT_EQ(records[0].enables, 2u);
  EXPECT_EQ(records[0].disables, 1u);
  EXPECT_EQ(kernel().set_device_interface_state(name, true), STATUS_OBJECT_NAME_NOT_FOUND);
  kernel().free_unicode_string(name);
}

// --- power and WMI ------------------------------------------------------------------------

TEST_F(PnpKernelTest, ThePowerManagerKeepsWhatADeviceReportsAndCountsStartNext) {
  DeviceNode* node = add();
  EXPECT_FALSE(kernel().reported_power_state(node->pdo));
  POWER_STATE d3{};
  d3.DeviceState = DEVICE_POWER_STATE::PowerDeviceD3;
  const POWER_STATE before =
      kernel().set_power_state(node->pdo, POWER_STATE_TYPE::DevicePowerState, d3);
  // set_power_state returns the state before the change. With nothing reported so far, that is
  // taken to be D0.
  EXPECT_EQ(before.DeviceState, DEVICE_POWER_STATE::PowerDeviceD0);
  ASSERT_TRUE(kernel().reported_power_state(node->pdo));
  EXPECT_EQ(kernel().reported_power_state(node->pdo)->device, DEVICE_POWER_STATE::PowerDeviceD3);
  EXPECT_EQ(kernel().reported_power_state(node->pdo)->device_reports, 1u);
  // The root device answers without starting the next power request, so the
  // count is what the drivers above it did: none here.
  const RequestResult result = pnp_->sender().set_power(
      node->pdo, POWER_STATE_TYPE::DevicePowerState, d3, SendTo::kThisDevice);
  EXPECT_EQ(result.io_status.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.power_next_started, 0);
  // The request went directly to the root device, which counted it once.
  EXPECT_EQ(root_bus::Counts(node->pdo).power, 1u);
}

constexpr GUID kBlock{0x3EAA03B5, 0xBD39, 0x420A, {0xA2, 0xB1, 0x86, 0xAA, 0x0A, 0x2F, 0x04, 0x7A}};
constexpr GUID kOtherBlock{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
const WMIGUIDREGINFO kBlocks[] = {{&kBlock, 1, 0}};

// A global, because the WMI query routine gets no context pointer. Each case sets it back to 0
// first.
int g_routine_calls = 0;

NTSTATUS test_query_block(DEVICE_OBJECT* device, IRP* irp, uint32_t, uint32_t, uint32_t,
                          uint32_t* lengths, uint32_t, uint8_t*) {
  ++g_routine_calls;
  // Reports 4 bytes for the first instance, the same size it passes on as used. The routine
  // completes the request itself through wmi_complete_request, so wmi_system_control must leave it
  // alone afterwards.
  lengths[0] = 4;
  return wmi_complete_request(*device->DriverObject->kernel, device, irp, STATUS_SUCCESS, 4,
                              IO_NO_INCREMENT);
}

// status is checked both as the return value and in the request, and the disposition also says
// whether the request should have been completed.
struct WmiCase {
  const char* name;
  uint8_t major_minor;  // minor function (0xFF: not a WMI request)
  bool for_this_device;
  const GUID* block;
  SYSCTL_IRP_DISPOSITION disposition;
  NTSTATUS status;
  int routine_calls;
};

// The last two cases look alike but differ in status: enabling events without a routine counts as
// success, a method without one as an invalid request. In both the driver still has to complete
// the request.
const WmiCase kWmiCases[] = {
    {"QueryIsProcessed", IRP_MN::QUERY_ALL_DATA, true, &kBlock,
     SYSCTL_IRP_DISPOSITION::IrpProcessed, STATUS_SUCCESS, 1},
    {"UnknownBlockIsProcessedAsNotFound", IRP_MN::QUERY_ALL_DATA, true, &kOtherBlock,
     SYSCTL_IRP_DISPOSITION::IrpProcessed, STATUS_WMI_GUID_NOT_FOUND, 0},
    {"AnotherProviderIsForwarded", IRP_MN::QUERY_ALL_DATA, false, &kBlock,
     SYSCTL_IRP_DISPOSITION::IrpForward, STATUS_NOT_SUPPORTED, 0},
    {"NotAWmiMinorIsNotWmi", 0x0B, true, &kBlock, SYSCTL_IRP_DISPOSITION::IrpNotWmi,
     STATUS_NOT_SUPPORTED, 0},
    {"EventsWithoutFunctionControlAreLeftToTheDriver", IRP_MN::ENABLE_EVENTS, true, &kBlock,
     SYSCTL_IRP_DISPOSITION::IrpNotCompleted, STATUS_SUCCESS, 0},
    {"AMethodWithoutARoutineIsLeftToTheDriver", IRP_MN::EXECUTE_METHOD, true, &kBlock,
     SYSCTL_IRP_DISPOSITION::IrpNotCompleted, STATUS_INVALID_DEVICE_REQUEST, 0},
};

class WmiDispositions : public SimTest, public ::testing::WithParamInterface<WmiCase> {};

TEST_P(WmiDispositions, TellTheDriverWhatIsLeftToDo) {
  const WmiCase& c = GetParam();
  g_routine_calls = 0;
  NTSTATUS status = STATUS_SUCCESS;
  DRIVER_OBJECT* driver = kernel().load_driver(u"Provider", u"", test_entry, &status, kTestTag);
  DEVICE_OBJECT* device = nullptr;
  ASSERT_EQ(kernel().create_device(driver, 0, nullptr, DEVICE_TYPE::FILE_DEVICE_BUS_EXTENDER, 0,
                                   false, &device),
            STATUS_SUCCESS);
  WMILIB_CONTEXT context;
  context.GuidCount = 1;
  context.GuidList = kBlocks;
  context.QueryWmiDataBlock = test_query_block;
  IRP* irp = kernel().allocate_irp();
  irp->MajorFunction = IRP_MJ::SYSTEM_CONTROL;
  irp->MinorFunction = c.major_minor;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  uint8_t buffer[16] = {};
  // The provider field carries the address of the device meant. The value 1 matches no device, so
  // the request counts as one for another provider.
  irp->Parameters.WMI = {c.for_this_device ? reinterpret_cast<uintptr_t>(device) : 1, c.block,
                         sizeof buffer, buffer};
  SYSCTL_IRP_DISPOSITION disposition{};
  const NTSTATUS returned = wmi_system_control(kernel(), context, device, irp, &disposition);
  EXPECT_EQ(disposition, c.disposition);
  EXPECT_EQ(returned, c.status);
  EXPECT_EQ(irp->IoStatus.Status, c.status);
  EXPECT_EQ(g_routine_calls, c.routine_calls);
  // Just a processed request is finished. With the other dispositions it still belongs to the
  // driver, which has to forward or complete it.
  EXPECT_EQ(irp->completed.load(), c.disposition == SYSCTL_IRP_DISPOSITION::IrpProcessed);
  kernel().free_irp(irp);
  kernel().delete_device(device);
  kernel().unload_driver(driver);
}

INSTANTIATE_TEST_SUITE_P(WmiLibrary, WmiDispositions, ::testing::ValuesIn(kWmiCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpKernelTest, AWmiRegistrationHoldsABlockUntilItIsLeft) {
  DeviceNode* node = add();
  DEVICE_OBJECT* fdo = node->pdo->AttachedDevice;
  const size_t before = kernel().live_pool_blocks(make_pool_tag("WmiR"));
  EXPECT_EQ(kernel().wmi_registration_control(fdo, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
  EXPECT_TRUE(kernel().wmi_registered(fdo));
  EXPECT_EQ(kernel().live_pool_blocks(make_pool_tag("WmiR")), before + 1);
  EXPECT_EQ(kernel().wmi_registration_control(fdo, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
  // The second attempt finds no registration. It is counted as stray and does not raise the number
  // of deregistrations, which stays at 1.
  EXPECT_EQ(kernel().wmi_registration_control(fdo, WMIREG_ACTION_DEREGISTER),
            STATUS_INVALID_PARAMETER);
  const WmiRegistrationStats stats = kernel().wmi_stats();
  EXPECT_EQ(stats.registrations, 1u);
  EXPECT_EQ(stats.deregistrations, 1u);
  EXPECT_EQ(stats.stray_deregistrations, 1u);
  EXPECT_EQ(kernel().live_pool_blocks(make_pool_tag("WmiR")), before);
}

// --- rules the kernel enforces ----------------------------------------------------------------

struct Violation {
  const char* name;
  void (*run)(SimKernel& kernel);
  const char* report;
};

// Loads a driver of its own on each call and creates a device with no extension, so ext() must not
// be used on it. Nothing is cleaned up, as the process is expected to die.
DEVICE_OBJECT* plain_device(SimKernel& kernel) {
  NTSTATUS status = STATUS_SUCCESS;
  DRIVER_OBJECT* driver = kernel.load_driver(u"Plain", u"", test_entry, &status, 0);
  DEVICE_OBJECT* device = nullptr;
  (void)kernel.create_device(driver, 0, nullptr, DEVICE_TYPE::FILE_DEVICE_BUS_EXTENDER, 0, false,
                             &device);
  return device;
}

const Violation kViolations[] = {
    {"AFastMutexTakenTwice",
     [](SimKernel& kernel) {
       FAST_MUTEX m;
       kernel.initialize_fast_mutex(m, "ChildLock");
       kernel.acquire_fast_mutex(m);
       kernel.acquire_fast_mutex(m);
     },
     "main acquires ChildLock, which it holds already"},
    {"AFastMutexTakenUnderASpinLock",
     [](SimKernel& kernel) {
       FAST_MUTEX m;
       kernel.initialize_fast_mutex(m, "ChildLock");
       KSPIN_LOCK lock;
       kernel.initialize_spin_lock(lock, LockClass::kUnclassified, "a spin lock");
       (void)kernel.acquire_spin_lock(lock);
       kernel.acquire_fast_mutex(m);
     },
     "main waits \\(ChildLock\\) while holding a spin lock"},
    {"AFastMutexReleasedByAnotherThread",
     [](SimKernel& kernel) {
       FAST_MUTEX m;
       kernel.initialize_fast_mutex(m, "ChildLock");
       // The main thread has not acquired this mutex at all, which is enough to break the rule of
       // ownership.
       kernel.release_fast_mutex(m);
     },
     "main releases ChildLock, which it does not hold"},
    {"AThreadEndingWithAFastMutex",
     [](SimKernel& kernel) {
       // The counter may stay on this stack because the run waits for the thread before returning.
       Counter c;
       c.kernel = &kernel;
       kernel.initialize_fast_mutex(c.mutex, "ChildLock");
       KTHREAD* t = nullptr;
       (void)kernel.create_system_thread(hold_and_return, &c, "holder", &t);
       (void)kernel.wait_for_thread(t, std::nullopt);
     },
     "holder ended while holding ChildLock"},
    {"DeletingADeviceStillAttached",
     [](SimKernel& kernel) {
       DEVICE_OBJECT* lower = plain_device(kernel);
       DEVICE_OBJECT* upper = plain_device(kernel);
       (void)kernel.attach_device_to_device_stack(upper, lower);
       // fdo_remove shows the accepted order: detach from the lower device first, then delete.
       kernel.delete_device(upper);
     },
     "a device was deleted while still attached to the one below it"},
    {"DeletingADeviceRegisteredWithWmi",
     [](SimKernel& kernel) {
       DEVICE_OBJECT* device = plain_device(kernel);
       (void)kernel.wmi_registration_control(device, WMIREG_ACTION_REGISTER);
       kernel.delete_device(device);
     },
     "a device was deleted while registered with WMI"},
    {"DereferencingMoreThanReferenced",
     [](SimKernel& kernel) { kernel.dereference_object(plain_device(kernel)); },
     "a device object was dereferenced more than referenced"},
    {"CompletingAPowerRequestTwice",
     [](SimKernel& kernel) {
       IRP* irp = kernel.allocate_irp();
       irp->MajorFunction = IRP_MJ::POWER;
       kernel.complete_request(irp, IO_NO_INCREMENT);
       kernel.complete_request(irp, IO_NO_INCREMENT);
     },
     "a request was completed twice"},
    {"LeavingADriverKeyOpen",
     [](SimKernel& kernel) {
       DEVICE_OBJECT* device = plain_device(kernel);
       // Set by hand, since no manager has added this device. The value written next makes the key
       // exist, so that the open succeeds and there is a handle to leave behind.
       device->driver_key = u"SYSTEM\\Key";
       (void)kernel.write_registry_value(RegistryRelativeTo::RTL_REGISTRY_ABSOLUTE,
                                         u"\\REGISTRY\\MACHINE\\SYSTEM\\Key", u"v", 4,
                                         std::span<const uint8_t>());
       HANDLE key = nullptr;
       (void)kernel.open_device_registry_key(device, PLUGPLAY_REGKEY_DRIVER, 0, &key);
       kernel.delete_device(device);
     },
     "leak: the run ends with 1 pool block\\(s\\) of tag 'KeyH'"},
};

// Not based on SimTest, because the kernel has to be created inside the statement that dies.
class PnpKernelDeathTest : public ::testing::TestWithParam<Violation> {};

TEST_P(PnpKernelDeathTest, IsReportedWithWhatHappened) {
  // In this style the child process runs the test binary afresh up to the statement, which suits a
  // test whose kernel uses threads, as a plain fork would carry over just the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner braces end the kernel's lifetime within the statement. The leak case depends on
  // this, as its report comes when the run ends and not from a call in run.
  EXPECT_DEATH(
      {
        auto store = store::Store::open(":memory:");
        SimKernel kernel(store, SimOptions{.seed = 7});
        GetParam().run(kernel);
      },
      GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(PnpKernel, PnpKernelDeathTest, ::testing::ValuesIn(kViolations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::platform::sim
