// Loads the bus driver on the host kernel, installs and starts its adapter,
// and formats the children it announces.
#include "host/velto_host/bus_listing.h"

#include <fmt/core.h>

#include "busdriver/driver.h"
#include "host/velto_host/port_class.h"
#include "common/store_layout.h"
#include "platform/kernel/rtl.h"
#include "platform/store/store.h"

namespace velto::host {

namespace {

constexpr std::u16string_view kBusService =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Veltob";
constexpr std::u16string_view kAdapterInstance = u"ROOT\\ZANIVBUS\\0000";

// The adapter's installation: its driver key names this system's model,
// unless the store already says otherwise.
void install_adapter(const std::string& store_path, const std::string& driver_key) {
  store::Store store = store::Store::open(store_path);
  const std::string key = std::string(layout::kHklmPrefix) + driver_key;
  // A value already there is kept whatever it holds, even one that differs from kAdapterCode. The
  // constructor then reports the children refused because of it instead of overwriting the store.
  if (store.get_value(key, layout::kZanivDevice)) return;
  store.set_value(key, layout::kZanivDevice, layout::ValueType::REG_DWORD,
                  store::Store::dword_data(busdriver::kAdapterCode));
}

// The first string of an identifier block.
std::string first_text(const std::u16string& block) {
  // c_str() makes the view end at the first NUL, so a block holding several NUL-separated strings
  // yields just its first one, and an empty block yields an empty string.
  return platform::to_utf8(std::u16string_view(block.c_str()));
}

std::string status_text(platform::NTSTATUS status) {
  return fmt::format("0x{:08X}", platform::status_code(status));
}

}  // namespace

// A failure here is recorded in problems_, and the two early returns leave later members unset.
// The destructor and list_children() therefore test adapter_ and driver_ before using them.
BusHost::BusHost(platform::KernelBase& kernel, const std::string& store_path) : kernel_(kernel) {
  platform::NTSTATUS status = platform::STATUS_SUCCESS;
  driver_ = kernel_.load_driver(u"Veltob", kBusService, busdriver::DriverEntry, &status,
                                busdriver::kPoolTag);
  if (!driver_) {
    problems_.push_back("the bus driver did not load (status " + status_text(status) + ")");
    return;
  }
  pnp_ = std::make_unique<platform::PnpManager>(kernel_);
  status = pnp_->add_root_device(driver_, std::u16string(kAdapterInstance), {}, &adapter_,
                                 [&](const std::string& key) { install_adapter(store_path, key); });
  if (!platform::NT_SUCCESS(status)) {
    problems_.push_back("the bus driver refused its adapter (status " + status_text(status) + ")");
    return;
  }
  status = pnp_->start(adapter_);
  if (!platform::NT_SUCCESS(status)) {
    // There is no return here, so the steps below still run after a failed start. If no child has
    // started, InstallPortClass gets an empty list and adds no further problem.
    problems_.push_back("the adapter did not start (status " + status_text(status) + ")");
  }
  size_t refused = 0;
  for (const platform::DeviceNode* child : pnp_->children(adapter_)) {
    // The comparison adds 1 for a refused child and 0 for another.
    refused += child->state == platform::NodeState::kRefused;
  }
  if (refused > 0) {
    problems_.push_back(fmt::format(
        "{} child port device(s) were not installed: they report no identifiers, since the "
        "adapter's \"{}\" value in the store is not 0x{:08X}",
        refused, layout::kZanivDevice, busdriver::kAdapterCode));
  }
  install_port_class(store_path);
}

// The started children get their COM names before the port driver loads,
// as the system installs a serial port before its driver runs.
void BusHost::install_port_class(const std::string& store_path) {
  std::vector<std::string> instances;
  for (const platform::DeviceNode* child : pnp_->children(adapter_)) {
    // A refused child takes no COM number, so the names run consecutively over the started
    // children alone.
    if (child->state == platform::NodeState::kStarted) {
      instances.push_back(first_text(child->identity.instance_id));
    }
  }
  store::Store store = store::Store::open(store_path);
  installation_ = InstallPortClass(store, instances);
  if (installation_.problem) {
    problems_.push_back("the child port devices got no COM names: " + *installation_.problem);
  }
}

BusHost::~BusHost() {
  // The order matters: the adapter goes first, by surprise removal if the normal one is declined,
  // then the manager, and the driver last, so that neither outlives the driver.
  if (adapter_ && !platform::NT_SUCCESS(pnp_->remove(adapter_))) pnp_->surprise_remove(adapter_);
  pnp_.reset();
  if (driver_) kernel_.unload_driver(driver_);
}

std::vector<std::string> BusHost::list_children() {
  std::vector<std::string> lines;
  // This also covers a null pnp_, because the manager is created before adapter_ can be set.
  if (!adapter_) return lines;
  for (const platform::DeviceNode* child : pnp_->children(adapter_)) {
    // The refusal text takes the child's own row, which keeps row i matched to child i where main
    // prints ports and children side by side.
    if (child->state == platform::NodeState::kRefused) {
      lines.push_back(child->refusal);
      continue;
    }
    const platform::DeviceIdentity& id = child->identity;
    // The widths are minimums: a 23-character instance path is padded to 24, while a longer one
    // shifts the later columns right.
    lines.push_back(fmt::format("{:<24} {:<16} {}",
                                first_text(id.device_id) + "\\" + first_text(id.instance_id),
                                first_text(id.hardware_ids), first_text(id.description)));
  }
  return lines;
}

}  // namespace velto::host
