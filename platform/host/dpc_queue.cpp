// The host kernel's DPC queue. A DPC is queued at most once: inserting one
// that is already queued changes nothing, so a burst of requests for the
// same deferred work costs one run. The routines run one at a time, in the
// order they were queued, at dispatch level, as one processor would; which
// thread runs them changes nothing else.
//
// Who runs the queue: a thread that queues a DPC while holding a spin lock
// it took at passive level (the receiver storing a datagram, a dispatch
// routine under its port's lock) runs the queue itself once it releases
// that lock, as a processor runs its DPCs when its level drops below
// dispatch. Its routine's locks are all released by then, and nothing at
// passive level may assume that a DPC it queued has not run yet: on another
// processor it could have. The timer thread runs the DPCs of the timers it
// expired, once it has let its own lock go. Every other insert (at passive
// level, or while a fast mutex keeps the level at APC) wakes the worker
// thread. This spares the data path one thread hand-over per datagram.
#include <string>

#include "platform/host/host_kernel.h"
#include "platform/host/host_objects.h"
#include "platform/host/thread_name.h"

namespace velto::platform {

bool HostKernel::insert_queue_dpc(KDPC& dpc, void* arg1, void* arg2) {
  // Context: any level. Locks: takes dpc_mutex_. Blocks: never.
  if (dpc.DeferredRoutine == nullptr)
    fail(std::string("queued a DPC with no routine: ") + dpc.name);
  HostThreadContext& self = this_thread_context();
  // Runs the queue when it lowers: raised from passive level by a spin lock,
  // or running DPCs now (the runner goes on until the queue is empty).
  const bool runs_it_later = self.running_dpcs || self.expiring_timers ||
                             (self.held_count > 0 && self.held_from[0] == KIRQL::PASSIVE_LEVEL);
  bool wake_worker = false;
  {
    std::lock_guard guard(dpc_mutex_);
    if (dpc.inserted) return false;
    dpc.inserted = true;
    dpc.SystemArgument1 = arg1;
    dpc.SystemArgument2 = arg2;
    dpc.next_queued = nullptr;
    if (dpc_tail_ == nullptr) {
      dpc_head_ = &dpc;
    } else {
      dpc_tail_->next_queued = &dpc;
    }
    dpc_tail_ = &dpc;
    wake_worker = !dpc_running_ && !runs_it_later;
  }
  if (runs_it_later && !self.running_dpcs && !self.expiring_timers) self.dpcs_on_lowering = true;
  if (wake_worker) dpc_cv_.notify_one();
  return true;
}

bool HostKernel::remove_queue_dpc(KDPC& dpc) {
  // Context: any level. Locks: takes dpc_mutex_. Blocks: never.
  std::lock_guard guard(dpc_mutex_);
  if (!dpc.inserted) return false;
  KDPC* previous = nullptr;
  KDPC* entry = dpc_head_;
  while (entry != nullptr && entry != &dpc) {
    previous = entry;
    entry = entry->next_queued;
  }
  if (entry == nullptr) fail(std::string("a DPC marked queued is not on the queue: ") + dpc.name);
  if (previous == nullptr) {
    dpc_head_ = dpc.next_queued;
  } else {
    previous->next_queued = dpc.next_queued;
  }
  if (dpc_tail_ == &dpc) dpc_tail_ = previous;
  dpc.next_queued = nullptr;
  dpc.inserted = false;
  return true;
}

namespace {

// A flush queues one of these behind everything queued so far and waits for
// it to run.
struct FlushFence {
  Kernel* kernel = nullptr;
  KEVENT passed;
  KDPC dpc;
};

void pass_fence(KDPC*, void* context, void*, void*) {
  auto* fence = static_cast<FlushFence*>(context);
  fence->kernel->set_event(fence->passed, IO_NO_INCREMENT);
}

}  // namespace

void HostKernel::flush_queued_dpcs() {
  // Context: passive. Locks: takes dpc_mutex_, then dispatcher_mutex_.
  // Blocks: until the DPCs queued before the call, and the routine running
  // now, have finished. DPCs run one at a time in queue order, so once the
  // fence has run, so has everything ahead of it.
  check_may_wait("flush_queued_dpcs", std::nullopt);
  FlushFence fence;
  fence.kernel = this;
  initialize_event(fence.passed, EVENT_TYPE::NotificationEvent, false, "DPC flush");
  initialize_dpc(fence.dpc, pass_fence, &fence, "DPC flush fence");
  {
    std::lock_guard guard(dpc_mutex_);
    // The worker is gone at shutdown; there is nothing left to wait for.
    if (dpc_stopping_) return;
  }
  if (!insert_queue_dpc(fence.dpc, nullptr, nullptr))
    fail("a fresh flush fence was already queued");
  if (wait_for_single_object(fence.passed, std::nullopt) != STATUS_SUCCESS) {
    fail("flush_queued_dpcs: an endless wait ended without the fence");
  }
}

void HostKernel::run_dpc_worker() {
  // Context: the DPC worker thread. Locks: takes dpc_mutex_, dropped while a
  // routine runs. Blocks: while the queue is empty or another thread runs it.
  this_thread_context().name = "dpc";  // as the simulation kernel names its DPC worker
  NameThisThread("dpc");
  std::unique_lock lock(dpc_mutex_);
  for (;;) {
    dpc_cv_.wait(lock, [this] { return dpc_stopping_ || (dpc_head_ != nullptr && !dpc_running_); });
    if (dpc_stopping_) return;
    dpc_running_ = true;
    while (dpc_head_ != nullptr && !dpc_stopping_) run_first_dpc(lock);
    dpc_running_ = false;
  }
}

void HostKernel::run_dpcs_here() {
  // Context: passive, no spin lock held, just lowered from dispatch level.
  // Locks: takes dpc_mutex_, dropped while a routine runs. Blocks: never
  // (the routines do not wait). A long queue is handed to the worker after
  // a bounded number of routines, so that the thread (a receiver, say) gets
  // back to its own work.
  constexpr int kRunsHere = 64;
  HostThreadContext& self = this_thread_context();
  self.dpcs_on_lowering = false;
  std::unique_lock lock(dpc_mutex_);
  // The thread that runs the queue now runs this thread's DPC too.
  if (dpc_running_ || dpc_stopping_) return;
  dpc_running_ = true;
  self.running_dpcs = true;
  for (int run = 0; run < kRunsHere && dpc_head_ != nullptr && !dpc_stopping_; ++run) {
    run_first_dpc(lock);
  }
  self.running_dpcs = false;
  dpc_running_ = false;
  const bool rest = dpc_head_ != nullptr && !dpc_stopping_;
  lock.unlock();
  if (rest) dpc_cv_.notify_one();
}

void HostKernel::run_first_dpc(std::unique_lock<std::mutex>& lock) {
  // Context: the thread that runs the queue (dpc_running_ is its). Locks:
  // dpc_mutex_ held through `lock`, dropped while the routine runs.
  KDPC* dpc = dpc_head_;
  dpc_head_ = dpc->next_queued;
  if (dpc_head_ == nullptr) dpc_tail_ = nullptr;
  dpc->next_queued = nullptr;
  // Cleared before the routine runs, so that the routine, or anyone else,
  // may queue it again for another run.
  dpc->inserted = false;
  void* arg1 = dpc->SystemArgument1;
  void* arg2 = dpc->SystemArgument2;
  lock.unlock();
  run_dpc(dpc, arg1, arg2);
  lock.lock();
}

void HostKernel::run_dpc(KDPC* dpc, void* arg1, void* arg2) {
  // Context: the thread that runs the queue, raised to dispatch level for
  // the routine. Locks: none on entry or exit. Blocks: never (the routine
  // must not wait).
  HostThreadContext& self = this_thread_context();
  const char* name = dpc->name;  // the routine may free its DPC
  const bool was_running = self.running_dpcs;
  self.running_dpcs = true;
  self.irql = KIRQL::DISPATCH_LEVEL;
  dpc->DeferredRoutine(dpc, dpc->DeferredContext, arg1, arg2);
  if (self.held_count != 0) {
    fail(std::string("DPC ") + name + " returned holding " + self.held[self.held_count - 1]->name);
  }
  if (self.irql != KIRQL::DISPATCH_LEVEL) {
    fail(std::string("DPC ") + name + " returned at another interrupt request level");
  }
  self.irql = KIRQL::PASSIVE_LEVEL;
  self.running_dpcs = was_running;
}

void HostKernel::stop_dpc_worker() {
  // Context: passive, from the destructor. Locks: takes dpc_mutex_. Blocks:
  // until the routine running now, if any, returns.
  {
    std::lock_guard guard(dpc_mutex_);
    dpc_stopping_ = true;
    // DPCs still queued are dropped without touching them: the drivers that
    // queued them are gone, and their memory may be too.
    dpc_head_ = nullptr;
    dpc_tail_ = nullptr;
  }
  dpc_cv_.notify_one();
  if (dpc_worker_.joinable()) dpc_worker_.join();
}

}  // namespace velto::platform
