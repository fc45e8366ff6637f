// The host kernel's system threads. Each is a std::thread running the
// driver's routine at passive level. The driver holds a reference from
// creation until close_thread; closing the reference of a running thread does
// not stop it. A thread is joined once it has ended and its reference is
// closed, at the next create or close, or at the latest by the destructor.
// A thread's base priority increment lowers its nice value where the process
// may do so.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/host/host_kernel.h"
#include "platform/host/host_objects.h"
#include "platform/host/thread_name.h"

namespace velto::platform {

namespace {

// How long the destructor waits for a system thread still running before it
// reports it. Shutdown is orderly, so this only bounds a hang.
constexpr int64_t kShutdownGrace100ns = 30 * 10'000'000LL;

// The range of nice values, most favoured first.
constexpr int kNiceMin = -20;
constexpr int kNiceMax = 19;

}  // namespace

NTSTATUS HostKernel::create_system_thread(PKSTART_ROUTINE routine, void* context, const char* name,
                                          KTHREAD** thread) {
  // Context: passive. Locks: takes threads_mutex_. Blocks: never.
  *thread = nullptr;
  check_passive_only("creates a thread");
  auto record = std::make_unique<KTHREAD>();
  record->routine = routine;
  record->context = context;
  record->name = name;
  KTHREAD* raw = record.get();
  std::lock_guard guard(threads_mutex_);
  // The destructor waits for a fixed set of threads; one added behind its
  // back would never be joined.
  if (threads_stopping_) return STATUS_UNSUCCESSFUL;
  reap_ended_threads_locked();
  threads_.push_back(std::move(record));
  try {
    raw->thread = std::thread([this, raw] { run_system_thread(raw); });
  } catch (const std::system_error&) {
    threads_.pop_back();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *thread = raw;
  return STATUS_SUCCESS;
}

void HostKernel::run_system_thread(KTHREAD* thread) {
  // Context: the new thread, at passive level. Locks: takes dispatcher_mutex_
  // at the end. Blocks: as the routine does.
  HostThreadContext& self = this_thread_context();
  self.name = thread->name;
  NameThisThread(thread->name);
  thread->routine(thread->context);
  if (self.held_count != 0) {
    fail(std::string("system thread ") + thread->name + " ended holding " +
         self.held[self.held_count - 1]->name);
  }
  if (self.irql != KIRQL::PASSIVE_LEVEL) {
    fail(std::string("system thread ") + thread->name + " ended above passive level");
  }
  {
    std::lock_guard guard(dispatcher_mutex_);
    thread->done = true;
  }
  // Past this point the record may be joined and freed at any moment.
  dispatcher_cv_.notify_all();
}

NTSTATUS HostKernel::wait_for_thread(KTHREAD* thread, std::optional<int64_t> timeout_100ns) {
  // Context: passive. Locks: takes dispatcher_mutex_. Blocks: until the
  // thread ends or the timeout.
  check_may_wait("thread end", timeout_100ns);
  const std::optional<Clock::time_point> deadline = deadline_of(timeout_100ns);
  std::unique_lock lock(dispatcher_mutex_);
  return wait_flag_locked(lock, thread->done, deadline) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

void HostKernel::close_thread(KTHREAD* thread) {
  // Context: passive. Locks: takes threads_mutex_, then dispatcher_mutex_.
  // Blocks: only to join threads that have already ended.
  std::lock_guard guard(threads_mutex_);
  bool found = false;
  for (const auto& record : threads_) found = found || record.get() == thread;
  if (!found) fail("close_thread of a thread reference that is not open");
  if (thread->closed) fail(std::string("thread reference closed twice: ") + thread->name);
  thread->closed = true;
  // During shutdown only the destructor frees records: it holds pointers to
  // them while it waits.
  if (!threads_stopping_) reap_ended_threads_locked();
}

void HostKernel::reap_ended_threads_locked() {
  // Context: passive. Locks: threads_mutex_ held; takes dispatcher_mutex_.
  // Blocks: only to join threads that have already ended.
  for (size_t i = 0; i < threads_.size();) {
    KTHREAD& record = *threads_[i];
    bool done = false;
    {
      std::lock_guard guard(dispatcher_mutex_);
      done = record.done;
    }
    if (!record.closed || !done) {
      ++i;
      continue;
    }
    record.thread.join();
    threads_[i] = std::move(threads_.back());
    threads_.pop_back();
  }
}

void HostKernel::join_system_threads() {
  // Context: passive, from the destructor. Locks: takes threads_mutex_, then
  // dispatcher_mutex_. Blocks: until every system thread has ended. From
  // here on no thread is added and none is reaped elsewhere, so the records
  // gathered below stay valid while their threads finish.
  std::vector<KTHREAD*> running;
  {
    std::lock_guard guard(threads_mutex_);
    threads_stopping_ = true;
    for (const auto& record : threads_) running.push_back(record.get());
  }
  for (KTHREAD* record : running) {
    if (wait_for_thread(record, -kShutdownGrace100ns) != STATUS_SUCCESS) {
      fail(std::string("system thread still running at shutdown: ") + record->name);
    }
  }
  std::vector<std::unique_ptr<KTHREAD>> ended;
  {
    std::lock_guard guard(threads_mutex_);
    ended.swap(threads_);
  }
  if (ended.size() != running.size()) fail("a system thread was added during shutdown");
  for (const auto& record : ended) record->thread.join();
}

void HostKernel::set_base_priority_thread(int32_t increment) {
  // Context: passive. Locks: none. Blocks: never. The increment counts from
  // the nice value the thread had at its first call, one nice step per step
  // of increment, clamped to the nice range: 16 gives a receiver thread
  // nice -16 against its peers' 0, so it drains the socket ahead of bulk
  // work. Lowering a nice value needs privilege (CAP_SYS_NICE or
  // RLIMIT_NICE); without it the thread keeps its priority, which costs
  // latency under load but nothing else, so a refusal is not reported.
  HostThreadContext& self = this_thread_context();
  self.base_priority_increment = increment;
  const pid_t tid = ::gettid();
  if (!self.base_nice_known) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) return;
    self.base_nice = nice;
    self.base_nice_known = true;
  }
  const int target = std::clamp(self.base_nice - increment, kNiceMin, kNiceMax);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0) return;
  const int error = errno;
  if (error == EPERM || error == EACCES) return;
  debug_print("host kernel: cannot set the nice value of " + std::string(thread_name()) + ": " +
              std::system_category().message(error));
}

}  // namespace velto::platform
