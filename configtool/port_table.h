// The configuration tool's model of the virtual ports, apart from any window:
// one PortSetting per port, the table the store held when the tool started,
// the address text checks and conversion, and the store's read and write in
// the order every reader of the store expects.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/user/registry.h"

namespace velto::configtool {

inline constexpr int kPortsPerPage = 16;
inline constexpr int kPortsMax = 64;  // ports the tool handles; also the largest server port
inline constexpr size_t kAddressTextMax = 63;  // the 64-byte text buffer holds its NUL
inline constexpr size_t kAddressFieldChars = 15;

// One virtual port as the tool edits it.
struct PortSetting {
  int32_t server_port = 0;      // "StartNum%d": serial port on the server; 0 = not in use
  std::string address_text;     // "PortIp%d" as typed; empty = not in use
  uint32_t address_number = 0;  // "dAddress%d" in host order; 0 = not in use
  bool operator==(const PortSetting&) const = default;
};

// Port i at index i; entry 0 holds no port.
using PortTable = std::array<PortSetting, kPortsMax + 1>;

// What the store held when the tool started; Save compares against it.
struct LoadedTable {
  uint32_t max_port = 8;  // as stored, also above 64
  uint32_t chk_flag = 0;
  PortTable ports{};
};

// The address number of a text as the standard IPv4 conversion gives it,
// shorthand forms (a, a.b, a.b.c) and octal or hex parts included;
// 0xFFFFFFFF for text it rejects.
uint32_t address_number(std::string_view text);

// Shown when Save could not write the whole configuration.
inline constexpr std::string_view kSaveFailedMessage =
    "Save failed: the configuration store cannot be written.";

// The row check of an address text: four fields, each read as a decimal
// number up to its first non-digit, the first 1 to 254 and the others 0 to
// 254; missing dots leave the later fields reading the same rest.
bool CheckAddressText(std::string_view text);

// The value of a text as the C library's integer conversion reads it: leading
// white space, an optional sign, digits up to the first non-digit; 0 with no
// digits. Saturates instead of overflowing.
int32_t leading_integer(std::string_view text);

// Reads the port service key; every value missing (or the key) keeps its
// default. Ports above min(MaxPort, 64) are left empty. A port whose
// "PortIp%d" is missing or empty but whose "dAddress%d" is set (a store
// written by other tools) shows that address in dotted form, so that a
// Save without edits writes back the mapping that was there.
LoadedTable load_port_table(platform::user::Registry& registry);

// Writes ports 1..count ("StartNum%d", "dAddress%d", "PortIp%d" each), then
// "MaxPort" = max_port, creating the key when missing. False when the key
// could not be made or a write failed (a store the user may not write, say):
// the writes stop there, before "MaxPort", so a reader never takes a new
// count without the ports it covers.
[[nodiscard]] bool save_port_table(platform::user::Registry& registry, const PortTable& ports, int count,
                     int32_t max_port);

}  // namespace velto::configtool
