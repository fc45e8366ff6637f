// The bus driver on the host kernel, real threads and all: an adapter is
// added, started and announces its children; power, WMI and open requests
// run from three threads while the main thread stops and restarts the
// adapter, takes a child away and brings it back, and finally removes it.
// Every request must end with a status its kind allows, and nothing may be
// left. The suite's name starts with "Host" so that the ThreadSanitizer
// pass runs it too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "busdriver/driver.h"
#include "common/store_layout.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/rtl.h"
#include "platform/store/store.h"

namespace velto::busdriver {
namespace {

using namespace platform;

// Bounds each join of a sender thread at the end of the test.
constexpr int64_t kGenerous100ns = relative_ms(30'000);  // bounds a hang only
constexpr int kRequests = 300;
constexpr int kPnpRounds = 10;

// Shared by the test and its sender threads. The pointers are set before the threads start and
// only read afterwards, so only the counters need to be atomic.
struct Senders {
  HostKernel* kernel = nullptr;
  PnpManager* pnp = nullptr;
  DEVICE_OBJECT* adapter = nullptr;  // referenced by the test
  DEVICE_OBJECT* child = nullptr;    // referenced by the test
  std::atomic<int> unexpected{0};
  std::atomic<int> refused_after_removal{0};

  // Runs on the sender threads. A status outside the list is counted here rather than asserted,
  // and the test checks the total once the threads are joined.
  void expect(NTSTATUS got, std::initializer_list<NTSTATUS> allowed) {
    for (NTSTATUS ok : allowed) {
      if (got == ok) {
        if (got == STATUS_DELETE_PENDING) refused_after_removal.fetch_add(1);
        return;
      }
    }
    std::fprintf(stderr, "unexpected status 0x%08X\n", status_code(got));
    unexpected.fetch_add(1);
  }
};

// The two remainders are independent, so six steps give both devices both states: the child gets
// D0 at i = 0 and D3 at i = 3, the adapter D3 at 1 and D0 at 2.
void send_power(void* context) {
  auto* s = static_cast<Senders*>(context);
  for (int i = 0; i < kRequests; ++i) {
    POWER_STATE state{};
    state.DeviceState =
        (i % 2) ? DEVICE_POWER_STATE::PowerDeviceD3 : DEVICE_POWER_STATE::PowerDeviceD0;
    DEVICE_OBJECT* target = (i % 3) ? s->adapter : s->child;
    const RequestResult r = s->pnp->sender().set_power(target, POWER_STATE_TYPE::DevicePowerState,
                                                       state, SendTo::kThisDevice);
    s->expect(r.io_status.Status, {STATUS_SUCCESS, STATUS_DELETE_PENDING});
    // Checked whatever the status was: a power request refused because the device is deleted must
    // show the same count of one as a request that succeeded.
    if (r.power_next_started != 1) s->unexpected.fetch_add(1);
  }
}

void send_wmi(void* context) {
  auto* s = static_cast<Senders*>(context);
  for (int i = 0; i < kRequests; ++i) {
    std::vector<uint8_t> buffer(sizeof(WMI_QUERY_HEAD) + 4);
    const RequestResult r = s->pnp->sender().wmi(s->adapter, IRP_MN::QUERY_ALL_DATA,
                                                 reinterpret_cast<uintptr_t>(s->adapter),
                                                 &kWmiDataBlock, buffer, SendTo::kThisDevice);
    s->expect(r.io_status.Status, {STATUS_SUCCESS, STATUS_DELETE_PENDING});
  }
}

// An open has a single allowed status, so the answer must stay the same before, during and after
// the removal; STATUS_DELETE_PENDING would count as unexpected here.
void send_opens(void* context) {
  auto* s = static_cast<Senders*>(context);
  for (int i = 0; i < kRequests; ++i) {
    const RequestResult r =
        s->pnp->sender().create((i % 2) ? s->adapter : s->child, SendTo::kThisDevice);
    s->expect(r.io_status.Status, {STATUS_INVALID_DEVICE_REQUEST});
  }
}

TEST(HostBus, AnAdapterServesRequestsFromManyThreadsWhileItsStateChanges) {
  store::Store store = store::Store::open(":memory:");
  // Set before the driver is loaded; the 4 is the number of children expected after the start.
  store.set_value("HKLM\\" + std::string(layout::kPortServiceKey), "MaxPort",
                  layout::ValueType::REG_DWORD, store::Store::dword_data(4));
  HostKernel kernel(store);
  NTSTATUS status = STATUS_SUCCESS;
  DRIVER_OBJECT* driver = kernel.load_driver(
      u"Veltob", u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Veltob", DriverEntry,
      &status, kPoolTag);
  ASSERT_NE(driver, nullptr);
  {
    PnpManager pnp(kernel);
    DeviceNode* node = nullptr;
    ASSERT_EQ(pnp.add_root_device(driver, u"ROOT\\ZANIVBUS\\0000", {}, &node,
                                  [&](const std::string& key) {
                                    store.set_value("HKLM\\" + key, "ZANIVDEVICE",
                                                    layout::ValueType::REG_DWORD,
                                                    store::Store::dword_data(kAdapterCode));
                                  }),
              STATUS_SUCCESS);
    ASSERT_EQ(pnp.start(node), STATUS_SUCCESS);
    const auto children = pnp.children(node);
    ASSERT_EQ(children.size(), 4u);
    // The conversion from c_str() stops at the first null character, so only the first hardware ID
    // is compared. Index 3 carries the number 004, since the IDs count from one.
    EXPECT_EQ(to_utf8(std::u16string_view(children[3]->identity.hardware_ids.c_str())),
              "ZANIV\\VELTO004");
    Senders s;
    s.kernel = &kernel;
    s.pnp = &pnp;
    s.adapter = node->pdo->AttachedDevice;
    s.child = children[0]->pdo;
    // The senders may still use both pointers after the adapter is removed. These references keep
    // the device objects, and the extension read at the end, in existence until then.
    kernel.reference_object(s.adapter);
    kernel.reference_object(s.child);
    KTHREAD* threads[3] = {};
    PKSTART_ROUTINE routines[3] = {send_power, send_wmi, send_opens};
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(kernel.create_system_thread(routines[i], &s, "sender", &threads[i]),
                STATUS_SUCCESS);
    }
    for (int round = 0; round < kPnpRounds; ++round) {
      EXPECT_EQ(pnp.stop(node), STATUS_SUCCESS);
      // A stop leaves the device interface enabled, so enabling it again on restart may return an
      // informational status. NT_SUCCESS accepts that, where a comparison with STATUS_SUCCESS
      // would not.
      EXPECT_TRUE(NT_SUCCESS(pnp.start(node)));
      const auto now = pnp.children(node);
      if (now.size() > 1) {
        EXPECT_EQ(pnp.remove(now[1]), STATUS_SUCCESS);
      }
      EXPECT_EQ(pnp.enumerate(node), STATUS_SUCCESS);
    }
    // The senders may still be running. The removal waits for the counted requests to end, and
    // those that arrive later are refused with STATUS_DELETE_PENDING.
    EXPECT_EQ(pnp.remove(node), STATUS_SUCCESS);
    for (KTHREAD* thread : threads) {
      EXPECT_EQ(kernel.wait_for_thread(thread, kGenerous100ns), STATUS_SUCCESS);
      kernel.close_thread(thread);
    }
    EXPECT_EQ(s.unexpected.load(), 0);
    // The removal lowers the count twice, for its own request and for the bias, and a refused
    // request undoes its own raise, so zero is the only balanced result.
    EXPECT_EQ(adapter_of(s.adapter).OutstandingRequests.load(), 0);
    EXPECT_TRUE(pnp.problems().empty());
    // Given back before the count of live device objects is checked, which would otherwise still
    // include these two.
    kernel.dereference_object(s.child);
    kernel.dereference_object(s.adapter);
  }
  EXPECT_EQ(kernel.live_device_objects(), 0u);
  kernel.unload_driver(driver);
  EXPECT_EQ(kernel.wmi_stats().stray_deregistrations, 0u);
}

}  // namespace
}  // namespace velto::busdriver
