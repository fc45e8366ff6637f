// The host kernel's own objects, private to platform/host: the system thread
// record, the transport address with its receive demultiplexer, and the
// per-thread context (name, interrupt request level, spin locks held and the
// level each acquire raised from) that the discipline checks read.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kernel/kernel.h"

namespace velto::platform {

struct KTHREAD {
  PKSTART_ROUTINE routine = nullptr;
  void* context = nullptr;
  const char* name = "system thread";
  // Under HostKernel::threads_mutex_.
  std::thread thread;   // joined once the thread has ended and its reference is closed
  bool closed = false;  // the driver's reference is gone
  // Under HostKernel::dispatcher_mutex_.
  bool done = false;  // the routine has returned
};

// Datagrams one sender may have waiting for its receive before more are
// dropped. A receiver that keeps up never has more than one. One that is
// descheduled while another reads the socket falls behind by the burst its
// sender makes meanwhile: a device server has a chunk, an acknowledgement and
// a status change or two in flight per port, far below this. A longer
// backlog is dropped and counted rather than letting one slow receiver stall
// every other sender's datagrams behind it in the socket; the link's
// sequence numbers and retransmission recover the loss.
inline constexpr size_t kSenderQueueDepth = 64;

// One datagram taken off the socket for a receive that was not reading.
struct QueuedDatagram {
  // Keeps its capacity between uses: it grows to the largest datagram it has
  // held, so a steady stream allocates nothing.
  std::vector<uint8_t> bytes;
  size_t sent_length = 0;  // as sent; longer than bytes only past the read buffer
  uint32_t sender_ip = 0;
  uint16_t sender_port = 0;
  int64_t arrived_100ns = 0;
};

// The datagrams from one sender (ip 0: from any sender no receive names)
// that wait for a receive naming it, oldest first. Every field is under the
// owning TransportAddress::mutex.
struct SenderQueue {
  uint32_t ip = 0;
  std::array<QueuedDatagram, kSenderQueueDepth> ring;
  size_t head = 0;   // index of the oldest datagram
  size_t count = 0;  // datagrams held, at most kSenderQueueDepth
  int waiting = 0;   // receives blocked on `ready`, not reading the socket
  // Notified when a datagram is queued here, when the reader steps down and
  // this queue has a waiting receive, and when the address closes.
  std::condition_variable ready;
};

struct TransportAddress {
  TransportAddress() = default;
  TransportAddress(const TransportAddress&) = delete;
  TransportAddress& operator=(const TransportAddress&) = delete;
  ~TransportAddress();

  // Set once at open; the descriptors stay valid until release.
  int socket_fd = -1;
  int wake_fd = -1;  // an eventfd that turns readable, for good, on close
  uint16_t local_port = 0;
  // Atomics, read without a lock.
  std::atomic<bool> closed{false};
  std::atomic<int> calls_in_progress{0};  // sends and receives under way

  // The receive demultiplexer. One receive at a time reads the socket (the
  // reader) and routes each datagram to its sender's queue; the others wait
  // on their own queue. The fields below are guarded by `mutex`, a leaf lock,
  // except `read_buffer`, which belongs to the reader while `reading` is set.
  std::mutex mutex;
  bool reading = false;
  std::unordered_map<uint32_t, std::unique_ptr<SenderQueue>> senders;  // by ip; never shrinks
  SenderQueue* any_sender = nullptr;  // the queue of ip 0, once a receive named it
  TransportStats stats;
  std::vector<uint8_t> read_buffer;  // sized at open to hold any IPv4 datagram
};

// Deep enough for the driver's nesting (a port lock, then the cancel spin lock
// or the outbound queue lock) with room to spare.
inline constexpr size_t kMaxHeldSpinLocks = 8;

// What the host kernel knows about the running thread. Only that thread
// touches it, so it needs no lock.
struct HostThreadContext {
  const char* name = nullptr;  // null: a thread that no kernel started
  KIRQL irql = KIRQL::PASSIVE_LEVEL;
  // The locks held, in the order taken, and the level each acquire raised
  // from: kept apart so that the locks form the span the lock order reads.
  std::array<const KSPIN_LOCK*, kMaxHeldSpinLocks> held{};
  std::array<KIRQL, kMaxHeldSpinLocks> held_from{};
  size_t held_count = 0;
  // This thread queued a DPC while raised from passive level, and will run
  // the queue when it lowers its level (no worker was woken for it).
  bool dpcs_on_lowering = false;
  bool running_dpcs = false;  // a DPC routine runs on this thread now
  // The timer thread is queueing the DPCs of expired timers, which it runs
  // itself right after.
  bool expiring_timers = false;
  int32_t base_priority_increment = 0;  // as the driver last set it
  bool base_nice_known = false;         // base_nice was read
  int base_nice = 0;                    // the nice value the increment counts from

  bool holds(const KSPIN_LOCK* lock) const {
    for (size_t i = 0; i < held_count; ++i) {
      if (held[i] == lock) return true;
    }
    return false;
  }
};

// The calling thread's context.
HostThreadContext& this_thread_context();

}  // namespace velto::platform
