// The port driver's entry points and the routines its parts share across
// files. The kernel loads the driver through DriverEntry and removes it
// through the unload routine that DriverEntry installs.
#pragma once

#include "portdriver/serial/driver_state.h"

namespace velto::portdriver {

// Reads the configuration, creates one COM port device per configured port,
// allocates the shared buffers, starts the device link and arms the status
// timer. STATUS_SERIAL_NO_DEVICE_INITED when no port device exists; then
// nothing of the driver is left behind.
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path);
void DriverUnload(DRIVER_OBJECT* driver);

// --- configuration (config.cpp)
// "MaxPort", clamped to the port table. Context: passive.
int32_t ReadPortCount(DriverState& ds);
// The COM number of port 0 from the first child's "PortName". Context: passive.
int32_t ReadFirstComNumber(DriverState& ds);
// "StartNum" and "dAddress" of every port into RemotePort and ServerIp, and
// "SequenceHoldUs" into SeqHoldPinned100ns, at start-up. Context: passive.
void ReadPortConfiguration(DriverState& ds);
// The same read at an open of port `opening`: the values are applied to that
// port and to ports that are closed, never to a port in use, whose traffic
// would otherwise move to another server mid-session. Context: passive.
void ReadPortConfigurationForOpen(DriverState& ds, uint32_t opening);

// --- ports and names (ports.cpp)
NTSTATUS CreatePorts(DriverState& ds);
enum class NamingAction { kCreate, kDelete };
// The DOS link "\DosDevices\COMn" and the SERIALCOMM value of a port.
NTSTATUS SetupPortNaming(PortExtension& port, NamingAction action);
void DeletePort(PortExtension& port);
void LogStartupError(DriverState& ds);

// --- request handlers (dispatch.cpp, open_close.cpp, control.cpp)
// Installs every handler of the port devices in the driver object.
void InstallRequestHandlers(DRIVER_OBJECT* driver);
NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchCleanup(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchRead(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchWrite(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchFlush(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchQueryInformation(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchSetInformation(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp);

// --- the settings image (settings.cpp)
inline constexpr size_t kSettingsImageBytes = 18;
// ModeWord's baud code (bits 0-3) for a rate; 0 for a rate without one.
uint16_t BaudCode(uint32_t baud);
// ModeWord with its data bits, stop bits and parity from LineControl.
uint16_t WithLineBits(uint16_t mode, uint8_t line_control);
// Queues the settings message with the port's current image. Locks:
// PortLock held, under which the image's fields are changed too, so each
// message carries one consistent image.
void QueueSettingsMessage_locked(PortExtension& port);

// --- request queues (queue.cpp)
//
// Each kind of long-running request has a FIFO queue and one current
// request, both under the cancel spin lock. Ownership of a pending request
// goes with its cancel routine: whoever takes the routine off under the
// cancel spin lock (a cancel, or an engine that ends the request) is the one
// that completes it, and a request's buffer and counters are touched only
// under the cancel spin lock while its routine is still installed, or by
// that owner. So no request is completed twice, or touched after it went.
using StartRoutine = NTSTATUS (*)(PortExtension& port);
using NextRoutine = void (*)(PortExtension& port, IRP*& current, LIST_ENTRY* queue, IRP** next,
                             bool complete_current);

// Starts the request when nothing of its kind runs, else queues it.
// Context: passive. Locks: takes the cancel spin lock.
NTSTATUS StartOrQueue(PortExtension& port, IRP* irp, LIST_ENTRY& queue, IRP*& current,
                      StartRoutine starter);
// Makes the head of the queue current (none when it is empty) and completes
// the old current request when asked. Locks: takes the cancel spin lock.
void GetNextRequest(PortExtension& port, IRP*& current, LIST_ENTRY* queue, IRP** next,
                    bool complete_current);
// Ends the current request with status, which the caller owns (its cancel
// routine is off), and starts the next one. Entered with the cancel spin
// lock held (acquired at irql); returns with it released.
void FinishCurrent(PortExtension& port, KIRQL irql, NTSTATUS status, IRP*& current,
                   LIST_ENTRY* queue, KTIMER* interval_timer, KTIMER* total_timer,
                   StartRoutine starter, NextRoutine next_routine);
// Cancels every queued request (newest first) and the current one.
// Context: passive. Locks: takes the cancel spin lock; PortLock not held.
void CancelAllInQueue(PortExtension& port, LIST_ENTRY& queue, IRP*& current);
// The cancel routine of every queued request.
void CancelQueued(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS StartFlush(PortExtension& port);
NTSTATUS StartPurge(PortExtension& port);
// Completes a request that was never pending: its status and Information
// are set.
void CompleteNow(Kernel& kernel, IRP* irp, NTSTATUS status, int8_t boost = IO_NO_INCREMENT);

// --- event waits and the periodic status pass (events.cpp, poll.cpp)
NTSTATUS StartMask(PortExtension& port);
// Records events that happened (only those in WaitMask count) and gives them
// to a pending wait. Context: up to DISPATCH_LEVEL. Locks: takes the cancel
// spin lock; PortLock may be held.
void RecordEvents(PortExtension& port, uint32_t events);
// Gives PendingEvents to the pending wait, if there are any and it waits.
// Locks: the cancel spin lock held.
void Report_locked(PortExtension& port);
void WaitDone(KDPC* dpc, void* context, void* arg1, void* arg2);
void CancelWait(DEVICE_OBJECT* device, IRP* irp);
void PollPass(KDPC* dpc, void* context, void* arg1, void* arg2);

// --- the read engine (read.cpp)
NTSTATUS StartRead(PortExtension& port);
void ReadArrival(KDPC* dpc, void* context, void* arg1, void* arg2);
void CancelCurrentRead(DEVICE_OBJECT* device, IRP* irp);
// Routines of ReadTotalDpc and ReadIntervalDpc.
void ReadTotalTimeout(KDPC* dpc, void* context, void* arg1, void* arg2);
void ReadIntervalTick(KDPC* dpc, void* context, void* arg1, void* arg2);

// --- the write engine (write.cpp)
NTSTATUS StartWrite(PortExtension& port);
void WriteStep(KDPC* dpc, void* context, void* arg1, void* arg2);
void AckTimeout(KDPC* dpc, void* context, void* arg1, void* arg2);
// Routine of WriteTotalDpc: the current write's total timeout.
void WriteTimeout(KDPC* dpc, void* context, void* arg1, void* arg2);
void GetNextWrite(PortExtension& port, IRP*& current, LIST_ENTRY* queue, IRP** next,
                  bool complete_current);
void SignalTxEmpty(PortExtension& port);
void CancelCurrentWrite(DEVICE_OBJECT* device, IRP* irp);
// IMMEDIATE_CHAR: makes the request the current immediate character and
// starts it, or completes it at once (one is current already, it was
// cancelled, or the link is down). Returns its status or STATUS_PENDING.
NTSTATUS QueueImmediate(PortExtension& port, IRP& irp);
// The immediate character's step, which the status pass hands a waiting
// character to, and the routine of its timer. Context: DPC.
void ImmediateStep(KDPC* dpc, void* context, void* arg1, void* arg2);
void ImmediateTimeout(KDPC* dpc, void* context, void* arg1, void* arg2);
void CancelImmediate(DEVICE_OBJECT* device, IRP* irp);
void GetNextImmediate(PortExtension& port, IRP*& current, LIST_ENTRY* queue, IRP** next,
                      bool complete_current);
// Ends the current immediate character at cleanup, as a cancel would.
void CancelCurrentImmediate(PortExtension& port);

// A total timeout of `count` units at `multiplier` ms each plus `constant`
// ms, in 100-ns units, saturated so that no product overflows into a due
// time that has passed already.
int64_t TotalTimeout100ns(uint32_t count, uint32_t multiplier, uint32_t constant);

inline PortExtension& port_of(DEVICE_OBJECT* device) {
  return *static_cast<PortExtension*>(device->DeviceExtension);
}

}  // namespace velto::portdriver
