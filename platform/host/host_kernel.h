// The host kernel: the kernel interface on real threads, the steady clock and
// IPv4 UDP sockets, for the product. A system thread is a std::thread at
// passive level; the DPC queue runs at dispatch level on one "processor" at a
// time: a thread that queued a DPC while it held a spin lock taken at
// passive level runs the queue itself when it lowers its level again, as a
// processor takes its DPCs when its level drops, and a worker thread runs
// what was queued otherwise. One timer thread turns due timers into queued
// DPCs and runs them, and a spin lock is an atomic
// word that waiters spin on briefly and then sleep on. The interrupt request
// level and the spin locks held are tracked per thread, so the driver's
// discipline (no wait at dispatch level or under a spin lock, no thread or
// transport made under one, a release to the level its acquire raised from,
// locks in one global order) is checked here with the simulation kernel's
// words, as a programmer error that ends the process.
//
// Lock order, outermost first: timer_mutex_ before dpc_mutex_, and
// threads_mutex_ before dispatcher_mutex_. transport_mutex_, lock_order_mutex_
// and each transport address's own mutex are leaves. None of them is held
// while a driver routine runs, and none while calling into KernelBase, whose
// base_lock_ is a leaf of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/kernel/discipline.h"
#include "platform/kernel/kernel_base.h"

namespace velto::platform {

struct HostThreadContext;
struct SenderQueue;

struct HostKernelOptions {
  // Local IPv4 address every transport address binds to, in host order. 0
  // binds to every local address. A loopback address such as 127.0.0.1 lets a
  // device server on 127.0.0.2 use the same UDP port on the same machine.
  uint32_t bind_ip = 0;
  // Echo every debug_print line to stderr as well as recording it.
  bool verbose = false;
};

class HostKernel final : public KernelBase {
 public:
  // Starts the DPC worker and the timer thread. The store is the registry;
  // the kernel does not own it.
  explicit HostKernel(store::Store& registry, HostKernelOptions options = {});
  // Every system thread must have ended by now (a thread still running after
  // a grace period is reported through fail()); from the start of the
  // destructor, creating a thread fails with STATUS_UNSUCCESSFUL, so a thread
  // that starts others during shutdown sees a refusal. Stops the timer thread and
  // the DPC worker, dropping DPCs still queued, and closes any transport
  // address left open.
  ~HostKernel() override;
  HostKernel(const HostKernel&) = delete;
  HostKernel& operator=(const HostKernel&) = delete;

  // Transport addresses opened and not yet released, for leak checks.
  size_t open_transport_addresses();
  // Senders that receives on the address have named (0, for any sender,
  // counts as one), for tests that must know a receive is in place.
  size_t named_senders(TransportAddress* address);
  // Threads blocked in wait_for_single_object on the event, for tests that
  // must know a waiter is in place before they set it.
  size_t event_waiters(const KEVENT& event);

  // Kernel interface.
  int64_t query_system_time() override;
  NTSTATUS delay_execution_thread(int64_t interval_100ns) override;
  void stall_execution_processor(uint32_t microseconds) override;
  KIRQL acquire_spin_lock(KSPIN_LOCK& lock) override;
  void release_spin_lock(KSPIN_LOCK& lock, KIRQL old_irql) override;
  KIRQL acquire_cancel_spin_lock() override;
  void release_cancel_spin_lock(KIRQL old_irql) override;
  KIRQL current_irql() override;
  bool insert_queue_dpc(KDPC& dpc, void* arg1, void* arg2) override;
  bool remove_queue_dpc(KDPC& dpc) override;
  void flush_queued_dpcs() override;
  bool set_timer(KTIMER& timer, int64_t due_time_100ns, KDPC* dpc) override;
  bool cancel_timer(KTIMER& timer) override;
  bool set_event(KEVENT& event, int8_t increment) override;
  void clear_event(KEVENT& event) override;
  bool read_state_event(KEVENT& event) override;
  NTSTATUS wait_for_single_object(KEVENT& event, std::optional<int64_t> timeout_100ns) override;
  NTSTATUS create_system_thread(PKSTART_ROUTINE routine, void* context, const char* name,
                                KTHREAD** thread) override;
  NTSTATUS wait_for_thread(KTHREAD* thread, std::optional<int64_t> timeout_100ns) override;
  void close_thread(KTHREAD* thread) override;
  void set_base_priority_thread(int32_t increment) override;
  int32_t interlocked_exchange(std::atomic<int32_t>& target, int32_t value) override;
  int32_t interlocked_increment(std::atomic<int32_t>& target) override;
  int32_t interlocked_decrement(std::atomic<int32_t>& target) override;
  void acquire_fast_mutex(FAST_MUTEX& mutex) override;
  void release_fast_mutex(FAST_MUTEX& mutex) override;
  NTSTATUS open_transport_address(uint16_t local_port, TransportAddress** address) override;
  NTSTATUS send_datagram(TransportAddress* address, uint32_t remote_ip, uint16_t remote_port,
                         std::span<const uint8_t> data) override;
  NTSTATUS receive_datagram(TransportAddress* address, uint32_t remote_ip, uint16_t remote_port,
                            std::span<uint8_t> buffer, ReceivedDatagram* received) override;
  TransportStats transport_stats(TransportAddress* address) override;
  void close_transport_address(TransportAddress* address) override;
  void release_transport_address(TransportAddress* address) override;

 protected:
  void on_debug_line(std::string_view line) override;
  void on_freeing(void* block, size_t bytes) override;
  [[noreturn]] void fail(std::string_view what) override;

 private:
  using Clock = std::chrono::steady_clock;

  // One wait_for_single_object in progress on an event, on the waiter's
  // stack. Linked into its event's list of waits, oldest first, under
  // dispatcher_mutex_, as are all of its fields; set_event unlinks the
  // blocks it satisfies and notifies them before it lets the mutex go, so a
  // block is never touched after its waiter returns.
  struct EventWaitBlock {
    KEVENT* event = nullptr;
    bool satisfied = false;
    EventWaitBlock* prev = nullptr;
    EventWaitBlock* next = nullptr;
    std::condition_variable wake;
  };

  // What a read of the socket brought: the datagram is in the address's
  // read buffer.
  struct SocketRead {
    NTSTATUS status = STATUS_SUCCESS;
    size_t sent_length = 0;  // as sent, which may exceed the read buffer
    uint32_t sender_ip = 0;
    uint16_t sender_port = 0;
    int64_t arrived_100ns = 0;  // the socket's receive time stamp; 0 without one
  };

  // One armed timer in the deadline heap. The heap holds exactly the timers
  // whose inserted flag is set, one entry each; generation is the pair
  // assertion that the entry and the timer agree.
  struct TimerEntry {
    int64_t due_100ns = 0;
    uint64_t seq = 0;  // orders timers that are due at the same tick
    KTIMER* timer = nullptr;
    uint64_t generation = 0;
  };

  // Time.
  int64_t absolute_due_100ns(int64_t due_time_100ns);
  Clock::time_point time_point_of(int64_t absolute_100ns) const;
  std::optional<Clock::time_point> deadline_of(std::optional<int64_t> timeout_100ns);

  // The discipline checks.
  const char* thread_name() const;
  void check_may_wait(std::string_view operation, std::optional<int64_t> timeout_100ns);
  void check_passive_only(std::string_view operation);
  void check_lock_order(const KSPIN_LOCK& lock);

  // Waiting.
  bool wait_flag_locked(std::unique_lock<std::mutex>& lock, const bool& flag,
                        std::optional<Clock::time_point> deadline);
  void link_event_wait_locked(EventWaitBlock& block);
  void unlink_event_wait_locked(EventWaitBlock& block);
  int release_event_waiters_locked(const KEVENT& event, bool all);

  // DPCs.
  void run_dpc_worker();
  // Runs queued DPCs on the calling thread, which has just lowered its level
  // to passive, unless another thread runs the queue now.
  void run_dpcs_here();
  void run_queued_dpcs_on_lowering(HostThreadContext& self);
  // Takes the queue's first DPC and runs it with dpc_mutex_ dropped.
  void run_first_dpc(std::unique_lock<std::mutex>& lock);
  void run_dpc(KDPC* dpc, void* arg1, void* arg2);
  void stop_dpc_worker();

  // Timers.
  void run_timer_worker();
  void expire_first_timer_locked();
  void remove_timer_entry_locked(const KTIMER& timer);
  void stop_timer_worker();

  // Threads.
  void run_system_thread(KTHREAD* thread);
  void reap_ended_threads_locked();
  void join_system_threads();

  // Transport.
  void close_all_transport_addresses();
  NTSTATUS receive_routed_locked(std::unique_lock<std::mutex>& lock, TransportAddress& address,
                                 SenderQueue& queue, std::span<uint8_t> buffer,
                                 ReceivedDatagram* received);
  SocketRead read_socket(TransportAddress& address);
  bool take_datagram(TransportAddress& address, SocketRead& read);
  int64_t arrival_on_our_clock(const timespec& stamp);
  bool route_locked(TransportAddress& address, const SocketRead& read, SenderQueue& own,
                    std::span<uint8_t> buffer, ReceivedDatagram* received);

  const HostKernelOptions options_;
  const Clock::time_point epoch_;  // query_system_time() counts from here
  KSPIN_LOCK cancel_lock_;         // the cancel spin lock; its word is its own guard

  // The DPC queue: a FIFO linked through KDPC::next_queued. Guarded by
  // dpc_mutex_, as are the queued DPCs' inserted, SystemArgument1/2 and
  // next_queued fields. A DPC is queued at most once, so the queue never
  // holds more entries than there are DPC objects.
  std::mutex dpc_mutex_;
  // Signalled on an insert that no thread will run, and on stop.
  std::condition_variable dpc_cv_;
  KDPC* dpc_head_ = nullptr;
  KDPC* dpc_tail_ = nullptr;
  bool dpc_stopping_ = false;
  // A thread (the worker, or one that lowered its level) runs the queue now;
  // it goes on until the queue is empty, so a DPC queued meanwhile needs no
  // other wake-up. This is what keeps DPCs one at a time and in order.
  bool dpc_running_ = false;

  // Timers: the min-heap by (due, seq), and every KTIMER's kernel-owned
  // fields, guarded by timer_mutex_. The heap holds one entry per armed timer.
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;  // signalled when the earliest deadline moves or on stop
  std::vector<TimerEntry> timer_heap_;
  uint64_t timer_seq_ = 0;
  bool timer_stopping_ = false;
  // When the timer thread wakes by itself: the due time it sleeps until, or
  // kNoWakeDue while no timer is armed. Only an earlier one needs a wake-up.
  static constexpr int64_t kNoWakeDue = INT64_MAX;
  int64_t timer_wake_due_ = kNoWakeDue;

  // The dispatcher: KEVENT::signalled and first_waiter, KTHREAD::done and
  // the events' lists of waits are guarded by dispatcher_mutex_. An event with a waiter is never
  // signalled: a set hands itself to the oldest waiter (every waiter, for a
  // notification event) through the waiter's own condition variable. A
  // thread's end is announced on dispatcher_cv_ with notify_all; the
  // waiters recheck their own flag.
  std::mutex dispatcher_mutex_;
  std::condition_variable dispatcher_cv_;

  // Every system thread not yet joined, guarded by threads_mutex_, as are
  // KTHREAD::closed and KTHREAD::thread. Once threads_stopping_ is set (the
  // destructor has begun) no thread is added and only the destructor removes
  // records, so the set it waits for stays put.
  std::mutex threads_mutex_;
  std::vector<std::unique_ptr<KTHREAD>> threads_;
  bool threads_stopping_ = false;

  // The lock-order graph, guarded by lock_order_mutex_. Only an acquire made
  // while another spin lock is held, and the freeing of pool memory, take it.
  std::mutex lock_order_mutex_;
  discipline::LockOrder lock_order_;
  // The thread that constructed the kernel: reports call it "main", as the
  // simulation kernel calls its constructing thread.
  const std::thread::id main_thread_;

  // Every transport address not yet released, guarded by transport_mutex_.
  std::mutex transport_mutex_;
  std::vector<std::unique_ptr<TransportAddress>> transport_addresses_;

  // Started last in the constructor, once everything above is ready.
  std::thread dpc_worker_;
  std::thread timer_worker_;
};

}  // namespace velto::platform
