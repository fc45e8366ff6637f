// The root bus: the driver of the physical devices that the Plug and Play
// manager makes for root-enumerated devices. It is the bottom of each such
// device's stack and completes whatever reaches it there, as a bus driver
// does for a device that needs nothing of it: state changes succeed, the
// capabilities query is answered from the device's settings, and any other
// request keeps the status it came with. A test may make it fail the start,
// give chosen statuses to chosen requests, or finish requests later from a
// timer, so that the drivers above see a lower driver that returns
// STATUS_PENDING.
//
// Power requests are completed without PoStartNextPowerIrp, so that a
// request's count of those calls is what the drivers above made.
#pragma once

#include <cstdint>
#include <map>

#include "platform/kernel/kernel_base.h"

namespace velto::platform {

struct RootBusBehaviour {
  NTSTATUS start_status = STATUS_SUCCESS;
  // Statuses for chosen Plug and Play minor functions, instead of the usual.
  std::map<uint8_t, NTSTATUS> pnp_status;
  // Hold every request except a removal and finish it this much later from
  // a timer's DPC (relative, 100-ns units); 0 finishes each at once.
  int64_t complete_after_100ns = 0;
  // Power and WMI requests are answered this much later (relative, 100-ns
  // units), their senders and every driver above waiting in the call, as a
  // slow lower driver keeps a request in progress above it.
  int64_t answer_delay_100ns = 0;
  // The answer to IRP_MN_QUERY_CAPABILITIES (Size, Version, Address and
  // UINumber are left as the asker set them).
  DEVICE_CAPABILITIES capabilities;
};

// What reached a root device, by kind of request.
struct RootBusCounts {
  uint32_t pnp[IRP_MN::PNP_MAXIMUM + 1] = {};
  uint32_t power = 0;
  uint32_t system_control = 0;
  uint32_t pended = 0;  // held and finished later
  // Requests that reached the device after it was deleted: a driver above
  // let one through after its removal.
  uint32_t after_deletion = 0;
  // Removals that arrived while another request was still being handled
  // inside the device's dispatch routine: a driver above removed its device
  // without waiting for a request it had passed down.
  uint32_t removed_busy = 0;
};

namespace root_bus {

inline constexpr uint32_t kPoolTag = make_pool_tag("Root");

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path);
// A root device with its identity, ready for a function driver's AddDevice.
NTSTATUS CreateRootDevice(DRIVER_OBJECT* driver, const std::u16string& instance_path,
                          const std::u16string& driver_key, const RootBusBehaviour& behaviour,
                          DEVICE_OBJECT** device);
// Waits until no request is held, then deletes the device. Nothing may be
// attached to it any more. Context: passive.
void DeleteRootDevice(DEVICE_OBJECT* device);
// The device's settings and counts. Change the settings only while no
// request is on its way to the device.
RootBusBehaviour& Behaviour(DEVICE_OBJECT* device);
RootBusCounts Counts(DEVICE_OBJECT* device);

}  // namespace root_bus
}  // namespace velto::platform
