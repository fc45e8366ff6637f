// The model table: which device ID and hardware IDs the children of an
// adapter get, by the adapter's model code. The maker's other adapter
// models (rows that choose their texts by variant or by group of eight
// children) take no part in this system and have no row here; a code
// without a row leaves both identifiers empty.
#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

#include "busdriver/driver.h"

namespace velto::busdriver {

namespace {

// How a row chooses a child's identifiers.
enum class RowKind : uint8_t {
  kByChild,  // one device ID for all children; a hardware ID per child index
};

struct ModelRow {
  uint32_t AdapterCode;
  RowKind Kind;
  std::u16string_view DeviceId;
  std::u16string_view HardwareIdStem;  // followed by the child's number (index + 1), 3 digits
  uint32_t HardwareIds;                // children that have one
};

constexpr ModelRow kModelTable[] = {
    {kAdapterCode, RowKind::kByChild, u"ZANIV\\VELTOIOP", u"ZANIV\\VELTO", 64},
};

const ModelRow* find_row(uint32_t code) {
  for (const ModelRow& row : kModelTable) {
    if (row.AdapterCode == code) return &row;
  }
  return nullptr;
}

// Copies text and a terminator into out (zero-filled by the caller), cut
// to leave `terminators` code units of room.
template <size_t N>
void put(char16_t (&out)[N], std::u16string_view text, size_t terminators) {
  const size_t n = std::min(text.size(), N - terminators);
  std::copy_n(text.data(), n, out);
}

}  // namespace

bool HasModelRow(uint32_t code) {
  return find_row(code) != nullptr;
}

void WriteModelIdentifiers(uint32_t code, uint32_t, uint32_t index, char16_t (&device_id)[30],
                           char16_t (&hardware_ids)[32]) {
  const ModelRow* row = find_row(code);
  if (!row) return;
  put(device_id, row->DeviceId, 1);
  if (index >= row->HardwareIds) return;
  char number[12];
  std::snprintf(number, sizeof number, "%03u", index + 1);
  std::u16string hardware_id(row->HardwareIdStem);
  for (const char* c = number; *c; ++c) hardware_id += static_cast<char16_t>(*c);
  put(hardware_ids, hardware_id, 2);  // a multi-string: the ID, then an empty string
}

}  // namespace velto::busdriver
