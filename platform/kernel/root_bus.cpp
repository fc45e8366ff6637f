// The root bus driver: completes what reaches the bottom of a
// root-enumerated device's stack, at once or from a timer.
#include "platform/kernel/root_bus.h"

#include "common/assert.h"

namespace velto::platform::root_bus {

namespace {

// Requests held at once; more than this are finished at once instead.
constexpr size_t kHeldMax = 32;

// A root device's record. behaviour is set before the device is used; the
// counts and the held requests are under lock.
struct RootDevice {
  Kernel* kernel = nullptr;
  RootBusBehaviour behaviour;
  KSPIN_LOCK lock;
  RootBusCounts counts;
  IRP* held[kHeldMax] = {};
  size_t held_count = 0;
  bool timer_armed = false;  // the timer will finish what is held
  KTIMER timer;
  KDPC dpc;
  KEVENT idle;               // notification: signalled while nothing is held
  uint32_t in_dispatch = 0;  // requests inside a dispatch routine now
};

RootDevice& root_of(DEVICE_OBJECT* device) {
  return *static_cast<RootDevice*>(device->DeviceExtension);
}

// Context: DPC. Locks: takes the device's lock. Finishes every held request
// with the status it was given when it was held.
void finish_held(KDPC*, void* context, void*, void*) {
  RootDevice& root = *static_cast<RootDevice*>(context);
  IRP* finishing[kHeldMax];
  KIRQL irql = root.kernel->acquire_spin_lock(root.lock);
  const size_t count = root.held_count;
  for (size_t i = 0; i < count; ++i) finishing[i] = root.held[i];
  root.held_count = 0;
  root.timer_armed = false;
  root.kernel->release_spin_lock(root.lock, irql);
  for (size_t i = 0; i < count; ++i) root.kernel->complete_request(finishing[i], IO_NO_INCREMENT);
  // A deletion waits for idle and then for this routine to return.
  irql = root.kernel->acquire_spin_lock(root.lock);
  if (root.held_count == 0) (void)root.kernel->set_event(root.idle, IO_NO_INCREMENT);
  root.kernel->release_spin_lock(root.lock, irql);
}

// Finishes the request with status now, or holds it for the timer.
NTSTATUS finish(RootDevice& root, IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  const bool may_hold =
      root.behaviour.complete_after_100ns != 0 &&
      !(irp->MajorFunction == IRP_MJ::PNP && irp->MinorFunction == IRP_MN::REMOVE_DEVICE);
  if (may_hold) {
    const KIRQL irql = root.kernel->acquire_spin_lock(root.lock);
    if (root.held_count < kHeldMax) {
      root.held[root.held_count++] = irp;
      ++root.counts.pended;
      mark_irp_pending(*irp);
      root.kernel->clear_event(root.idle);
      if (!root.timer_armed) {
        root.timer_armed = true;
        (void)root.kernel->set_timer(root.timer, root.behaviour.complete_after_100ns, &root.dpc);
      }
      root.kernel->release_spin_lock(root.lock, irql);
      return STATUS_PENDING;
    }
    root.kernel->release_spin_lock(root.lock, irql);
  }
  root.kernel->complete_request(irp, IO_NO_INCREMENT);
  return status;
}

void answer_capabilities(const RootDevice& root, DEVICE_CAPABILITIES& asked) {
  DEVICE_CAPABILITIES answer = root.behaviour.capabilities;
  answer.Size = asked.Size;
  answer.Version = asked.Version;
  answer.Address = asked.Address;
  answer.UINumber = asked.UINumber;
  asked = answer;
}

NTSTATUS pnp_status_for(RootDevice& root, IRP* irp) {
  const uint8_t minor = irp->MinorFunction;
  if (auto it = root.behaviour.pnp_status.find(minor); it != root.behaviour.pnp_status.end()) {
    return it->second;
  }
  switch (minor) {
    case IRP_MN::START_DEVICE:
      return root.behaviour.start_status;
    case IRP_MN::QUERY_CAPABILITIES:
      answer_capabilities(root, *irp->Parameters.DeviceCapabilities.Capabilities);
      return STATUS_SUCCESS;
    case IRP_MN::QUERY_REMOVE_DEVICE:
    case IRP_MN::REMOVE_DEVICE:
    case IRP_MN::CANCEL_REMOVE_DEVICE:
    case IRP_MN::STOP_DEVICE:
    case IRP_MN::QUERY_STOP_DEVICE:
    case IRP_MN::CANCEL_STOP_DEVICE:
    case IRP_MN::SURPRISE_REMOVAL:
      return STATUS_SUCCESS;
    default:
      return irp->IoStatus.Status;
  }
}

// Counts a request as it enters a dispatch routine; leave() when it goes.
void count(RootDevice& root, const IRP& irp) {
  const bool deleted = irp.device->deleted;
  const bool removal =
      irp.MajorFunction == IRP_MJ::PNP && irp.MinorFunction == IRP_MN::REMOVE_DEVICE;
  const KIRQL irql = root.kernel->acquire_spin_lock(root.lock);
  root.counts.after_deletion += deleted;
  root.counts.removed_busy += removal && root.in_dispatch > 0;
  ++root.in_dispatch;
  if (irp.MajorFunction == IRP_MJ::PNP && irp.MinorFunction <= IRP_MN::PNP_MAXIMUM) {
    ++root.counts.pnp[irp.MinorFunction];
  } else if (irp.MajorFunction == IRP_MJ::POWER) {
    ++root.counts.power;
  } else if (irp.MajorFunction == IRP_MJ::SYSTEM_CONTROL) {
    ++root.counts.system_control;
  }
  root.kernel->release_spin_lock(root.lock, irql);
}

// Context: passive (power requests come to pageable devices at passive
// level).
void answer_late(RootDevice& root) {
  if (root.behaviour.answer_delay_100ns != 0) {
    (void)root.kernel->delay_execution_thread(root.behaviour.answer_delay_100ns);
  }
}

void leave(RootDevice& root) {
  const KIRQL irql = root.kernel->acquire_spin_lock(root.lock);
  --root.in_dispatch;
  root.kernel->release_spin_lock(root.lock, irql);
}

NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  RootDevice& root = root_of(device);
  count(root, *irp);
  const NTSTATUS status = pnp_status_for(root, irp);
  leave(root);
  return finish(root, irp, status);
}

NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp) {
  RootDevice& root = root_of(device);
  count(root, *irp);
  answer_late(root);
  const bool answered =
      irp->MinorFunction == IRP_MN::SET_POWER || irp->MinorFunction == IRP_MN::QUERY_POWER;
  leave(root);
  return finish(root, irp, answered ? STATUS_SUCCESS : irp->IoStatus.Status);
}

NTSTATUS DispatchSystemControl(DEVICE_OBJECT* device, IRP* irp) {
  RootDevice& root = root_of(device);
  count(root, *irp);
  answer_late(root);
  leave(root);
  return finish(root, irp, irp->IoStatus.Status);
}

}  // namespace

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING*) {
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::PNP)] = DispatchPnp;
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::POWER)] = DispatchPower;
  driver->MajorFunction[static_cast<size_t>(IRP_MJ::SYSTEM_CONTROL)] = DispatchSystemControl;
  return STATUS_SUCCESS;
}

NTSTATUS CreateRootDevice(DRIVER_OBJECT* driver, const std::u16string& instance_path,
                          const std::u16string& driver_key, const RootBusBehaviour& behaviour,
                          DEVICE_OBJECT** device) {
  Kernel& kernel = *driver->kernel;
  const NTSTATUS status = create_device_with_extension<RootDevice>(
      kernel, driver, nullptr, DEVICE_TYPE::FILE_DEVICE_BUS_EXTENDER,
      FILE_AUTOGENERATED_DEVICE_NAME, false, device);
  if (!NT_SUCCESS(status)) return status;
  RootDevice& root = root_of(*device);
  root.kernel = &kernel;
  root.behaviour = behaviour;
  kernel.initialize_spin_lock(root.lock, LockClass::kUnclassified, "root device lock");
  kernel.initialize_timer(root.timer);
  kernel.initialize_dpc(root.dpc, finish_held, &root, "root device completion");
  kernel.initialize_event(root.idle, EVENT_TYPE::NotificationEvent, true, "root device idle");
  (*device)->instance_path = instance_path;
  (*device)->driver_key = driver_key;
  (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void DeleteRootDevice(DEVICE_OBJECT* device) {
  RootDevice& root = root_of(device);
  Kernel& kernel = *root.kernel;
  (void)kernel.wait_for_single_object(root.idle, std::nullopt);
  (void)kernel.cancel_timer(root.timer);
  kernel.flush_queued_dpcs();
  VELTO_ASSERT(root.held_count == 0, "a root device is deleted with requests held");
  kernel.delete_device(device);
}

RootBusBehaviour& Behaviour(DEVICE_OBJECT* device) {
  return root_of(device).behaviour;
}

RootBusCounts Counts(DEVICE_OBJECT* device) {
  RootDevice& root = root_of(device);
  const KIRQL irql = root.kernel->acquire_spin_lock(root.lock);
  const RootBusCounts counts = root.counts;
  root.kernel->release_spin_lock(root.lock, irql);
  return counts;
}

}  // namespace velto::platform::root_bus
