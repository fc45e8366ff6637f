// The simulation kernel's synchronisation objects and services: spin locks
// with the lock-order check, events, DPCs and the DPC worker, timers, threads,
// time, and pool memory with fault injection. Each operation is a scheduling
// point, so the seed decides where threads interleave.
#include <algorithm>
#include <cstring>

#include "platform/sim/sim_kernel.h"
#include "platform/sim/sim_thread.h"

namespace velto::platform::sim {

// --- time -------------------------------------------------------------------------

int64_t SimKernel::query_system_time() {
  Lock lock(mutex_);
  (void)enter_locked(lock, "query_system_time");
  return now_100ns_;
}

NTSTATUS SimKernel::delay_execution_thread(int64_t interval_100ns) {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "delay_execution_thread");
  require_can_wait_locked(self, "delay");
  if (interval_100ns == 0) return STATUS_SUCCESS;
  return block_locked(lock, self, WaitKind::kDelay, nullptr, "delay",
                      absolute_due_locked(interval_100ns));
}

// A busy wait: the caller keeps the baton while its processor's clock runs
// on by the stall, and whatever falls due meanwhile is released.
void SimKernel::stall_execution_processor(uint32_t microseconds) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "stall_execution_processor");
  now_100ns_ += int64_t{microseconds} * 10;
  fire_due_locked();
}

// --- spin locks and the lock order ---------------------------------------------------

KIRQL SimKernel::acquire_spin_lock(KSPIN_LOCK& lock) {
  Lock guard(mutex_);
  SimThread* self = enter_locked(guard, "acquire_spin_lock");
  if (auto violation = lock_order_.on_acquire(self->name, self->held, lock)) {
    fail_locked(*violation);
  }
  while (lock.state.load(std::memory_order_relaxed) != 0) {
    (void)block_locked(guard, self, WaitKind::kSpinLock, &lock, lock.name, std::nullopt);
  }
  lock.state.store(1, std::memory_order_relaxed);
  const KIRQL old = self->irql;
  self->held.push_back(&lock);
  self->held_from.push_back(old);
  self->irql = KIRQL::DISPATCH_LEVEL;
  return old;
}

// The release must restore the level that this lock's acquire returned: a
// wrong one leaves the thread at DISPATCH_LEVEL, or drops it to passive
// while it still holds an outer lock.
void SimKernel::release_spin_lock(KSPIN_LOCK& lock, KIRQL old_irql) {
  Lock guard(mutex_);
  SimThread* self = enter_locked(guard, "release_spin_lock");
  auto it = std::find(self->held.begin(), self->held.end(), &lock);
  if (it == self->held.end()) {
    fail_locked(self->name + " releases " + lock.name + " it does not hold");
  }
  const auto index = static_cast<size_t>(it - self->held.begin());
  const KIRQL expected = self->held_from[index];
  if (old_irql != expected) {
    fail_locked(discipline::wrong_previous_irql(self->name, lock.name, old_irql, expected));
  }
  self->held.erase(it);
  self->held_from.erase(self->held_from.begin() + static_cast<std::ptrdiff_t>(index));
  lock.state.store(0, std::memory_order_relaxed);
  self->irql = old_irql;
  wake_waiters_locked(WaitKind::kSpinLock, &lock, true, STATUS_SUCCESS);
}

KIRQL SimKernel::acquire_cancel_spin_lock() {
  return acquire_spin_lock(cancel_lock_);
}

void SimKernel::release_cancel_spin_lock(KIRQL old_irql) {
  release_spin_lock(cancel_lock_, old_irql);
}

KIRQL SimKernel::current_irql() {
  Lock lock(mutex_);
  return enter_locked(lock, "current_irql")->irql;
}

int32_t SimKernel::interlocked_exchange(std::atomic<int32_t>& target, int32_t value) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "interlocked_exchange");
  return target.exchange(value);
}

int32_t SimKernel::interlocked_increment(std::atomic<int32_t>& target) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "interlocked_increment");
  return target.fetch_add(1) + 1;
}

int32_t SimKernel::interlocked_decrement(std::atomic<int32_t>& target) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "interlocked_decrement");
  return target.fetch_sub(1) - 1;
}

// --- fast mutexes --------------------------------------------------------------------
//
// A fast mutex is a waitable lock: a thread that finds it held blocks until
// the holder releases it, and the holder may wait while it holds it. Taking
// one again while holding it would wait for ever, so it fails at once.

void SimKernel::acquire_fast_mutex(FAST_MUTEX& mutex) {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "acquire_fast_mutex");
  require_can_wait_locked(self, mutex.name);
  if (mutex.owner.load() == self) {
    fail_locked(self->name + " acquires " + mutex.name + ", which it holds already");
  }
  while (mutex.owner.load() != nullptr) {
    (void)block_locked(lock, self, WaitKind::kFastMutex, &mutex, mutex.name, std::nullopt);
  }
  mutex.owner.store(self);
  mutex.OldIrql = self->irql;
  self->irql = KIRQL::APC_LEVEL;
  self->fast_mutexes_held.push_back(&mutex);
}

void SimKernel::release_fast_mutex(FAST_MUTEX& mutex) {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "release_fast_mutex");
  if (mutex.owner.load() != self) {
    fail_locked(self->name + " releases " + mutex.name + ", which it does not hold");
  }
  if (!self->held.empty()) {
    fail_locked(self->name + " releases " + mutex.name + " while holding " +
                self->held.back()->name);
  }
  std::erase(self->fast_mutexes_held, &mutex);
  self->irql = mutex.OldIrql;
  mutex.owner.store(nullptr);
  wake_waiters_locked(WaitKind::kFastMutex, &mutex, true, STATUS_SUCCESS);
}

// --- events -----------------------------------------------------------------------

bool SimKernel::set_event(KEVENT& event, int8_t) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "set_event");
  const bool previous = event.signalled;
  if (event.type == EVENT_TYPE::NotificationEvent) {
    event.signalled = true;
    wake_waiters_locked(WaitKind::kEvent, &event, true, STATUS_SUCCESS);
  } else if (wake_waiters_locked(WaitKind::kEvent, &event, false, STATUS_SUCCESS) == 0) {
    event.signalled = true;  // no waiter took it: it stays set for the next one
  }
  trace_locked(std::string("set ") + event.name);
  return previous;
}

void SimKernel::clear_event(KEVENT& event) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "clear_event");
  event.signalled = false;
}

bool SimKernel::read_state_event(KEVENT& event) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "read_state_event");
  return event.signalled;
}

// A wait with a zero timeout only looks, so it is allowed at DPC level and
// under a spin lock, as on the real system.
NTSTATUS SimKernel::wait_for_single_object(KEVENT& event, std::optional<int64_t> timeout_100ns) {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "wait_for_single_object");
  if (timeout_100ns != 0) require_can_wait_locked(self, event.name);
  if (event.signalled) {
    if (event.type == EVENT_TYPE::SynchronizationEvent) event.signalled = false;
    return STATUS_SUCCESS;
  }
  if (timeout_100ns == 0) return STATUS_TIMEOUT;
  std::optional<int64_t> deadline;
  if (timeout_100ns) deadline = absolute_due_locked(*timeout_100ns);
  return block_locked(lock, self, WaitKind::kEvent, &event, event.name, deadline);
}

// --- DPCs ---------------------------------------------------------------------------
//
// One DPC worker runs one DPC routine at a time, like the host kernel's single
// worker. That is sound for our drivers: their DPC routines guard shared
// state with spin locks, never with the assumption that only one processor
// runs DPCs, and a routine still interleaves with threads at every kernel
// call it makes, since the worker is a simulated thread like any other. A
// driver that relied on two of its DPCs running at once could not work on a
// one-processor machine either. Both kernels agreeing here also means a
// seed's schedule means the same thing as a host run.

bool SimKernel::insert_dpc_locked(KDPC& dpc, void* arg1, void* arg2) {
  if (dpc.inserted) return false;
  dpc.inserted = true;
  dpc.SystemArgument1 = arg1;
  dpc.SystemArgument2 = arg2;
  dpc.next_queued = nullptr;
  if (dpc_tail_) {
    dpc_tail_->next_queued = &dpc;
  } else {
    dpc_head_ = &dpc;
  }
  dpc_tail_ = &dpc;
  queued_dpcs_[reinterpret_cast<uintptr_t>(&dpc)] = ++dpc_sequence_;
  wake_waiters_locked(WaitKind::kDpcQueue, nullptr, true, STATUS_SUCCESS);
  return true;
}

bool SimKernel::insert_queue_dpc(KDPC& dpc, void* arg1, void* arg2) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "insert_queue_dpc");
  const bool inserted = insert_dpc_locked(dpc, arg1, arg2);
  if (inserted) trace_locked(std::string("queue ") + dpc.name);
  return inserted;
}

bool SimKernel::remove_queue_dpc(KDPC& dpc) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "remove_queue_dpc");
  if (!dpc.inserted) return false;
  KDPC** link = &dpc_head_;
  KDPC* previous = nullptr;
  while (*link != &dpc) {
    previous = *link;
    link = &(*link)->next_queued;
  }
  *link = dpc.next_queued;
  if (dpc_tail_ == &dpc) dpc_tail_ = previous;
  dpc.inserted = false;
  dpc.next_queued = nullptr;
  queued_dpcs_.erase(reinterpret_cast<uintptr_t>(&dpc));
  wake_waiters_locked(WaitKind::kDpcFlush, nullptr, true, STATUS_SUCCESS);
  return true;
}

// Done when no DPC inserted up to sequence `through` is queued or running.
// The queue runs in insertion order, so only its head needs a look.
bool SimKernel::flush_done_locked(uint64_t through) const {
  if (dpc_running_sequence_ != 0 && dpc_running_sequence_ <= through) return false;
  if (!dpc_head_) return true;
  return queued_dpcs_.at(reinterpret_cast<uintptr_t>(dpc_head_)) > through;
}

void SimKernel::flush_queued_dpcs() {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "flush_queued_dpcs");
  require_can_wait_locked(self, "flush_queued_dpcs");
  const uint64_t through = dpc_sequence_;
  while (!flush_done_locked(through)) {
    (void)block_locked(lock, self, WaitKind::kDpcFlush, nullptr, "queued DPCs", std::nullopt);
  }
}

// The DPC worker: drains the queue one routine at a time at DISPATCH_LEVEL.
// Idle, it waits on the queue; that is not a hang.
void SimKernel::run_dpcs(SimThread* self) {
  Lock lock(mutex_);
  for (;;) {
    if (KDPC* dpc = dpc_head_) {
      run_one_dpc_locked(lock, self, dpc);
      schedule_point(lock, self);
      continue;
    }
    if (shutting_down_) return;
    (void)block_locked(lock, self, WaitKind::kDpcQueue, nullptr, "idle", std::nullopt);
  }
}

void SimKernel::run_one_dpc_locked(Lock& lock, SimThread* self, KDPC* dpc) {
  dpc_head_ = dpc->next_queued;
  if (!dpc_head_) dpc_tail_ = nullptr;
  dpc->next_queued = nullptr;
  dpc->inserted = false;
  const auto queued = queued_dpcs_.find(reinterpret_cast<uintptr_t>(dpc));
  dpc_running_sequence_ = queued->second;
  queued_dpcs_.erase(queued);
  trace_locked(std::string("run ") + dpc->name);
  if (!dpc->DeferredRoutine) fail_locked(std::string(dpc->name) + " was queued without a routine");
  self->irql = KIRQL::DISPATCH_LEVEL;
  const char* name = dpc->name;  // the routine may free its DPC
  lock.unlock();
  dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
  lock.lock();
  if (!self->held.empty()) fail_locked(std::string(name) + " returned holding a spin lock");
  self->irql = KIRQL::PASSIVE_LEVEL;
  dpc_running_sequence_ = 0;
  wake_waiters_locked(WaitKind::kDpcFlush, nullptr, true, STATUS_SUCCESS);
}

// --- timers -------------------------------------------------------------------------

bool SimKernel::set_timer(KTIMER& timer, int64_t due_time_100ns, KDPC* dpc) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "set_timer");
  const bool was_set = timer.inserted;
  timer.inserted = true;
  timer.dpc = dpc;
  timer.due_time_100ns = absolute_due_locked(due_time_100ns);
  timer.generation = ++timer_generation_;
  armed_timers_[reinterpret_cast<uintptr_t>(&timer)] = ArmedTimer{timer.generation, dpc};
  push_deadline_locked(timer.due_time_100ns, Deadline::Kind::kTimer, &timer, timer.generation);
  return was_set;
}

bool SimKernel::cancel_timer(KTIMER& timer) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "cancel_timer");
  const bool was_set = timer.inserted;
  timer.inserted = false;
  timer.generation = ++timer_generation_;
  armed_timers_.erase(reinterpret_cast<uintptr_t>(&timer));
  return was_set;
}

// --- threads -------------------------------------------------------------------------

NTSTATUS SimKernel::create_system_thread(PKSTART_ROUTINE routine, void* context, const char* name,
                                         KTHREAD** thread) {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "create_system_thread");
  require_passive_locked(self, "creates a thread");
  if (shutting_down_) return STATUS_UNSUCCESSFUL;
  SimThread* created = new_thread_locked(name);
  created->handle_open = true;
  start_thread_locked(created, routine, context);
  *thread = to_handle(created);
  trace_locked(self->name + " starts " + name);
  return STATUS_SUCCESS;
}

NTSTATUS SimKernel::wait_for_thread(KTHREAD* handle, std::optional<int64_t> timeout_100ns) {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "wait_for_thread");
  SimThread* thread = from_handle(handle);
  if (timeout_100ns != 0) require_can_wait_locked(self, "thread end");
  if (thread->done) return STATUS_SUCCESS;
  if (timeout_100ns == 0) return STATUS_TIMEOUT;
  std::optional<int64_t> deadline;
  if (timeout_100ns) deadline = absolute_due_locked(*timeout_100ns);
  return block_locked(lock, self, WaitKind::kThread, thread, thread->name.c_str(), deadline);
}

void SimKernel::close_thread(KTHREAD* handle) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "close_thread");
  SimThread* thread = from_handle(handle);
  if (!thread->handle_open) fail_locked("a thread reference was closed twice");
  thread->handle_open = false;
}

void SimKernel::set_base_priority_thread(int32_t increment) {
  Lock lock(mutex_);
  enter_locked(lock, "set_base_priority_thread")->priority_increment = increment;
}

// --- pool memory ----------------------------------------------------------------------

void* SimKernel::allocate_pool_with_tag(POOL_TYPE type, size_t bytes, uint32_t tag) {
  {
    Lock lock(mutex_);
    SimThread* self = enter_locked(lock, "allocate_pool_with_tag");
    if (type == POOL_TYPE::PagedPool && self->irql >= KIRQL::DISPATCH_LEVEL) {
      fail_locked(self->name + " allocates paged pool at DPC level");
    }
  }
  return KernelBase::allocate_pool_with_tag(type, bytes, tag);
}

void SimKernel::free_pool(void* block) {
  {
    Lock lock(mutex_);
    (void)enter_locked(lock, "free_pool");
  }
  KernelBase::free_pool(block);
}

bool SimKernel::should_fail_allocation(POOL_TYPE type, size_t bytes, uint32_t tag) {
  ++allocation_count_;
  if (faults_.fail_nth != 0 && allocation_count_ == faults_.fail_nth) return true;
  return faults_.fail_if && faults_.fail_if(type, bytes, tag);
}

// Fresh pool memory is not zeroed; filling it with a pattern makes a driver
// that forgets to zero a buffer fail loudly in the tests.
void SimKernel::on_allocated(void* block, size_t bytes) {
  std::memset(block, 0xCD, bytes);
}

void SimKernel::on_freeing(void* block, size_t bytes) {
  {
    Lock lock(mutex_);
    check_freed_range_locked(block, bytes);
    lock_order_.forget(reinterpret_cast<uintptr_t>(block), bytes);
  }
  std::memset(block, 0xDD, bytes);
}

// Memory that the kernel still uses must not be freed: an armed timer, the
// DPC an armed timer will queue, a queued DPC, an event a thread waits on,
// a spin lock some thread holds.
void SimKernel::check_freed_range_locked(const void* block, size_t bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(block);
  const auto inside = [&](const void* p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= begin && at < begin + bytes;
  };
  for (const auto& [address, armed] : armed_timers_) {
    if (inside(reinterpret_cast<const void*>(address))) {
      fail_locked("freed memory holds an armed timer");
    }
    if (armed.dpc && inside(armed.dpc)) {
      fail_locked(std::string("freed memory holds ") + armed.dpc->name +
                  ", the DPC of an armed timer");
    }
  }
  auto dpc = queued_dpcs_.lower_bound(begin);
  if (dpc != queued_dpcs_.end() && dpc->first < begin + bytes) {
    fail_locked("freed memory holds a queued DPC");
  }
  for (const auto& t : threads_) {
    if (!t->runnable && t->wait == WaitKind::kEvent && inside(t->wait_object)) {
      fail_locked("freed memory holds event '" + std::string(t->wait_what) + "', which " + t->name +
                  " waits on");
    }
    for (const KSPIN_LOCK* held : t->held) {
      if (inside(held))
        fail_locked(std::string("freed memory holds ") + held->name + ", which " + t->name +
                    " holds");
    }
    if (!t->runnable && t->wait == WaitKind::kFastMutex && inside(t->wait_object)) {
      fail_locked("freed memory holds fast mutex '" + std::string(t->wait_what) + "', which " +
                  t->name + " waits for");
    }
    for (const FAST_MUTEX* held : t->fast_mutexes_held) {
      if (inside(held))
        fail_locked(std::string("freed memory holds ") + held->name + ", which " + t->name +
                    " holds");
    }
  }
}

// --- the calls the shared kernel code implements ---------------------------------------

void SimKernel::scheduling_point(const char* operation) {
  Lock lock(mutex_);
  (void)enter_locked(lock, operation);
}

NTSTATUS SimKernel::create_device(DRIVER_OBJECT* driver, size_t extension_bytes,
                                  const UNICODE_STRING* name, DEVICE_TYPE type,
                                  uint32_t characteristics, bool exclusive,
                                  DEVICE_OBJECT** device) {
  scheduling_point("create_device");
  return KernelBase::create_device(driver, extension_bytes, name, type, characteristics, exclusive,
                                   device);
}

void SimKernel::delete_device(DEVICE_OBJECT* device) {
  scheduling_point("delete_device");
  KernelBase::delete_device(device);
}

NTSTATUS SimKernel::create_symbolic_link(const UNICODE_STRING& link, const UNICODE_STRING& target) {
  scheduling_point("create_symbolic_link");
  return KernelBase::create_symbolic_link(link, target);
}

NTSTATUS SimKernel::delete_symbolic_link(const UNICODE_STRING& link) {
  scheduling_point("delete_symbolic_link");
  return KernelBase::delete_symbolic_link(link);
}

void SimKernel::complete_request(IRP* irp, int8_t boost) {
  scheduling_point("complete_request");
  KernelBase::complete_request(irp, boost);
}

IO_ERROR_LOG_PACKET* SimKernel::allocate_error_log_entry(void* io_object) {
  scheduling_point("allocate_error_log_entry");
  return KernelBase::allocate_error_log_entry(io_object);
}

void SimKernel::write_error_log_entry(IO_ERROR_LOG_PACKET* entry) {
  scheduling_point("write_error_log_entry");
  KernelBase::write_error_log_entry(entry);
}

void SimKernel::debug_print(std::string_view line) {
  scheduling_point("debug_print");
  KernelBase::debug_print(line);
}

NTSTATUS SimKernel::query_registry_values(RegistryRelativeTo relative_to, std::u16string_view path,
                                          std::span<RegistryQueryEntry> table) {
  scheduling_point("query_registry_values");
  return KernelBase::query_registry_values(relative_to, path, table);
}

NTSTATUS SimKernel::write_registry_value(RegistryRelativeTo relative_to, std::u16string_view path,
                                         std::u16string_view name, uint32_t type,
                                         std::span<const uint8_t> data) {
  scheduling_point("write_registry_value");
  return KernelBase::write_registry_value(relative_to, path, name, type, data);
}

NTSTATUS SimKernel::delete_registry_value(RegistryRelativeTo relative_to, std::u16string_view path,
                                          std::u16string_view name) {
  scheduling_point("delete_registry_value");
  return KernelBase::delete_registry_value(relative_to, path, name);
}

}  // namespace velto::platform::sim
