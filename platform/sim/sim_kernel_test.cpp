// The simulation kernel's own guarantees: virtual time, replay by seed, a
// schedule that finds races, hang, leak and discipline detection, the
// semantics of events, DPCs and timers, pool accounting and fault injection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/sim/testing.h"

namespace velto::platform::sim {
namespace {

using ::testing::ElementsAre;

// --- virtual time --------------------------------------------------------------

TEST_F(SimTest, DelaysRunOnVirtualTime) {
  const int64_t start = kernel().query_system_time();
  const uint64_t steps_before = kernel().steps();
  // The open handshake's longest schedule: 11 x (50 ms + 100 x 20 ms).
  for (int attempt = 0; attempt < 11; ++attempt) {
    EXPECT_EQ(kernel().delay_execution_thread(relative_ms(50)), STATUS_SUCCESS);
    for (int poll = 0; poll < 100; ++poll) {
      ASSERT_EQ(kernel().delay_execution_thread(relative_ms(20)), STATUS_SUCCESS);
    }
  }
  EXPECT_EQ(kernel().query_system_time() - start, 22'550 * 10'000);
  // Each delay is one jump of the clock, not a wait: the cost is a handful of
  // steps per delay, whatever the delay's length (bench/ measures the time).
  EXPECT_LT(kernel().steps() - steps_before, 11u * 101u * 4u);
}

struct TimedWaiter {
  Kernel* kernel;
  KEVENT* event;
  NTSTATUS result = STATUS_PENDING;
  int64_t woke_at = 0;
};

void timed_waiter(void* context) {
  auto* w = static_cast<TimedWaiter*>(context);
  w->result = w->kernel->wait_for_single_object(*w->event, relative_ms(200));
  w->woke_at = w->kernel->query_system_time();
}

TEST_F(SimTest, TimedWaitEndsWithTimeoutAtItsDeadline) {
  KEVENT never;
  kernel().initialize_event(never, EVENT_TYPE::NotificationEvent, false, "never");
  TimedWaiter w{&kernel(), &never};
  const int64_t start = kernel().query_system_time();
  KTHREAD* thread = nullptr;
  ASSERT_EQ(kernel().create_system_thread(timed_waiter, &w, "waiter", &thread), STATUS_SUCCESS);
  ASSERT_EQ(kernel().wait_for_thread(thread, std::nullopt), STATUS_SUCCESS);
  kernel().close_thread(thread);
  EXPECT_EQ(w.result, STATUS_TIMEOUT);
  EXPECT_EQ(w.woke_at - start, 200 * 10'000);
}

void log_timer_dpc(KDPC*, void* context, void*, void*) {
  ++*static_cast<int*>(context);
}

// A stall is a busy wait: the clock runs on by the stall and what falls due
// meanwhile is released, while the caller keeps the baton.
TEST_F(SimTest, StallAdvancesTheClockByItsLength) {
  int fired = 0;
  KDPC dpc;
  KTIMER timer;
  kernel().initialize_dpc(dpc, log_timer_dpc, &fired, "stall dpc");
  kernel().initialize_timer(timer);
  const int64_t start = kernel().query_system_time();
  kernel().set_timer(timer, relative_us(500), &dpc);
  kernel().stall_execution_processor(1500);
  EXPECT_EQ(kernel().query_system_time() - start, 1500 * 10);
  EXPECT_FALSE(kernel().cancel_timer(timer));  // it expired during the stall
  kernel().flush_queued_dpcs();
  EXPECT_EQ(fired, 1);
}

// --- replay ------------------------------------------------------------------------

struct Workload {
  Kernel* kernel = nullptr;
  KSPIN_LOCK lock;
  KEVENT go;
  KDPC dpc;
  KTIMER timer;
  std::vector<int> order;  // under lock
  int dpc_runs = 0;
};

void workload_thread(void* context) {
  auto* w = static_cast<Workload*>(context);
  (void)w->kernel->wait_for_single_object(w->go, std::nullopt);
  for (int i = 0; i < 20; ++i) {
    const KIRQL irql = w->kernel->acquire_spin_lock(w->lock);
    w->order.push_back(static_cast<int>(w->order.size()));
    w->kernel->release_spin_lock(w->lock, irql);
    (void)w->kernel->delay_execution_thread(relative_ms(1 + i % 3));
    w->kernel->insert_queue_dpc(w->dpc, nullptr, nullptr);
  }
}

void workload_dpc(KDPC*, void* context, void*, void*) {
  auto* w = static_cast<Workload*>(context);
  ++w->dpc_runs;
  w->kernel->set_timer(w->timer, relative_ms(5), nullptr);
}

uint64_t run_workload(uint64_t seed) {
  auto store = store::Store::open(":memory:");
  SimKernel kernel(store, SimOptions{.seed = seed});
  Workload w;
  w.kernel = &kernel;
  kernel.initialize_spin_lock(w.lock, LockClass::kUnclassified, "workload lock");
  kernel.initialize_event(w.go, EVENT_TYPE::NotificationEvent, false, "go");
  kernel.initialize_dpc(w.dpc, workload_dpc, &w, "workload dpc");
  kernel.initialize_timer(w.timer);
  std::vector<KTHREAD*> threads(4);
  for (auto& t : threads)
    EXPECT_EQ(kernel.create_system_thread(workload_thread, &w, "worker", &t), STATUS_SUCCESS);
  kernel.set_event(w.go, 0);
  for (auto* t : threads) {
    EXPECT_EQ(kernel.wait_for_thread(t, std::nullopt), STATUS_SUCCESS);
    kernel.close_thread(t);
  }
  kernel.cancel_timer(w.timer);
  EXPECT_EQ(w.order.size(), 80u);
  return kernel.trace_hash();
}

TEST(SimReplay, SameSeedGivesSameTraceAndOtherSeedsDiffer) {
  for (uint64_t seed : {1ull, 42ull, 0xDEADBEEFull}) {
    SCOPED_TRACE(testing::Message() << "SIM_SEED=" << seed);
    EXPECT_EQ(run_workload(seed), run_workload(seed));
  }
  EXPECT_NE(run_workload(1), run_workload(2));
}

struct Yielder {
  Kernel* kernel = nullptr;
};

void yield_a_few_times(void* context) {
  auto* y = static_cast<Yielder*>(context);
  for (int i = 0; i < 4; ++i) (void)y->kernel->query_system_time();
}

// Threads of one name: a hash of names would not tell their orders apart.
std::pair<std::vector<int>, uint64_t> schedule_and_hash(uint64_t seed) {
  auto store = store::Store::open(":memory:");
  SimOptions options = sweep_options(seed);
  options.record_schedule = true;
  SimKernel kernel(store, options);
  Yielder y{&kernel};
  KTHREAD* threads[3];
  for (auto*& t : threads) {
    EXPECT_EQ(kernel.create_system_thread(yield_a_few_times, &y, "worker", &t), STATUS_SUCCESS);
  }
  for (auto* t : threads) {
    EXPECT_EQ(kernel.wait_for_thread(t, std::nullopt), STATUS_SUCCESS);
    kernel.close_thread(t);
  }
  return {kernel.schedule(), kernel.trace_hash()};
}

TEST(SimReplay, DifferentSchedulesHashApartAndTheSameScheduleAlike) {
  std::map<std::vector<int>, uint64_t> hash_of;
  std::set<uint64_t> hashes;
  const auto [first, last] = seed_range(1, 300);
  for (uint64_t seed = first; seed <= last; ++seed) {
    const auto [schedule, hash] = schedule_and_hash(seed);
    EXPECT_EQ(schedule_and_hash(seed).second, hash) << "SIM_SEED=" << seed;
    auto [it, fresh] = hash_of.emplace(schedule, hash);
    if (!fresh) {
      EXPECT_EQ(it->second, hash) << "SIM_SEED=" << seed;
    }
    hashes.insert(hash);
  }
  EXPECT_EQ(hashes.size(), hash_of.size());
  if (last - first > 100) {
    EXPECT_GT(hash_of.size(), 100u);
  }
}

// --- preemption ------------------------------------------------------------------

// Two threads each read a shared int, make one kernel call, and write it back
// plus one: the update is lost when the other thread runs in between.
struct LostUpdate {
  Kernel* kernel = nullptr;
  int value = 0;
};

void increment_with_a_call_between(void* context) {
  auto* u = static_cast<LostUpdate*>(context);
  const int read = u->value;
  (void)u->kernel->current_irql();
  u->value = read + 1;
}

bool lost_update_shows(uint64_t seed, ScheduleMode* mode) {
  auto store = store::Store::open(":memory:");
  SimKernel kernel(store, sweep_options(seed));
  *mode = kernel.schedule_mode();
  LostUpdate u{&kernel};
  KTHREAD* threads[2];
  for (auto*& t : threads) {
    EXPECT_EQ(kernel.create_system_thread(increment_with_a_call_between, &u, "incrementer", &t),
              STATUS_SUCCESS);
  }
  for (auto* t : threads) {
    EXPECT_EQ(kernel.wait_for_thread(t, std::nullopt), STATUS_SUCCESS);
    kernel.close_thread(t);
  }
  return u.value != 2;
}

// The seed's schedule mix must keep finding shallow races: this one shows
// in at least a third of the seeds.
TEST(SimScheduler, ATwoThreadLostUpdateShowsInAThirdOfTheSeeds) {
  const auto [first, last] = seed_range(1, 300);
  int found[3] = {}, runs[3] = {};
  for (uint64_t seed = first; seed <= last; ++seed) {
    ScheduleMode mode{};
    const bool shows = lost_update_shows(seed, &mode);
    found[static_cast<int>(mode)] += shows;
    ++runs[static_cast<int>(mode)];
  }
  const int total = runs[0] + runs[1] + runs[2];
  const int all = found[0] + found[1] + found[2];
  std::printf(
      "lost update found in %d of %d seeds (random switching %d of %d, fair switching %d "
      "of %d, priority %d of %d)\n",
      all, total, found[0], runs[0], found[1], runs[1], found[2], runs[2]);
  EXPECT_GE(3 * all, total);
}

// With preemption off a thread runs until it blocks, so the race never shows:
// the rate above comes from the schedule, not from the workload.
TEST(SimScheduler, WithoutPreemptionTheLostUpdateNeverShows) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    auto store = store::Store::open(":memory:");
    SimOptions options = sweep_options(seed);
    options.preempt_probability = 0.0;
    SimKernel kernel(store, options);
    LostUpdate u{&kernel};
    KTHREAD* threads[2];
    for (auto*& t : threads) {
      ASSERT_EQ(kernel.create_system_thread(increment_with_a_call_between, &u, "incrementer", &t),
                STATUS_SUCCESS);
    }
    for (auto* t : threads) {
      ASSERT_EQ(kernel.wait_for_thread(t, std::nullopt), STATUS_SUCCESS);
      kernel.close_thread(t);
    }
    EXPECT_EQ(u.value, 2) << kernel.replay_hint();
  }
}

// Progress is any kernel call: a thread that keeps calling the kernel for
// three times the watchdog's limit is not stuck. A watchdog that took it for
// stuck would abort the process, so the run goes in a child that must end
// normally.
TEST(SimWatchdog, AThreadThatKeepsCallingTheKernelIsNotIdle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto store = store::Store::open(":memory:");
        SimOptions options = sweep_options(5);
        options.watchdog_ms = 200;
        SimKernel kernel(store, options);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        for (int i = 0; i < 10'000'000 && std::chrono::steady_clock::now() < end; ++i) {
          (void)kernel.current_irql();
        }
        std::fprintf(stderr, "calls went on for 600 ms\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "calls went on for 600 ms");
}

TEST_F(SimTest, TheReplayCommandNamesTheSeedTheBinaryAndTheTest) {
  const std::string hint = kernel().replay_hint();
  EXPECT_THAT(hint, ::testing::StartsWith("SIM_SEED=" + std::to_string(kernel().seed()) + " /"));
  EXPECT_THAT(hint, ::testing::HasSubstr("sim_kernel_test --gtest_filter=SimTest."
                                         "TheReplayCommandNamesTheSeedTheBinaryAndTheTest"));
}

// One kernel per thread at a time, so this one is not inside the fixture.
TEST(SimSeed, EachKernelPrintsItsReplayCommandOnceAtTheStart) {
  ::testing::internal::CaptureStderr();
  {
    auto store = store::Store::open(":memory:");
    SimKernel other(store, SimOptions{.seed = 123, .replay_filter = "Suite.Name"});
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, ::testing::MatchesRegex(
                           "simulation seed 123: replay with SIM_SEED=123 /.*sim_kernel_test "
                           "--gtest_filter=Suite.Name\n"));
}

// --- hangs and discipline ------------------------------------------------------------

void dpc_that_waits(KDPC*, void* context, void*, void*) {
  auto* kernel = static_cast<Kernel*>(context);
  (void)kernel->delay_execution_thread(relative_ms(1));
}

constexpr uint32_t kLeakTag = make_pool_tag("Leak");

NTSTATUS leaking_entry(DRIVER_OBJECT* driver, const UNICODE_STRING*) {
  (void)driver->kernel->allocate_pool_with_tag(POOL_TYPE::NonPagedPool, 8, kLeakTag);
  driver->DriverUnload = [](DRIVER_OBJECT*) {};
  return STATUS_SUCCESS;
}

struct Waiting {
  Kernel* kernel = nullptr;
  KEVENT* event = nullptr;
};

void wait_forever(void* context) {
  auto* w = static_cast<Waiting*>(context);
  (void)w->kernel->wait_for_single_object(*w->event, std::nullopt);
}

void return_at_once(void*) {}

std::mutex g_foreign_lock;  // a lock that the simulation does not know

void block_on_a_foreign_lock(void* context) {
  (void)static_cast<Kernel*>(context)->current_irql();
  const std::lock_guard guard(g_foreign_lock);
}

void dpc_that_opens_a_transport(KDPC*, void* context, void*, void*) {
  TransportAddress* address = nullptr;
  (void)static_cast<Kernel*>(context)->open_transport_address(519, &address);
}

KSPIN_LOCK* pool_lock(SimKernel& kernel, const char* name) {
  auto* lock = static_cast<KSPIN_LOCK*>(
      kernel.allocate_pool_with_tag(POOL_TYPE::NonPagedPool, sizeof(KSPIN_LOCK), 1));
  new (lock) KSPIN_LOCK{};
  kernel.initialize_spin_lock(*lock, LockClass::kUnclassified, name);
  return lock;
}

void take_pair(SimKernel& kernel, KSPIN_LOCK& outer, KSPIN_LOCK& inner) {
  const KIRQL a = kernel.acquire_spin_lock(outer);
  const KIRQL b = kernel.acquire_spin_lock(inner);
  kernel.release_spin_lock(inner, b);
  kernel.release_spin_lock(outer, a);
}

// A run that breaks a rule, and what the report must say about it.
struct Violation {
  const char* name;
  void (*run)(SimKernel& kernel);
  const char* report;
  uint64_t max_steps = 0;  // 0: the default bounds
  int watchdog_ms = 0;
};

const Violation kViolations[] = {
    {"HangShowsEveryThreadWithWhatItWaitsOn",
     [](SimKernel& kernel) {
       auto* w = new Waiting{&kernel, new KEVENT};
       kernel.initialize_event(*w->event, EVENT_TYPE::NotificationEvent, false, "the reply event");
       KTHREAD* reader = nullptr;
       (void)kernel.create_system_thread(wait_forever, w, "reader", &reader);
       (void)kernel.wait_for_thread(reader, std::nullopt);
     },
     "hang(.|\n)*seed 99 \\(replay with SIM_SEED=99 (.|\n)*"
     "#0 main: blocked on thread end 'reader' since [0-9.]+ ms \\(for(.|\n)*"
     "#1 dpc: blocked on DPC queue 'idle'(.|\n)*"
     "#2 reader: blocked on event 'the reply event' since"},
    {"WatchdogNamesTheBatonHolder",
     [](SimKernel& kernel) {
       g_foreign_lock.lock();
       KTHREAD* stuck = nullptr;
       (void)kernel.create_system_thread(block_on_a_foreign_lock, &kernel, "stuck worker", &stuck);
       (void)kernel.wait_for_thread(stuck, std::nullopt);
     },
     "stuck worker, which holds the baton, made no kernel call for [0-9]+ ms(.|\n)*SIM_SEED=99", 0,
     200},
    {"DelaysThatNeverSwitchMeetTheStepBound",
     [](SimKernel& kernel) {
       for (int i = 0; i < 2000; ++i) (void)kernel.delay_execution_thread(relative_ms(1));
     },
     "livelock: the step bound was reached", 1000},
    {"ACancelledFarTimerLeavesAHangAHang",
     [](SimKernel& kernel) {
       KTIMER timer;
       kernel.initialize_timer(timer);
       kernel.set_timer(timer, -2ll * 24 * 3600 * 10'000'000, nullptr);  // two days out
       kernel.cancel_timer(timer);
       KEVENT never;
       kernel.initialize_event(never, EVENT_TYPE::NotificationEvent, false, "never");
       (void)kernel.wait_for_single_object(never, std::nullopt);
     },
     "hang: every thread is blocked(.|\n)*virtual time 0 ms"},
    {"WaitingWhileHoldingASpinLock",
     [](SimKernel& kernel) {
       KSPIN_LOCK lock;
       kernel.initialize_spin_lock(lock, LockClass::kPortLock, "PortLock");
       (void)kernel.acquire_spin_lock(lock);
       (void)kernel.delay_execution_thread(relative_ms(1));
     },
     "main waits \\(delay\\) while holding PortLock"},
    {"PortLockAfterTheCancelSpinLock",
     [](SimKernel& kernel) {
       KSPIN_LOCK port_lock;
       kernel.initialize_spin_lock(port_lock, LockClass::kPortLock, "PortLock");
       (void)kernel.acquire_cancel_spin_lock();
       (void)kernel.acquire_spin_lock(port_lock);
     },
     "lock order: main takes PortLock while holding cancel spin lock"},
    {"ALockOrderCycleOfThreeUnclassifiedLocks",
     [](SimKernel& kernel) {
       KSPIN_LOCK a, b, c;
       kernel.initialize_spin_lock(a, LockClass::kUnclassified, "lock A");
       kernel.initialize_spin_lock(b, LockClass::kUnclassified, "lock B");
       kernel.initialize_spin_lock(c, LockClass::kUnclassified, "lock C");
       take_pair(kernel, a, b);
       take_pair(kernel, b, c);
       take_pair(kernel, c, a);
     },
     "lock order: main takes lock A while holding lock C, which closes the cycle "
     "lock A -> lock B -> lock C -> lock A"},
    {"ReleaseToTheWrongLevel",
     [](SimKernel& kernel) {
       KSPIN_LOCK lock;
       kernel.initialize_spin_lock(lock, LockClass::kUnclassified, "the lock");
       (void)kernel.acquire_spin_lock(lock);
       kernel.release_spin_lock(lock, KIRQL::DISPATCH_LEVEL);
     },
     "main releases the lock to DISPATCH_LEVEL, but its acquire raised from PASSIVE_LEVEL"},
    {"AThreadCreatedUnderASpinLock",
     [](SimKernel& kernel) {
       KSPIN_LOCK lock;
       kernel.initialize_spin_lock(lock, LockClass::kOutQueueLock, "OutQueueLock");
       (void)kernel.acquire_spin_lock(lock);
       KTHREAD* thread = nullptr;
       (void)kernel.create_system_thread(return_at_once, nullptr, "late", &thread);
     },
     "main creates a thread while holding OutQueueLock"},
    {"ATransportOpenedAtDpcLevel",
     [](SimKernel& kernel) {
       KDPC dpc;
       kernel.initialize_dpc(dpc, dpc_that_opens_a_transport, &kernel, "opening dpc");
       kernel.insert_queue_dpc(dpc, nullptr, nullptr);
       kernel.flush_queued_dpcs();
     },
     "dpc opens a transport address at DPC level"},
    {"WaitingInADpc",
     [](SimKernel& kernel) {
       KDPC dpc;
       kernel.initialize_dpc(dpc, dpc_that_waits, &kernel, "waiting dpc");
       kernel.insert_queue_dpc(dpc, nullptr, nullptr);
       (void)kernel.delay_execution_thread(relative_ms(10));
     },
     "dpc waits \\(delay\\) at DPC level"},
    {"FreeingMemoryThatHoldsAnArmedTimer",
     [](SimKernel& kernel) {
       auto* timer = static_cast<KTIMER*>(
           kernel.allocate_pool_with_tag(POOL_TYPE::NonPagedPool, sizeof(KTIMER), 1));
       new (timer) KTIMER{};
       kernel.set_timer(*timer, relative_ms(10), nullptr);
       kernel.free_pool(timer);
     },
     "freed memory holds an armed timer"},
    {"FreeingTheDpcOfAnArmedTimer",
     [](SimKernel& kernel) {
       auto* dpc = static_cast<KDPC*>(
           kernel.allocate_pool_with_tag(POOL_TYPE::NonPagedPool, sizeof(KDPC), 1));
       kernel.initialize_dpc(*dpc, log_timer_dpc, nullptr, "timer dpc");
       KTIMER timer;
       kernel.initialize_timer(timer);
       kernel.set_timer(timer, relative_ms(10), dpc);
       kernel.free_pool(dpc);
     },
     "freed memory holds timer dpc, the DPC of an armed timer"},
    {"FreeingAnEventAThreadWaitsOn",
     [](SimKernel& kernel) {
       auto* event = static_cast<KEVENT*>(
           kernel.allocate_pool_with_tag(POOL_TYPE::NonPagedPool, sizeof(KEVENT), 1));
       new (event) KEVENT{};
       kernel.initialize_event(*event, EVENT_TYPE::NotificationEvent, false, "pool event");
       KTHREAD* waiter = nullptr;
       (void)kernel.create_system_thread(wait_forever, new Waiting{&kernel, event}, "waiter",
                                         &waiter);
       (void)kernel.delay_execution_thread(relative_ms(1));  // the waiter waits by now
       kernel.free_pool(event);
     },
     "freed memory holds event 'pool event', which waiter waits on"},
    {"FreeingAHeldSpinLock",
     [](SimKernel& kernel) {
       KSPIN_LOCK* lock = pool_lock(kernel, "pool lock");
       (void)kernel.acquire_spin_lock(*lock);
       kernel.free_pool(lock);
     },
     "freed memory holds pool lock, which main holds"},
    {"LeavingPoolBlocksAtTheEnd",
     [](SimKernel& kernel) {
       (void)kernel.allocate_pool_with_tag(POOL_TYPE::NonPagedPool, 8, kLeakTag);
     },
     "leak: the run ends with 1 pool block\\(s\\) of tag 'Leak'"},
    {"LeavingATimerArmedAtTheEnd",
     [](SimKernel& kernel) {
       static KTIMER timer;
       kernel.initialize_timer(timer);
       kernel.set_timer(timer, relative_ms(10), nullptr);
     },
     "leak: the run ends with 1 armed timer"},
    {"LeavingAThreadReferenceOpenAtTheEnd",
     [](SimKernel& kernel) {
       KTHREAD* quick = nullptr;
       (void)kernel.create_system_thread(return_at_once, nullptr, "quick", &quick);
       (void)kernel.wait_for_thread(quick, std::nullopt);
     },
     "leak: the run ends with an open reference to thread quick"},
    {"DriverLeavingPoolBlocksAtUnload",
     [](SimKernel& kernel) {
       NTSTATUS status = STATUS_SUCCESS;
       kernel.unload_driver(kernel.load_driver(u"Leaky", u"", leaking_entry, &status, kLeakTag));
     },
     "Leaky left 1 pool block\\(s\\) after unload"},
};

class SimFailureDeathTest : public ::testing::TestWithParam<Violation> {};

TEST_P(SimFailureDeathTest, IsReportedWithWhatHappened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto store = store::Store::open(":memory:");
        SimOptions options{.seed = 99};
        if (GetParam().max_steps) options.max_steps = GetParam().max_steps;
        if (GetParam().watchdog_ms) options.watchdog_ms = GetParam().watchdog_ms;
        SimKernel kernel(store, options);
        GetParam().run(kernel);
      },
      GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Sim, SimFailureDeathTest, ::testing::ValuesIn(kViolations),
                         [](const auto& info) { return std::string(info.param.name); });

// --- events, DPCs and timers -----------------------------------------------------------

struct EventWaiters {
  Kernel* kernel = nullptr;
  KEVENT event;
  int woken = 0;
};

void event_waiter(void* context) {
  auto* w = static_cast<EventWaiters*>(context);
  if (w->kernel->wait_for_single_object(w->event, relative_ms(100)) == STATUS_SUCCESS) ++w->woken;
}

int woken_by_one_set(SimKernel& kernel, EVENT_TYPE type) {
  EventWaiters w;
  w.kernel = &kernel;
  kernel.initialize_event(w.event, type, false, "event");
  KTHREAD* threads[3];
  for (auto*& t : threads)
    EXPECT_EQ(kernel.create_system_thread(event_waiter, &w, "waiter", &t), STATUS_SUCCESS);
  (void)kernel.delay_execution_thread(relative_ms(10));  // every waiter is waiting by now
  kernel.set_event(w.event, 0);
  for (auto* t : threads) {
    EXPECT_EQ(kernel.wait_for_thread(t, std::nullopt), STATUS_SUCCESS);
    kernel.close_thread(t);
  }
  return w.woken;
}

TEST_F(SimTest, SynchronizationEventReleasesOneWaiterNotificationEventAll) {
  EXPECT_EQ(woken_by_one_set(kernel(), EVENT_TYPE::SynchronizationEvent), 1);
  EXPECT_EQ(woken_by_one_set(kernel(), EVENT_TYPE::NotificationEvent), 3);
}

struct DpcLog {
  Kernel* kernel = nullptr;
  std::vector<int64_t> runs;  // virtual times
};

void log_dpc(KDPC*, void* context, void*, void*) {
  auto* log = static_cast<DpcLog*>(context);
  log->runs.push_back(log->kernel->query_system_time());
}

// What a DPC routine sees when it queues and removes another DPC. The one
// DPC worker is busy running this routine, so the other cannot run in
// between, whatever the schedule.
struct DpcQueueing {
  Kernel* kernel = nullptr;
  KDPC* other = nullptr;
  std::vector<bool> results;
};

void queue_twice_then_remove(KDPC*, void* context, void*, void*) {
  auto* q = static_cast<DpcQueueing*>(context);
  q->results.push_back(q->kernel->insert_queue_dpc(*q->other, nullptr, nullptr));
  q->results.push_back(q->kernel->insert_queue_dpc(*q->other, nullptr, nullptr));
  q->results.push_back(q->kernel->remove_queue_dpc(*q->other));
  q->results.push_back(q->kernel->remove_queue_dpc(*q->other));
  q->results.push_back(q->kernel->insert_queue_dpc(*q->other, nullptr, nullptr));
}

TEST_F(SimTest, DpcInsertCoalescesAndRemoveTakesItBack) {
  DpcLog log;
  log.kernel = &kernel();
  KDPC logged, driver;
  DpcQueueing q{&kernel(), &logged};
  kernel().initialize_dpc(logged, log_dpc, &log, "log");
  kernel().initialize_dpc(driver, queue_twice_then_remove, &q, "driver");
  EXPECT_TRUE(kernel().insert_queue_dpc(driver, nullptr, nullptr));
  kernel().flush_queued_dpcs();  // the driver DPC, which queued the logged one
  kernel().flush_queued_dpcs();  // and the logged one
  EXPECT_THAT(q.results, ElementsAre(true, false, true, false, true));
  EXPECT_EQ(log.runs.size(), 1u);
}

// A DPC routine may wait with a zero timeout: it only looks.
struct ZeroWaits {
  Kernel* kernel = nullptr;
  KEVENT event;
  KTHREAD* thread = nullptr;
  NTSTATUS on_event = STATUS_PENDING;
  NTSTATUS on_thread = STATUS_PENDING;
};

void wait_with_zero_timeouts(KDPC*, void* context, void*, void*) {
  auto* z = static_cast<ZeroWaits*>(context);
  z->on_event = z->kernel->wait_for_single_object(z->event, 0);
  z->on_thread = z->kernel->wait_for_thread(z->thread, 0);
}

TEST_F(SimTest, ZeroTimeoutWaitsAreAllowedAtDpcLevel) {
  ZeroWaits z{&kernel()};
  kernel().initialize_event(z.event, EVENT_TYPE::NotificationEvent, false, "unset");
  ASSERT_EQ(kernel().create_system_thread(return_at_once, nullptr, "quick", &z.thread),
            STATUS_SUCCESS);
  ASSERT_EQ(kernel().wait_for_thread(z.thread, std::nullopt), STATUS_SUCCESS);
  KDPC dpc;
  kernel().initialize_dpc(dpc, wait_with_zero_timeouts, &z, "looking dpc");
  kernel().insert_queue_dpc(dpc, nullptr, nullptr);
  kernel().flush_queued_dpcs();
  kernel().close_thread(z.thread);
  EXPECT_EQ(z.on_event, STATUS_TIMEOUT);
  EXPECT_EQ(z.on_thread, STATUS_SUCCESS);
}

// A DPC that queues itself again on every run until told to stop: a flush
// that waited for later insertions would not return before the stop.
struct Requeuer {
  Kernel* kernel = nullptr;
  KDPC dpc;
  int runs = 0;
  bool stop = false;
};

void requeue_itself(KDPC* dpc, void* context, void*, void*) {
  auto* r = static_cast<Requeuer*>(context);
  ++r->runs;
  if (!r->stop && r->runs < 100'000) r->kernel->insert_queue_dpc(*dpc, nullptr, nullptr);
}

TEST_F(SimTest, FlushWaitsOnlyForDpcsQueuedBeforeIt) {
  Requeuer r{&kernel()};
  kernel().initialize_dpc(r.dpc, requeue_itself, &r, "requeuer");
  kernel().insert_queue_dpc(r.dpc, nullptr, nullptr);
  kernel().flush_queued_dpcs();
  EXPECT_GE(r.runs, 1);
  EXPECT_LT(r.runs, 50'000);
  r.stop = true;
  kernel().flush_queued_dpcs();
  kernel().flush_queued_dpcs();  // the run that saw stop queued nothing more
  const int runs = r.runs;
  (void)kernel().delay_execution_thread(relative_ms(1));
  EXPECT_EQ(r.runs, runs);
}

TEST_F(SimTest, TimerFiresItsDpcOnceAndCancelReportsWhetherItWasSet) {
  DpcLog log;
  log.kernel = &kernel();
  KDPC dpc;
  KTIMER timer;
  kernel().initialize_dpc(dpc, log_dpc, &log, "timer dpc");
  kernel().initialize_timer(timer);
  const int64_t start = kernel().query_system_time();

  EXPECT_FALSE(kernel().set_timer(timer, relative_ms(30), &dpc));
  EXPECT_TRUE(kernel().set_timer(timer, relative_ms(20), &dpc));  // re-armed: only this one fires
  (void)kernel().delay_execution_thread(relative_ms(100));
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_EQ(log.runs[0] - start, 20 * 10'000);
  EXPECT_FALSE(kernel().cancel_timer(timer));  // it expired

  kernel().set_timer(timer, relative_ms(20), &dpc);
  EXPECT_TRUE(kernel().cancel_timer(timer));
  (void)kernel().delay_execution_thread(relative_ms(100));
  EXPECT_EQ(log.runs.size(), 1u);
}

// --- pool ------------------------------------------------------------------------------

TEST_F(SimTest, PoolCountsLiveBlocksPerTagAndFailsTheNthAllocation) {
  constexpr uint32_t kTag = make_pool_tag("Test");
  const uint64_t before = kernel().allocations_made();
  kernel().allocation_faults().fail_nth = before + 2;
  void* first = kernel().allocate_pool_with_tag(POOL_TYPE::NonPagedPool, 16, kTag);
  void* second = kernel().allocate_pool_with_tag(POOL_TYPE::NonPagedPool, 16, kTag);
  void* third = kernel().allocate_pool_with_tag(POOL_TYPE::PagedPool, 16, kTag);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(kernel().live_pool_blocks(kTag), 2u);
  // Fresh pool memory is not zeroed.
  EXPECT_EQ(static_cast<uint8_t*>(first)[0], 0xCD);
  kernel().free_pool(first);
  kernel().free_pool(third);
  EXPECT_EQ(kernel().live_pool_blocks(kTag), 0u);

  kernel().allocation_faults() = {
      .fail_if = [](POOL_TYPE, size_t bytes, uint32_t) { return bytes == 4100; }};
  EXPECT_EQ(kernel().allocate_pool_with_tag(POOL_TYPE::NonPagedPool, 4100, kTag), nullptr);
  void* other = kernel().allocate_pool_with_tag(POOL_TYPE::NonPagedPool, 132, kTag);
  EXPECT_NE(other, nullptr);
  kernel().free_pool(other);
}

// --- network ----------------------------------------------------------------------------

struct Receiver {
  SimKernel* kernel = nullptr;
  TransportAddress* address = nullptr;
  std::vector<std::vector<uint8_t>> got;
  NTSTATUS last = STATUS_SUCCESS;
};

void receive_until_closed(void* context) {
  auto* r = static_cast<Receiver*>(context);
  uint8_t buffer[512];
  for (int i = 0; i < 10'000; ++i) {
    ReceivedDatagram d;
    r->last = r->kernel->receive_datagram(r->address, 0, 0, buffer, &d);
    if (r->last != STATUS_SUCCESS) return;
    r->got.emplace_back(buffer, buffer + d.length);
  }
}

TEST_F(SimTest, NetworkLosesAndDuplicatesAsConfiguredAndCloseWakesTheReceiver) {
  constexpr uint32_t kServer = 0xC000020A;  // 192.0.2.10
  TransportAddress* host = nullptr;
  TransportAddress* server = nullptr;
  ASSERT_EQ(kernel().open_transport_address(519, &host), STATUS_SUCCESS);
  ASSERT_EQ(kernel().open_endpoint(kServer, 519, &server), STATUS_SUCCESS);
  kernel().network().set_default_faults({.loss = 0.2, .duplicate = 0.2});

  Receiver r;
  r.kernel = &kernel();
  r.address = server;
  KTHREAD* thread = nullptr;
  ASSERT_EQ(kernel().create_system_thread(receive_until_closed, &r, "server rx", &thread),
            STATUS_SUCCESS);
  for (uint8_t i = 0; i < 200; ++i) {
    const uint8_t bytes[] = {i};
    ASSERT_EQ(kernel().send_datagram(host, kServer, 519, bytes), STATUS_SUCCESS);
  }
  (void)kernel().delay_execution_thread(relative_ms(1000));
  kernel().close_transport_address(server);
  ASSERT_EQ(kernel().wait_for_thread(thread, std::nullopt), STATUS_SUCCESS);
  kernel().close_thread(thread);
  kernel().release_transport_address(server);
  kernel().close_transport_address(host);
  kernel().release_transport_address(host);

  const auto& c = kernel().network().counters();
  EXPECT_GT(c.lost, 0u);
  EXPECT_GT(c.duplicated, 0u);
  EXPECT_EQ(r.got.size(), c.delivered);
  EXPECT_EQ(c.delivered, 200 - c.lost + c.duplicated);
  EXPECT_EQ(r.last, STATUS_CANCELLED);
}

TEST_F(SimTest, HostAddressCarriesTheHostIpAndTakesDatagramsForIt) {
  constexpr uint32_t kServer = 0xC000020B;
  TransportAddress* host = nullptr;
  TransportAddress* server = nullptr;
  ASSERT_EQ(kernel().open_transport_address(519, &host), STATUS_SUCCESS);
  ASSERT_EQ(kernel().open_endpoint(kServer, 519, &server), STATUS_SUCCESS);
  TransportAddress* again = nullptr;
  EXPECT_EQ(kernel().open_transport_address(519, &again), STATUS_ADDRESS_ALREADY_EXISTS);

  const uint8_t hello[] = {1, 2, 3};
  ASSERT_EQ(kernel().send_datagram(server, kernel().network().host_ip(), 519, hello),
            STATUS_SUCCESS);
  uint8_t buffer[2];
  ReceivedDatagram d;
  ASSERT_EQ(kernel().receive_datagram(host, kServer, 519, buffer, &d), STATUS_SUCCESS);
  EXPECT_EQ(d.length, 2u);  // truncated to the buffer
  EXPECT_EQ(d.sender_ip, kServer);
  EXPECT_EQ(d.sender_port, 519);
  EXPECT_THAT(std::vector<uint8_t>(buffer, buffer + 2), ElementsAre(1, 2));
  for (auto* a : {host, server}) {
    kernel().close_transport_address(a);
    kernel().release_transport_address(a);
  }
}

}  // namespace
}  // namespace velto::platform::sim
