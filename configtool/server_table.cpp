// Reading the fields of a server record: the name, which has no NUL when it
// is 20 characters long, and the address text.
#include "configtool/server_table.h"

#include <cstring>

namespace velto::configtool {

std::string server_name(const ServerRecord& record) {
  const auto* name = reinterpret_cast<const char*>(record.answer + kServerNameOffset);
  return std::string(name, ::strnlen(name, kServerNameBytes));
}

std::string address_text(const ServerRecord& record) {
  return std::string(record.address, ::strnlen(record.address, kAddressTextBytes));
}

}  // namespace velto::configtool
