// The port-class installation: a run of free consecutive COM names for the
// child port devices, written into their device parameters keys.
#include "host/velto_host/port_class.h"

#include <fmt/core.h>

#include <set>

#include "common/store_layout.h"

namespace velto::host {

namespace {

using layout::ValueType;

std::string hklm(std::string_view key) {
  return std::string(layout::kHklmPrefix) + std::string(key);
}

// "COM<n>" with n in 1..255, in any case; nullopt for anything else.
std::optional<uint32_t> com_number(std::string_view name) {
  // Three letters and one to three digits are let through, which also bounds n at 999, so the sum
  // below cannot overflow.
  if (name.size() < 4 || name.size() > 6) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so 'C' (0x43) compares as 'c'
    // (0x63).
    if ((name[i] | 0x20) != "com"[i]) return std::nullopt;
  }
  uint32_t n = 0;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  // A leading zero is rejected as well as the range: "COM7" gives 7, but "COM07" and "COM256" give
  // nullopt.
  if (n == 0 || n > kHighestComNumber || name[3] == '0') return std::nullopt;
  return n;
}

// The COM numbers that serial ports of other drivers hold.
std::set<uint32_t> taken_by_others(const store::Store& store) {
  std::set<uint32_t> taken;
  for (const store::Value& value : store.list_values(hklm(layout::kSerialCommKey))) {
    if (value.name.starts_with(kOwnSerialCommPrefix)) continue;
    // An entry whose text is not a COM name in range blocks no number.
    if (const auto n = com_number(store::Store::as_text(value))) taken.insert(*n);
  }
  return taken;
}

// The first number of the lowest run of `count` free numbers from `start`.
std::optional<uint32_t> lowest_free_run(uint32_t start, size_t count,
                                        const std::set<uint32_t>& taken) {
  // Needs count of at least 1, which InstallPortClass ensures. With start 3, count 2 and COM4
  // taken, 3 and 4 both fail and 5 is returned; the last first tried would be 254, so a run never
  // passes 255.
  for (uint32_t first = start; first + count - 1 <= kHighestComNumber; ++first) {
    bool free = true;
    for (uint32_t n = first; n < first + count && free; ++n) free = !taken.contains(n);
    if (free) return first;
  }
  return std::nullopt;
}

// A missing value and one that as_dword cannot read both fall back to the default.
uint32_t start_number(const store::Store& store) {
  const auto value = store.get_value(hklm(layout::kIopParametersKey), layout::kStartNum);
  const std::optional<uint32_t> start = value ? store::Store::as_dword(*value) : std::nullopt;
  return start.value_or(layout::kIopStartNumDefault);
}

}  // namespace

std::string ChildParametersKey(const std::string& instance_id) {
  return hklm("SYSTEM\\CurrentControlSet\\Enum\\ZANIV\\VELTOIOP\\" + instance_id +
              "\\Device Parameters");
}

PortClassInstallation InstallPortClass(store::Store& store,
                                       const std::vector<std::string>& instance_ids) {
  PortClassInstallation result;
  // No children is not a failure: first stays 0 and problem stays unset.
  if (instance_ids.empty()) return result;
  const uint32_t start = start_number(store);
  // An out-of-range start is reported, not clamped, and nothing has been written by then.
  if (start == 0 || start > kHighestComNumber) {
    result.problem = fmt::format("the start port {} in {} is not a COM number (1 to {})", start,
                                 layout::kIopParametersKey, kHighestComNumber);
    return result;
  }
  const std::optional<uint32_t> first =
      lowest_free_run(start, instance_ids.size(), taken_by_others(store));
  if (!first) {
    result.problem = fmt::format("no {} free consecutive COM names from COM{} up to COM{}",
                                 instance_ids.size(), start, kHighestComNumber);
    return result;
  }
  result.first = *first;
  store.transaction([&] {
    for (size_t i = 0; i < instance_ids.size(); ++i) {
      // Names follow the order of instance_ids: with first 5, two children get COM5 and COM6.
      // lowest_free_run has already checked that the last one fits.
      const std::string name = fmt::format("COM{}", *first + i);
      store.set_value(ChildParametersKey(instance_ids[i]), layout::kPortName, ValueType::REG_SZ,
                      store::Store::sz_data(name));
      result.names.push_back(name);
    }
  });
  return result;
}

}  // namespace velto::host
