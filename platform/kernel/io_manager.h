// The I/O manager: the caller's side of every request, as an application's
// CreateFile, ReadFile, WriteFile, DeviceIoControl, FlushFileBuffers,
// CancelIo and CloseHandle reach a driver. It opens a device by its DOS name
// through the symbolic link, builds each request (IRP) with a buffered
// system buffer, calls the device's handler, and lets the caller wait for
// the completion or collect it later. It uses only the kernel interface and
// the request machinery that both kernels share, so the tests (simulation)
// and the host's bridges (host kernel) drive drivers the same way.
//
// Every call runs in the caller's thread at passive level and may wait. A
// handle and its requests belong to the caller; one thread at a time uses a
// given request, while several threads may use one handle. mutex_ guards
// the handles' lists of requests, is a leaf, and is never held across a call
// into the kernel or a driver.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/kernel/kernel_base.h"

namespace velto::platform {

class IoManager;
struct IoRequest;

// What a request's owner is told when the request completes, besides the
// event that wait() watches: a call in the thread that completes it. That
// is a driver's thread (a DPC, at DISPATCH_LEVEL, or the starter's own
// dispatch call) and the driver's locks are released by then, but the
// request's cancel and queue state is still settling: the call must not
// block, call into a driver, or wait for or release the request. It may
// read the request's status and output (IoManager::output_of). When it
// returns, the request is completed for wait().
struct CompletionNotice {
  void (*call)(void* context, const IoRequest& request) = nullptr;
  void* context = nullptr;
};

// One open of a device, as a file handle stands for it.
struct FileHandle {
  DEVICE_OBJECT* device = nullptr;
};

// One request of a handle, from its start until the caller releases it.
// Records are kept for reuse once released, with their request (IRP) and
// their buffer's capacity, so that steady traffic allocates nothing.
struct IoRequest {
  FileHandle* handle = nullptr;
  IRP* irp = nullptr;
  NTSTATUS returned = STATUS_SUCCESS;  // what the driver's handler returned
  std::vector<uint8_t> system_buffer;  // the buffered input and output
  uint32_t output_capacity = 0;        // at most this many bytes come back
  // The owner's: a wait saw the completion's event, after which the kernel
  // no longer touches the request.
  bool collected = false;
  CompletionNotice notice;  // set at start, the owner's
  // Under IoManager::mutex_: a cancel_all that is using the request, and
  // whether its owner has released it (it is freed once both are done).
  int pins = 0;
  bool released = false;
  // The manager's, under its mutex: where the record sits in its list.
  std::list<std::unique_ptr<IoRequest>>::iterator position;
};

// What a request asks for, besides its kind.
struct RequestParameters {
  uint32_t length = 0;        // read, write: the transfer length
  uint32_t info_class = 0;    // query and set information
  uint32_t control_code = 0;  // device control
  uint32_t create_options = 0;
};

class IoManager {
 public:
  explicit IoManager(KernelBase& kernel) : kernel_(kernel) {}
  IoManager(const IoManager&) = delete;
  IoManager& operator=(const IoManager&) = delete;
  // Every handle must be closed and every request released by now.
  ~IoManager();

  // Opens "COM3" (or "\DosDevices\COM3") through its link and sends the
  // create request; waits for it. STATUS_OBJECT_NAME_NOT_FOUND for a name
  // that leads nowhere; otherwise the driver's status. No handle on failure.
  NTSTATUS open(std::u16string_view dos_name, uint32_t create_options, FileHandle** handle);
  // Sends cleanup (which ends the handle's pending requests) and close, and
  // waits for both. Requests still held stay the caller's to wait for and
  // release. Returns the close request's status.
  NTSTATUS close(FileHandle* handle);

  // Starts a request: input goes in the system buffer, and up to
  // output_capacity bytes come back from it. The request runs on its own;
  // wait() collects it, and `notice`, when given, is told first.
  IoRequest* start(FileHandle* handle, IRP_MJ major, const RequestParameters& parameters,
                   std::span<const uint8_t> input, uint32_t output_capacity,
                   CompletionNotice notice = {});
  // What a completed request returned in its buffer: valid from its notice
  // (or its wait) until its release.
  static std::span<const uint8_t> output_of(const IoRequest& request);
  // Waits for the completion, at most timeout (relative: zero or negative
  // 100-ns units, as relative_ms() gives; none: for ever). A positive value
  // would be an absolute time, long past: the wait would return at once, and
  // a caller that loops on it would spin; it stops the program as a fault.
  // STATUS_TIMEOUT while it has not completed (once completed() is true,
  // never); otherwise the request's final status, with its IoStatus and
  // output.
  NTSTATUS wait(IoRequest* request, std::optional<int64_t> timeout_100ns,
                IO_STATUS_BLOCK* io_status = nullptr, std::vector<uint8_t>* output = nullptr);
  bool completed(const IoRequest* request) const { return request->irp->completed.load(); }
  // Frees a completed request. One that no wait collected is freed once its
  // completion has signalled the request's event: completed() turns true
  // just before that, while the completing thread still uses the request.
  void release(IoRequest* request);
  // Starts, waits and releases: the synchronous form.
  NTSTATUS call(FileHandle* handle, IRP_MJ major, const RequestParameters& parameters,
                std::span<const uint8_t> input, uint32_t output_capacity,
                IO_STATUS_BLOCK* io_status = nullptr, std::vector<uint8_t>* output = nullptr);

  // Asks the driver to cancel one request (true when a cancel routine ran),
  // or every request of the handle that has not completed (CancelIo).
  bool cancel(IoRequest* request);
  void cancel_all(FileHandle* handle);

  size_t open_handles();
  size_t held_requests();

 private:
  NTSTATUS call_and_wait(DEVICE_OBJECT* device, IRP_MJ major, const RequestParameters& parameters);
  // Frees the request once it is released and no cancel_all uses it.
  void free_if_done_locked(IoRequest* request);

  // The kernel's completion notice of a request started with one.
  static void notify(void* request);

  KernelBase& kernel_;
  using RequestNode = std::list<std::unique_ptr<IoRequest>>;
  // A fresh record in a list of its own: a spare one, or a new one.
  RequestNode take_record();

  std::mutex mutex_;  // guards the three lists below
  std::list<std::unique_ptr<FileHandle>> handles_;
  std::list<std::unique_ptr<IoRequest>> requests_;
  // Released records kept for reuse, at most kSpareRequests; moved between
  // the lists by splicing, so their list nodes are kept too.
  static constexpr size_t kSpareRequests = 64;
  std::list<std::unique_ptr<IoRequest>> spare_;
};

}  // namespace velto::platform
