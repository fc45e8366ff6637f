// The port table's store access and the address text rules. The store's
// order is fixed: at start "MaxPort", "ChkFlag", then per port "StartNum%d",
// "PortIp%d", "dAddress%d"; at Save per port "StartNum%d", "dAddress%d",
// "PortIp%d" (always 64 bytes), and "MaxPort" last, so a reader that sees the
// new count also finds every port it covers.
#include "configtool/port_table.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/store_layout.h"

namespace velto::configtool {
namespace {

using layout::ValueType;
using platform::user::RegKey;
using platform::user::RegResult;

// One part of an address: decimal, octal after a leading 0, hex after 0x.
bool address_part(std::string_view& text, uint64_t& value) {
  int base = 10;
  size_t i = 0;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (!text.empty() && text[0] == '0') {
    // The index stays at 0 here, so the leading zero is itself read as a digit and a lone "0" is a
    // valid part.
    base = 8;
  }
  const size_t digits = i;
  value = 0;
  for (; i < text.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    // The base limits the digits: "8" ends an octal part and "a" a decimal one. The caller then
    // judges the character that stopped the scan.
    if (digit < 0 || digit >= base) break;
    value = value * base + static_cast<uint64_t>(digit);
    // Testing after every digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit arithmetic cannot overflow however long the text is.
    if (value > 0xFFFFFFFFull) return false;
  }
  if (i == digits && base != 8) return false;  // "0x" or nothing at all
  text.remove_prefix(i);
  return true;
}

PortSetting read_port(platform::user::Registry& registry, const RegKey& key, uint32_t i) {
  PortSetting port;
  if (auto v = registry.query_dword(key, layout::per_port_value_name(layout::kStartNum, i)))
    port.server_port = static_cast<int32_t>(*v);
  std::array<uint8_t, layout::kPortIpDataBytes> text{};
  size_t length = 0;
  if (registry.query_value(key, layout::per_port_value_name(layout::kPortIp, i), text, nullptr,
                           &length) == RegResult::kSuccess) {
    // The text ends at its first NUL, or at the stored length if there is none; the length is
    // capped at the buffer's size before it is used as a bound.
    const auto end = std::find(text.begin(), text.begin() + std::min(length, text.size()), 0);
    port.address_text.assign(text.begin(), end);
    if (port.address_text.size() > kAddressTextMax) port.address_text.resize(kAddressTextMax);
  }
  if (auto v = registry.query_dword(key, layout::per_port_value_name(layout::kDAddress, i)))
    port.address_number = *v;
  // The number fills in for the text only when the text is empty. If both are present they are
  // kept as stored, even when they disagree.
  if (port.address_text.empty() && port.address_number != 0)
    port.address_text = layout::dotted_address(port.address_number);
  return port;
}

}  // namespace

uint32_t address_number(std::string_view text) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  uint64_t parts[4] = {};
  int count = 0;
  while (true) {
    if (count == 4 || !address_part(text, parts[count])) return kNone;
    ++count;
    if (text.empty() || text[0] != '.') break;
    text.remove_prefix(1);
  }
  // The address may be followed by white space, and whatever comes after that is ignored; any
  // other trailing character rejects the text.
  if (!text.empty() && !std::isspace(static_cast<unsigned char>(text[0]))) return kNone;
  // The last part fills the bytes the earlier ones leave.
  const uint64_t last_max = 0xFFFFFFFFull >> (8 * (count - 1));
  if (parts[count - 1] > last_max) return kNone;
  uint64_t value = parts[count - 1];
  for (int k = 0; k < count - 1; ++k) {
    if (parts[k] > 0xFF) return kNone;
    value |= parts[k] << (24 - 8 * k);
  }
  return static_cast<uint32_t>(value);
}

int32_t leading_integer(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The cap is one above INT32_MAX so that a negated value can still reach INT32_MIN. It also
    // keeps the next multiplication by ten far from the 64-bit limit.
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{INT32_MAX} + 1);
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// For "1.2.3" the first two fields are 1 and 2, the third finds no dot and becomes 0, and the
// fourth reads the remaining 3, so the text passes as if it were 1.2.0.3.
bool CheckAddressText(std::string_view text) {
  int32_t fields[4] = {};
  for (int k = 0; k < 3; ++k) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
      fields[k] = 0;  // no dot: the field before it is empty, and the text stays
      continue;
    }
    fields[k] = leading_integer(text.substr(0, dot));
    text.remove_prefix(dot + 1);
  }
  fields[3] = leading_integer(text);
  if (fields[0] < 1 || fields[0] > 254) return false;
  return std::all_of(fields + 1, fields + 4, [](int32_t f) { return f >= 0 && f <= 254; });
}

LoadedTable load_port_table(platform::user::Registry& registry) {
  LoadedTable loaded;
  RegKey key;
  if (registry.open_key(layout::kPortServiceKey, key) != RegResult::kSuccess) return loaded;
  if (auto v = registry.query_dword(key, layout::kMaxPort)) loaded.max_port = *v;
  if (auto v = registry.query_dword(key, layout::kChkFlag)) loaded.chk_flag = *v;
  // The stored count may be any 32-bit number. Capping it here keeps the index inside the table,
  // while max_port keeps the stored value for the caller.
  const uint32_t ports = std::min<uint32_t>(loaded.max_port, kPortsMax);
  for (uint32_t i = 1; i <= ports; ++i) loaded.ports[i] = read_port(registry, key, i);
  return loaded;
}

bool save_port_table(platform::user::Registry& registry, const PortTable& ports, int count,
                     int32_t max_port) {
  RegKey key;
  if (registry.create_key(layout::kPortServiceKey, key) != RegResult::kSuccess) return false;
  // The count bounds the ports written and is limited to the table's size; max_port is stored
  // exactly as passed, so the caller must keep the two in step.
  const int last = std::clamp(count, 0, kPortsMax);
  for (int i = 1; i <= last; ++i) {
    const PortSetting& port = ports[static_cast<size_t>(i)];
    const auto number = static_cast<uint32_t>(i);
    // The buffer starts as zeros and takes at most 63 characters, so the stored text always ends
    // in a NUL and leaves no old bytes behind it.
    std::vector<uint8_t> text(layout::kPortIpDataBytes, 0);
    std::copy_n(port.address_text.begin(), std::min(port.address_text.size(), kAddressTextMax),
                text.begin());
    // The chain stops at the first failed write. Values written before it stay in the store, since
    // nothing is rolled back.
    const bool written =
        registry.set_dword(key, layout::per_port_value_name(layout::kStartNum, number),
                           static_cast<uint32_t>(port.server_port)) == RegResult::kSuccess &&
        registry.set_dword(key, layout::per_port_value_name(layout::kDAddress, number),
                           port.address_number) == RegResult::kSuccess &&
        registry.set_value(key, layout::per_port_value_name(layout::kPortIp, number),
                           ValueType::REG_SZ, text) == RegResult::kSuccess;
    if (!written) return false;
  }
  return registry.set_dword(key, layout::kMaxPort, static_cast<uint32_t>(max_port)) ==
         RegResult::kSuccess;
}

}  // namespace velto::configtool
