// Sending one request on the system's behalf and waiting for it.
#include "platform/kernel/request_sender.h"

namespace velto::platform {

RequestResult RequestSender::send(DEVICE_OBJECT* device, IRP_MJ major, uint8_t minor,
                                  const std::function<void(IRP&)>& setup, NTSTATUS initial_status,
                                  SendTo to) {
  DEVICE_OBJECT* target = device;
  // Either branch leaves exactly one reference on target, which the single dereference at the end
  // gives back.
  if (to == SendTo::kTopOfStack) {
    target = kernel_.get_attached_device_reference(device);
  } else {
    kernel_.reference_object(device);
  }
  IRP* irp = kernel_.allocate_irp();
  irp->MajorFunction = major;
  irp->MinorFunction = minor;
  irp->IoStatus.Status = initial_status;
  irp->IoStatus.Information = 0;
  // Runs after the common fields are set, so setup may override them. An empty function is skipped
  // because calling one would throw.
  if (setup) setup(*irp);
  RequestResult result;
  // This may be STATUS_PENDING, as when the root bus holds a request for its timer; the final
  // status is read from the request after the wait.
  result.returned = kernel_.call_driver(target, irp);
  (void)kernel_.wait_for_completion(irp, std::nullopt);
  // The results are copied out before free_irp, since the request can't be read after it.
  result.io_status = irp->IoStatus;
  result.power_next_started = irp->power_next_started.load();
  kernel_.free_irp(irp);
  kernel_.dereference_object(target);
  return result;
}

RequestResult RequestSender::pnp(DEVICE_OBJECT* device, uint8_t minor,
                                 const std::function<void(IRP&)>& setup, SendTo to) {
  // A minor code no driver answers keeps this status: the root bus completes QUERY_ID (0x13) with
  // the status it arrived with, unless its behaviour sets another.
  return send(device, IRP_MJ::PNP, minor, setup, STATUS_NOT_SUPPORTED, to);
}

RequestResult RequestSender::set_power(DEVICE_OBJECT* device, POWER_STATE_TYPE type,
                                       POWER_STATE state, SendTo to) {
  // Capturing by reference is enough here, because send runs setup before it returns.
  return send(
      device, IRP_MJ::POWER, IRP_MN::SET_POWER,
      [&](IRP& irp) {
        irp.Parameters.Power.Type = type;
        irp.Parameters.Power.State = state;
      },
      STATUS_NOT_SUPPORTED, to);
}

RequestResult RequestSender::query_power(DEVICE_OBJECT* device, POWER_STATE_TYPE type,
                                         POWER_STATE state, SendTo to) {
  return send(
      device, IRP_MJ::POWER, IRP_MN::QUERY_POWER,
      [&](IRP& irp) {
        irp.Parameters.Power.Type = type;
        irp.Parameters.Power.State = state;
      },
      STATUS_NOT_SUPPORTED, to);
}

RequestResult RequestSender::wmi(DEVICE_OBJECT* device, uint8_t minor, uintptr_t provider,
                                 const GUID* guid, std::span<uint8_t> buffer, SendTo to) {
  return send(
      device, IRP_MJ::SYSTEM_CONTROL, minor,
      [&](IRP& irp) {
        irp.Parameters.WMI.ProviderId = provider;
        // Only the pointer is stored, so the GUID must last until send returns.
        irp.Parameters.WMI.DataPath = guid;
        irp.Parameters.WMI.BufferSize = static_cast<uint32_t>(buffer.size());
        // An empty span becomes a null buffer with size 0.
        irp.Parameters.WMI.Buffer = buffer.empty() ? nullptr : buffer.data();
      },
      STATUS_NOT_SUPPORTED, to);
}

RequestResult RequestSender::create(DEVICE_OBJECT* device, SendTo to) {
  return send(device, IRP_MJ::CREATE, 0, {}, STATUS_SUCCESS, to);
}

RequestResult RequestSender::close(DEVICE_OBJECT* device, SendTo to) {
  return send(device, IRP_MJ::CLOSE, 0, {}, STATUS_SUCCESS, to);
}

void release_relations(Kernel& kernel, uintptr_t information) {
  auto* relations = reinterpret_cast<DEVICE_RELATIONS*>(information);
  if (!relations) return;
  DEVICE_OBJECT** objects = relations_objects(*relations);
  // The entries lie inside the block, so their references are dropped before it is freed. A Count
  // of 0 frees just the block.
  for (uint32_t i = 0; i < relations->Count; ++i) kernel.dereference_object(objects[i]);
  kernel.free_pool(relations);
}

void release_block(Kernel& kernel, uintptr_t information) {
  // Zero means the request left no block, and nothing is freed.
  if (information) kernel.free_pool(reinterpret_cast<void*>(information));
}

}  // namespace velto::platform
