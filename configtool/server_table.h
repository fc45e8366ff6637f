// The device servers that the last search found: one record per discovery
// answer, in the order the answers came, at most 64. The discovery thread
// fills the table and the window reads it; a record is complete before the
// count that covers it is raised (release), and readers take the count first
// (acquire), so a reader never sees half a record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velto::configtool {

inline constexpr size_t kServerTableSize = 64;
inline constexpr size_t kAddressTextBytes = 16;
inline constexpr size_t kAnswerBytesKept = 41;
inline constexpr size_t kServerNameOffset = 5;  // in the answer
inline constexpr size_t kServerNameBytes = 20;
inline constexpr size_t kPortFlagsOffset = 25;  // in the answer, ports 1..16
inline constexpr size_t kPortFlags = 16;

// One discovered device server, 57 bytes: the answer's source address as
// dotted text (NUL-terminated), then bytes 0..40 of the answer.
struct ServerRecord {
  char address[kAddressTextBytes] = {};
  uint8_t answer[kAnswerBytesKept] = {};
};
static_assert(sizeof(ServerRecord) == 57);

struct ServerTable {
  std::array<ServerRecord, kServerTableSize> records{};
  // Records filled, 0..64. Written only by the discovery thread.
  std::atomic<int> ServerTableCount{0};
};

// The server's name from answer bytes 5..24: up to the first NUL, at most 20
// characters.
std::string server_name(const ServerRecord& record);
// The address text up to its NUL.
std::string address_text(const ServerRecord& record);

}  // namespace velto::configtool
