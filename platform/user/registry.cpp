// The registry API over the configuration store. Paths are below HKLM; every
// store failure (a damaged file, a bad path, a name over the limits) becomes
// kFailed, so that a tool falls back to its default instead of ending.
#include "platform/user/registry.h"

#include <algorithm>
#include <vector>

namespace velto::platform::user {
namespace {

std::string full_path(std::string_view path) {
  return "HKLM\\" + std::string(path);
}

}  // namespace

RegResult Registry::open_key(std::string_view path, RegKey& key) {
  try {
    if (!store_.key_exists(full_path(path))) return RegResult::kNotFound;
  } catch (const store::StoreError&) {
    return RegResult::kFailed;
  }
  key.path = std::string(path);
  return RegResult::kSuccess;
}

RegResult Registry::create_key(std::string_view path, RegKey& key) {
  try {
    if (!store_.create_key(full_path(path))) return RegResult::kFailed;
  } catch (const store::StoreError&) {
    return RegResult::kFailed;
  }
  key.path = std::string(path);
  return RegResult::kSuccess;
}

RegResult Registry::query_value(const RegKey& key, std::string_view name, std::span<uint8_t> buffer,
                                layout::ValueType* type, size_t* length) {
  std::optional<store::Value> value;
  try {
    value = store_.get_value(full_path(key.path), name);
  } catch (const store::StoreError&) {
    return RegResult::kFailed;
  }
  if (!value) return RegResult::kNotFound;
  if (type) *type = value->type;
  if (length) *length = value->data.size();
  if (value->data.size() > buffer.size()) return RegResult::kMoreData;
  std::copy(value->data.begin(), value->data.end(), buffer.begin());
  return RegResult::kSuccess;
}

RegResult Registry::set_value(const RegKey& key, std::string_view name, layout::ValueType type,
                              std::span<const uint8_t> data) {
  try {
    store_.set_value(full_path(key.path), name, type,
                     std::vector<uint8_t>(data.begin(), data.end()));
  } catch (const store::StoreError&) {
    return RegResult::kFailed;
  }
  if (write_observer_) write_observer_(key, name);
  return RegResult::kSuccess;
}

std::optional<uint32_t> Registry::query_dword(const RegKey& key, std::string_view name) {
  uint8_t data[4];
  layout::ValueType type = layout::ValueType::REG_NONE;
  size_t length = 0;
  if (query_value(key, name, data, &type, &length) != RegResult::kSuccess) return std::nullopt;
  if (type != layout::ValueType::REG_DWORD || length != sizeof data) return std::nullopt;
  return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
         uint32_t{data[3]} << 24;
}

RegResult Registry::set_dword(const RegKey& key, std::string_view name, uint32_t value) {
  const std::vector<uint8_t> data = store::Store::dword_data(value);
  return set_value(key, name, layout::ValueType::REG_DWORD, data);
}

}  // namespace velto::platform::user
