// What both kernels share: the object namespace, device and driver objects,
// request completion and cancellation, the registry over the configuration
// store, pool accounting, the error log and debug output. Each kernel adds
// its own scheduling: how threads run, wait and take spin locks, how DPCs and
// timers fire, what time it is, and how datagrams travel.
//
// The state here is guarded by base_lock_, a leaf lock: it is taken only
// inside this class and never held across a call into a driver or into the
// derived kernel's scheduling.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/object_namespace.h"

namespace velto::store {
class Store;
}

namespace velto::platform {

struct PoolBlock {
  size_t bytes = 0;
  uint32_t tag = 0;
  POOL_TYPE type = POOL_TYPE::NonPagedPool;
};

// An error-log entry as written, for tests and the host's log.
struct ErrorLogRecord {
  IO_ERROR_LOG_PACKET packet;
};

// One registered device interface, as the kernel keeps it. The record stays
// after its device is deleted (device null), so that a test can still see
// how it was left.
struct DeviceInterfaceRecord {
  std::u16string link;  // the symbolic link name
  GUID interface_class;
  DEVICE_OBJECT* device = nullptr;  // the physical device it belongs to
  bool enabled = false;
  uint32_t enables = 0;   // successful enables
  uint32_t disables = 0;  // calls to disable it, whatever their result
  // The device was deleted while the interface was enabled: the kernel
  // disabled it then, which its driver should have done.
  bool left_enabled_at_deletion = false;
};

// What IoWMIRegistrationControl has seen.
struct WmiRegistrationStats {
  uint64_t registrations = 0;
  uint64_t deregistrations = 0;
  // Deregistrations of a device that was not registered (a second leave).
  uint64_t stray_deregistrations = 0;
};

// The states a device last reported with PoSetPowerState.
struct ReportedPowerState {
  SYSTEM_POWER_STATE system = SYSTEM_POWER_STATE::PowerSystemWorking;
  DEVICE_POWER_STATE device = DEVICE_POWER_STATE::PowerDeviceD0;
  uint32_t device_reports = 0;  // PoSetPowerState calls for the device state
};

class KernelBase : public Kernel {
 public:
  // The store is the registry; the kernel does not own it. Its calls are
  // serialised under base_lock_.
  explicit KernelBase(store::Store& registry);
  ~KernelBase() override;

  // --- driver loading (the system's service control)
  // Creates the driver object and runs the entry routine at passive level.
  // On failure the driver object is released and nullptr returned. pool_tag,
  // when given, is the tag of every allocation the driver makes: a block of
  // it still live after a failed entry or after unload is a leak, and fails.
  DRIVER_OBJECT* load_driver(std::u16string_view name, std::u16string_view registry_path,
                             PDRIVER_INITIALIZE entry, NTSTATUS* status, uint32_t pool_tag = 0);
  // Runs the unload routine and releases the driver object. Every device and
  // every tagged allocation of the driver must be gone by then.
  void unload_driver(DRIVER_OBJECT* driver);

  // --- requests, as an application's I/O reaches a driver
  // Resolves "\DosDevices\COM5" or "\Device\vcserial0" (links followed).
  DEVICE_OBJECT* find_device(std::u16string_view name);
  IRP* allocate_irp();
  void free_irp(IRP* irp);
  // Makes a finished request that nobody uses any more new again, in place:
  // allocate_irp() without the allocation, for a caller that keeps records.
  void reuse_irp(IRP* irp);
  // IofCallDriver: runs the device's dispatch routine for the request's major
  // function; a driver without one completes it with
  // STATUS_INVALID_DEVICE_REQUEST. Not a scheduling point of its own, so
  // that requests sent by the I/O manager schedule as they always did.
  NTSTATUS call_driver(DEVICE_OBJECT* device, IRP* irp) override;
  // IoGetAttachedDevice: the top of device's stack, without a reference.
  DEVICE_OBJECT* attached_device(DEVICE_OBJECT* device);
  // Waits until the request is completed; its IoStatus is then final.
  NTSTATUS wait_for_completion(IRP* irp, std::optional<int64_t> timeout_100ns);
  // IoCancelIrp: sets Cancel and calls the cancel routine, if any, with the
  // cancel spin lock held. True when a routine was called.
  bool cancel_irp(IRP* irp);

  // --- inspection, for tests and the host's status output
  std::map<uint32_t, size_t> live_pool_blocks_by_tag();
  // The size a live pool block was allocated with; nullopt for anything else.
  std::optional<size_t> pool_block_bytes(const void* block);
  size_t live_pool_blocks(uint32_t tag);
  std::vector<ErrorLogRecord> error_log();
  std::vector<std::string> debug_output();
  std::vector<std::u16string> symbolic_links();
  ObjectNamespace::Entry lookup(std::u16string_view name);
  // Device objects not yet freed (deleted ones that are still referenced
  // included), of every driver.
  size_t live_device_objects();
  std::vector<DeviceInterfaceRecord> device_interfaces();
  WmiRegistrationStats wmi_stats();
  bool wmi_registered(const DEVICE_OBJECT* device);
  // What the device last reported to the power manager; nullopt if never.
  std::optional<ReportedPowerState> reported_power_state(const DEVICE_OBJECT* device);

  // Kernel interface parts implemented here.
  void* allocate_pool_with_tag(POOL_TYPE type, size_t bytes, uint32_t tag) override;
  void free_pool(void* block) override;
  MM_SYSTEMSIZE query_system_size() override { return system_size_.load(); }
  // The size the kernel reports: the host kernel's from the machine's memory,
  // the simulation's as the test sets it (large unless told).
  void set_system_size(MM_SYSTEMSIZE size) { system_size_.store(size); }
  NTSTATUS create_device(DRIVER_OBJECT* driver, size_t extension_bytes, const UNICODE_STRING* name,
                         DEVICE_TYPE type, uint32_t characteristics, bool exclusive,
                         DEVICE_OBJECT** device) override;
  void delete_device(DEVICE_OBJECT* device) override;
  NTSTATUS create_symbolic_link(const UNICODE_STRING& link, const UNICODE_STRING& target) override;
  NTSTATUS delete_symbolic_link(const UNICODE_STRING& link) override;
  void complete_request(IRP* irp, int8_t boost) override;
  CONFIGURATION_INFORMATION& configuration_information() override { return configuration_; }
  IO_ERROR_LOG_PACKET* allocate_error_log_entry(void* io_object) override;
  void write_error_log_entry(IO_ERROR_LOG_PACKET* entry) override;
  void debug_print(std::string_view line) override;
  NTSTATUS query_registry_values(RegistryRelativeTo relative_to, std::u16string_view path,
                                 std::span<RegistryQueryEntry> table) override;
  NTSTATUS write_registry_value(RegistryRelativeTo relative_to, std::u16string_view path,
                                std::u16string_view name, uint32_t type,
                                std::span<const uint8_t> data) override;
  NTSTATUS delete_registry_value(RegistryRelativeTo relative_to, std::u16string_view path,
                                 std::u16string_view name) override;
  // Plug and Play, power and WMI services (pnp_services.cpp).
  IRP* build_synchronous_fsd_request(IRP_MJ major, DEVICE_OBJECT* target, KEVENT* event,
                                     IO_STATUS_BLOCK* io_status) override;
  DEVICE_OBJECT* attach_device_to_device_stack(DEVICE_OBJECT* source,
                                               DEVICE_OBJECT* target) override;
  void detach_device(DEVICE_OBJECT* lower) override;
  DEVICE_OBJECT* get_attached_device_reference(DEVICE_OBJECT* device) override;
  void reference_object(DEVICE_OBJECT* device) override;
  void dereference_object(DEVICE_OBJECT* device) override;
  NTSTATUS open_device_registry_key(DEVICE_OBJECT* physical_device, uint32_t which,
                                    uint32_t access_mask, HANDLE* key) override;
  NTSTATUS query_value_key(HANDLE key, std::u16string_view name,
                           KEY_VALUE_INFORMATION_CLASS information_class, void* buffer,
                           uint32_t length, uint32_t* result_length) override;
  NTSTATUS close_key(HANDLE key) override;
  NTSTATUS register_device_interface(DEVICE_OBJECT* physical_device, const GUID& interface_class,
                                     const UNICODE_STRING* reference_string,
                                     UNICODE_STRING* symbolic_link_name) override;
  NTSTATUS set_device_interface_state(const UNICODE_STRING& symbolic_link_name,
                                      bool enable) override;
  void start_next_power_irp(IRP* irp) override;
  NTSTATUS call_power_driver(DEVICE_OBJECT* device, IRP* irp) override;
  POWER_STATE set_power_state(DEVICE_OBJECT* device, POWER_STATE_TYPE type,
                              POWER_STATE state) override;
  NTSTATUS wmi_registration_control(DEVICE_OBJECT* device, uint32_t action) override;

 protected:
  // A derived kernel may refuse an allocation (fault injection) or fill fresh
  // memory with a pattern; the defaults do neither.
  virtual bool should_fail_allocation(POOL_TYPE type, size_t bytes, uint32_t tag);
  virtual void on_allocated(void* block, size_t bytes);
  virtual void on_freeing(void* block, size_t bytes);
  // Called for every debug line after it is recorded.
  virtual void on_debug_line(std::string_view line);
  // Called for a programmer error found here (a double free, a completion of
  // a request that still has a cancel routine): never returns.
  [[noreturn]] virtual void fail(std::string_view what);

 private:
  template <typename Fn>
  NTSTATUS registry_call(NTSTATUS on_error, Fn&& fn);
  void check_driver_pool(const DRIVER_OBJECT& driver, const char* when);
  // Runs the completion routines above the completing driver; false when one
  // of them took the request back.
  bool run_completion_routines(IRP* irp);
  void finish_synchronous_request(IRP* irp);
  // The checks and bookkeeping of a deletion; true when the memory can go.
  bool unlink_deleted_device_locked(DEVICE_OBJECT* device);
  void forget_device_interfaces_locked(DEVICE_OBJECT* device);
  void free_device_memory(DEVICE_OBJECT* device);
  std::atomic<MM_SYSTEMSIZE> system_size_{MM_SYSTEMSIZE::MmLargeSystem};
  std::mutex base_lock_;  // guards everything below
  store::Store& registry_;
  ObjectNamespace namespace_;
  std::unordered_map<void*, PoolBlock> pool_;
  std::vector<ErrorLogRecord> error_log_;
  std::deque<std::string> debug_lines_;  // the most recent kDebugLinesKept
  CONFIGURATION_INFORMATION configuration_;
  std::vector<std::unique_ptr<DRIVER_OBJECT>> drivers_;
  uint32_t autogenerated_names_ = 0;  // the last "\Device\NNNNNNNN" handed out
  size_t live_devices_ = 0;
  std::map<std::u16string, DeviceInterfaceRecord> interfaces_;  // by case-folded link name
  // By device, for look-ups only (never walked): each registration holds a
  // block of the kernel's pool, so a device that is never deregistered
  // shows as a leak.
  std::unordered_map<const DEVICE_OBJECT*, void*> wmi_registrations_;
  WmiRegistrationStats wmi_stats_;
  std::unordered_map<const DEVICE_OBJECT*, ReportedPowerState> power_states_;
};

}  // namespace velto::platform
