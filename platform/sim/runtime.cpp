// The simulation's runtime: the baton that lets one thread run at a time, the
// seeded choice of who runs next, the virtual clock with its deadline heap,
// hang and livelock detection, the watchdog, the leak check at the end, and
// the failure report.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "platform/sim/sim_kernel.h"
#include "platform/sim/sim_thread.h"

namespace velto::platform::sim {

namespace {

thread_local SimThread* t_current = nullptr;
thread_local SimKernel* t_kernel = nullptr;

// The clock starts at a fixed, realistic system time so that absolute due
// times look like the real thing in traces.
constexpr int64_t kEpoch100ns = 133'800'000'000'000'000;
constexpr size_t kRecentTraceKept = 48;
// Under the priority schedule a thread that keeps the baton for this many
// scheduling points in a row drops below the others, as a time slice would
// end: a thread that polls without blocking must not starve the rest.
constexpr uint64_t kPrioritySlice = 1000;

uint64_t choose_seed(uint64_t requested) {
  if (requested != 0) return requested;
  if (const char* env = std::getenv("SIM_SEED"); env && *env) {
    return std::strtoull(env, nullptr, 0);
  }
  std::random_device device;
  return (uint64_t{device()} << 32) | device();
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ms_since_epoch(int64_t time_100ns) {
  return static_cast<double>(time_100ns - kEpoch100ns) / 10'000.0;
}

const char* wait_kind_name(WaitKind kind) {
  switch (kind) {
    case WaitKind::kNone:
      return "nothing";
    case WaitKind::kBaton:
      return "its first turn";
    case WaitKind::kEvent:
      return "event";
    case WaitKind::kThread:
      return "thread end";
    case WaitKind::kDelay:
      return "delay";
    case WaitKind::kSpinLock:
      return "spin lock";
    case WaitKind::kDpcQueue:
      return "DPC queue";
    case WaitKind::kDpcFlush:
      return "DPC flush";
    case WaitKind::kDatagram:
      return "datagram";
    case WaitKind::kFastMutex:
      return "fast mutex";
  }
  return "?";
}

std::string tag_text(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

}  // namespace

SimKernel::SimKernel(store::Store& registry, SimOptions options)
    : KernelBase(registry),
      options_(std::move(options)),
      seed_(choose_seed(options_.seed)),
      scheduler_random_(stream_seed(seed_, Stream::kScheduler)),
      fault_random_(stream_seed(seed_, Stream::kFaults)),
      network_(options_.host_ip),
      network_random_(stream_seed(seed_, Stream::kNetwork)) {
  choose_schedule(options_);
  now_100ns_ = kEpoch100ns;
  initialize_spin_lock(cancel_lock_, LockClass::kCancelSpinLock, "cancel spin lock");
  if (options_.announce_seed) {
    std::fprintf(stderr, "simulation seed %" PRIu64 ": replay with %s\n", seed_,
                 replay_hint().c_str());
  }

  Lock lock(mutex_);
  main_ = new_thread_locked("main");
  main_->runnable = true;
  main_->wait = WaitKind::kNone;
  running_ = main_;
  baton_holder_ = main_;
  t_current = main_;
  t_kernel = this;
  dpc_thread_ = new_thread_locked("dpc");
  start_thread_locked(
      dpc_thread_, [](void* self) { t_kernel->run_dpcs(static_cast<SimThread*>(self)); },
      dpc_thread_);
  last_progress_ms_ = wall_ms();
  watchdog_ = std::thread([this] { watchdog_main(); });
}

SimKernel::~SimKernel() {
  shutdown();
}

std::string SimKernel::replay_hint() const {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string hint = "SIM_SEED=" + std::to_string(seed_) + " " +
                     (error ? std::string("<test binary>") : exe.string());
  if (!options_.replay_filter.empty()) hint += " --gtest_filter=" + options_.replay_filter;
  return hint;
}

LinkFaults SimKernel::swarm_faults(bool beyond_envelope) {
  Lock lock(mutex_);
  return swarm_link_faults(fault_random_, beyond_envelope);
}

// The seed picks the schedule: three seeds in eight switch at random at a
// high rate to a random other thread, three in eight switch as often to the
// thread that has waited longest, and one in four runs a priority schedule
// with one to three change points within the first 16 to 8192 steps. The
// switching schedules find shallow races best (SimScheduler measures them on
// a two-thread lost update); the priority schedules reach orders that a
// random walk rarely takes in long runs. A fixed preempt_probability
// replaces the mix. Every draw is made whatever the mode, so that the mode
// does not shift the rest.
void SimKernel::choose_schedule(const SimOptions& options) {
  constexpr double kSwitch[] = {0.7, 0.85, 0.95};
  constexpr uint64_t kHorizon[] = {16, 128, 1024, 8192};
  constexpr ScheduleMode kModes[] = {
      ScheduleMode::kRandomSwitch,         ScheduleMode::kRandomSwitch,
      ScheduleMode::kRandomSwitch,         ScheduleMode::kFairSwitch,
      ScheduleMode::kFairSwitch,           ScheduleMode::kFairSwitch,
      ScheduleMode::kPriorityChangePoints, ScheduleMode::kPriorityChangePoints};
  Random swarm(stream_seed(seed_, Stream::kSwarm));
  mode_ = kModes[swarm.below(8)];
  switch_probability_ = kSwitch[swarm.below(3)];
  const uint64_t horizon = kHorizon[swarm.below(4)];
  const uint64_t count = 1 + swarm.below(3);
  for (uint64_t i = 0; i < count; ++i) change_points_.push_back(1 + swarm.below(horizon));
  std::sort(change_points_.begin(), change_points_.end());
  if (options.preempt_probability) {
    mode_ = ScheduleMode::kRandomSwitch;
    switch_probability_ = *options.preempt_probability;
  }
}

SimThread* SimKernel::new_thread_locked(const char* name) {
  auto thread = std::make_unique<SimThread>();
  thread->id = static_cast<int>(threads_.size());
  thread->name = name;
  thread->wait = WaitKind::kBaton;
  // Above every priority that a change point hands out.
  thread->schedule_priority = (uint64_t{1} << 32) + scheduler_random_.below(uint64_t{1} << 32);
  threads_.push_back(std::move(thread));
  return threads_.back().get();
}

// The new thread waits for its first turn before it touches anything, and
// hands the baton on when its routine returns.
void SimKernel::start_thread_locked(SimThread* thread, PKSTART_ROUTINE routine, void* context) {
  thread->runnable = true;
  thread->os_thread = std::thread([this, thread, routine, context] {
    {
      Lock lock(mutex_);
      t_current = thread;
      t_kernel = this;
      thread->baton.wait(lock, [&] { return running_ == thread; });
      thread->wait = WaitKind::kNone;
    }
    routine(context);
    Lock lock(mutex_);
    thread_exit_locked(lock, thread);
  });
}

SimThread* SimKernel::self_locked(const char* operation) {
  if (t_kernel != this || t_current == nullptr || running_ != t_current) {
    fail_locked(std::string(operation) + " called from a thread that the simulation does not run");
  }
  return t_current;
}

SimThread* SimKernel::enter_locked(Lock& lock, const char* operation) {
  SimThread* self = self_locked(operation);
  schedule_point(lock, self);
  lock.kernel_ = this;
  lock.self_ = self;
  return self;
}

void SimKernel::leave_locked(Lock& lock, SimThread* self) {
  if (running_ != self || shutting_down_) return;
  last_progress_ms_.store(wall_ms(), std::memory_order_relaxed);
  SimThread* next = pick_next_locked(self);
  if (next != self) switch_to_locked(lock, self, next);
}

CallLock::~CallLock() {
  if (kernel_ && owns_lock()) kernel_->leave_locked(*this, self_);
}

void SimKernel::count_step_locked() {
  if (++steps_ > options_.max_steps) fail_locked("livelock: the step bound was reached");
  last_progress_ms_.store(wall_ms(), std::memory_order_relaxed);
}

void SimKernel::hash_locked(uint64_t value) {
  uint64_t state = trace_hash_ ^ (value * 0x9E3779B97F4A7C15ull);
  trace_hash_ = splitmix64(state);
}

void SimKernel::trace_locked(std::string_view event) {
  for (char c : event) trace_hash_ = (trace_hash_ ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  trace_hash_ = (trace_hash_ ^ 0xFF) * 0x100000001B3ull;
  if (recent_trace_.size() == kRecentTraceKept) recent_trace_.pop_front();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%12.4f ms  ", ms_since_epoch(now_100ns_));
  recent_trace_.push_back(stamp + std::string(event));
}

void SimKernel::trace(std::string_view event) {
  Lock lock(mutex_);
  trace_locked(event);
}

size_t SimKernel::live_threads() {
  Lock lock(mutex_);
  size_t live = 0;
  for (const auto& t : threads_) live += !t->done && t.get() != main_ && t.get() != dpc_thread_;
  return live;
}

// --- scheduling ---------------------------------------------------------------

void SimKernel::schedule_point(Lock& lock, SimThread* self) {
  count_step_locked();
  SimThread* next = pick_next_locked(self);
  if (next != self) switch_to_locked(lock, self, next);
}

// Every decision goes into the trace hash by thread id, so two runs hash
// alike only when they chose the same threads in the same order.
SimThread* SimKernel::pick_next_locked(SimThread* self) {
  for (;;) {
    std::vector<SimThread*> runnable;
    for (const auto& t : threads_) {
      if (t->runnable) runnable.push_back(t.get());
    }
    if (!runnable.empty()) {
      SimThread* next = choose_locked(self, runnable);
      next->kept_baton = next == self ? self->kept_baton + 1 : 0;
      hash_locked(static_cast<uint64_t>(next->id));
      if (options_.record_schedule) schedule_.push_back(next->id);
      return next;
    }
    if (!advance_clock_locked()) {
      fail_locked("hang: every thread is blocked and no deadline is pending");
    }
  }
}

SimThread* SimKernel::choose_locked(SimThread* self, const std::vector<SimThread*>& runnable) {
  if (mode_ != ScheduleMode::kPriorityChangePoints) {
    const bool fair = mode_ == ScheduleMode::kFairSwitch;
    if (self->runnable &&
        (runnable.size() == 1 || !scheduler_random_.chance(switch_probability_))) {
      return self;
    }
    // A switch picks another thread: picking the running one again would
    // be no switch at all.
    std::vector<SimThread*> others;
    for (SimThread* t : runnable) {
      if (t != self) others.push_back(t);
    }
    if (!fair) return others[scheduler_random_.below(others.size())];
    return *std::min_element(others.begin(), others.end(), [](SimThread* a, SimThread* b) {
      return a->last_turn < b->last_turn;
    });
  }
  while (next_change_point_ < change_points_.size() &&
         steps_ >= change_points_[next_change_point_]) {
    self->schedule_priority = lowest_priority_--;
    ++next_change_point_;
  }
  if (self->runnable && self->kept_baton >= kPrioritySlice) {
    self->schedule_priority = lowest_priority_--;
  }
  return *std::max_element(runnable.begin(), runnable.end(), [](SimThread* a, SimThread* b) {
    return a->schedule_priority < b->schedule_priority;
  });
}

void SimKernel::switch_to_locked(Lock& lock, SimThread* self, SimThread* next) {
  trace_locked(self->name + " -> " + next->name);
  running_ = next;
  next->last_turn = ++hand_overs_;
  baton_holder_.store(next);
  next->baton.notify_one();
  self->baton.wait(lock, [&] { return running_ == self; });
  last_progress_ms_.store(wall_ms(), std::memory_order_relaxed);
}

// A block is a step of its own, whether or not another thread runs, so a
// loop of waits that never switch still meets the step bound.
NTSTATUS SimKernel::block_locked(Lock& lock, SimThread* self, WaitKind kind, const void* object,
                                 const char* what, std::optional<int64_t> deadline_100ns) {
  self->runnable = false;
  self->wait = kind;
  self->wait_object = object;
  self->wait_what = what;
  self->wait_since_100ns = now_100ns_;
  self->wait_order = ++wait_sequence_;
  self->wake_status = STATUS_SUCCESS;
  ++self->wait_generation;
  if (deadline_100ns) {
    push_deadline_locked(*deadline_100ns, Deadline::Kind::kWaitTimeout, self,
                         self->wait_generation);
  }
  count_step_locked();
  SimThread* next = pick_next_locked(self);
  if (next != self) switch_to_locked(lock, self, next);
  return self->wake_status;
}

void SimKernel::make_runnable_locked(SimThread* thread, NTSTATUS status) {
  ++thread->wait_generation;  // a timeout still in the heap is stale from now on
  thread->runnable = true;
  thread->wait = WaitKind::kNone;
  thread->wait_object = nullptr;
  thread->wake_status = status;
}

int SimKernel::wake_waiters_locked(WaitKind kind, const void* object, bool all, NTSTATUS status) {
  int woken = 0;
  for (;;) {
    SimThread* first = nullptr;
    for (const auto& t : threads_) {
      if (t->runnable || t->wait != kind || t->wait_object != object) continue;
      if (!first || t->wait_order < first->wait_order) first = t.get();
    }
    if (!first) return woken;
    make_runnable_locked(first, status);
    ++woken;
    if (!all) return woken;
  }
}

void SimKernel::thread_exit_locked(Lock& lock, SimThread* self) {
  if (!self->held.empty()) fail_locked(self->name + " ended while holding a spin lock");
  if (!self->fast_mutexes_held.empty()) {
    fail_locked(self->name + " ended while holding " + self->fast_mutexes_held.back()->name);
  }
  self->done = true;
  self->runnable = false;
  self->wait = WaitKind::kNone;
  trace_locked(self->name + " ends");
  wake_waiters_locked(WaitKind::kThread, self, true, STATUS_SUCCESS);
  count_step_locked();
  SimThread* next = pick_next_locked(self);
  running_ = next;
  next->last_turn = ++hand_overs_;
  baton_holder_.store(next);
  next->baton.notify_one();
  lock.unlock();
}

// --- virtual time ---------------------------------------------------------------

int64_t SimKernel::absolute_due_locked(int64_t due_time_100ns) const {
  return due_time_100ns < 0 ? now_100ns_ - due_time_100ns : due_time_100ns;
}

void SimKernel::push_deadline_locked(int64_t due_100ns, Deadline::Kind kind, const void* object,
                                     uint64_t generation) {
  deadlines_.push(Deadline{due_100ns, ++deadline_sequence_, kind, object, generation});
}

// A cancelled or re-armed timer and an ended wait leave their entries in the
// heap; they are dropped here unseen, so the clock never jumps to them.
bool SimKernel::stale_locked(const Deadline& deadline) const {
  switch (deadline.kind) {
    case Deadline::Kind::kWaitTimeout: {
      const auto* thread = static_cast<const SimThread*>(deadline.object);
      return thread->runnable || thread->done || thread->wait_generation != deadline.generation;
    }
    case Deadline::Kind::kTimer: {
      auto it = armed_timers_.find(reinterpret_cast<uintptr_t>(deadline.object));
      return it == armed_timers_.end() || it->second.generation != deadline.generation;
    }
    case Deadline::Kind::kDelivery:
    case Deadline::Kind::kClogRelease:
      return false;
  }
  return false;
}

bool SimKernel::advance_clock_locked() {
  while (!deadlines_.empty() && stale_locked(deadlines_.top())) deadlines_.pop();
  if (deadlines_.empty()) return false;
  now_100ns_ = std::max(now_100ns_, deadlines_.top().due_100ns);
  fire_due_locked();
  return true;
}

void SimKernel::fire_due_locked() {
  if (now_100ns_ - kEpoch100ns > options_.max_virtual_time_100ns) {
    fail_locked("livelock: the virtual time bound was reached");
  }
  while (!deadlines_.empty() && deadlines_.top().due_100ns <= now_100ns_) {
    const Deadline deadline = deadlines_.top();
    deadlines_.pop();
    if (!stale_locked(deadline)) fire_deadline_locked(deadline);
  }
}

void SimKernel::fire_deadline_locked(const Deadline& deadline) {
  switch (deadline.kind) {
    case Deadline::Kind::kWaitTimeout: {
      auto* thread = static_cast<SimThread*>(const_cast<void*>(deadline.object));
      const bool delay = thread->wait == WaitKind::kDelay;
      make_runnable_locked(thread, delay ? STATUS_SUCCESS : STATUS_TIMEOUT);
      return;
    }
    case Deadline::Kind::kTimer: {
      auto* timer = static_cast<KTIMER*>(const_cast<void*>(deadline.object));
      armed_timers_.erase(reinterpret_cast<uintptr_t>(timer));
      timer->inserted = false;
      trace_locked("timer fires");
      if (timer->dpc) insert_dpc_locked(*timer->dpc, nullptr, nullptr);
      return;
    }
    case Deadline::Kind::kDelivery:
      land_locked(network_.deliver(deadline.generation, now_100ns_));
      return;
    case Deadline::Kind::kClogRelease:
      land_locked(network_.release_clog(deadline.generation, now_100ns_));
      return;
  }
}

// Receivers on one endpoint may wait for different senders, so a landing
// wakes them all and each looks for its own datagram.
void SimKernel::land_locked(const SimNetwork::Landing& landing) {
  for (Endpoint* endpoint : landing.endpoints) {
    wake_waiters_locked(WaitKind::kDatagram, endpoint, true, STATUS_SUCCESS);
  }
  if (landing.release) {
    push_deadline_locked(landing.release->second, Deadline::Kind::kClogRelease, nullptr,
                         landing.release->first);
  }
}

// --- checks and the failure report ----------------------------------------------

void SimKernel::require_can_wait_locked(SimThread* self, const char* operation) {
  if (!self->held.empty()) {
    fail_locked(discipline::wait_while_holding(self->name, operation, self->held.back()->name));
  }
  if (self->irql >= KIRQL::DISPATCH_LEVEL) {
    fail_locked(discipline::wait_at_dpc_level(self->name, operation));
  }
}

void SimKernel::require_passive_locked(SimThread* self, const char* operation) {
  if (!self->held.empty()) {
    fail_locked(
        discipline::passive_only_while_holding(self->name, operation, self->held.back()->name));
  }
  if (self->irql >= KIRQL::DISPATCH_LEVEL) {
    fail_locked(discipline::passive_only_at_dpc_level(self->name, operation));
  }
}

// Every thread with its real state: a thread that blocked is shown blocked
// with what it waits on, even when it was the last to run.
std::string SimKernel::report_locked(std::string_view what) {
  std::ostringstream out;
  out << "simulation failure: " << what << "\n";
  out << "  seed " << seed_ << " (replay with " << replay_hint() << ")\n";
  out << "  virtual time " << ms_since_epoch(now_100ns_) << " ms, step " << steps_
      << "\n  threads:\n";
  for (const auto& t : threads_) {
    out << "    #" << t->id << " " << t->name << ": ";
    if (t->done) {
      out << "ended";
    } else if (!t->runnable) {
      out << "blocked on " << wait_kind_name(t->wait) << " '" << t->wait_what << "' since "
          << ms_since_epoch(t->wait_since_100ns) << " ms (for "
          << static_cast<double>(now_100ns_ - t->wait_since_100ns) / 10'000.0 << " ms)";
    } else {
      out << (t.get() == running_ ? "running" : "runnable");
    }
    if (t->irql >= KIRQL::DISPATCH_LEVEL) out << ", at DISPATCH_LEVEL";
    for (const KSPIN_LOCK* held : t->held) out << ", holds " << held->name;
    for (const FAST_MUTEX* held : t->fast_mutexes_held) out << ", holds " << held->name;
    if (t.get() == running_ && !t->runnable && !t->done) out << " (the last to run)";
    if (t->handle_open && t->done) out << " (its reference is still open)";
    out << "\n";
  }
  out << "  recent trace:\n";
  for (const auto& line : recent_trace_) out << "    " << line << "\n";
  return out.str();
}

void SimKernel::fail_locked(std::string_view what) {
  const std::string report = report_locked(what);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

void SimKernel::fail(std::string_view what) {
  // Reached from the shared kernel code, which may or may not be inside a
  // runtime call; the baton holder is the only thread running either way.
  Lock lock(mutex_, std::try_to_lock);
  fail_locked(what);
}

// Progress is any kernel call. The baton holder's SimThread lives until the
// kernel ends and its name never changes, so the watchdog may read it
// without the runtime lock (which a stuck holder might hold).
void SimKernel::watchdog_main() {
  std::unique_lock lock(watchdog_mutex_);
  while (!watchdog_stop_.load()) {
    watchdog_wake_.wait_for(lock, std::chrono::milliseconds(50));
    const int64_t idle = wall_ms() - last_progress_ms_.load(std::memory_order_relaxed);
    if (idle <= options_.watchdog_ms || watchdog_stop_.load()) continue;
    const SimThread* holder = baton_holder_.load();
    std::fprintf(stderr,
                 "simulation failure: %s, which holds the baton, made no kernel call for %" PRId64
                 " ms of wall-clock time (a raw sleep, socket or foreign lock?)\n  seed %" PRIu64
                 " (replay with %s)\n",
                 holder ? holder->name.c_str() : "no thread", idle, seed_, replay_hint().c_str());
    std::fflush(stderr);
    std::abort();
  }
}

// What a run left behind: pool blocks of any tag, armed timers, and thread
// references that no one closed.
std::string SimKernel::leaks_locked() {
  std::string leaks;
  const auto note = [&leaks](const std::string& what) {
    leaks += (leaks.empty() ? "" : ", ") + what;
  };
  for (const auto& [tag, count] : live_pool_blocks_by_tag()) {
    note(std::to_string(count) + " pool block(s) of tag '" + tag_text(tag) + "'");
  }
  if (!armed_timers_.empty()) note(std::to_string(armed_timers_.size()) + " armed timer(s)");
  for (const auto& t : threads_) {
    if (t->handle_open) note("an open reference to thread " + t->name);
  }
  return leaks;
}

// The test's thread ends the run: the DPC worker is told to stop, every other
// thread must already have ended, nothing may be left behind, and the real
// threads are joined.
void SimKernel::shutdown() {
  Lock lock(mutex_);
  SimThread* self = self_locked("shutdown");
  shutting_down_ = true;
  wake_waiters_locked(WaitKind::kDpcQueue, nullptr, true, STATUS_SUCCESS);
  while (!dpc_thread_->done) {
    (void)block_locked(lock, self, WaitKind::kThread, dpc_thread_, "the DPC worker", std::nullopt);
  }
  for (const auto& t : threads_) {
    if (t.get() != main_ && !t->done) fail_locked("thread " + t->name + " still runs at shutdown");
  }
  if (leak_check_) {
    if (const std::string leaks = leaks_locked(); !leaks.empty()) {
      fail_locked("leak: the run ends with " + leaks);
    }
  }
  running_ = nullptr;
  baton_holder_.store(nullptr);
  t_current = nullptr;
  t_kernel = nullptr;
  lock.unlock();
  for (const auto& t : threads_) {
    if (t->os_thread.joinable()) t->os_thread.join();
  }
  {
    std::lock_guard guard(watchdog_mutex_);
    watchdog_stop_ = true;
  }
  watchdog_wake_.notify_all();
  watchdog_.join();
}

}  // namespace velto::platform::sim
