// The port driver's records: DriverState, once per loaded driver, with the
// per-port tables that the device link works on; PortExtension, one per COM
// port device; and the two byte rings per port between the serial side and
// the link. Each field says who owns it and which lock guards it.
//
// Contexts: request dispatch (the caller's thread, passive level), DPCs and
// timer expiries (DISPATCH_LEVEL), and the link's own threads. Locks, always
// in this order: a port's PortLock, then the kernel's cancel spin lock or the
// driver's OutQueueLock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "portdriver/link/sequence_hold.h"
#include "portdriver/serial/serial_types.h"

namespace velto::portdriver {

using namespace velto::platform;

// Every allocation of the driver carries this tag.
inline constexpr uint32_t kPoolTag = make_pool_tag("Ddk ");

inline constexpr int32_t kPortTableSize = 256;
inline constexpr int32_t kRxRingBytes = 4096;  // at most 4095 held
inline constexpr int32_t kTxRingBytes = 128;   // one data message
// TxHoldReasons: a break is on.
inline constexpr uint32_t kTxHoldBreak = 0x10;
inline constexpr size_t kRxStorageBytes = size_t{kPortTableSize} * kRxRingBytes;
inline constexpr size_t kTxStorageBytes = size_t{kPortTableSize} * kTxRingBytes;
inline constexpr size_t kTxWorkBytes = 132;  // header + 128 payload bytes
inline constexpr size_t kOpenPayloadBytes = 18;
inline constexpr size_t kServicesPathBytes = 514;  // capacity 512 plus a NUL

// PortState bits.
inline constexpr uint16_t PORT_OPEN = 0x02;  // an application holds the port
inline constexpr uint16_t LINK_OPEN = 0x04;  // the device server accepted the open

// Which handshake with the device server a port is in. The link takes an
// open reply only while opening and a close reply only while closing, so a
// reply that comes late (to an attempt that was given up, or to a close
// that an earlier reply already ended) cannot change a later session.
enum class Handshake : uint8_t {
  kIdle,     // no handshake: closed, or open
  kOpening,  // an open request is waiting for the open reply
  kClosing,  // a close request is waiting for the close reply
};

// Bytes from the device server to the read engine. One producer (the link
// receiver) and one consumer (the read engine); each index is written only
// by its owner and read by the other side as a snapshot.
struct RxRing {
  uint8_t* Data = nullptr;             // slice k of RxStorage while port k is open
  std::atomic<int32_t> ReadIndex{0};   // owned by the read engine
  std::atomic<int32_t> WriteIndex{0};  // owned by the link receiver
};

// Bytes from the write engine to the sender: one consumer (the sender), two
// producers (the write engine and the immediate-character step), which never
// fill the ring at the same time. Equal indexes can mean an empty ring or a
// full one (a 128-byte chunk), so Filled says which: a producer adds the
// bytes it placed after storing them and WriteIndex, and the sender takes
// exactly Filled bytes and then subtracts them. A data request that finds
// Filled at 0 and no resend asked for sends nothing, rather than a ring of
// old bytes.
struct TxRing {
  uint8_t* Data = nullptr;             // slice k of TxStorage; set at every open, never cleared
  std::atomic<int32_t> ReadIndex{0};   // owned by the sender
  std::atomic<int32_t> WriteIndex{0};  // owned by the producers
  std::atomic<int32_t> Filled{0};      // 0..128: producers add, the sender subtracts
};

struct DriverState;
struct LinkMessage;
struct PortExtension;

// What the link did for one port, for status views and for the tests that
// prove a fault fired. Relaxed atomics: each counter has one writer at a
// time, and readers want a recent value, not a consistent set.
struct LinkCounters {
  std::atomic<uint64_t> sent{0};                 // datagrams the sender handed to the transport
  std::atomic<uint64_t> resent{0};               // data messages sent again from RetransmitCopy
  std::atomic<uint64_t> send_retries{0};         // sends the transport refused, tried again
  std::atomic<uint64_t> received{0};             // datagrams matched to the port
  std::atomic<uint64_t> dropped_short{0};        // Length claimed more than arrived
  std::atomic<uint64_t> dropped_closed{0};       // data for a closed port
  std::atomic<uint64_t> dropped_ring_full{0};    // sequenced data with no room
  std::atomic<uint64_t> unsequenced_dropped{0};  // unsequenced data the ring had no room for
  std::atomic<uint64_t> out_of_order{0};         // sequenced data neither expected nor a repeat
  std::atomic<uint64_t> repeats{0};              // sequenced data acknowledged again
  std::atomic<uint64_t> late_copies{0};          // sequenced data with a sequence not yet reusable
  std::atomic<uint64_t> queue_full{0};           // messages not queued: the port's queue was full
  std::atomic<uint64_t> stale_acks{0};          // device acks while a placed chunk was not yet sent
  std::atomic<uint64_t> stale_open_replies{0};  // open replies while the port was not opening
  std::atomic<uint64_t> stale_close_replies{0};  // close replies while the port was not closing
  std::atomic<uint64_t> idle_data_requests{0};   // data requests with no new bytes and no resend
  // Chunks still unacknowledged when the port closed: a write that ended
  // early counted them, but the device may never have got them (it was
  // silent, reported its link down, or held them back).
  std::atomic<uint64_t> abandoned_chunks{0};
  // Opens refused because the port has no server address (dAddress 0), and
  // because the server did not answer the open handshake; an open refused
  // with neither counted was refused because the port is held.
  std::atomic<uint64_t> opens_unmapped{0};
  std::atomic<uint64_t> opens_unanswered{0};
  // The round trip of a chunk, from its first send to the device's ack, as
  // a moving average (each sample weighs 1/8). A chunk that was resent is
  // not measured: its ack may answer either copy. chunk_sent_at_100ns is
  // when the chunk in flight first went out (the sender's), and 0 once it
  // was resent or measured (the receiver's, under PortLock).
  std::atomic<int64_t> chunk_sent_at_100ns{0};
  std::atomic<int64_t> ack_rtt_avg_100ns{0};  // 0: nothing measured yet
  std::atomic<uint64_t> ack_rtt_samples{0};

  static void add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

// One receiver thread and the server address it was started for.
struct ReceiverSlot {
  DriverState* Driver = nullptr;
  uint32_t ServerAddress = 0;
  KTHREAD* Thread = nullptr;
};

struct DriverState {
  // Ours: the kernel and driver object this instance runs under, so that
  // routines that get only a record can reach them.
  Kernel* kernel = nullptr;
  DRIVER_OBJECT* driver = nullptr;

  std::atomic<int32_t> LinkNotReady{1};  // 1 until the UDP endpoint is open
  // Fixed once start-up has read it: the link threads read it without a lock.
  int32_t PortCount = 0;
  int32_t FirstComNumber = 3;
  std::atomic<int32_t> StopLink{0};  // set by unload; link threads end on seeing it
  TransportAddress* TransportFile = nullptr;
  int32_t ServerCount = 0;
  // Synchronization event: set by every queueing operation that no helping
  // thread will send itself (see SenderHelp in link.h).
  KEVENT SenderWake;
  KSPIN_LOCK OutQueueLock;  // guards OutQueue and TxPending
  // Ours: the ports with a message queued or a data request, one bit each,
  // set after the queueing and taken by whoever sends; a pass visits only
  // these. Atomic words, no lock.
  std::array<std::atomic<uint64_t>, kPortTableSize / 64> SendWork{};
  // Ours: the right to build and send datagrams (TxWork, RetransmitCopy,
  // the TxRing's ReadIndex, TxSeq's advance): 1 while the sender thread or
  // a helping thread holds it. Taken with an exchange, never waited for.
  std::atomic<int32_t> SenderBusy{0};
  // Ours: the sender thread found SenderBusy taken; whoever leaves it wakes
  // the sender thread.
  std::atomic<int32_t> SenderWanted{0};
  // Ours, under SenderBusy: a datagram a helping thread could not send,
  // left in TxWork for the sender thread, which sends it first, retrying as
  // it does every send. Port -1: none. A helper leaves it alone.
  int32_t StashedPort = -1;
  uint32_t StashedLength = 0;
  int32_t StashedDataSeq = -1;  // the data message's sequence, or -1
  uint32_t SendPassStart = 0;   // ours, under SenderBusy: where the last pass began
  std::array<::velto::portdriver::TxRing, kPortTableSize> TxRing;
  std::array<int32_t, kPortTableSize> RxBadSeqCount{};
  uint8_t* RxStorage = nullptr;
  KDPC PollDpc;
  std::array<LinkMessage*, kPortTableSize> OutQueue{};   // under OutQueueLock
  std::array<uint8_t, kPortTableSize> TxPending{};       // under OutQueueLock
  std::array<uint16_t, kPortTableSize> OutQueueDepth{};  // ours, under OutQueueLock
  // Ours: sent messages kept for reuse, so that steady traffic (an
  // acknowledgement for every datagram received) allocates nothing.
  LinkMessage* FreeMessages = nullptr;  // under OutQueueLock
  uint32_t FreeMessageCount = 0;        // under OutQueueLock
  // Written at start-up and by opens (re-read of the configuration); read by
  // the link. A 32-bit store is atomic on every processor we run on.
  std::array<std::atomic<uint32_t>, kPortTableSize> ServerIp{};
  std::array<std::atomic<int32_t>, kPortTableSize> RemotePort{};
  // RxSeq: set by open and close, advanced by the receiver under PortLock.
  // TxSeq: set by open and close, advanced by the sender, read by the
  // receiver; atomic because the sender takes no PortLock.
  std::array<int32_t, kPortTableSize> RxSeq{};
  std::array<std::atomic<int32_t>, kPortTableSize> TxSeq{};
  std::array<PortExtension*, kPortTableSize> Ports{};  // set at creation, fixed after
  std::array<::velto::portdriver::RxRing, kPortTableSize> RxRing;
  KTIMER PollTimer;
  uint8_t* TxStorage = nullptr;
  UNICODE_STRING ServicesPath;  // paged, 512-byte capacity
  uint8_t* TxWork = nullptr;    // the datagram under construction; under SenderBusy

  // The link's threads, which unload waits for, and its counters.
  KTHREAD* LinkStartThreadHandle = nullptr;
  KTHREAD* SenderThreadHandle = nullptr;
  // kPortTableSize slots, pool-allocated once the link is up; the first
  // ServerCount are running. An open whose server has no receiver yet adds
  // one. ReceiverMutex (a synchronization event used as a mutex, since
  // threads are made at passive level) serialises the additions, the
  // link's start and unload's stop.
  ReceiverSlot* Receivers = nullptr;
  KEVENT ReceiverMutex;
  std::array<LinkCounters, kPortTableSize> LinkStats;
  std::atomic<uint64_t> UnmatchedDatagrams{0};  // matched no port
  std::atomic<int32_t> PollStopping{0};         // PollPass re-arms PollTimer only while 0
  // The sequence hold the store pins ("SequenceHoldUs"), 0 to measure it.
  // Fixed once start-up has read it.
  int64_t SeqHoldPinned100ns = 0;
  bool PollArmed = false;
  bool SerialCountRaised = false;
};

struct PortExtension {
  DriverState* Driver = nullptr;  // ours: the driver-wide record
  UNICODE_STRING DeviceName;      // non-paged copy; Buffer is null when it could not be made
  DEVICE_OBJECT* DeviceObject = nullptr;
  uint32_t PortIndex = 0;
  uint32_t ComNumber = 0;
  bool DosNameCreated = false;  // ours: unload deletes only a link this port made

  // DeviceSettings; changed by requests just before they queue a message.
  uint16_t FlowWord = 0;
  uint16_t Word1 = 0;
  uint16_t ModeWord = 0;
  uint16_t EventWord = 0;
  // Set by the receiver under PortLock, polled without it by open and close.
  std::atomic<uint16_t> PortState{0};
  // Changed by open and close under PortLock; read by the receiver under it.
  std::atomic<Handshake> HandshakeState{Handshake::kIdle};
  // A synchronization event the receiver sets when it takes the open or
  // close reply the handshake waits for, so that the handshake's looks end
  // at the reply instead of at their next tick.
  KEVENT HandshakeReply;
  // Ours: the device's first line report of this session came (set by the
  // receiver, which also sets HandshakeReply then; cleared at each open).
  std::atomic<uint8_t> StatusHeard{0};
  uint8_t SettingsByte = 0;
  std::array<uint8_t, 8> SettingsChars{};

  std::atomic<int32_t> CompletingIrp{0};  // exchanged atomically, read without a lock
  std::atomic<int32_t> ReadStarting{0};   // exchanged atomically, read without a lock
  KTIMER AckTimer;
  KTIMER ReadIntervalTimer;
  KTIMER ReadTotalTimer;
  uint32_t QueuedTxBytes = 0;  // under the cancel spin lock
  KSPIN_LOCK PortLock;
  KDPC WriteDpc;
  KDPC ReadDpc;
  KDPC ReadTotalDpc;
  KDPC ReadIntervalDpc;
  KDPC WaitDoneDpc;
  KDPC ImmediateDpc;
  KDPC ImmediateTimeoutDpc;
  KDPC AckTimeoutDpc;
  // Under the cancel spin lock.
  LIST_ENTRY ReadQueue;
  LIST_ENTRY WriteQueue;
  LIST_ENTRY MaskQueue;
  LIST_ENTRY PurgeQueue;
  IRP* CurrentReadIrp = nullptr;
  IRP* CurrentWriteIrp = nullptr;
  IRP* CurrentWaitIrp = nullptr;
  IRP* CurrentMaskIrp = nullptr;
  IRP* CurrentPurgeIrp = nullptr;
  IRP* CurrentImmediateIrp = nullptr;
  // Waits that were given their results, in that order, until WaitDoneDpc
  // completes them; CurrentWaitIrp is only a wait that still waits.
  LIST_ENTRY FinishedWaits;

  int32_t ReadTickState = 0;
  uint32_t BytesSinceTick = 0;
  int64_t IntervalTimeout = 0;
  int64_t FastPollPeriod = 0;
  int64_t SlowPollPeriod = 0;
  int64_t PollPeriodThreshold = 0;
  uint8_t ImmediateChar = 0;
  KTIMER ImmediateTimer;
  // Events and the wait: under the cancel spin lock, which every path that
  // records, reports or clears them takes (the wait's start and cancel run
  // under it anyway), so no event is lost or reported twice.
  uint32_t PendingEvents = 0;
  uint32_t* WaitResultSlot = nullptr;
  // The open request's own (open to close; only open and close touch it).
  void* OpenBuffer = nullptr;
  uint32_t OpenBufferSize = 0;
  // The settings image this port's open messages carry, built by its open.
  std::array<uint8_t, kOpenPayloadBytes> OpenPayload{};
  std::atomic<uint8_t> ImmediatePending{0};
  uint32_t TxHoldReasons = 0;
  int64_t* PollPeriod = nullptr;
  int64_t IntervalStartTime = 0;
  uint32_t ReadBytesNeeded = 0;
  uint32_t WaitMask = 0;  // under the cancel spin lock
  uint32_t CurrentBaud = 0;
  uint8_t LineControl = 0;
  uint16_t LastModemStatus = 0;  // under the cancel spin lock
  SERIAL_CHARS SpecialChars;
  SERIAL_TIMEOUTS Timeouts;
  SERIAL_HANDFLOW HandFlow;
  std::atomic<uint8_t> TxDrained{0};  // set by the write engine, taken by the status pass
  uint8_t TotalTimerArmed = 0;
  uint8_t ReadUsesTotalTimer = 0;
  std::atomic<uint32_t> ModemStatus{0};  // written by the receiver, read by requests and PollPass
  // The keepalive of a quiet link (the status pass's): the received count it
  // last saw, and when it asks the device for an acknowledgement unless
  // something comes first. A new session sets the time to 0 (start over).
  uint64_t KeepaliveHeard = 0;
  std::atomic<int64_t> KeepaliveDue{0};
  // The current write has bytes not yet put in the ring; cleared whenever a
  // write ends. Informational: the engine decides by the chunk state.
  std::atomic<uint8_t> MoreToWrite{0};
  // Set by the write engine, the acknowledgement timeout and the receiver;
  // cleared by the sender and the receiver.
  std::atomic<uint8_t> RetransmitPending{0};
  uint32_t BatchInFlight = 0;
  // Set by the receiver under PortLock when the device acknowledged the chunk
  // in flight; the write engine takes it (under PortLock) to move on. The
  // engine cannot tell an acknowledgement from a resend request by the other
  // flags alone: the sender may have taken RetransmitPending by the time the
  // engine runs.
  uint32_t ChunkAcknowledged = 0;
  uint32_t RetransmitLength = 0;
  std::array<uint8_t, kTxRingBytes> RetransmitCopy{};  // under the driver's SenderBusy
  // The bytes RetransmitCopy holds: what the last new data message carried,
  // which a resend repeats exactly. The sender's alone.
  uint32_t RetransmitCopyLength = 0;
  // The read engine's timers (under PortLock and the cancel spin lock, which
  // its routines hold): the total timeout's deadline and the interval
  // tick's due time in system time, and whether the current read uses the
  // interval tick. An expiry counts only once the current read's own time
  // has come, so a timer that fired for an earlier read ends no later one.
  int64_t ReadTotalDeadline = 0;
  int64_t ReadIntervalDue = 0;
  uint8_t ReadUsesIntervalTimer = 0;
  // The write total timeout (its own addition to the records): the timer,
  // its DPC and the current write's deadline in system time, 0 for none.
  // The deadline, and the immediate character's, are under the cancel spin
  // lock: an expiry counts only once its request's own deadline has come, so
  // a timer that fired for an earlier request ends no later one.
  KTIMER WriteTotalTimer;
  KDPC WriteTotalDpc;
  int64_t WriteDeadline = 0;
  int64_t ImmediateDeadline = 0;
  // Under PortLock: an immediate character that waits for the chunk in
  // flight, to go before the write's next chunk.
  uint8_t ImmediateWaiting = 0;
  // The host data sequence is 4 bits wide, so the device takes a copy of a
  // chunk that the network delivers 15 chunks late as new data. A sequence
  // is therefore used for a new chunk no sooner than the port's sequence
  // hold (SeqHold, from the round trips the link measured) after its last
  // use (under PortLock: when each was last placed); PaceTimer, whose DPC
  // runs WriteStep, comes back when a chunk had to wait.
  SequenceHold SeqHold;  // under PortLock; set anew at every open
  std::array<int64_t, 16> SeqPlacedAt{};
  // When a data message with each sequence last left, resends included (the
  // sender's; read by the write engine): a resend's copy may be late too,
  // so the hold counts from the last copy sent, not from the placing.
  std::array<std::atomic<int64_t>, 16> SeqSentAt{};
  KTIMER PaceTimer;
  KDPC PaceDpc;
  // The device's data sequence is 4 bits wide too, and the device sends its
  // next message, with the next sequence, once the host acknowledged the
  // last. That acknowledgement is held back (HostAckHeld) until the
  // sequence hold after a copy with the next sequence last arrived
  // (RxSeqStoredAt: stored, repeated or out of order) or an acknowledgement
  // of it last went (RxSeqAckedAt: a late copy of that would let the device
  // take its new message as acknowledged),
  // so a message that carries it while the acknowledgement is held can only
  // be a late copy of the old one, and is dropped. HostAckTimer's DPC sends
  // the held acknowledgement at HostAckDue. All under PortLock.
  std::array<int64_t, 16> RxSeqStoredAt{};
  std::array<int64_t, 16> RxSeqAckedAt{};
  uint8_t HostAckHeld = 0;
  int64_t HostAckDue = 0;
  // Ours, under PortLock: the device's round trip. When the acknowledgement
  // that lets the device send its next message was queued (0: none to
  // measure from), and the longest payload the device sent this session.
  int64_t RxAckQueuedAt = 0;
  size_t RxLongestPayload = 0;
  bool RxLastFull = false;  // the last message stored was full
  KTIMER HostAckTimer;
  KDPC HostAckDpc;
  // What GET_STATS reports and CLEAR_STATS clears: bytes stored in the
  // receive ring, bytes the device acknowledged, and device data the full
  // receive ring could not take. Counted without a lock.
  std::atomic<uint32_t> StatsReceived{0};
  std::atomic<uint32_t> StatsTransmitted{0};
  std::atomic<uint32_t> StatsBufferOverruns{0};
};

// The driver-wide record of a loaded driver.
inline DriverState& driver_state(DRIVER_OBJECT* driver) {
  return *static_cast<DriverState*>(driver->DriverExtension);
}

}  // namespace velto::portdriver
