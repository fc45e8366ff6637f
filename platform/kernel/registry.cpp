// The kernel's registry routines over the configuration store. Kernel code
// speaks UTF-16 and "\REGISTRY\MACHINE\..." paths; the store keeps 8-bit
// text, so string data is converted here, at the boundary, and every other
// type passes through byte for byte.
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "common/store_layout.h"
#include "platform/kernel/kernel_base.h"
#include "platform/kernel/rtl.h"
#include "platform/store/store.h"

namespace velto::platform {

// An open registry key: the store path it names. It lives in a block of the
// kernel's pool, so that a key left open shows as a leak.
struct RegistryKey {
  std::string path;
};

namespace {

constexpr uint32_t kRegistryKeyTag = make_pool_tag("KeyH");

using layout::ValueType;

std::string absolute_key(RegistryRelativeTo relative_to, std::u16string_view path) {
  std::string key = to_utf8(path);
  if (relative_to == RegistryRelativeTo::RTL_REGISTRY_DEVICEMAP) {
    return std::string(layout::kMachinePrefix) + std::string(layout::kDeviceMapKey) + "\\" + key;
  }
  return key;
}

bool is_string_type(uint32_t type) {
  return type == static_cast<uint32_t>(ValueType::REG_SZ) ||
         type == static_cast<uint32_t>(ValueType::REG_EXPAND_SZ) ||
         type == static_cast<uint32_t>(ValueType::REG_MULTI_SZ);
}

// Stores text into the caller's buffer as the direct query does: the text,
// then a NUL, all within MaximumLength.
NTSTATUS store_text(UNICODE_STRING& target, std::u16string_view text) {
  if (!target.Buffer) return STATUS_INVALID_PARAMETER;
  if (text.size() * 2 + 2 > target.MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(target.Buffer, text.data(), text.size() * 2);
  target.Buffer[text.size()] = u'\0';
  target.Length = static_cast<uint16_t>(text.size() * 2);
  return STATUS_SUCCESS;
}

NTSTATUS store_found(const RegistryQueryEntry& entry, const store::Value& value) {
  if (auto* dword = std::get_if<uint32_t*>(&entry.target)) {
    if (value.data.size() > sizeof(uint32_t)) return STATUS_BUFFER_TOO_SMALL;
    uint32_t v = 0;
    for (size_t i = 0; i < value.data.size(); ++i) v |= uint32_t{value.data[i]} << (8 * i);
    **dword = v;
    return STATUS_SUCCESS;
  }
  if (auto* text = std::get_if<UNICODE_STRING*>(&entry.target)) {
    if (!is_string_type(static_cast<uint32_t>(value.type))) return STATUS_OBJECT_TYPE_MISMATCH;
    return store_text(**text, to_utf16(store::Store::as_text(value)));
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS store_default(const RegistryQueryEntry& entry) {
  if (std::holds_alternative<std::monostate>(entry.default_value)) return STATUS_SUCCESS;
  if (auto* dword = std::get_if<uint32_t*>(&entry.target)) {
    const auto* v = std::get_if<uint32_t>(&entry.default_value);
    if (!v) return STATUS_INVALID_PARAMETER;
    **dword = *v;
    return STATUS_SUCCESS;
  }
  if (auto* text = std::get_if<UNICODE_STRING*>(&entry.target)) {
    const auto* v = std::get_if<std::u16string_view>(&entry.default_value);
    if (!v) return STATUS_INVALID_PARAMETER;
    return store_text(**text, *v);
  }
  return STATUS_INVALID_PARAMETER;
}

// String data arrives as UTF-16LE bytes; the store keeps it as 8-bit text
// with its NULs where they stood.
std::vector<uint8_t> to_store_data(uint32_t type, std::span<const uint8_t> data) {
  if (!is_string_type(type)) return {data.begin(), data.end()};
  std::u16string wide(data.size() / 2, u'\0');
  std::memcpy(wide.data(), data.data(), wide.size() * 2);
  const std::string narrow = to_utf8(wide);
  return {narrow.begin(), narrow.end()};
}

// A value's data as a kernel reader sees it: string types as UTF-16 with
// their NULs, everything else byte for byte.
std::vector<uint8_t> kernel_data(const store::Value& value) {
  if (!is_string_type(static_cast<uint32_t>(value.type))) return value.data;
  const std::u16string wide = to_utf16(std::string(value.data.begin(), value.data.end()));
  std::vector<uint8_t> bytes(wide.size() * 2);
  std::memcpy(bytes.data(), wide.data(), bytes.size());
  return bytes;
}

}  // namespace

// Runs one registry operation under base_lock_. A store failure (a damaged
// file, a disk error) becomes on_error and a debug line, never an exception
// in driver code.
template <typename Fn>
NTSTATUS KernelBase::registry_call(NTSTATUS on_error, Fn&& fn) {
  std::string error;
  NTSTATUS status = on_error;
  {
    std::lock_guard guard(base_lock_);
    try {
      status = fn(registry_);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!error.empty()) debug_print("registry: " + error);
  return status;
}

NTSTATUS KernelBase::query_registry_values(RegistryRelativeTo relative_to, std::u16string_view path,
                                           std::span<RegistryQueryEntry> table) {
  return registry_call(STATUS_OBJECT_NAME_NOT_FOUND, [&](store::Store& store) {
    std::string key = absolute_key(relative_to, path);
    if (!store.key_exists(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::string base = key;
    for (const RegistryQueryEntry& entry : table) {
      if (entry.kind == RegistryQueryEntry::Kind::Subkey) {
        key = base + "\\" + to_utf8(entry.name);
        if (!store.key_exists(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
        continue;
      }
      const auto value = store.get_value(key, to_utf8(entry.name));
      const NTSTATUS status = value ? store_found(entry, *value) : store_default(entry);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  });
}

NTSTATUS KernelBase::write_registry_value(RegistryRelativeTo relative_to, std::u16string_view path,
                                          std::u16string_view name, uint32_t type,
                                          std::span<const uint8_t> data) {
  return registry_call(STATUS_UNSUCCESSFUL, [&](store::Store& store) {
    store.set_value(absolute_key(relative_to, path), to_utf8(name), static_cast<ValueType>(type),
                    to_store_data(type, data));
    return STATUS_SUCCESS;
  });
}

NTSTATUS KernelBase::delete_registry_value(RegistryRelativeTo relative_to, std::u16string_view path,
                                           std::u16string_view name) {
  return registry_call(STATUS_UNSUCCESSFUL, [&](store::Store& store) {
    return store.delete_value(absolute_key(relative_to, path), to_utf8(name))
               ? STATUS_SUCCESS
               : STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

// --- a physical device's driver key (IoOpenDeviceRegistryKey, ZwQueryValueKey) ---

NTSTATUS KernelBase::open_device_registry_key(DEVICE_OBJECT* physical_device, uint32_t which,
                                              uint32_t, HANDLE* key) {
  *key = nullptr;
  if (which != PLUGPLAY_REGKEY_DRIVER) return STATUS_INVALID_PARAMETER;
  if (physical_device->driver_key.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::string path = std::string(layout::kMachinePrefix) +
                           to_utf8(physical_device->driver_key);
  const NTSTATUS exists = registry_call(STATUS_OBJECT_NAME_NOT_FOUND, [&](store::Store& store) {
    return store.key_exists(path) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  });
  if (!NT_SUCCESS(exists)) return exists;
  void* block = allocate_pool_with_tag(POOL_TYPE::PagedPool, sizeof(RegistryKey), kRegistryKeyTag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  *key = new (block) RegistryKey{path};
  return STATUS_SUCCESS;
}

NTSTATUS KernelBase::close_key(HANDLE key) {
  if (!key) return STATUS_INVALID_PARAMETER;
  key->~RegistryKey();
  free_pool(key);
  return STATUS_SUCCESS;
}

NTSTATUS KernelBase::query_value_key(HANDLE key, std::u16string_view name,
                                     KEY_VALUE_INFORMATION_CLASS information_class, void* buffer,
                                     uint32_t length, uint32_t* result_length) {
  if (!key || information_class != KEY_VALUE_INFORMATION_CLASS::KeyValueFullInformation) {
    return STATUS_INVALID_PARAMETER;
  }
  std::optional<store::Value> value;
  (void)registry_call(STATUS_SUCCESS, [&](store::Store& store) {
    value = store.get_value(key->path, to_utf8(name));
    return STATUS_SUCCESS;
  });
  if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::vector<uint8_t> data = kernel_data(*value);
  KEY_VALUE_FULL_INFORMATION head;
  head.Type = static_cast<uint32_t>(value->type);
  head.NameLength = static_cast<uint32_t>(name.size() * 2);
  head.DataOffset = (sizeof head + head.NameLength + 3) & ~3u;
  head.DataLength = static_cast<uint32_t>(data.size());
  *result_length = head.DataOffset + head.DataLength;
  if (length < sizeof head) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
  std::memcpy(out, &head, sizeof head);
  if (length < *result_length) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(key_value_name(*out), name.data(), head.NameLength);
  std::memcpy(static_cast<uint8_t*>(buffer) + head.DataOffset, data.data(), data.size());
  return STATUS_SUCCESS;
}

}  // namespace velto::platform
