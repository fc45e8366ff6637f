// The device link: the only way the serial side reaches the device servers.
// The serial side queues messages (QueueLinkMessage) and asks for data
// messages (MarkTxPending); one sender thread sends them, one receiver
// thread per device server takes datagrams in and applies them to the port
// records under the port's PortLock. A thread that queues while it runs
// inside a SenderHelp sends what it queued itself when the scope ends, if
// nobody else is sending: a receiver's acknowledgement, and the next chunk
// that an acknowledgement let the write engine place, then leave without
// waking the sender thread.
#pragma once

#include <cstdint>
#include <span>

#include "portdriver/link/packet.h"
#include "portdriver/serial/driver_state.h"

namespace velto::portdriver {

// Most messages a port may have waiting; beyond it a message is dropped and
// counted, so that a sender stuck on a failing send cannot be outrun without
// bound by a program that keeps changing settings.
inline constexpr uint16_t kOutQueueLimit = 64;

// --- sender.cpp
// Queues one message for port, unless the port's link is not open (only
// OPEN and CLOSE pass then). payload may be null; length is its size (at
// most 96), or the command value for LINK_MSG_MODEM_CONTROL.
// Context: any, up to DISPATCH_LEVEL. Locks: may hold the port's PortLock;
// takes OutQueueLock. Blocks: never.
void QueueLinkMessage(DriverState& ds, uint32_t port, uint8_t type, const uint8_t* payload,
                      uint32_t length);
// Asks the sender for one data message for port (new bytes from the TxRing,
// or the retransmission copy). Same context as QueueLinkMessage.
void MarkTxPending(DriverState& ds, uint32_t port);
// Drops every message still queued for port and its data request: a new
// session must not start behind what the last one left.
// Context: up to DISPATCH_LEVEL. Locks: takes OutQueueLock. Blocks: never.
void DiscardQueuedMessages(DriverState& ds, uint32_t port);
void SenderThread(void* context);

// While one lives on a thread, what that thread queues for ds does not wake
// the sender thread; its end sends it, as one sender pass, when nobody
// holds the right to send, and otherwise wakes the sender thread. A send
// that fails is left to the sender thread, which retries it; a datagram
// that the sender thread left stashed is left to it too, so order holds.
// Context: any; it helps only when made at passive level with no spin lock
// held, and not inside another (the end may block briefly in a send).
class SenderHelp {
 public:
  explicit SenderHelp(DriverState& ds);
  ~SenderHelp();
  SenderHelp(const SenderHelp&) = delete;
  SenderHelp& operator=(const SenderHelp&) = delete;

 private:
  DriverState& ds_;
  const bool helping_;
};

// --- receiver.cpp
void ReceiverThread(void* context);
// Matches one received datagram to its host port by the sender's address and
// the header's port byte, overwrites the port byte with the host port index,
// and applies it under that port's PortLock. Returns the port, or -1 when no
// port matched (counted in UnmatchedDatagrams). arrived_100ns is when the
// datagram reached the machine (0: unknown, taken as now).
// Context: passive. Locks: takes the port's PortLock. Blocks: never.
int32_t DispatchReceivedDatagram(DriverState& ds, uint32_t sender_ip, std::span<uint8_t> datagram,
                                 int64_t arrived_100ns = 0);
// Applies one datagram that was matched to host port p. datagram is the
// receiver's own copy with byte 1 already holding p.
// Context: receiver thread. Locks: the port's PortLock held. Blocks: never.
void HandleInboundPacket(DriverState& ds, uint32_t p, std::span<const uint8_t> datagram,
                         int64_t arrived_100ns = 0);
// HostAckDpc: sends an acknowledgement held back until the device may reuse
// the sequence it lets the device take. Context: DPC. Locks: takes PortLock.
void ReleaseHostAck(KDPC* dpc, void* context, void* arg1, void* arg2);

// --- endpoint.cpp
void LinkStartThread(void* context);
// 0 when the link runs, 1 when the UDP endpoint could not be opened yet.
int StartLink(DriverState& ds);
// Starts a receiver for a server address that has none, so that a port
// whose mapping changed to a new server hears it. Does nothing before the
// link is up (its start collects every address then) or once it stops.
// Context: passive. Locks: takes ReceiverMutex. Blocks: yes.
void EnsureReceiver(DriverState& ds, uint32_t address);
NTSTATUS SendDatagram(DriverState& ds, uint32_t address, uint16_t port,
                      std::span<const uint8_t> data);
NTSTATUS ReceiveDatagram(DriverState& ds, uint32_t address, uint16_t port,
                         std::span<uint8_t> buffer, ReceivedDatagram* received);
// Ends every link thread: wakes the sender, closes the endpoint so pending
// receives fail, and waits for every thread. StopLink must be set.
// Context: passive (unload).
void StopLinkThreads(DriverState& ds);
// Frees what the link holds: the receiver list, the queued messages and the
// endpoint. Only once the link threads have ended and every timer and DPC of
// the driver is quiet, since a DPC may still queue a message until then.
// Context: passive (unload).
void ReleaseLink(DriverState& ds);

}  // namespace velto::portdriver
