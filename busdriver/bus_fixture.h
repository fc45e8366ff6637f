// The bus driver's test fixture: a simulation kernel with the bus driver
// loaded and a Plug and Play manager, plus the installation of an adapter
// (its driver key with "ZANIVDEVICE") and helpers that play the system's
// side of single requests. At the end nothing may be left: no device
// object, no block of the driver's pool, and no rule the Plug and Play
// manager saw broken.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "busdriver/driver.h"
#include "common/store_layout.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/rtl.h"
#include "platform/sim/testing.h"

namespace velto::busdriver::testing {

using platform::DeviceNode;
using platform::IRP_MJ;
using platform::PnpManager;
using platform::RequestResult;
using platform::RootBusBehaviour;
using platform::SendTo;
using platform::STATUS_SUCCESS;
using store::Store;
namespace IRP_MN = platform::IRP_MN;

inline const std::string kService = "HKLM\\" + std::string(layout::kPortServiceKey);
inline constexpr std::u16string_view kBusServicePath =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Veltob";
inline constexpr std::u16string_view kAdapterInstance = u"ROOT\\ZANIVBUS\\0000";

inline std::vector<uint8_t> dword_bytes(uint32_t v) {
  return Store::dword_data(v);
}

// How the installation leaves the adapter's driver key.
struct Installation {
  bool driver_key = true;  // false: no driver key at all
  std::optional<layout::ValueType> type = layout::ValueType::REG_DWORD;  // nullopt: no value
  std::vector<uint8_t> data = dword_bytes(kAdapterCode);
};

class BusFixture : public platform::sim::SimTest {
 public:
  void SetUp() override {
    SimTest::SetUp();
    store().create_key(kService);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    pnp_ = std::make_unique<PnpManager>(kernel());
  }

  void TearDown() override {
    if (pnp_ && !HasFailure()) {
      EXPECT_THAT(pnp_->problems(), ::testing::IsEmpty());
    }
    pnp_.reset();
    unload();
    if (!HasFailure()) {
      EXPECT_EQ(kernel().live_device_objects(), 0u);
      EXPECT_EQ(kernel().live_pool_blocks(kPoolTag), 0u);
    }
    SimTest::TearDown();
  }

  // The kernel, for threads and helpers that run outside the test body.
  platform::sim::SimKernel& sim() { return kernel(); }

  NTSTATUS load() {
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = kernel().load_driver(u"Veltob", kBusServicePath, DriverEntry, &status, kPoolTag);
    return status;
  }
  void unload() {
    if (driver_) kernel().unload_driver(driver_);
    driver_ = nullptr;
  }

  void set_service_dword(std::string_view name, uint32_t v) {
    store().set_value(kService, name, layout::ValueType::REG_DWORD, dword_bytes(v));
  }
  std::optional<uint32_t> service_dword(std::string_view name) {
    auto value = store().get_value(kService, name);
    return value ? Store::as_dword(*value) : std::nullopt;
  }
  std::optional<uint32_t> chk_flag() { return service_dword(layout::kChkFlag); }

  NTSTATUS add(DeviceNode** node, const Installation& installation = {},
               const RootBusBehaviour& behaviour = {}) {
    return pnp_->add_root_device(
        driver_, std::u16string(kAdapterInstance), behaviour, node, [&](const std::string& key) {
          if (!installation.driver_key) return;
          store().create_key("HKLM\\" + key);
          if (installation.type) {
            store().set_value("HKLM\\" + key, "ZANIVDEVICE", *installation.type, installation.data);
          }
        });
  }
  // An adapter added and started, with its children enumerated.
  DeviceNode* started_adapter(uint32_t ports = 8, const RootBusBehaviour& behaviour = {}) {
    set_service_dword(layout::kMaxPort, ports);
    DeviceNode* node = nullptr;
    EXPECT_EQ(add(&node, {}, behaviour), STATUS_SUCCESS);
    if (!node) return nullptr;
    EXPECT_TRUE(NT_SUCCESS(pnp_->start(node)));
    return node;
  }

  static DEVICE_OBJECT* fdo(DeviceNode* node) { return node->pdo->AttachedDevice; }
  static AdapterExtension& adapter(DeviceNode* node) { return adapter_of(fdo(node)); }
  platform::RequestSender& send() { return pnp_->sender(); }

  // A Plug and Play request straight to a device (no manager bookkeeping).
  RequestResult pnp(DEVICE_OBJECT* device, uint8_t minor,
                    const std::function<void(IRP&)>& setup = {}) {
    return send().pnp(device, minor, setup, SendTo::kThisDevice);
  }
  RequestResult relations(DEVICE_OBJECT* device, platform::DEVICE_RELATION_TYPE type,
                          uintptr_t earlier = 0) {
    return pnp(device, IRP_MN::QUERY_DEVICE_RELATIONS, [&](IRP& irp) {
      irp.Parameters.QueryDeviceRelations.Type = type;
      irp.IoStatus.Information = earlier;
    });
  }
  std::vector<DEVICE_OBJECT*> listed(const RequestResult& result) {
    std::vector<DEVICE_OBJECT*> out;
    auto* list = reinterpret_cast<platform::DEVICE_RELATIONS*>(result.io_status.Information);
    if (list) out.assign(relations_objects(*list), relations_objects(*list) + list->Count);
    return out;
  }

  DRIVER_OBJECT* driver_ = nullptr;
  std::unique_ptr<PnpManager> pnp_;
};

}  // namespace velto::busdriver::testing
