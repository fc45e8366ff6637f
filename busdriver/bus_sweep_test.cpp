// The bus driver swept over seeds: one adapter with a seed-chosen number of
// ports, and, all at once, a Plug and Play thread that starts, stops,
// queries and cancels, takes children away and brings them back, holds a
// child's interface for a while and finally removes or surprise-removes the
// adapter; a power thread, a WMI thread and an open-and-close thread aimed
// at the adapter and its children; and a thread that asks the adapter for
// its bus relations outside the Plug and Play manager and checks the
// identifiers of what it lists. The seed picks the interleaving, the port
// count, a lower device that answers late or slowly, and whether the pool
// and device objects run short now and then.
//
// Every request must end, once, with a status its kind and the device's
// state allow; the child table must match its count whenever the adapter's
// lock is free; and at the end the adapter is gone with its interface
// disabled and WMI left exactly once, nothing is leaked, and the Plug and
// Play manager saw no rule broken.
//
// Seeds: BUS_SEEDS=first-last (default 1-200); SIM_SEED=<seed> replays one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "busdriver/driver.h"
#include "common/store_layout.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/rtl.h"
#include "platform/sim/testing.h"

namespace velto::busdriver::testing {
namespace {

using namespace platform;
using platform::sim::Random;
using platform::sim::SimKernel;
using store::Store;

constexpr uint64_t kMaxSteps = 20'000'000;
constexpr int kPnpSteps = 30;
// Each request thread keeps going until the adapter is removed, then sends
// a few more; the bound is for a Plug and Play thread that never ends.
constexpr int kRequestsMax = 2000;
constexpr int kRequestsAfterRemoval = 3;
const std::string kService = "HKLM\\" + std::string(layout::kPortServiceKey);

// What one seed's run shares between its threads. The simulation runs one
// thread at a time, so plain fields need no lock; each thread has its own
// generator.
struct World {
  SimKernel* kernel = nullptr;
  PnpManager* pnp = nullptr;
  DeviceNode* node = nullptr;
  DEVICE_OBJECT* adapter = nullptr;  // referenced by the test for the whole run
  DEVICE_OBJECT* root = nullptr;     // the adapter's physical device, referenced too
  // Every child the manager has known, each referenced until the end of the
  // run, so that a request thread may aim at one whatever became of it.
  std::vector<DEVICE_OBJECT*> children_seen;
  uint32_t ports = 0;
  bool removed = false;  // the Plug and Play thread has removed the adapter
  std::vector<std::string> failures;
  // Outcomes seen, to show the run reached them.
  int delete_pending = 0;
  int short_of_memory = 0;
  int children_removed = 0;
  int enumerations_listed = 0;
  int surprise_removed = 0;

  void fail(const std::string& what) {
    if (failures.size() < 20) failures.push_back(what);
  }
  void expect_status(const char* what, NTSTATUS got, std::initializer_list<NTSTATUS> allowed) {
    for (NTSTATUS ok : allowed) {
      if (got == ok) {
        if (got == STATUS_DELETE_PENDING) ++delete_pending;
        if (got == STATUS_INSUFFICIENT_RESOURCES) ++short_of_memory;
        return;
      }
    }
    char text[120];
    std::snprintf(text, sizeof text, "%s ended with 0x%08X", what, status_code(got));
    fail(text);
  }
};

AdapterExtension& adapter_record(World& w) {
  return adapter_of(w.adapter);
}

// Holds ChildLock, as the driver does, and compares the slots with the count.
void check_child_table(World& w) {
  AdapterExtension& a = adapter_record(w);
  w.kernel->acquire_fast_mutex(a.ChildLock);
  uint32_t occupied = 0;
  for (uint32_t i = 0; i < kChildSlots; ++i) {
    if (!a.ChildSlots[i]) continue;
    ++occupied;
    if (i >= std::min(w.ports, kChildSlots)) w.fail("a child beyond the port count");
    if (child_of(a.ChildSlots[i]).ChildIndex != i) w.fail("a child in another's slot");
  }
  if (occupied != a.ChildCount) {
    w.fail("ChildCount " + std::to_string(a.ChildCount) + " but " + std::to_string(occupied) +
           " children in their slots");
  }
  w.kernel->release_fast_mutex(a.ChildLock);
}

// A child's hardware ID as its index says it must be.
std::u16string expected_hardware_ids(uint32_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "ZANIV\\VELTO%03u", index + 1);
  return to_utf16(text) + std::u16string(2, u'\0');
}

// --- the Plug and Play thread -------------------------------------------------------

struct HeldInterface {
  DEVICE_OBJECT* child = nullptr;  // referenced while the interface is held
  ChildInterface iface;
};

void release_interface(World& w, HeldInterface& held) {
  if (!held.child) return;
  held.iface.InterfaceDereference(held.iface.Context);
  w.kernel->dereference_object(held.child);
  held.child = nullptr;
}

void hold_interface(World& w, HeldInterface& held, Random& random) {
  release_interface(w, held);
  const auto children = w.pnp->referenced_children(w.node);
  if (!children.empty()) {
    DEVICE_OBJECT* child = children[random.below(children.size())];
    held.iface = ChildInterface{};
    held.iface.Size = sizeof(ChildInterface);
    const RequestResult r = w.pnp->sender().pnp(child, IRP_MN::QUERY_INTERFACE, [&](IRP& irp) {
      irp.Parameters.QueryInterface.InterfaceType = &kInterfaceClass;
      irp.Parameters.QueryInterface.Size = sizeof(ChildInterface);
      irp.Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(&held.iface);
    });
    w.expect_status("query interface", r.io_status.Status, {STATUS_SUCCESS, STATUS_DELETE_PENDING});
    if (r.io_status.Status == STATUS_SUCCESS) {
      w.kernel->reference_object(child);
      held.child = child;
    }
  }
  for (DEVICE_OBJECT* child : children) w.kernel->dereference_object(child);
}

void remove_a_child(World& w, Random& random) {
  const auto children = w.pnp->children(w.node);
  if (children.empty()) return;
  const NTSTATUS status = w.pnp->remove(children[random.below(children.size())]);
  w.expect_status("removal of a child", status, {STATUS_SUCCESS, STATUS_UNSUCCESSFUL});
  if (status == STATUS_SUCCESS) ++w.children_removed;
}

void expect_state(World& w, DevicePnpState state, const char* after) {
  if (adapter_record(w).Header.PnpState.load() != state) {
    w.fail(std::string("the adapter's state after ") + after + " is " +
           std::to_string(static_cast<int>(adapter_record(w).Header.PnpState.load())));
  }
}

// Called by the Plug and Play thread after each step, while the adapter is
// there: the manager's children join the list with the reference they come
// with, or give it back when they are on it already.
void note_children(World& w) {
  for (DEVICE_OBJECT* child : w.pnp->referenced_children(w.node)) {
    if (std::find(w.children_seen.begin(), w.children_seen.end(), child) != w.children_seen.end()) {
      w.kernel->dereference_object(child);
    } else {
      w.children_seen.push_back(child);
    }
  }
}

void pnp_step(World& w, Random& random, HeldInterface& held) {
  switch (random.below(6)) {
    case 0:
      (void)w.pnp->enumerate(w.node);
      break;
    case 1:
      w.expect_status("stop", w.pnp->stop(w.node), {STATUS_SUCCESS});
      expect_state(w, DevicePnpState::Stopped, "stop");
      w.expect_status("restart", w.pnp->start(w.node), {STATUS_OBJECT_NAME_EXISTS});
      break;
    case 2:
      w.expect_status("query-stop", w.pnp->query_stop_and_cancel(w.node), {STATUS_SUCCESS});
      break;
    case 3:
      w.expect_status("query-remove", w.pnp->query_remove_and_cancel(w.node),
                      {STATUS_SUCCESS, STATUS_UNSUCCESSFUL});
      break;
    case 4:
      remove_a_child(w, random);
      break;
    default:
      if (held.child) {
        release_interface(w, held);
      } else {
        hold_interface(w, held, random);
      }
      break;
  }
  expect_state(w, DevicePnpState::Started, "a step");
  check_child_table(w);
  note_children(w);
}

void pnp_thread(void* context) {
  auto& w = *static_cast<World*>(context);
  Random random{w.kernel->seed() * 7 + 1};
  HeldInterface held;
  const int steps = static_cast<int>(random.between(0, kPnpSteps));
  for (int i = 0; i < steps; ++i) {
    pnp_step(w, random, held);
    (void)w.kernel->delay_execution_thread(relative_us(random.between(1, 5000)));
  }
  if (random.chance(0.3)) {
    ++w.surprise_removed;
    w.pnp->surprise_remove(w.node);  // a held interface does not stop it
  } else {
    release_interface(w, held);
    w.expect_status("removal", w.pnp->remove(w.node), {STATUS_SUCCESS});
  }
  release_interface(w, held);
  w.removed = true;
}

// --- the request threads ------------------------------------------------------------------

// The adapter, or a child the manager has known (which may be gone by
// now); both stay referenced for the whole run.
DEVICE_OBJECT* pick_target(World& w, Random& random) {
  if (!w.children_seen.empty() && random.chance(0.5)) {
    return w.children_seen[random.below(w.children_seen.size())];
  }
  return w.adapter;
}

void power_request(World& w, Random& random) {
  DEVICE_OBJECT* target = pick_target(w, random);
  const uint8_t minor = random.chance(0.7) ? IRP_MN::SET_POWER : IRP_MN::QUERY_POWER;
  const bool system = random.chance(0.3);
  POWER_STATE state{};
  state.DeviceState = static_cast<DEVICE_POWER_STATE>(random.between(1, 4));
  if (system) state.SystemState = static_cast<SYSTEM_POWER_STATE>(random.between(1, 4));
  const RequestResult r = w.pnp->sender().send(
      target, IRP_MJ::POWER, minor,
      [&](IRP& irp) {
        irp.Parameters.Power.Type =
            system ? POWER_STATE_TYPE::SystemPowerState : POWER_STATE_TYPE::DevicePowerState;
        irp.Parameters.Power.State = state;
      },
      STATUS_NOT_SUPPORTED, SendTo::kThisDevice);
  w.expect_status("a power request", r.io_status.Status, {STATUS_SUCCESS, STATUS_DELETE_PENDING});
  if (r.power_next_started != 1) w.fail("a power request without exactly one start-next");
}

void wmi_request(World& w, Random& random) {
  const uint8_t minors[] = {IRP_MN::QUERY_ALL_DATA,
                            IRP_MN::QUERY_SINGLE_INSTANCE,
                            IRP_MN::CHANGE_SINGLE_INSTANCE,
                            IRP_MN::CHANGE_SINGLE_ITEM,
                            IRP_MN::REGINFO,
                            IRP_MN::ENABLE_EVENTS};
  const uint8_t minor = minors[random.below(std::size(minors))];
  std::vector<uint8_t> buffer(random.chance(0.5) ? sizeof(WMI_REGINFO) : random.between(8, 12));
  const bool other_provider = random.chance(0.15);
  const uintptr_t provider = other_provider ? 1 : reinterpret_cast<uintptr_t>(w.adapter);
  const RequestResult r =
      w.pnp->sender().wmi(w.adapter, minor, provider, &kWmiDataBlock, buffer, SendTo::kThisDevice);
  const NTSTATUS s = r.io_status.Status;
  if (other_provider) {
    w.expect_status("a forwarded WMI request", s, {STATUS_NOT_SUPPORTED, STATUS_DELETE_PENDING});
  } else if (minor == IRP_MN::CHANGE_SINGLE_ITEM) {
    w.expect_status("a WMI item write", s, {STATUS_WMI_READ_ONLY, STATUS_DELETE_PENDING});
  } else if (minor == IRP_MN::REGINFO) {
    w.expect_status("WMI registration information", s,
                    {STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, STATUS_DELETE_PENDING});
  } else {
    w.expect_status("a WMI request", s,
                    {STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, STATUS_DELETE_PENDING});
  }
  const bool query = minor == IRP_MN::QUERY_ALL_DATA || minor == IRP_MN::QUERY_SINGLE_INSTANCE;
  if (query && s == STATUS_SUCCESS) {
    uint32_t value = 1;
    std::memcpy(&value, buffer.data() + sizeof(WMI_QUERY_HEAD), sizeof value);
    if (value != 0) w.fail("the WMI data block read other than 0");
  }
}

void open_close_request(World& w, Random& random) {
  DEVICE_OBJECT* target = pick_target(w, random);
  const RequestResult r = random.chance(0.5) ? w.pnp->sender().create(target, SendTo::kThisDevice)
                                             : w.pnp->sender().close(target, SendTo::kThisDevice);
  w.expect_status("an open or close", r.io_status.Status, {STATUS_INVALID_DEVICE_REQUEST});
}

// A listed child must carry its identifiers whatever else is going on.
void check_listed_child(World& w, DEVICE_OBJECT* child) {
  const RequestResult r = w.pnp->sender().pnp(
      child, IRP_MN::QUERY_ID,
      [](IRP& irp) { irp.Parameters.QueryId.IdType = BUS_QUERY_ID_TYPE::BusQueryHardwareIDs; },
      SendTo::kThisDevice);
  w.expect_status("a hardware ID query", r.io_status.Status,
                  {STATUS_SUCCESS, STATUS_DELETE_PENDING, STATUS_INSUFFICIENT_RESOURCES});
  if (r.io_status.Status != STATUS_SUCCESS) return;
  const std::u16string ids(reinterpret_cast<const char16_t*>(r.io_status.Information), 16);
  if (ids != expected_hardware_ids(child_of(child).ChildIndex)) {
    w.fail("child " + std::to_string(child_of(child).ChildIndex) + " reports " + to_utf8(ids));
  }
  release_block(*w.kernel, r.io_status.Information);
}

void relations_request(World& w, Random& random) {
  const RequestResult r = w.pnp->sender().pnp(
      w.adapter, IRP_MN::QUERY_DEVICE_RELATIONS,
      [](IRP& irp) {
        irp.Parameters.QueryDeviceRelations.Type = DEVICE_RELATION_TYPE::BusRelations;
      },
      SendTo::kThisDevice);
  w.expect_status("a bus relations query", r.io_status.Status,
                  {STATUS_SUCCESS, STATUS_DELETE_PENDING, STATUS_INSUFFICIENT_RESOURCES});
  auto* list = reinterpret_cast<DEVICE_RELATIONS*>(r.io_status.Information);
  if (!list) return;
  ++w.enumerations_listed;
  uint32_t last = 0;
  for (uint32_t i = 0; i < list->Count; ++i) {
    const uint32_t index = child_of(relations_objects(*list)[i]).ChildIndex;
    if (i > 0 && index <= last) w.fail("the children are not listed in slot order");
    last = index;
  }
  if (list->Count > 0 && random.chance(0.5)) {
    check_listed_child(w, relations_objects(*list)[random.below(list->Count)]);
  }
  release_relations(*w.kernel, r.io_status.Information);
}

struct RequestThread {
  World* world;
  void (*request)(World& w, Random& random);
  uint64_t stream;
};

void request_thread(void* context) {
  auto& t = *static_cast<RequestThread*>(context);
  World& w = *t.world;
  Random random{w.kernel->seed() * 31 + t.stream};
  int after_removal = 0;
  for (int i = 0; i < kRequestsMax && after_removal < kRequestsAfterRemoval; ++i) {
    if (w.removed) ++after_removal;
    t.request(w, random);
    (void)w.kernel->delay_execution_thread(relative_us(random.between(1, 1500)));
  }
}

// --- one seed -------------------------------------------------------------------------------

RootBusBehaviour lower_device(Random& random) {
  RootBusBehaviour behaviour;
  if (random.chance(0.4)) behaviour.complete_after_100ns = relative_us(random.between(100, 5000));
  if (random.chance(0.4)) behaviour.answer_delay_100ns = relative_us(random.between(100, 3000));
  return behaviour;
}

// The pool and device objects run short now and then, for a third of the
// seeds; the adapter must come through with fewer children or a refused
// query, never a broken table.
void arm_shortages(SimKernel& kernel, Random& random, std::shared_ptr<Random> faults) {
  if (!random.chance(0.33)) return;
  kernel.allocation_faults().fail_if = [faults](POOL_TYPE, size_t bytes, uint32_t tag) {
    const bool driver_block = tag == kPoolTag;
    const bool child_device = bytes == sizeof(DEVICE_OBJECT) + sizeof(ChildExtension);
    return (driver_block || child_device) && faults->chance(0.05);
  };
}

void run_threads(World& w) {
  std::vector<RequestThread> kinds = {{&w, power_request, 1},
                                      {&w, wmi_request, 2},
                                      {&w, open_close_request, 3},
                                      {&w, relations_request, 4}};
  std::vector<KTHREAD*> threads;
  KTHREAD* thread = nullptr;
  EXPECT_EQ(w.kernel->create_system_thread(pnp_thread, &w, "pnp", &thread), STATUS_SUCCESS);
  threads.push_back(thread);
  for (RequestThread& kind : kinds) {
    EXPECT_EQ(w.kernel->create_system_thread(request_thread, &kind, "requests", &thread),
              STATUS_SUCCESS);
    threads.push_back(thread);
  }
  for (KTHREAD* t : threads) {
    EXPECT_EQ(w.kernel->wait_for_thread(t, std::nullopt), STATUS_SUCCESS);
    w.kernel->close_thread(t);
  }
}

void check_the_end(World& w) {
  const AdapterExtension& a = adapter_record(w);
  if (a.Header.PnpState.load() != DevicePnpState::Deleted) w.fail("the adapter was not removed");
  if (a.OutstandingRequests.load() != 0) w.fail("requests still counted after removal");
  if (a.InterfaceName.Buffer) w.fail("the interface name is still held");
  const WmiRegistrationStats wmi = w.kernel->wmi_stats();
  if (wmi.registrations != 1 || wmi.deregistrations != 1 || wmi.stray_deregistrations != 0) {
    w.fail("WMI was not left exactly once");
  }
  for (const auto& record : w.kernel->device_interfaces()) {
    if (record.enabled || record.left_enabled_at_deletion) w.fail("the interface stayed enabled");
  }
  for (const std::string& problem : w.pnp->problems()) w.fail("Plug and Play: " + problem);
  const RootBusCounts below = root_bus::Counts(w.root);
  if (below.after_deletion != 0) w.fail("a request reached the device below after its removal");
  if (below.removed_busy != 0) {
    w.fail("the device below was removed while a request passed down to it was in progress");
  }
}

// An adapter added and started on a fresh kernel, and the threads run
// against it; returns the run's trace hash. Failures go to w.failures.
struct Run {
  Store store = Store::open(":memory:");
  std::unique_ptr<SimKernel> kernel;
  DRIVER_OBJECT* driver = nullptr;
  std::unique_ptr<PnpManager> pnp;
  World w;
};

bool set_up(Run& run, Random& random) {
  SimKernel& kernel = *run.kernel;
  World& w = run.w;
  w.kernel = &kernel;
  w.ports = std::vector<uint32_t>{0, 1, 2, 3, 8}[random.below(5)];
  run.store.set_value(kService, "MaxPort", layout::ValueType::REG_DWORD,
                      Store::dword_data(w.ports));
  NTSTATUS status = STATUS_SUCCESS;
  run.driver = kernel.load_driver(
      u"Veltob", u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Veltob", DriverEntry,
      &status, kPoolTag);
  if (!run.driver) return false;
  run.pnp = std::make_unique<PnpManager>(kernel);
  w.pnp = run.pnp.get();
  status = run.pnp->add_root_device(run.driver, u"ROOT\\ZANIVBUS\\0000", lower_device(random),
                                    &w.node, [&](const std::string& key) {
                                      run.store.set_value("HKLM\\" + key, "ZANIVDEVICE",
                                                          layout::ValueType::REG_DWORD,
                                                          Store::dword_data(kAdapterCode));
                                    });
  if (status != STATUS_SUCCESS || run.pnp->start(w.node) != STATUS_SUCCESS) return false;
  w.adapter = w.node->pdo->AttachedDevice;
  return true;
}

// What a run reached, summed over seeds to show the sweep covers them.
struct Reached {
  int delete_pending = 0;
  int short_of_memory = 0;
  int children_removed = 0;
  int enumerations_listed = 0;
  int surprise_removals = 0;
};

uint64_t run_seed(uint64_t seed, std::vector<std::string>* failures, Reached* reached = nullptr) {
  Run run;
  platform::sim::SimOptions options = platform::sim::sweep_options(seed);
  options.max_steps = kMaxSteps;
  run.kernel = std::make_unique<SimKernel>(run.store, options);
  SimKernel& kernel = *run.kernel;
  Random random{platform::sim::stream_seed(seed, platform::sim::Stream::kWorkload)};
  if (!set_up(run, random)) {
    failures->push_back("the adapter could not be added and started");
    kernel.set_leak_check(false);
    return 0;
  }
  World& w = run.w;
  w.root = w.node->pdo;
  kernel.reference_object(w.adapter);
  kernel.reference_object(w.root);  // a child's late capabilities query may still reach it
  note_children(w);
  arm_shortages(kernel, random, std::make_shared<Random>(seed * 13 + 5));
  run_threads(w);
  kernel.allocation_faults().fail_if = {};
  check_the_end(w);
  run.pnp.reset();
  for (DEVICE_OBJECT* child : w.children_seen) kernel.dereference_object(child);
  kernel.dereference_object(w.root);
  kernel.dereference_object(w.adapter);
  if (kernel.live_device_objects() != 0) w.fail("device objects are left");
  kernel.unload_driver(run.driver);
  if (reached) {
    reached->delete_pending += w.delete_pending;
    reached->short_of_memory += w.short_of_memory;
    reached->children_removed += w.children_removed;
    reached->enumerations_listed += w.enumerations_listed;
    reached->surprise_removals += w.surprise_removed;
  }
  *failures = w.failures;
  if (!failures->empty()) {
    failures->push_back("bus sweep seed " + std::to_string(seed) + " failed: replay with " +
                        kernel.replay_hint());
    kernel.set_leak_check(false);
  }
  return kernel.trace_hash();
}

class BusSweep : public ::testing::TestWithParam<uint64_t> {};

TEST_P(BusSweep, EveryRequestEndsRightAndTheAdapterGoesCleanly) {
  std::vector<std::string> failures;
  (void)run_seed(GetParam(), &failures);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

// Forty seeds reach every situation the sweep is for: requests refused
// after a removal, pools that ran short, children taken away and brought
// back, raw enumerations, and surprise removals.
TEST(BusSweepCoverage, ReachesRemovalRacesShortagesAndChildRemovals) {
  Reached reached;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    std::vector<std::string> failures;
    (void)run_seed(seed, &failures, &reached);
    EXPECT_TRUE(failures.empty()) << "seed " << seed;
  }
  EXPECT_GT(reached.delete_pending, 0);
  EXPECT_GT(reached.short_of_memory, 0);
  EXPECT_GT(reached.children_removed, 0);
  EXPECT_GT(reached.enumerations_listed, 0);
  EXPECT_GT(reached.surprise_removals, 0);
}

// The same seed makes the same run: the schedule, the requests and their
// outcomes hash alike.
TEST(BusSweepReplay, ASeedRunsTheSameWayTwice) {
  for (uint64_t seed : {3u, 17u, 101u}) {
    std::vector<std::string> first_failures, second_failures;
    const uint64_t first = run_seed(seed, &first_failures);
    const uint64_t second = run_seed(seed, &second_failures);
    EXPECT_EQ(first, second) << "seed " << seed;
    EXPECT_EQ(first_failures, second_failures) << "seed " << seed;
  }
}

std::vector<uint64_t> seeds_of(std::pair<uint64_t, uint64_t> range) {
  std::vector<uint64_t> seeds;
  for (uint64_t s = range.first; s <= range.second; ++s) seeds.push_back(s);
  return seeds;
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, BusSweep, ::testing::ValuesIn(seeds_of(platform::sim::seed_range(1, 200, "BUS_SEEDS"))),
    [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
}  // namespace velto::busdriver::testing
