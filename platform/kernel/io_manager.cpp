// The I/O manager's requests: building them, handing them to the driver,
// collecting their completions, cancelling them.
#include "platform/kernel/io_manager.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/assert.h"

namespace velto::platform {

namespace {

constexpr std::u16string_view kDosDevices = u"\\DosDevices\\";

void fill_parameters(IRP& irp, IRP_MJ major, const RequestParameters& p, uint32_t output) {
  irp.MajorFunction = major;
  switch (major) {
    case IRP_MJ::CREATE:
      irp.Parameters.Create.Options = p.create_options;
      break;
    case IRP_MJ::READ:
      irp.Parameters.Read.Length = p.length;
      break;
    case IRP_MJ::WRITE:
      irp.Parameters.Write.Length = p.length;
      break;
    case IRP_MJ::QUERY_INFORMATION:
      irp.Parameters.QueryFile = {output, p.info_class};
      break;
    case IRP_MJ::SET_INFORMATION:
      irp.Parameters.SetFile = {p.length, p.info_class};
      break;
    case IRP_MJ::DEVICE_CONTROL:
      irp.Parameters.DeviceIoControl = {output, p.length, p.control_code};
      break;
    default:
      break;
  }
}

}  // namespace

IoManager::~IoManager() {
  if (!handles_.empty() || !requests_.empty()) {
    kernel_.debug_print("I/O manager: " + std::to_string(handles_.size()) + " handle(s) and " +
                        std::to_string(requests_.size()) + " request(s) left at the end");
  }
  for (const auto& request : requests_) {
    if (request->irp->completed.load()) kernel_.free_irp(request->irp);
  }
  for (const auto& request : spare_) kernel_.free_irp(request->irp);
}

// Context: passive. Blocks: until the driver completes the request.
NTSTATUS IoManager::call_and_wait(DEVICE_OBJECT* device, IRP_MJ major,
                                  const RequestParameters& parameters) {
  IRP* irp = kernel_.allocate_irp();
  fill_parameters(*irp, major, parameters, 0);
  (void)kernel_.call_driver(device, irp);
  (void)kernel_.wait_for_completion(irp, std::nullopt);
  const NTSTATUS status = irp->IoStatus.Status;
  kernel_.free_irp(irp);
  return status;
}

NTSTATUS IoManager::open(std::u16string_view dos_name, uint32_t create_options,
                         FileHandle** handle) {
  *handle = nullptr;
  std::u16string name(dos_name);
  if (!name.starts_with(u"\\")) name = std::u16string(kDosDevices) + name;
  DEVICE_OBJECT* device = kernel_.find_device(name);
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  // A name leads to a device; an open goes to the top of that device's
  // stack, as it does for a device interface that names a physical device.
  device = kernel_.attached_device(device);
  const NTSTATUS status =
      call_and_wait(device, IRP_MJ::CREATE, RequestParameters{.create_options = create_options});
  if (!NT_SUCCESS(status)) return status;
  auto record = std::make_unique<FileHandle>(FileHandle{device});
  std::lock_guard guard(mutex_);
  *handle = handles_.emplace_back(std::move(record)).get();
  return status;
}

NTSTATUS IoManager::close(FileHandle* handle) {
  {
    std::lock_guard guard(mutex_);
    const auto it = std::find_if(handles_.begin(), handles_.end(),
                                 [handle](const auto& h) { return h.get() == handle; });
    if (it == handles_.end()) return STATUS_INVALID_PARAMETER;
  }
  (void)call_and_wait(handle->device, IRP_MJ::CLEANUP, {});
  const NTSTATUS status = call_and_wait(handle->device, IRP_MJ::CLOSE, {});
  std::lock_guard guard(mutex_);
  for (const auto& request : requests_) {
    if (request->handle == handle) request->handle = nullptr;  // outlives its handle
  }
  handles_.remove_if([handle](const auto& h) { return h.get() == handle; });
  return status;
}

// The record is the caller's alone, in a list of its own, until start()
// puts it in requests_ with everything set, as cancel_all expects. A spare
// record keeps its request (made new again here) and its buffer's capacity.
IoManager::RequestNode IoManager::take_record() {
  RequestNode node;
  {
    std::lock_guard guard(mutex_);
    if (!spare_.empty()) node.splice(node.begin(), spare_, spare_.begin());
  }
  if (node.empty()) node.push_back(std::make_unique<IoRequest>());
  IoRequest& request = *node.front();
  std::vector<uint8_t> buffer = std::move(request.system_buffer);
  IRP* irp = request.irp;
  request = IoRequest{};
  request.system_buffer = std::move(buffer);
  if (irp) {
    kernel_.reuse_irp(irp);
  } else {
    irp = kernel_.allocate_irp();
  }
  request.irp = irp;
  return node;
}

IoRequest* IoManager::start(FileHandle* handle, IRP_MJ major, const RequestParameters& parameters,
                            std::span<const uint8_t> input, uint32_t output_capacity,
                            CompletionNotice notice) {
  RequestNode node = take_record();
  IoRequest* request = node.front().get();
  request->handle = handle;
  request->output_capacity = output_capacity;
  request->notice = notice;
  request->system_buffer.assign(std::max<size_t>(input.size(), output_capacity), 0);
  std::copy(input.begin(), input.end(), request->system_buffer.begin());
  IRP* irp = request->irp;
  fill_parameters(*irp, major, parameters, output_capacity);
  irp->SystemBuffer = request->system_buffer.empty() ? nullptr : request->system_buffer.data();
  if (notice.call) {
    irp->CompletionNotice = &IoManager::notify;
    irp->CompletionNoticeContext = request;
  }
  {
    std::lock_guard guard(mutex_);
    request->position = node.begin();
    requests_.splice(requests_.end(), node);
  }
  request->returned = kernel_.call_driver(handle->device, irp);
  return request;
}

void IoManager::notify(void* context) {
  const auto* request = static_cast<const IoRequest*>(context);
  request->notice.call(request->notice.context, *request);
}

std::span<const uint8_t> IoManager::output_of(const IoRequest& request) {
  const size_t n = std::min<size_t>(request.irp->IoStatus.Information, request.output_capacity);
  return {request.system_buffer.data(), n};
}

NTSTATUS IoManager::wait(IoRequest* request, std::optional<int64_t> timeout_100ns,
                         IO_STATUS_BLOCK* io_status, std::vector<uint8_t>* output) {
  VELTO_ASSERT(!timeout_100ns || *timeout_100ns <= 0,
               "an I/O wait takes a relative timeout, not an absolute time");
  NTSTATUS waited = kernel_.wait_for_completion(request->irp, timeout_100ns);
  // completed() turns true just before the completion signals the event; a
  // request it reports as completed is collected, not timed out.
  if (waited != STATUS_SUCCESS && request->irp->completed.load()) {
    waited = kernel_.wait_for_completion(request->irp, std::nullopt);
  }
  if (waited != STATUS_SUCCESS) return STATUS_TIMEOUT;
  request->collected = true;
  const IO_STATUS_BLOCK result = request->irp->IoStatus;
  if (io_status) *io_status = result;
  if (output) {
    const std::span<const uint8_t> out = output_of(*request);
    output->assign(out.begin(), out.end());
  }
  return result.Status;
}

void IoManager::release(IoRequest* request) {
  if (!request->irp->completed.load()) {
    kernel_.debug_print("I/O manager: a request was released before it completed");
    return;
  }
  // Brief: the completion signals the event right after it sets the flag.
  if (!request->collected) (void)kernel_.wait_for_completion(request->irp, std::nullopt);
  std::lock_guard guard(mutex_);
  request->released = true;
  free_if_done_locked(request);
}

// A spare record keeps its request for the next start().
void IoManager::free_if_done_locked(IoRequest* request) {
  if (!request->released || request->pins > 0) return;
  if (spare_.size() < kSpareRequests) {
    spare_.splice(spare_.end(), requests_, request->position);
    return;
  }
  kernel_.free_irp(request->irp);  // memory only: no kernel call under the lock
  requests_.erase(request->position);
}

NTSTATUS IoManager::call(FileHandle* handle, IRP_MJ major, const RequestParameters& parameters,
                         std::span<const uint8_t> input, uint32_t output_capacity,
                         IO_STATUS_BLOCK* io_status, std::vector<uint8_t>* output) {
  IoRequest* request = start(handle, major, parameters, input, output_capacity);
  const NTSTATUS status = wait(request, std::nullopt, io_status, output);
  release(request);
  return status;
}

bool IoManager::cancel(IoRequest* request) {
  if (request->irp->completed.load()) return false;
  return kernel_.cancel_irp(request->irp);
}

// The requests are pinned under the lock and cancelled without it (a cancel
// routine calls into the kernel): another thread of the handle may release
// one meanwhile, and the pin keeps it until the cancel is done.
void IoManager::cancel_all(FileHandle* handle) {
  std::vector<IoRequest*> pending;
  {
    std::lock_guard guard(mutex_);
    for (const auto& request : requests_) {
      if (request->handle == handle && !request->irp->completed.load()) {
        ++request->pins;
        pending.push_back(request.get());
      }
    }
  }
  for (IoRequest* request : pending) {
    (void)cancel(request);
    std::lock_guard guard(mutex_);
    --request->pins;
    free_if_done_locked(request);
  }
}

size_t IoManager::open_handles() {
  std::lock_guard guard(mutex_);
  return handles_.size();
}

size_t IoManager::held_requests() {
  std::lock_guard guard(mutex_);
  return requests_.size();
}

}  // namespace velto::platform
