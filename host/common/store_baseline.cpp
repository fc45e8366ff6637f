// The store's baseline values, added where missing.
#include "host/common/store_baseline.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/store_layout.h"

namespace velto::host {
namespace {

using layout::per_port_value_name;
using store::Store;

// PortIp%d as the configuration tool writes it: the text, NUL-padded to
// exactly 64 bytes.
std::vector<uint8_t> port_ip_data(const std::string& text) {
  std::vector<uint8_t> data(layout::kPortIpDataBytes, 0);
  std::copy_n(text.begin(), std::min<size_t>(text.size(), data.size() - 1), data.begin());
  return data;
}

class Adder {
 public:
  explicit Adder(Store& store) : store_(store) {}
  uint32_t added() const { return added_; }

  void dword(std::string_view key, std::string_view name, uint32_t value) {
    // Any existing value counts as present, whatever its type or content, so running this again
    // adds nothing and overwrites nothing.
    if (store_.get_value(key, name)) return;
    store_.set_value(key, name, layout::ValueType::REG_DWORD, Store::dword_data(value));
    ++added_;
  }
  void port_ip(std::string_view key, uint32_t port) {
    const std::string name = per_port_value_name(layout::kPortIp, port);
    if (store_.get_value(key, name)) return;
    const auto address = store_.get_value(key, per_port_value_name(layout::kDAddress, port));
    // A dAddress%d that is missing, is not readable as a DWORD or is zero gives empty text, and
    // PortIp%d is then stored as 64 zero bytes.
    const std::optional<uint32_t> number = address ? Store::as_dword(*address) : std::nullopt;
    const std::string text = number && *number != 0 ? layout::dotted_address(*number) : std::string();
    store_.set_value(key, name, layout::ValueType::REG_SZ, port_ip_data(text));
    ++added_;
  }

 private:
  Store& store_;
  uint32_t added_ = 0;
};

}  // namespace

uint32_t WriteStoreBaseline(Store& store) {
  const std::string port_key = std::string(layout::kHklmPrefix) + std::string(layout::kPortServiceKey);
  const std::string range_key =
      std::string(layout::kHklmPrefix) + std::string(layout::kIopParametersKey);
  Adder add(store);
  store.transaction([&] {
    (void)store.create_key(port_key);
    (void)store.create_key(range_key);
    add.dword(port_key, layout::kMaxPort, layout::kMaxPortDefault);
    const auto max_port = store.get_value(port_key, layout::kMaxPort);
    // MaxPort is read back because an existing value may differ from the default. One that is not
    // a DWORD counts as 0 ports, and a large one is capped at kToolPortLimit, which bounds the
    // loop.
    const uint32_t ports = std::min(max_port ? Store::as_dword(*max_port).value_or(0) : 0,
                                    layout::kToolPortLimit);
    for (uint32_t i = 1; i <= ports; ++i) {
      add.dword(port_key, per_port_value_name(layout::kStartNum, i), layout::kToolStartNumDefault);
      // Must come before port_ip(), which reads dAddress%d back from the store to derive its text.
      add.dword(port_key, per_port_value_name(layout::kDAddress, i), layout::kToolDAddressDefault);
      add.port_ip(port_key, i);
    }
    // Stands outside the loop, so the range key gets its StartNum even when there are no ports.
    add.dword(range_key, layout::kStartNum, layout::kIopStartNumDefault);
  });
  return add.added();
}

}  // namespace velto::host
