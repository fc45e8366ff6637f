// The kernel services a Plug and Play driver uses beyond plain requests:
// device stacks and references to device objects, the requests a driver
// builds for another stack, device interfaces, the power manager's bookkeeping and WMI
// registration. Like the rest of KernelBase, the state is under base_lock_, which is never held
// across a call into a driver or into the scheduling kernel.
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/kernel/kernel_base.h"
#include "platform/kernel/rtl.h"

namespace velto::platform {

namespace {

// Keeps the kernel's records about device objects: what is attached above what, how many
// references are held, which interfaces are registered and enabled, which power states were
// reported and what registered with WMI. Stack links and reference counts sit in the device
// objects themselves, the rest in maps keyed by device or by folded link name. An interface is
// first registered, which builds its link name, and then enabled, which puts a link to the
// device's name into the object namespace; forgetting the device withdraws that link. Pool blocks
// and device memory are allocated and freed outside the locked sections.
constexpr uint32_t kIrpTag = make_pool_tag("Irp ");
constexpr uint32_t kInterfaceNameTag = make_pool_tag("DIfc");
constexpr uint32_t kWmiRegistrationTag = make_pool_tag("WmiR");

// Upper-cases ASCII letters only, the same rule the object namespace uses, so two spellings that
// meet in one namespace entry also meet in one interface record.
std::u16string fold(std::u16string_view text) {
  std::u16string folded(text);
  for (auto& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

// "\??\ROOT#VELTOBUS#0000#{...}": the instance path with its separators
// replaced, then the class, then the reference string if there is one.
std::u16string interface_link_name(const DEVICE_OBJECT& device, const GUID& interface_class,
                                   const UNICODE_STRING* reference) {
  std::u16string link = u"\\??\\" + device.instance_path + u"#" + guid_text(interface_class);
  for (size_t i = 4; i < link.size(); ++i) {
    if (link[i] == u'\\') link[i] = u'#';
  }
  // Added after the replacement, so the backslash before the reference string, and those inside
  // it, survive.
  if (reference && reference->Length > 0) link += u"\\" + std::u16string(view(*reference));
  return link;
}

}  // namespace

std::u16string guid_text(const GUID& guid) {
  char text[40];
  // The text is always 38 characters, braces and hyphens included, and fits the buffer with its
  // terminator.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return to_utf16(text);
}

// --- requests built for a driver ------------------------------------------------

IRP* KernelBase::build_synchronous_fsd_request(IRP_MJ major, DEVICE_OBJECT* target, KEVENT* event,
                                               IO_STATUS_BLOCK* io_status) {
  // Asked before anything is allocated, so a refusal returns null with nothing to undo.
  if (should_fail_allocation(POOL_TYPE::NonPagedPool, sizeof(IRP), kIrpTag)) return nullptr;
  IRP* irp = allocate_irp();
  irp->MajorFunction = major;
  irp->device = target;
  // The request stores the caller's pointers, not copies, so the status block and the event must
  // stay valid until it is done with them.
  irp->UserIosb = io_status;
  irp->UserEvent = event;
  return irp;
}

// --- device stacks and references -------------------------------------------------

DEVICE_OBJECT* KernelBase::attach_device_to_device_stack(DEVICE_OBJECT* source,
                                                         DEVICE_OBJECT* target) {
  std::lock_guard guard(base_lock_);
  if (source->attached_to) fail("a device was attached to a second stack");
  // Climbs from the target to the current top, so the result may be another device than the
  // target: with A already on the physical device, attaching B to that device returns A.
  DEVICE_OBJECT* top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  // A device marked deleted takes nothing new on top; both devices are left unchanged.
  if (top->deleted) return nullptr;
  top->AttachedDevice = source;
  source->attached_to = top;
  return top;
}

void KernelBase::detach_device(DEVICE_OBJECT* lower) {
  std::lock_guard guard(base_lock_);
  DEVICE_OBJECT* upper = lower->AttachedDevice;
  if (!upper) fail("detach_device: nothing is attached to the device");
  // Clears both directions of the link. Whatever is attached above the upper device stays attached
  // to it.
  upper->attached_to = nullptr;
  lower->AttachedDevice = nullptr;
}

DEVICE_OBJECT* KernelBase::attached_device(DEVICE_OBJECT* device) {
  std::lock_guard guard(base_lock_);
  while (device->AttachedDevice) device = device->AttachedDevice;
  // The pointer comes without a reference, so the caller needs another reason for the device to
  // stay alive.
  return device;
}

DEVICE_OBJECT* KernelBase::get_attached_device_reference(DEVICE_OBJECT* device) {
  std::lock_guard guard(base_lock_);
  while (device->AttachedDevice) device = device->AttachedDevice;
  // Counted under the same lock as the climb, so the top cannot be detached or freed between
  // finding it and holding it. The caller gives the reference back with dereference_object.
  ++device->references;
  return device;
}

void KernelBase::reference_object(DEVICE_OBJECT* device) {
  std::lock_guard guard(base_lock_);
  // Deleted alone is no error: while references remain, the memory stays and more may be taken.
  // Only deleted with a count of zero means it is gone.
  if (device->deleted && device->references == 0) fail("a freed device object was referenced");
  ++device->references;
}

void KernelBase::dereference_object(DEVICE_OBJECT* device) {
  bool free_now = false;
  {
    std::lock_guard guard(base_lock_);
    if (device->references <= 0) fail("a device object was dereferenced more than referenced");
    // The decrement happens first and in every case. From 1 it reaches 0 and the memory goes if
    // the device was deleted; from 2 it reaches 1 and the device stays.
    free_now = --device->references == 0 && device->deleted;
  }
  if (free_now) free_device_memory(device);
}

size_t KernelBase::live_device_objects() {
  std::lock_guard guard(base_lock_);
  return live_devices_;
}

// --- device interfaces ------------------------------------------------------------------

NTSTATUS KernelBase::register_device_interface(DEVICE_OBJECT* physical_device,
                                               const GUID& interface_class,
                                               const UNICODE_STRING* reference_string,
                                               UNICODE_STRING* symbolic_link_name) {
  *symbolic_link_name = UNICODE_STRING{};
  if (physical_device->instance_path.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  const std::u16string link =
      interface_link_name(*physical_device, interface_class, reference_string);
  // Two bytes for each code unit plus a terminator: a link of 50 units takes 102 bytes, with
  // Length 100 and MaximumLength 102.
  const size_t bytes = link.size() * 2 + 2;
  auto* text = static_cast<char16_t*>(
      allocate_pool_with_tag(POOL_TYPE::PagedPool, bytes, kInterfaceNameTag));
  if (!text) return STATUS_INSUFFICIENT_RESOURCES;
  // The caller gets this pool block through symbolic_link_name, while the record below keeps its
  // own copy of the link, so freeing the block does not disturb the record.
  std::memcpy(text, link.c_str(), bytes);
  *symbolic_link_name =
      UNICODE_STRING{static_cast<uint16_t>(bytes - 2), static_cast<uint16_t>(bytes), text};
  std::lock_guard guard(base_lock_);
  DeviceInterfaceRecord& record = interfaces_[fold(link)];
  // Registering again for the same device keeps the enabled state and the counts. A record whose
  // device was forgotten has a null device and starts over.
  if (record.device != physical_device) record = DeviceInterfaceRecord{};
  record.link = link;
  record.interface_class = interface_class;
  record.device = physical_device;
  return STATUS_SUCCESS;
}

NTSTATUS KernelBase::set_device_interface_state(const UNICODE_STRING& symbolic_link_name,
                                                bool enable) {
  std::lock_guard guard(base_lock_);
  auto it = interfaces_.find(fold(view(symbolic_link_name)));
  // A record outlives its device with a null pointer; for callers it then counts as not found.
  if (it == interfaces_.end() || !it->second.device) return STATUS_OBJECT_NAME_NOT_FOUND;
  DeviceInterfaceRecord& record = it->second;
  if (!enable) {
    // Counted before the check, so disabling an interface that is already off succeeds and still
    // shows in the count.
    ++record.disables;
    if (!record.enabled) return STATUS_SUCCESS;
    (void)namespace_.remove(record.link, ObjectNamespace::Entry::Kind::kSymbolicLink);
    record.enabled = false;
    return STATUS_SUCCESS;
  }
  if (record.enabled) return STATUS_OBJECT_NAME_EXISTS;
  // The link points at the device's name, so an unnamed device has nothing to be linked to.
  if (record.device->name.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  // The record is marked enabled only after the link is in the namespace; a collision leaves it
  // disabled and uncounted.
  if (!namespace_.insert_link(record.link, record.device->name)) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  record.enabled = true;
  ++record.enables;
  return STATUS_SUCCESS;
}

void KernelBase::forget_device_interfaces_locked(DEVICE_OBJECT* device) {
  for (auto& [key, record] : interfaces_) {
    if (record.device != device) continue;
    if (record.enabled) {
      (void)namespace_.remove(record.link, ObjectNamespace::Entry::Kind::kSymbolicLink);
      record.enabled = false;
      // Remembers that the interface was still on when its device went, which the cleared enabled
      // flag no longer shows.
      record.left_enabled_at_deletion = true;
    }
    // The record stays for device_interfaces to report, but must not match a later device that
    // gets the same address.
    record.device = nullptr;
  }
}

std::vector<DeviceInterfaceRecord> KernelBase::device_interfaces() {
  std::lock_guard guard(base_lock_);
  std::vector<DeviceInterfaceRecord> records;
  for (const auto& [key, record] : interfaces_) records.push_back(record);
  return records;
}

// --- the power manager ---------------------------------------------------------------------

void KernelBase::start_next_power_irp(IRP* irp) {
  if (irp->MajorFunction != IRP_MJ::POWER)
    fail("PoStartNextPowerIrp on a request that is not a power request");
  irp->power_next_started.fetch_add(1);
}

NTSTATUS KernelBase::call_power_driver(DEVICE_OBJECT* device, IRP* irp) {
  return call_driver(device, irp);
}

POWER_STATE KernelBase::set_power_state(DEVICE_OBJECT* device, POWER_STATE_TYPE type,
                                        POWER_STATE state) {
  std::lock_guard guard(base_lock_);
  POWER_STATE previous{};
  // A deleted device's reports are not kept: its address may come back.
  if (device->deleted) return previous;
  // Creates the entry on a device's first report, so that call returns the entry's initial state
  // as the previous one.
  ReportedPowerState& reported = power_states_[device];
  if (type == POWER_STATE_TYPE::SystemPowerState) {
    previous.SystemState = reported.system;
    reported.system = state.SystemState;
    return previous;
  }
  previous.DeviceState = reported.device;
  reported.device = state.DeviceState;
  // Only device power reports are counted; the system branch has returned already.
  ++reported.device_reports;
  return previous;
}

std::optional<ReportedPowerState> KernelBase::reported_power_state(const DEVICE_OBJECT* device) {
  std::lock_guard guard(base_lock_);
  auto it = power_states_.find(device);
  if (it == power_states_.end()) return std::nullopt;
  return it->second;
}

// --- WMI registration ---------------------------------------------------------------------

NTSTATUS KernelBase::wmi_registration_control(DEVICE_OBJECT* device, uint32_t action) {
  if (action == WMIREG_ACTION_DEREGISTER) {
    void* block = nullptr;
    {
      // The entry leaves the map under the lock and its block is freed after it, so of two
      // concurrent deregistrations only one gets the block and the other counts as stray.
      std::lock_guard guard(base_lock_);
      auto it = wmi_registrations_.find(device);
      if (it == wmi_registrations_.end()) {
        ++wmi_stats_.stray_deregistrations;
        return STATUS_INVALID_PARAMETER;
      }
      block = it->second;
      wmi_registrations_.erase(it);
      ++wmi_stats_.deregistrations;
    }
    free_pool(block);
    return STATUS_SUCCESS;
  }
  if (action != WMIREG_ACTION_REGISTER) return STATUS_INVALID_PARAMETER;
  void* block = allocate_pool_with_tag(POOL_TYPE::PagedPool, 64, kWmiRegistrationTag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  {
    std::lock_guard guard(base_lock_);
    // emplace both checks and inserts: for a device already registered it changes nothing, and the
    // block allocated above is freed below before the collision is returned.
    if (wmi_registrations_.emplace(device, block).second) {
      ++wmi_stats_.registrations;
      return STATUS_SUCCESS;
    }
  }
  free_pool(block);
  return STATUS_OBJECT_NAME_COLLISION;
}

WmiRegistrationStats KernelBase::wmi_stats() {
  std::lock_guard guard(base_lock_);
  return wmi_stats_;
}

bool KernelBase::wmi_registered(const DEVICE_OBJECT* device) {
  std::lock_guard guard(base_lock_);
  return wmi_registrations_.contains(device);
}

}  // namespace velto::platform
