// The store's values that the port driver replaces with its defaults.
#include "host/velto_host/store_defaults.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "common/store_layout.h"

namespace velto::host {
namespace {

using store::Store;

// As the driver reads a number: any value of at most 4 bytes, little-endian;
// a longer one (text such as "10.0.0.1") is not read, and the default holds.
std::optional<uint32_t> driver_number(const store::Value& value) {
  if (value.data.size() > sizeof(uint32_t)) return std::nullopt;
  uint32_t number = 0;
  for (size_t i = 0; i < value.data.size(); ++i) number |= uint32_t{value.data[i]} << (8 * i);
  return number;
}

// A line when the value is missing or not a REG_DWORD; what the driver uses
// then is `shown` of the default, or of the bytes it reads.
template <typename Show>
void check(const Store& store, const std::string& key, const std::string& name,
           uint32_t fallback, Show shown, std::vector<std::string>& lines) {
  const std::optional<store::Value> value = store.get_value(key, name);
  if (!value) {
    lines.push_back(fmt::format("{} is missing: the default {} is used", name, shown(fallback)));
    return;
  }
  if (value->type == layout::ValueType::REG_DWORD && value->data.size() == 4) return;
  const std::optional<uint32_t> read = driver_number(*value);
  lines.push_back(read ? fmt::format("{} is not a REG_DWORD: its bytes are read as {}", name,
                                     shown(*read))
                       : fmt::format("{} is not a REG_DWORD: the default {} is used", name,
                                     shown(fallback)));
}

std::string number_text(uint32_t n) {
  return std::to_string(n);
}

}  // namespace

std::vector<std::string> StoreDefaultsInUse(const Store& store) {
  const std::string key = std::string(layout::kHklmPrefix) + std::string(layout::kPortServiceKey);
  std::vector<std::string> lines;
  check(store, key, std::string(layout::kMaxPort), layout::kMaxPortDefault, number_text, lines);
  const std::optional<store::Value> max_port = store.get_value(key, layout::kMaxPort);
  const std::optional<uint32_t> stored = max_port ? driver_number(*max_port) : std::nullopt;
  const uint32_t ports = std::min(stored.value_or(layout::kMaxPortDefault), layout::kPortTableSize);
  for (uint32_t i = 1; i <= ports; ++i) {
    check(store, key, layout::per_port_value_name(layout::kDAddress, i),
          layout::kDriverDAddressDefault, layout::dotted_address, lines);
    check(store, key, layout::per_port_value_name(layout::kStartNum, i),
          layout::kDriverStartNumDefault, number_text, lines);
  }
  return lines;
}

}  // namespace velto::host
