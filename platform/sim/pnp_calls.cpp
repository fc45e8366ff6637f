// The Plug and Play, power and WMI services that the shared kernel code
// implements, each made a scheduling point here, so that a seed can put
// another thread between any two of a bus driver's calls.
#include "platform/sim/sim_kernel.h"

namespace velto::platform::sim {

// Each of these overrides first calls scheduling_point with its own name and then hands the
// unchanged arguments to the KernelBase method of that name, so the behaviour and the result are
// the base class's. The point comes before the base call: when a driver makes two of these calls
// in a row, a switch at the second one falls after the first has taken effect and before the
// second has. Work added here ahead of the base call would also run before it but after the
// possible switch.
IRP* SimKernel::build_synchronous_fsd_request(IRP_MJ major, DEVICE_OBJECT* target, KEVENT* event,
                                              IO_STATUS_BLOCK* io_status) {
  scheduling_point("build_synchronous_fsd_request");
  return KernelBase::build_synchronous_fsd_request(major, target, event, io_status);
}

// Another thread may change the stack while this one waits at the point, so the device returned
// reflects the stack as the base call finds it, not as it was when the caller asked.
DEVICE_OBJECT* SimKernel::attach_device_to_device_stack(DEVICE_OBJECT* source,
                                                        DEVICE_OBJECT* target) {
  scheduling_point("attach_device_to_device_stack");
  return KernelBase::attach_device_to_device_stack(source, target);
}

void SimKernel::detach_device(DEVICE_OBJECT* lower) {
  scheduling_point("detach_device");
  KernelBase::detach_device(lower);
}

DEVICE_OBJECT* SimKernel::get_attached_device_reference(DEVICE_OBJECT* device) {
  scheduling_point("get_attached_device_reference");
  return KernelBase::get_attached_device_reference(device);
}

void SimKernel::reference_object(DEVICE_OBJECT* device) {
  scheduling_point("reference_object");
  KernelBase::reference_object(device);
}

// The caller's reference is still counted during the point; it is given up in the base call that
// follows.
void SimKernel::dereference_object(DEVICE_OBJECT* device) {
  scheduling_point("dereference_object");
  KernelBase::dereference_object(device);
}

NTSTATUS SimKernel::open_device_registry_key(DEVICE_OBJECT* physical_device, uint32_t which,
                                             uint32_t access_mask, HANDLE* key) {
  scheduling_point("open_device_registry_key");
  return KernelBase::open_device_registry_key(physical_device, which, access_mask, key);
}

NTSTATUS SimKernel::query_value_key(HANDLE key, std::u16string_view name,
                                    KEY_VALUE_INFORMATION_CLASS information_class, void* buffer,
                                    uint32_t length, uint32_t* result_length) {
  scheduling_point("query_value_key");
  return KernelBase::query_value_key(key, name, information_class, buffer, length, result_length);
}

NTSTATUS SimKernel::close_key(HANDLE key) {
  scheduling_point("close_key");
  return KernelBase::close_key(key);
}

NTSTATUS SimKernel::register_device_interface(DEVICE_OBJECT* physical_device,
                                              const GUID& interface_class,
                                              const UNICODE_STRING* reference_string,
                                              UNICODE_STRING* symbolic_link_name) {
  scheduling_point("register_device_interface");
  return KernelBase::register_device_interface(physical_device, interface_class, reference_string,
                                               symbolic_link_name);
}

NTSTATUS SimKernel::set_device_interface_state(const UNICODE_STRING& symbolic_link_name,
                                               bool enable) {
  scheduling_point("set_device_interface_state");
  return KernelBase::set_device_interface_state(symbolic_link_name, enable);
}

void SimKernel::start_next_power_irp(IRP* irp) {
  scheduling_point("start_next_power_irp");
  KernelBase::start_next_power_irp(irp);
}

// The switch can come before the request goes down, while the device below has not yet seen it.
// What happens further down is up to the base call and the drivers it reaches.
NTSTATUS SimKernel::call_power_driver(DEVICE_OBJECT* device, IRP* irp) {
  scheduling_point("call_power_driver");
  return KernelBase::call_power_driver(device, irp);
}

POWER_STATE SimKernel::set_power_state(DEVICE_OBJECT* device, POWER_STATE_TYPE type,
                                       POWER_STATE state) {
  scheduling_point("set_power_state");
  return KernelBase::set_power_state(device, type, state);
}

NTSTATUS SimKernel::wmi_registration_control(DEVICE_OBJECT* device, uint32_t action) {
  scheduling_point("wmi_registration_control");
  return KernelBase::wmi_registration_control(device, action);
}

}  // namespace velto::platform::sim
