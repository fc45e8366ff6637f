// The registry API of the desktop tools over the configuration store. The
// store raises StoreError for a damaged file, a bad path or a name over its
// limits; here every such error becomes kFailed, so a tool falls back to its
// defaults (reads) or carries on (writes) as it would with a registry call
// that failed.
#include "platform/user/registry.h"

#include <algorithm>
#include <cstring>

namespace velto::platform::user {

namespace {

// Paths are given below HKLM; the store wants them with their root.
std::string store_path(std::string_view path) {
  std::string full = "HKLM";
  if (!path.empty()) {
    full += '\\';
    full += path;
  }
  return full;
}

template <typename Fn>
RegResult guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const store::StoreError&) {
    return RegResult::kFailed;
  }
}

}  // namespace

RegResult Registry::open_key(std::string_view path, RegKey& key) {
  return guarded([&] {
    if (!store_.key_exists(store_path(path))) return RegResult::kNotFound;
    key.path = std::string(path);
    return RegResult::kSuccess;
  });
}

RegResult Registry::create_key(std::string_view path, RegKey& key) {
  return guarded([&] {
    if (!store_.create_key(store_path(path))) return RegResult::kFailed;
    key.path = std::string(path);
    return RegResult::kSuccess;
  });
}

// The size and type are reported also when the data does not fit, so that a
// caller can tell a long value from a missing one; the buffer is then left
// as it was.
RegResult Registry::query_value(const RegKey& key, std::string_view name, std::span<uint8_t> buffer,
                                layout::ValueType* type, size_t* length) {
  return guarded([&] {
    const auto value = store_.get_value(store_path(key.path), name);
    if (!value) return RegResult::kNotFound;
    if (type) *type = value->type;
    if (length) *length = value->data.size();
    if (value->data.size() > buffer.size()) return RegResult::kMoreData;
    std::copy(value->data.begin(), value->data.end(), buffer.begin());
    return RegResult::kSuccess;
  });
}

RegResult Registry::set_value(const RegKey& key, std::string_view name, layout::ValueType type,
                              std::span<const uint8_t> data) {
  if (write_hook_ && !write_hook_(key, name)) return RegResult::kFailed;
  return guarded([&] {
    store_.set_value(store_path(key.path), name, type,
                     std::vector<uint8_t>(data.begin(), data.end()));
    return RegResult::kSuccess;
  });
}

std::optional<uint32_t> Registry::query_dword(const RegKey& key, std::string_view name) {
  uint8_t data[4] = {};
  layout::ValueType type = layout::ValueType::REG_NONE;
  size_t length = 0;
  if (query_value(key, name, data, &type, &length) != RegResult::kSuccess) return std::nullopt;
  if (type != layout::ValueType::REG_DWORD || length != sizeof data) return std::nullopt;
  return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
         uint32_t{data[3]} << 24;
}

RegResult Registry::set_dword(const RegKey& key, std::string_view name, uint32_t value) {
  return set_value(key, name, layout::ValueType::REG_DWORD, store::Store::dword_data(value));
}

}  // namespace velto::platform::user
