// The registry API of the desktop tools over the configuration store: open or
// create a key below HKEY_LOCAL_MACHINE, read a value into a caller's buffer
// of a given size, write a value with its type and data. Results follow the
// registry's rules that the tools rely on: 0 is success, and a value that
// does not fit the buffer is a failure (the caller then keeps its default).
// A damaged or unreadable store is a failure of the call, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/store_layout.h"
#include "platform/store/store.h"

namespace velto::platform::user {

enum class RegResult : uint8_t {
  kSuccess,
  kNotFound,  // no such key or value
  kMoreData,  // the value is larger than the buffer
  kFailed,    // the store could not be read or written
};

// An open key: its path below HKLM.
struct RegKey {
  std::string path;
};

class Registry {
 public:
  explicit Registry(store::Store& store) : store_(store) {}

  // RegOpenKeyEx / RegOpenKey: the key must exist.
  RegResult open_key(std::string_view path, RegKey& key);
  // RegCreateKey: opens the key, creating it and its parents when missing.
  RegResult create_key(std::string_view path, RegKey& key);
  // RegQueryValueEx into buffer; *length gets the value's size in bytes
  // (also when it does not fit), *type its type. An empty name is the
  // key's default value.
  RegResult query_value(const RegKey& key, std::string_view name, std::span<uint8_t> buffer,
                        layout::ValueType* type, size_t* length);
  // RegSetValueEx: data exactly as given.
  RegResult set_value(const RegKey& key, std::string_view name, layout::ValueType type,
                      std::span<const uint8_t> data);

  // Conveniences: a REG_DWORD of 4 bytes, or nullopt (absent, other size).
  std::optional<uint32_t> query_dword(const RegKey& key, std::string_view name);
  RegResult set_dword(const RegKey& key, std::string_view name, uint32_t value);

  store::Store& store() { return store_; }

  // Asked before every write with its key and value name, in order: tests
  // check the order in which readers find the values, and make a write fail
  // (the hook returns false: the write is refused with kFailed).
  using WriteHook = std::function<bool(const RegKey&, std::string_view name)>;
  void set_write_hook(WriteHook hook) { write_hook_ = std::move(hook); }

 private:
  store::Store& store_;
  WriteHook write_hook_;
};

}  // namespace velto::platform::user
