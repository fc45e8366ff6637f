// The host kernel's life cycle, its clock, interrupt request levels, spin
// locks, events and the discipline checks. DPCs, timers, system threads and
// the UDP transport live in files of their own; this one starts and stops the
// workers they need.
#include "platform/host/host_kernel.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/host_objects.h"
#include "platform/host/lock_word.h"

namespace velto::platform {

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

// Due times beyond this many 100-ns ticks (about 31 years) are clamped, so
// that converting them to the clock's nanoseconds cannot overflow.
constexpr int64_t kMaxDue100ns = 10'000'000'000'000'000;

int64_t clamp_due(int64_t due_100ns) {
  if (due_100ns > kMaxDue100ns) return kMaxDue100ns;
  if (due_100ns < -kMaxDue100ns) return -kMaxDue100ns;
  return due_100ns;
}

}  // namespace

HostThreadContext& this_thread_context() {
  thread_local HostThreadContext context;
  return context;
}

namespace {

// Small below 256 MiB of memory, medium below 2 GiB, large above.
MM_SYSTEMSIZE system_size_of_this_machine() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_bytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_bytes <= 0) return MM_SYSTEMSIZE::MmMediumSystem;
  const uint64_t bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_bytes);
  if (bytes < (uint64_t{256} << 20)) return MM_SYSTEMSIZE::MmSmallSystem;
  if (bytes < (uint64_t{2} << 30)) return MM_SYSTEMSIZE::MmMediumSystem;
  return MM_SYSTEMSIZE::MmLargeSystem;
}

}  // namespace

HostKernel::HostKernel(store::Store& registry, HostKernelOptions options)
    : KernelBase(registry),
      options_(options),
      epoch_(Clock::now()),
      main_thread_(std::this_thread::get_id()) {
  initialize_spin_lock(cancel_lock_, LockClass::kCancelSpinLock, "cancel spin lock");
  set_system_size(system_size_of_this_machine());
  dpc_worker_ = std::thread([this] { run_dpc_worker(); });
  timer_worker_ = std::thread([this] { run_timer_worker(); });
}

HostKernel::~HostKernel() {
  // System threads first: they may still be waiting for a DPC or a timer.
  join_system_threads();
  // Timers before DPCs, as an expiring timer queues a DPC.
  stop_timer_worker();
  stop_dpc_worker();
  close_all_transport_addresses();
}

void HostKernel::on_debug_line(std::string_view line) {
  if (!options_.verbose) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void HostKernel::on_freeing(void* block, size_t bytes) {
  // Context: any level. Locks: takes lock_order_mutex_. Blocks: never. An
  // unclassified lock in the freed memory is forgotten, so that an unrelated
  // lock allocated there later does not inherit its place in the order.
  std::lock_guard guard(lock_order_mutex_);
  lock_order_.forget(reinterpret_cast<uintptr_t>(block), bytes);
}

void HostKernel::fail(std::string_view what) {
  std::fprintf(stderr, "velto kernel: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

// --- time -------------------------------------------------------------------

int64_t HostKernel::query_system_time() {
  // Context: any level. Locks: none. Blocks: never.
  return std::chrono::duration_cast<Ticks>(Clock::now() - epoch_).count();
}

int64_t HostKernel::absolute_due_100ns(int64_t due_time_100ns) {
  const int64_t due = clamp_due(due_time_100ns);
  if (due >= 0) return due;
  return query_system_time() - due;
}

HostKernel::Clock::time_point HostKernel::time_point_of(int64_t absolute_100ns) const {
  return epoch_ + std::chrono::duration_cast<Clock::duration>(Ticks(clamp_due(absolute_100ns)));
}

std::optional<HostKernel::Clock::time_point> HostKernel::deadline_of(
    std::optional<int64_t> timeout_100ns) {
  if (!timeout_100ns) return std::nullopt;
  return time_point_of(absolute_due_100ns(*timeout_100ns));
}

NTSTATUS HostKernel::delay_execution_thread(int64_t interval_100ns) {
  // Context: passive. Locks: none. Blocks: for the interval.
  check_may_wait("delay", interval_100ns);
  std::this_thread::sleep_until(time_point_of(absolute_due_100ns(interval_100ns)));
  return STATUS_SUCCESS;
}

void HostKernel::stall_execution_processor(uint32_t microseconds) {
  // Context: any level. Locks: none. Blocks: never; spins for the interval.
  const Clock::time_point until = Clock::now() + std::chrono::microseconds(microseconds);
  while (Clock::now() < until) host::cpu_relax();
}

// --- interrupt request level and spin locks ---------------------------------

KIRQL HostKernel::current_irql() {
  return this_thread_context().irql;
}

KIRQL HostKernel::acquire_spin_lock(KSPIN_LOCK& lock) {
  // Context: any level. Locks: takes `lock` (lock_order_mutex_ briefly when
  // another spin lock is held). Blocks: spins, then sleeps on the lock word
  // until the holder releases it.
  HostThreadContext& self = this_thread_context();
  check_lock_order(lock);
  if (self.held_count == kMaxHeldSpinLocks)
    fail(std::string("too many spin locks held at ") + lock.name);
  host::lock_word_acquire(lock.state);
  const KIRQL old_irql = self.irql;
  self.irql = KIRQL::DISPATCH_LEVEL;
  self.held[self.held_count] = &lock;
  self.held_from[self.held_count] = old_irql;
  ++self.held_count;
  return old_irql;
}

void HostKernel::release_spin_lock(KSPIN_LOCK& lock, KIRQL old_irql) {
  // Context: dispatch, holding `lock`. Locks: releases `lock`. Blocks: never.
  HostThreadContext& self = this_thread_context();
  size_t index = 0;
  while (index < self.held_count && self.held[index] != &lock) ++index;
  if (index == self.held_count) {
    fail(std::string(thread_name()) + " releases " + lock.name + " it does not hold");
  }
  if (lock.state.load(std::memory_order_relaxed) == host::kLockFree) {
    fail(std::string("release of a spin lock whose word says free: ") + lock.name);
  }
  if (old_irql != self.held_from[index]) {
    fail(
        discipline::wrong_previous_irql(thread_name(), lock.name, old_irql, self.held_from[index]));
  }
  for (; index + 1 < self.held_count; ++index) {
    self.held[index] = self.held[index + 1];
    self.held_from[index] = self.held_from[index + 1];
  }
  --self.held_count;
  if (self.held_count > 0 && old_irql < KIRQL::DISPATCH_LEVEL) {
    fail(std::string("leaving dispatch level while still holding ") +
         self.held[self.held_count - 1]->name);
  }
  host::lock_word_release(lock.state);
  self.irql = old_irql;
  if (self.dpcs_on_lowering && self.held_count == 0 && old_irql < KIRQL::DISPATCH_LEVEL) {
    run_queued_dpcs_on_lowering(self);
  }
}

void HostKernel::run_queued_dpcs_on_lowering(HostThreadContext& self) {
  // Context: just lowered from dispatch level, no spin lock held. Locks:
  // takes dpc_mutex_. Blocks: never. Below dispatch but above passive (a
  // fast mutex held), the worker runs them instead: routines on this thread
  // would run while it holds the mutex.
  if (self.irql == KIRQL::PASSIVE_LEVEL) {
    run_dpcs_here();
    return;
  }
  self.dpcs_on_lowering = false;
  bool wake_worker = false;
  {
    std::lock_guard guard(dpc_mutex_);
    wake_worker = !dpc_running_;
  }
  if (wake_worker) dpc_cv_.notify_one();
}

KIRQL HostKernel::acquire_cancel_spin_lock() {
  return acquire_spin_lock(cancel_lock_);
}

void HostKernel::release_cancel_spin_lock(KIRQL old_irql) {
  release_spin_lock(cancel_lock_, old_irql);
}

int32_t HostKernel::interlocked_exchange(std::atomic<int32_t>& target, int32_t value) {
  return target.exchange(value, std::memory_order_seq_cst);
}

int32_t HostKernel::interlocked_increment(std::atomic<int32_t>& target) {
  return target.fetch_add(1, std::memory_order_seq_cst) + 1;
}

int32_t HostKernel::interlocked_decrement(std::atomic<int32_t>& target) {
  return target.fetch_sub(1, std::memory_order_seq_cst) - 1;
}

// --- fast mutexes -------------------------------------------------------------

void HostKernel::acquire_fast_mutex(FAST_MUTEX& mutex) {
  // Context: below dispatch, no spin lock held. Locks: takes `mutex`.
  // Blocks: sleeps on the mutex word while another thread holds it.
  check_may_wait(mutex.name, std::nullopt);
  HostThreadContext& self = this_thread_context();
  if (mutex.owner.load(std::memory_order_relaxed) == &self) {
    fail(std::string(thread_name()) + " acquires " + mutex.name + ", which it holds already");
  }
  host::lock_word_acquire(mutex.state);
  mutex.owner.store(&self, std::memory_order_relaxed);
  mutex.OldIrql = self.irql;
  self.irql = KIRQL::APC_LEVEL;
}

void HostKernel::release_fast_mutex(FAST_MUTEX& mutex) {
  // Context: APC level, holding `mutex`. Locks: releases it. Blocks: never.
  HostThreadContext& self = this_thread_context();
  if (mutex.owner.load(std::memory_order_relaxed) != &self) {
    fail(std::string(thread_name()) + " releases " + mutex.name + ", which it does not hold");
  }
  if (self.held_count > 0) {
    fail(std::string(thread_name()) + " releases " + mutex.name + " while holding " +
         self.held[self.held_count - 1]->name);
  }
  self.irql = mutex.OldIrql;
  mutex.owner.store(nullptr, std::memory_order_relaxed);
  host::lock_word_release(mutex.state);
}

// --- the discipline checks ---------------------------------------------------

const char* HostKernel::thread_name() const {
  const HostThreadContext& self = this_thread_context();
  if (self.name != nullptr) return self.name;
  return std::this_thread::get_id() == main_thread_ ? "main" : "unnamed thread";
}

void HostKernel::check_may_wait(std::string_view operation, std::optional<int64_t> timeout_100ns) {
  // Context: any level. Locks: none. Blocks: never.
  const HostThreadContext& self = this_thread_context();
  // A zero timeout only polls, which is allowed at dispatch level.
  if (timeout_100ns && *timeout_100ns == 0) return;
  if (self.held_count > 0) {
    fail(discipline::wait_while_holding(thread_name(), operation,
                                        self.held[self.held_count - 1]->name));
  }
  if (self.irql >= KIRQL::DISPATCH_LEVEL) {
    fail(discipline::wait_at_dpc_level(thread_name(), operation));
  }
}

void HostKernel::check_passive_only(std::string_view operation) {
  // Context: any level. Locks: none. Blocks: never.
  const HostThreadContext& self = this_thread_context();
  if (self.held_count > 0) {
    fail(discipline::passive_only_while_holding(thread_name(), operation,
                                                self.held[self.held_count - 1]->name));
  }
  if (self.irql >= KIRQL::DISPATCH_LEVEL) {
    fail(discipline::passive_only_at_dpc_level(thread_name(), operation));
  }
}

void HostKernel::check_lock_order(const KSPIN_LOCK& lock) {
  // Context: any level. Locks: takes lock_order_mutex_ when a spin lock is
  // held. Blocks: never. A lock taken with none held adds no edge, so the
  // common case costs nothing; a nested one is a few map look-ups.
  const HostThreadContext& self = this_thread_context();
  if (self.held_count == 0) return;
  const std::span<const KSPIN_LOCK* const> held(self.held.data(), self.held_count);
  std::optional<std::string> violation;
  {
    std::lock_guard guard(lock_order_mutex_);
    violation = lock_order_.on_acquire(thread_name(), held, lock);
  }
  if (violation) fail(*violation);
}

// --- waiting ----------------------------------------------------------------

bool HostKernel::wait_flag_locked(std::unique_lock<std::mutex>& lock, const bool& flag,
                                  std::optional<Clock::time_point> deadline) {
  // Context: passive. Locks: dispatcher_mutex_ held (through `lock`). Blocks:
  // until the flag is set or the deadline passes.
  if (!deadline) {
    dispatcher_cv_.wait(lock, [&flag] { return flag; });
    return true;
  }
  return dispatcher_cv_.wait_until(lock, *deadline, [&flag] { return flag; });
}

void HostKernel::link_event_wait_locked(EventWaitBlock& block) {
  // Context: passive. Locks: dispatcher_mutex_ held. Blocks: never. Each
  // event keeps its own waits, oldest first; an event has few.
  block.next = nullptr;
  block.prev = nullptr;
  auto* oldest = static_cast<EventWaitBlock*>(block.event->first_waiter);
  if (oldest == nullptr) {
    block.event->first_waiter = &block;
    return;
  }
  EventWaitBlock* newest = oldest;
  while (newest->next != nullptr) newest = newest->next;
  newest->next = &block;
  block.prev = newest;
}

void HostKernel::unlink_event_wait_locked(EventWaitBlock& block) {
  // Context: any level. Locks: dispatcher_mutex_ held. Blocks: never.
  if (block.prev == nullptr) {
    block.event->first_waiter = block.next;
  } else {
    block.prev->next = block.next;
  }
  if (block.next != nullptr) block.next->prev = block.prev;
  block.prev = nullptr;
  block.next = nullptr;
}

int HostKernel::release_event_waiters_locked(const KEVENT& event, bool all) {
  // Context: any level. Locks: dispatcher_mutex_ held. Blocks: never. The
  // event's waits are in the order they began, so the first is the oldest
  // waiter. Notified under the mutex: the block lives on its waiter's stack
  // and may be gone as soon as the mutex is free.
  int released = 0;
  for (auto* block = static_cast<EventWaitBlock*>(event.first_waiter); block != nullptr;) {
    EventWaitBlock* next = block->next;
    unlink_event_wait_locked(*block);
    block->satisfied = true;
    block->wake.notify_one();
    ++released;
    if (!all) break;
    block = next;
  }
  return released;
}

size_t HostKernel::event_waiters(const KEVENT& event) {
  std::lock_guard guard(dispatcher_mutex_);
  size_t waiters = 0;
  for (auto* block = static_cast<const EventWaitBlock*>(event.first_waiter); block != nullptr;
       block = block->next) {
    ++waiters;
  }
  return waiters;
}

// --- events -----------------------------------------------------------------

bool HostKernel::set_event(KEVENT& event, int8_t /*increment*/) {
  // Context: any level. Locks: takes dispatcher_mutex_. Blocks: never. A
  // synchronization event hands each set to one waiter, the oldest, and
  // stays clear; only a set that finds no waiter leaves it signalled. So two
  // sets in a row release two waiters, however the waiters are scheduled.
  std::lock_guard guard(dispatcher_mutex_);
  const bool previous = event.signalled;
  if (event.type == EVENT_TYPE::NotificationEvent) {
    event.signalled = true;
    release_event_waiters_locked(event, true);
    return previous;
  }
  const int released = release_event_waiters_locked(event, false);
  if (released > 0 && previous) fail(std::string("a signalled event had a waiter: ") + event.name);
  if (released == 0) event.signalled = true;
  return previous;
}

void HostKernel::clear_event(KEVENT& event) {
  // Context: any level. Locks: takes dispatcher_mutex_. Blocks: never.
  std::lock_guard guard(dispatcher_mutex_);
  event.signalled = false;
}

bool HostKernel::read_state_event(KEVENT& event) {
  // Context: any level. Locks: takes dispatcher_mutex_. Blocks: never.
  std::lock_guard guard(dispatcher_mutex_);
  return event.signalled;
}

NTSTATUS HostKernel::wait_for_single_object(KEVENT& event, std::optional<int64_t> timeout_100ns) {
  // Context: passive (dispatch with a zero timeout). Locks: takes
  // dispatcher_mutex_. Blocks: until a set hands itself to this wait, or
  // the timeout.
  check_may_wait(event.name, timeout_100ns);
  const std::optional<Clock::time_point> deadline = deadline_of(timeout_100ns);
  std::unique_lock lock(dispatcher_mutex_);
  if (event.signalled) {
    if (event.type == EVENT_TYPE::SynchronizationEvent) event.signalled = false;
    return STATUS_SUCCESS;
  }
  if (timeout_100ns && *timeout_100ns == 0) return STATUS_TIMEOUT;
  EventWaitBlock block;
  block.event = &event;
  link_event_wait_locked(block);
  const auto satisfied = [&block] { return block.satisfied; };
  if (!deadline) {
    block.wake.wait(lock, satisfied);
  } else if (!block.wake.wait_until(lock, *deadline, satisfied)) {
    unlink_event_wait_locked(block);
    return STATUS_TIMEOUT;
  }
  return STATUS_SUCCESS;
}

}  // namespace velto::platform
