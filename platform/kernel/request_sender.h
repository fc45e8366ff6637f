// The system's side of one Plug and Play, power, WMI, open or close request:
// build it, send it to a device, wait for it to finish, and hand back what
// came of it. The Plug and Play manager sends its requests this way, and so
// do tests that play the system towards a driver. Every call runs at passive
// level in the caller's thread and may wait; it holds a reference on the
// device it sends to for as long as the request runs, so a device deleted
// meanwhile stays valid memory until the request is done.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/kernel/kernel_base.h"

namespace velto::platform {

struct RequestResult {
  NTSTATUS returned = STATUS_SUCCESS;  // what the dispatch routine returned
  IO_STATUS_BLOCK io_status;           // the final status block
  int power_next_started = 0;          // PoStartNextPowerIrp calls (power requests)
};

// Where a request goes: the top of the device's stack (as the system sends
// to a device), or the device object itself.
enum class SendTo : uint8_t { kTopOfStack, kThisDevice };

class RequestSender {
 public:
  explicit RequestSender(KernelBase& kernel) : kernel_(kernel) {}

  // The general form: the request starts with initial_status and no
  // information; setup fills its parameters. A Plug and Play request starts
  // as STATUS_NOT_SUPPORTED, as the Plug and Play manager sends it.
  RequestResult send(DEVICE_OBJECT* device, IRP_MJ major, uint8_t minor,
                     const std::function<void(IRP&)>& setup,
                     NTSTATUS initial_status = STATUS_NOT_SUPPORTED,
                     SendTo to = SendTo::kTopOfStack);

  RequestResult pnp(DEVICE_OBJECT* device, uint8_t minor,
                    const std::function<void(IRP&)>& setup = {}, SendTo to = SendTo::kTopOfStack);
  RequestResult set_power(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state,
                          SendTo to = SendTo::kTopOfStack);
  RequestResult query_power(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state,
                            SendTo to = SendTo::kTopOfStack);
  // A WMI request for provider (a device's address) about the data block
  // guid, with buffer as its buffer. Starts as STATUS_NOT_SUPPORTED.
  RequestResult wmi(DEVICE_OBJECT* device, uint8_t minor, uintptr_t provider, const GUID* guid,
                    std::span<uint8_t> buffer, SendTo to = SendTo::kTopOfStack);
  // An open or close sent straight to the device, as an open of a name
  // leading to it would be.
  RequestResult create(DEVICE_OBJECT* device, SendTo to = SendTo::kTopOfStack);
  RequestResult close(DEVICE_OBJECT* device, SendTo to = SendTo::kTopOfStack);

 private:
  KernelBase& kernel_;
};

// Releases what a Plug and Play request left in its Information: a
// relations list with the references it holds, or an identifier, text or
// bus information block.
void release_relations(Kernel& kernel, uintptr_t information);
void release_block(Kernel& kernel, uintptr_t information);

}  // namespace velto::platform
