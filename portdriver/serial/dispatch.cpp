// The request handlers of the port devices, other than open, close and
// device control: cleanup, the read and write front ends, flush, and the
// file information a program may ask of a serial port.
#include <cstring>

#include "platform/kernel/rtl.h"
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

namespace {

Kernel& kernel_of(DEVICE_OBJECT* device) {
  return *port_of(device).Driver->kernel;
}

// Ends the pending wait at cleanup, as a cancel would; a wait that already
// has its result (no cancel routine) completes on its own with it.
// Context: passive. Locks: takes the cancel spin lock.
void cancel_wait(PortExtension& port) {
  Kernel& kernel = *port.Driver->kernel;
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  IRP* wait = port.CurrentWaitIrp;
  if (!wait) {
    kernel.release_cancel_spin_lock(irql);
    return;
  }
  wait->Cancel.store(true);
  const PDRIVER_CANCEL routine = wait->CancelRoutine.exchange(nullptr);
  if (!routine) {
    kernel.release_cancel_spin_lock(irql);
    return;
  }
  wait->CancelIrql = irql;
  routine(port.DeviceObject, wait);
}

}  // namespace

// Ends every request of the port: the handle is going away.
NTSTATUS DispatchCleanup(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  CancelAllInQueue(port, port.WriteQueue, port.CurrentWriteIrp);
  CancelAllInQueue(port, port.ReadQueue, port.CurrentReadIrp);
  CancelAllInQueue(port, port.PurgeQueue, port.CurrentPurgeIrp);
  CancelAllInQueue(port, port.MaskQueue, port.CurrentMaskIrp);
  cancel_wait(port);
  CancelCurrentImmediate(port);
  irp->IoStatus.Information = 0;
  CompleteNow(kernel_of(device), irp, STATUS_SUCCESS, IO_SERIAL_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS DispatchRead(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  irp->IoStatus.Information = 0;
  if (irp->Parameters.Read.Length == 0) {
    CompleteNow(kernel_of(device), irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  return StartOrQueue(port, irp, port.ReadQueue, port.CurrentReadIrp, StartRead);
}

NTSTATUS DispatchWrite(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  irp->IoStatus.Information = 0;
  if (irp->Parameters.Write.Length == 0) {
    CompleteNow(kernel_of(device), irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  // The chunk this write places goes out from the caller's thread when
  // nobody else is sending, without a hand-over to the sender thread.
  SenderHelp help(*port.Driver);
  return StartOrQueue(port, irp, port.WriteQueue, port.CurrentWriteIrp, StartWrite);
}

NTSTATUS DispatchFlush(DEVICE_OBJECT* device, IRP* irp) {
  PortExtension& port = port_of(device);
  irp->IoStatus.Information = 0;
  return StartOrQueue(port, irp, port.WriteQueue, port.CurrentWriteIrp, StartFlush);
}

// A serial port is a file of no size at position 0.
NTSTATUS DispatchQueryInformation(DEVICE_OBJECT* device, IRP* irp) {
  irp->IoStatus.Information = 0;
  const auto& query = irp->Parameters.QueryFile;
  uint32_t bytes = 0;
  if (query.FileInformationClass == FileStandardInformation) {
    bytes = kFileStandardInformationBytes;
  } else if (query.FileInformationClass == FilePositionInformation) {
    bytes = kFilePositionInformationBytes;
  } else {
    CompleteNow(kernel_of(device), irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (query.Length < bytes || !irp->SystemBuffer) {
    CompleteNow(kernel_of(device), irp, STATUS_BUFFER_TOO_SMALL);
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memset(irp->SystemBuffer, 0, bytes);
  irp->IoStatus.Information = bytes;
  CompleteNow(kernel_of(device), irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Setting the end of file or the allocation size succeeds and changes nothing.
NTSTATUS DispatchSetInformation(DEVICE_OBJECT* device, IRP* irp) {
  irp->IoStatus.Information = 0;
  const uint32_t info_class = irp->Parameters.SetFile.FileInformationClass;
  const bool accepted =
      info_class == FileEndOfFileInformation || info_class == FileAllocationInformation;
  const NTSTATUS status = accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  CompleteNow(kernel_of(device), irp, status);
  return status;
}

void InstallRequestHandlers(DRIVER_OBJECT* driver) {
  auto& table = driver->MajorFunction;
  table[static_cast<size_t>(IRP_MJ::CREATE)] = DispatchCreate;
  table[static_cast<size_t>(IRP_MJ::CLOSE)] = DispatchClose;
  table[static_cast<size_t>(IRP_MJ::CLEANUP)] = DispatchCleanup;
  table[static_cast<size_t>(IRP_MJ::READ)] = DispatchRead;
  table[static_cast<size_t>(IRP_MJ::WRITE)] = DispatchWrite;
  table[static_cast<size_t>(IRP_MJ::FLUSH_BUFFERS)] = DispatchFlush;
  table[static_cast<size_t>(IRP_MJ::QUERY_INFORMATION)] = DispatchQueryInformation;
  table[static_cast<size_t>(IRP_MJ::SET_INFORMATION)] = DispatchSetInformation;
  table[static_cast<size_t>(IRP_MJ::DEVICE_CONTROL)] = DispatchDeviceControl;
}

}  // namespace velto::portdriver
