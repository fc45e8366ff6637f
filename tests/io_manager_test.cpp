// The I/O manager on both kernels, against a small driver of the test's own:
// opening by DOS name, requests that complete at once and ones that wait,
// device control buffers, cancelling one request or all of a handle, and the
// cleanup that closing a handle sends. The suite's name starts with "Host"
// so that the host kernel's ThreadSanitizer pass runs it too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host/host_kernel.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/rtl.h"
#include "platform/sim/sim_kernel.h"
#include "platform/store/store.h"

namespace velto::platform {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;

// --- the test's driver --------------------------------------------------------
// One device, "\Device\echo0", linked as COM9. A read waits in the queue
// (under the cancel spin lock) until a write hands it bytes, or until it is
// cancelled or the handle is cleaned up; a write completes at once; device
// control returns its input reversed; create refuses a directory.

struct EchoDevice {
  LIST_ENTRY reads;  // under the cancel spin lock
  int cleanups = 0;
  int closes = 0;
};

EchoDevice& echo(DEVICE_OBJECT* device) {
  return *static_cast<EchoDevice*>(device->DeviceExtension);
}
Kernel& kernel_of(DEVICE_OBJECT* device) {
  return *device->DriverObject->kernel;
}

void complete(DEVICE_OBJECT* device, IRP* irp, NTSTATUS status, uintptr_t information) {
  irp->IoStatus = {status, information};
  kernel_of(device).complete_request(irp, IO_NO_INCREMENT);
}

// Context: the cancel spin lock held, released here.
void cancel_read(DEVICE_OBJECT* device, IRP* irp) {
  (void)remove_entry_list(irp->ListEntry);
  kernel_of(device).release_cancel_spin_lock(irp->CancelIrql);
  complete(device, irp, STATUS_CANCELLED, 0);
}

// The first queued read that can still be taken, off the queue with its
// cancel routine gone; nullptr when there is none.
IRP* take_read_locked(EchoDevice& e) {
  while (!is_list_empty(e.reads)) {
    IRP* irp = irp_from_list_entry(remove_head_list(e.reads));
    if (irp->CancelRoutine.exchange(nullptr) != nullptr) return irp;
    initialize_list_head(irp->ListEntry);  // its cancel routine is running and will unlink it
  }
  return nullptr;
}

NTSTATUS dispatch(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& kernel = kernel_of(device);
  EchoDevice& e = echo(device);
  switch (irp->MajorFunction) {
    case IRP_MJ::CREATE: {
      const bool directory = (irp->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0;
      const NTSTATUS status = directory ? STATUS_NOT_A_DIRECTORY : STATUS_SUCCESS;
      complete(device, irp, status, 0);
      return status;
    }
    case IRP_MJ::READ: {
      const KIRQL irql = kernel.acquire_cancel_spin_lock();
      irp->PendingReturned = true;
      irp->CancelRoutine = cancel_read;
      insert_tail_list(e.reads, irp->ListEntry);
      kernel.release_cancel_spin_lock(irql);
      return STATUS_PENDING;
    }
    case IRP_MJ::WRITE: {
      const KIRQL irql = kernel.acquire_cancel_spin_lock();
      IRP* read = take_read_locked(e);
      kernel.release_cancel_spin_lock(irql);
      const uint32_t n = irp->Parameters.Write.Length;
      if (read) {
        const uint32_t copied = std::min(n, read->Parameters.Read.Length);
        std::memcpy(read->SystemBuffer, irp->SystemBuffer, copied);
        complete(device, read, STATUS_SUCCESS, copied);
      }
      complete(device, irp, STATUS_SUCCESS, n);
      return STATUS_SUCCESS;
    }
    case IRP_MJ::DEVICE_CONTROL: {
      const auto& p = irp->Parameters.DeviceIoControl;
      auto* bytes = static_cast<uint8_t*>(irp->SystemBuffer);
      std::reverse(bytes, bytes + p.InputBufferLength);
      complete(device, irp, STATUS_SUCCESS, std::min(p.InputBufferLength, p.OutputBufferLength));
      return STATUS_SUCCESS;
    }
    case IRP_MJ::CLEANUP: {
      ++e.cleanups;
      for (;;) {
        const KIRQL irql = kernel.acquire_cancel_spin_lock();
        IRP* read = take_read_locked(e);
        kernel.release_cancel_spin_lock(irql);
        if (!read) break;
        complete(device, read, STATUS_CANCELLED, 0);
      }
      complete(device, irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    }
    case IRP_MJ::CLOSE:
      ++e.closes;
      complete(device, irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    default:
      complete(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

void echo_unload(DRIVER_OBJECT* driver) {
  UNICODE_STRING link;
  init_unicode_string(link, u"\\DosDevices\\COM9");
  (void)driver->kernel->delete_symbolic_link(link);
  driver->kernel->delete_device(driver->DeviceObject);
}

NTSTATUS echo_entry(DRIVER_OBJECT* driver, const UNICODE_STRING*) {
  Kernel& kernel = *driver->kernel;
  UNICODE_STRING name, link;
  init_unicode_string(name, u"\\Device\\echo0");
  init_unicode_string(link, u"\\DosDevices\\COM9");
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = create_device_with_extension<EchoDevice>(
      kernel, driver, &name, DEVICE_TYPE::FILE_DEVICE_SERIAL_PORT, 0, false, &device);
  if (!NT_SUCCESS(status)) return status;
  initialize_list_head(echo(device).reads);
  for (IRP_MJ major : {IRP_MJ::CREATE, IRP_MJ::READ, IRP_MJ::WRITE, IRP_MJ::DEVICE_CONTROL,
                       IRP_MJ::CLEANUP, IRP_MJ::CLOSE}) {
    driver->MajorFunction[static_cast<size_t>(major)] = dispatch;
  }
  driver->DriverUnload = echo_unload;
  return kernel.create_symbolic_link(link, name);
}

// --- rigs ---------------------------------------------------------------------

struct SimRig {
  SimRig() : kernel(store, sim::SimOptions{.seed = 1}) {}
  store::Store store = store::Store::open(":memory:");
  sim::SimKernel kernel;
};

struct HostRig {
  store::Store store = store::Store::open(":memory:");
  HostKernel kernel{store};
};

template <typename Rig>
class HostIoManager : public ::testing::Test {
 protected:
  void SetUp() override {
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = rig_.kernel.load_driver(u"echo", u"", echo_entry, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(io_.open(u"COM9", 0, &handle_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (handle_) (void)io_.close(handle_);
    EXPECT_EQ(io_.held_requests(), 0u);
    rig_.kernel.unload_driver(driver_);
  }

  IoRequest* start_read(uint32_t length) {
    return io_.start(handle_, IRP_MJ::READ, {.length = length}, {}, length);
  }
  NTSTATUS write(const Bytes& bytes) {
    return io_.call(handle_, IRP_MJ::WRITE, {.length = static_cast<uint32_t>(bytes.size())}, bytes,
                    0);
  }
  // Collects a completed request's status and output, and releases it.
  std::pair<NTSTATUS, Bytes> finish(IoRequest* request) {
    Bytes output;
    const NTSTATUS status = io_.wait(request, relative_ms(10'000), nullptr, &output);
    io_.release(request);
    return {status, output};
  }
  EchoDevice& device() { return echo(driver_->DeviceObject); }

  Rig rig_;
  IoManager io_{rig_.kernel};
  DRIVER_OBJECT* driver_ = nullptr;
  FileHandle* handle_ = nullptr;
};

using Rigs = ::testing::Types<SimRig, HostRig>;
struct RigNames {
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, SimRig> ? "Sim" : "Host";
  }
};
TYPED_TEST_SUITE(HostIoManager, Rigs, RigNames);

TYPED_TEST(HostIoManager, OpensByDosNameAndKeepsNoHandleForARefusedOpen) {
  FileHandle* other = nullptr;
  EXPECT_EQ(this->io_.open(u"COM8", 0, &other), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(this->io_.open(u"\\DosDevices\\COM9", FILE_DIRECTORY_FILE, &other),
            STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(this->io_.open_handles(), 1u);
}

TYPED_TEST(HostIoManager, AReadWaitsForAWriteAndDeviceControlBuffersGoBothWays) {
  IoRequest* read = this->start_read(8);
  EXPECT_EQ(read->returned, STATUS_PENDING);
  EXPECT_EQ(this->io_.wait(read, 0), STATUS_TIMEOUT);
  EXPECT_EQ(this->write({'h', 'e', 'l', 'l', 'o'}), STATUS_SUCCESS);
  EXPECT_EQ(this->finish(read), std::pair(STATUS_SUCCESS, Bytes{'h', 'e', 'l', 'l', 'o'}));

  IO_STATUS_BLOCK io_status;
  Bytes output;
  EXPECT_EQ(this->io_.call(this->handle_, IRP_MJ::DEVICE_CONTROL, {.length = 3, .control_code = 1},
                           Bytes{1, 2, 3}, 2, &io_status, &output),
            STATUS_SUCCESS);
  EXPECT_EQ(io_status.Information, 2u);
  EXPECT_THAT(output, ElementsAre(3, 2));
}

TYPED_TEST(HostIoManager, CancelEndsOneRequestAndCancelAllTheRestOfTheHandle) {
  IoRequest* reads[3] = {this->start_read(4), this->start_read(4), this->start_read(4)};
  EXPECT_TRUE(this->io_.cancel(reads[1]));
  EXPECT_EQ(this->finish(reads[1]).first, STATUS_CANCELLED);
  EXPECT_EQ(this->write({'x'}), STATUS_SUCCESS);  // the oldest read left takes it
  EXPECT_EQ(this->finish(reads[0]), std::pair(STATUS_SUCCESS, Bytes{'x'}));
  this->io_.cancel_all(this->handle_);
  EXPECT_EQ(this->finish(reads[2]).first, STATUS_CANCELLED);
  this->io_.cancel_all(this->handle_);  // nothing left to cancel
  EXPECT_EQ(this->io_.held_requests(), 0u);
}

TYPED_TEST(HostIoManager, ClosingSendsCleanupWhichEndsPendingRequestsThenClose) {
  IoRequest* read = this->start_read(4);
  EXPECT_EQ(this->io_.close(this->handle_), STATUS_SUCCESS);
  this->handle_ = nullptr;
  EXPECT_EQ(this->device().cleanups, 1);
  EXPECT_EQ(this->device().closes, 1);
  EXPECT_EQ(this->finish(read).first, STATUS_CANCELLED);
  EXPECT_EQ(this->io_.open_handles(), 0u);
}

// A notice is told once per request, in the completing thread, with the
// final status and output already in place, before a wait collects it: the
// read's notice runs inside the write that completes it, and the cancelled
// read's inside the cancel.
TYPED_TEST(HostIoManager, ANoticeIsToldOnceWithTheOutcomeBeforeTheWaitReturns) {
  struct Told {
    int times = 0;
    NTSTATUS status = STATUS_PENDING;
    Bytes output;
    bool completed_when_told = false;
  };
  const CompletionNotice notice{
      [](void* context, const IoRequest& request) {
        auto& told = *static_cast<Told*>(context);
        ++told.times;
        told.status = request.irp->IoStatus.Status;
        const std::span<const uint8_t> out = IoManager::output_of(request);
        told.output.assign(out.begin(), out.end());
        told.completed_when_told = request.irp->completed.load();
      },
      nullptr};
  Told read_told, cancel_told;
  IoRequest* read = this->io_.start(this->handle_, IRP_MJ::READ, {.length = 8}, {}, 8,
                                    {notice.call, &read_told});
  IoRequest* cancelled = this->io_.start(this->handle_, IRP_MJ::READ, {.length = 8}, {}, 8,
                                         {notice.call, &cancel_told});
  EXPECT_EQ(read_told.times, 0);
  EXPECT_EQ(this->write({'o', 'k'}), STATUS_SUCCESS);
  EXPECT_EQ(read_told.times, 1);  // told before the write returned
  EXPECT_EQ(read_told.status, STATUS_SUCCESS);
  EXPECT_EQ(read_told.output, (Bytes{'o', 'k'}));
  EXPECT_TRUE(read_told.completed_when_told);
  EXPECT_TRUE(this->io_.cancel(cancelled));
  EXPECT_EQ(cancel_told.times, 1);
  EXPECT_EQ(cancel_told.status, STATUS_CANCELLED);
  EXPECT_EQ(this->finish(read), std::pair(STATUS_SUCCESS, Bytes{'o', 'k'}));
  EXPECT_EQ(this->finish(cancelled).first, STATUS_CANCELLED);
  EXPECT_EQ(read_told.times, 1);
  EXPECT_EQ(cancel_told.times, 1);
}

// A released request's record and IRP serve the next start, and nothing
// of the last one stays with them: not its notice, not its cancel.
TYPED_TEST(HostIoManager, AReusedRequestStartsClean) {
  int told = 0;
  const CompletionNotice notice{[](void* context, const IoRequest&) { ++*static_cast<int*>(context); },
                                &told};
  IoRequest* first = this->io_.start(this->handle_, IRP_MJ::READ, {.length = 4}, {}, 4, notice);
  const IRP* first_irp = first->irp;
  EXPECT_TRUE(this->io_.cancel(first));
  EXPECT_EQ(this->finish(first).first, STATUS_CANCELLED);
  EXPECT_EQ(told, 1);
  IoRequest* second = this->start_read(4);
  EXPECT_EQ(second->irp, first_irp) << "the request was not reused";
  EXPECT_EQ(second->returned, STATUS_PENDING);
  EXPECT_EQ(this->write({'n', 'e', 'w'}), STATUS_SUCCESS);
  EXPECT_EQ(this->finish(second), std::pair(STATUS_SUCCESS, Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace velto::platform
