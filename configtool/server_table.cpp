// The texts of a server record: its name from the discovery answer and its
// address text, each cut at its NUL and at its field's width, so a record
// that fills a field to the last byte still reads as a text.
#include "configtool/server_table.h"

#include <cstring>

namespace velto::configtool {

std::string server_name(const ServerRecord& record) {
  const auto* name = reinterpret_cast<const char*>(record.answer + kServerNameOffset);
  return std::string(name, strnlen(name, kServerNameBytes));
}

std::string address_text(const ServerRecord& record) {
  return std::string(record.address, strnlen(record.address, kAddressTextBytes));
}

}  // namespace velto::configtool
