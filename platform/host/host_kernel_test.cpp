// Thin host tests of the host kernel: real threads, the steady clock and
// loopback UDP. They also run under ThreadSanitizer. Every wait on something
// that should happen is bounded by a generous timeout that only stops a hang;
// the short waits that remain check that something does NOT happen, and hold
// on any machine, however fast or slow.
#include "platform/host/host_kernel.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/host_objects.h"
#include "platform/store/store.h"

namespace velto::platform {
namespace {

// relative_ms yields a negative count of 100 ns units, the NT way of writing a relative timeout,
// so this is -100,000,000. Subtracting such a value from the current time therefore gives a moment
// in the future, which the deadline checks below rely on.
constexpr int64_t kGenerous100ns = relative_ms(10'000);  // bounds a hang only
constexpr auto kGenerous = std::chrono::seconds(10);
constexpr int64_t kBriefly100ns = relative_ms(50);  // for "still not happened" checks
constexpr uint32_t kLoopback1 = 0x7F000001;         // 127.0.0.1
constexpr uint32_t kLoopback2 = 0x7F000002;         // 127.0.0.2

struct KernelOnStore {
  // The kernel is built on the store, so store has to stay declared ahead of kernel: members are
  // constructed in declaration order and destroyed in reverse, which keeps the store alive for the
  // kernel's whole life.
  explicit KernelOnStore(HostKernelOptions options = {}) : kernel(store, options) {}
  store::Store store = store::Store::open(":memory:");
  HostKernel kernel;
};

class HostKernelFixture : public ::testing::Test {
 protected:
  HostKernel& kernel() { return host_.kernel; }

 private:
  KernelOnStore host_;
};

// --- events -----------------------------------------------------------------

class HostEvents : public HostKernelFixture {};

// One record per waiting thread. The event, the two counters and the through event are shared by
// all waiters of a test; index and thread belong to the single waiter.
struct EventWaiter {
  HostKernel* kernel = nullptr;
  KEVENT* event = nullptr;
  std::atomic<int>* released = nullptr;
  std::atomic<int>* first_released = nullptr;  // index of the first waiter through
  KEVENT* through = nullptr;                   // set by every waiter released
  int index = 0;
  KTHREAD* thread = nullptr;
};

void wait_on_event(void* context) {
  auto* waiter = static_cast<EventWaiter*>(context);
  EXPECT_EQ(waiter->kernel->current_irql(), KIRQL::PASSIVE_LEVEL);
  EXPECT_EQ(waiter->kernel->wait_for_single_object(*waiter->event, kGenerous100ns), STATUS_SUCCESS);
  // Only the waiter that still finds -1 writes its index; a later exchange fails and leaves the
  // first one's number in place.
  int none = -1;
  waiter->first_released->compare_exchange_strong(none, waiter->index);
  waiter->released->fetch_add(1);
  // Setting this event comes last, so a test that has waited on it can rely on first_released
  // holding a valid index and on released having been counted.
  waiter->kernel->set_event(*waiter->through, IO_NO_INCREMENT);
}

// The waiters' records must stay put while their threads run: `waiters` is
// sized by the caller and not resized afterwards.
void start_waiters(HostKernel& kernel, KEVENT& event, std::vector<EventWaiter>& waiters,
                   std::atomic<int>& released, std::atomic<int>& first, KEVENT& through) {
  // Each record is complete before its thread exists. Creation then writes only the thread field,
  // which wait_on_event does not read.
  for (size_t i = 0; i < waiters.size(); ++i) {
    waiters[i] =
        EventWaiter{&kernel, &event, &released, &first, &through, static_cast<int>(i), nullptr};
  }
  for (auto& waiter : waiters) {
    EXPECT_EQ(kernel.create_system_thread(wait_on_event, &waiter, "waiter", &waiter.thread),
              STATUS_SUCCESS);
  }
}

// Two waiters and two sets: each set may let exactly one thread through. The second event,
// through, tells the test that some waiter has passed, and first tells it which one.
TEST_F(HostEvents, SynchronizationEventReleasesOneWaiterPerSet) {
  KEVENT event;
  KEVENT through;
  kernel().initialize_event(event, EVENT_TYPE::SynchronizationEvent, false, "sync");
  kernel().initialize_event(through, EVENT_TYPE::SynchronizationEvent, false, "through");
  std::atomic<int> released{0};
  std::atomic<int> first{-1};
  std::vector<EventWaiter> waiters(2);
  start_waiters(kernel(), event, waiters, released, first, through);

  // The return value is the event's previous state, so false means it was not signalled. It does
  // not matter whether the waiters are blocked yet: a synchronization event stays signalled until
  // a wait consumes it.
  EXPECT_FALSE(kernel().set_event(event, IO_NO_INCREMENT));
  ASSERT_EQ(kernel().wait_for_single_object(through, kGenerous100ns), STATUS_SUCCESS);
  // The waiter that took the signal consumed it, so the other one waits on.
  KTHREAD* taker = waiters[first.load()].thread;
  // With two waiters, 1 - first picks the other index: 0 gives 1 and 1 gives 0. The wait on
  // through must come first, since until then first may still be -1 and index outside the vector.
  KTHREAD* other = waiters[1 - first.load()].thread;
  EXPECT_EQ(kernel().wait_for_thread(taker, kGenerous100ns), STATUS_SUCCESS);
  EXPECT_EQ(kernel().wait_for_thread(other, kBriefly100ns), STATUS_TIMEOUT);
  EXPECT_EQ(released.load(), 1);
  // The state is clear again although nobody called clear_event: the satisfied wait reset it.
  EXPECT_FALSE(kernel().read_state_event(event));

  EXPECT_FALSE(kernel().set_event(event, IO_NO_INCREMENT));
  EXPECT_EQ(kernel().wait_for_thread(other, kGenerous100ns), STATUS_SUCCESS);
  EXPECT_EQ(released.load(), 2);
  EXPECT_FALSE(kernel().read_state_event(event));
  for (auto& waiter : waiters) kernel().close_thread(waiter.thread);
}

TEST_F(HostEvents, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
  KEVENT event;
  KEVENT through;
  kernel().initialize_event(event, EVENT_TYPE::NotificationEvent, false, "notification");
  kernel().initialize_event(through, EVENT_TYPE::NotificationEvent, false, "through");
  std::atomic<int> released{0};
  std::atomic<int> first{-1};
  std::vector<EventWaiter> waiters(3);
  start_waiters(kernel(), event, waiters, released, first, through);

  // One set is enough for all three waiters, including one that reaches its wait only afterwards,
  // because a notification event stays signalled until it is cleared.
  EXPECT_FALSE(kernel().set_event(event, IO_NO_INCREMENT));
  for (auto& waiter : waiters) {
    EXPECT_EQ(kernel().wait_for_thread(waiter.thread, kGenerous100ns), STATUS_SUCCESS);
    kernel().close_thread(waiter.thread);
  }
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(kernel().set_event(event, IO_NO_INCREMENT));  // was still signalled
  kernel().clear_event(event);
  EXPECT_FALSE(kernel().read_state_event(event));
}

// Runs the same unsatisfied wait with a relative timeout, an absolute one and a zero timeout, and
// checks both the status and that the clock has reached the deadline.
TEST_F(HostEvents, WaitEndsAtItsTimeoutAndNotBefore) {
  struct Case {
    const char* name;
    bool absolute;
    int64_t ms;
  };
  const Case cases[] = {{"relative", false, 20}, {"absolute", true, 20}, {"poll", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEVENT event;
    kernel().initialize_event(event, EVENT_TYPE::NotificationEvent, false, "never set");
    // Subtracting the negative interval moves the deadline forward: 20 ms gives now + 200,000
    // units. It is read before the wait starts, so a relative wait, which counts from a slightly
    // later moment, cannot properly end before it. For the poll the deadline is simply now.
    const int64_t deadline = kernel().query_system_time() - relative_ms(c.ms);
    const int64_t timeout = c.absolute ? deadline : relative_ms(c.ms);
    EXPECT_EQ(kernel().wait_for_single_object(event, timeout), STATUS_TIMEOUT);
    EXPECT_GE(kernel().query_system_time(), deadline);
  }
}

TEST_F(HostEvents, SignalledSynchronizationEventIsConsumedByOneWait) {
  KEVENT event;
  kernel().initialize_event(event, EVENT_TYPE::SynchronizationEvent, true, "set at start");
  // A timeout of 0 only polls. The first poll takes the initial signal and the second finds the
  // event already reset, so neither depends on timing.
  EXPECT_EQ(kernel().wait_for_single_object(event, 0), STATUS_SUCCESS);
  EXPECT_EQ(kernel().wait_for_single_object(event, 0), STATUS_TIMEOUT);
}

// --- spin locks -------------------------------------------------------------

class HostSpinLocks : public HostKernelFixture {};

// One record is shared by all contending threads of a round. The inside flag detects two holders
// at once, and violations collects failures from the threads for the test to check at the end.
struct LockContender {
  HostKernel* kernel = nullptr;
  KSPIN_LOCK* lock = nullptr;  // nullptr: the cancel spin lock
  int* counter = nullptr;      // deliberately not atomic: the lock guards it
  std::atomic<bool>* inside = nullptr;
  std::atomic<int>* violations = nullptr;
};

constexpr int kContenders = 4;
constexpr int kRoundsPerContender = 5'000;

void contend(void* context) {
  auto* c = static_cast<LockContender*>(context);
  for (int round = 0; round < kRoundsPerContender; ++round) {
    // The acquire returns the level the thread had before, which the matching release has to be
    // given back.
    const KIRQL old =
        c->lock ? c->kernel->acquire_spin_lock(*c->lock) : c->kernel->acquire_cancel_spin_lock();
    // exchange returns the old value, so true means another thread is between its acquire and
    // release at this moment.
    if (c->inside->exchange(true)) c->violations->fetch_add(1);
    if (c->kernel->current_irql() != KIRQL::DISPATCH_LEVEL) c->violations->fetch_add(1);
    // A plain increment is a read and a write. If two holders overlapped, updates could be lost
    // and the total would fall short, and ThreadSanitizer would report the race.
    ++*c->counter;
    // The flag is cleared while the lock is still held. Done after the release, it could wipe out
    // the next holder's mark or make that holder count a violation that never happened.
    c->inside->store(false);
    if (c->lock) {
      c->kernel->release_spin_lock(*c->lock, old);
    } else {
      c->kernel->release_cancel_spin_lock(old);
    }
    if (c->kernel->current_irql() != KIRQL::PASSIVE_LEVEL) c->violations->fetch_add(1);
  }
}

TEST_F(HostSpinLocks, HoldersExcludeEachOtherAcrossThreads) {
  KSPIN_LOCK port_lock;
  kernel().initialize_spin_lock(port_lock, LockClass::kPortLock, "port lock");
  // The null entry selects the cancel spin lock in contend. The cast gives both list elements the
  // same type, without which the loop's list could not be deduced.
  for (KSPIN_LOCK* lock : {&port_lock, static_cast<KSPIN_LOCK*>(nullptr)}) {
    SCOPED_TRACE(lock ? "port lock" : "cancel spin lock");
    int counter = 0;
    std::atomic<bool> inside{false};
    std::atomic<int> violations{0};
    LockContender contender{&kernel(), lock, &counter, &inside, &violations};
    KTHREAD* threads[kContenders] = {};
    for (KTHREAD*& thread : threads) {
      ASSERT_EQ(kernel().create_system_thread(contend, &contender, "contender", &thread),
                STATUS_SUCCESS);
    }
    for (KTHREAD* thread : threads) {
      EXPECT_EQ(kernel().wait_for_thread(thread, kGenerous100ns), STATUS_SUCCESS);
      kernel().close_thread(thread);
    }
    // Four threads of 5,000 rounds each must add up to 20,000. The plain int can be read here
    // because the waits above saw every contender end.
    EXPECT_EQ(counter, kContenders * kRoundsPerContender);
    EXPECT_EQ(violations.load(), 0);
  }
}

TEST_F(HostSpinLocks, NestedLocksRestoreTheLevelOnRelease) {
  KSPIN_LOCK port_lock;
  kernel().initialize_spin_lock(port_lock, LockClass::kPortLock, "port lock");
  // The port lock is taken first because its class must precede the cancel spin lock; the opposite
  // order is one of the misuses that end the process.
  const KIRQL outer = kernel().acquire_spin_lock(port_lock);
  const KIRQL inner = kernel().acquire_cancel_spin_lock();
  EXPECT_EQ(outer, KIRQL::PASSIVE_LEVEL);
  // The first acquire already raised the thread to DISPATCH_LEVEL, so the nested one reports that
  // as its old level. Releasing the inner lock therefore leaves the level raised, and only the
  // outer release brings it back to passive.
  EXPECT_EQ(inner, KIRQL::DISPATCH_LEVEL);
  kernel().release_cancel_spin_lock(inner);
  EXPECT_EQ(kernel().current_irql(), KIRQL::DISPATCH_LEVEL);
  kernel().release_spin_lock(port_lock, outer);
  EXPECT_EQ(kernel().current_irql(), KIRQL::PASSIVE_LEVEL);
}

// Programmer errors end the process with the simulation kernel's report of
// the same violation, naming the thread and the lock.
class HostChecks : public HostKernelFixture {};

// The objects a misuse works on, made afresh for each case.
struct MisuseKit {
  // The kernel pointer and the objects below are filled in by the test before a misuse runs. The
  // DPC's context points back at this kit, so the kit has to stay in place while that DPC can run.
  HostKernel* kernel = nullptr;
  KSPIN_LOCK a;
  KSPIN_LOCK b;
  KSPIN_LOCK port;  // of the PortLock class
  KEVENT event;
  KDPC dpc;
};

// One DPC routine serves two misuses, chosen by the first argument: null makes it wait on the
// event, anything else makes it try to create a thread. Both are forbidden at DPC level.
void misbehave_in_dpc(KDPC*, void* context, void* arg1, void*) {
  auto* kit = static_cast<MisuseKit*>(context);
  if (arg1 == nullptr) {
    (void)kit->kernel->wait_for_single_object(kit->event, relative_ms(1));
    return;
  }
  KTHREAD* thread = nullptr;
  (void)kit->kernel->create_system_thread([](void*) {}, nullptr, "never", &thread);
}

void nothing(void*) {}

int dpc_marker = 0;  // a DPC argument that asks for a thread, not a wait

// Each misuse and the report it must end with.
struct Misuse {
  // A case's name goes into the failure trace only. The misuse is a plain function pointer, which
  // is why the lambdas in the table capture nothing and get all they need through the kit.
  const char* name;
  void (*misuse)(MisuseKit&);
  const char* message;
};

// Messages are matched as substrings of the dying process's error output. The words main and dpc
// in them name the thread that broke the rule, so the texts must follow the kernel's wording
// exactly.
const Misuse kMisuses[] = {
    {"release not held",
     [](MisuseKit& k) { k.kernel->release_spin_lock(k.a, KIRQL::PASSIVE_LEVEL); },
     "velto kernel: main releases lock A it does not hold"},
    {"release to the wrong level",
     [](MisuseKit& k) {
       (void)k.kernel->acquire_spin_lock(k.a);
       // The acquire above raised from PASSIVE_LEVEL, so handing DISPATCH_LEVEL to the release
       // contradicts what the kernel recorded for this lock.
       k.kernel->release_spin_lock(k.a, KIRQL::DISPATCH_LEVEL);
     },
     "velto kernel: main releases lock A to DISPATCH_LEVEL, but its acquire raised from "
     "PASSIVE_LEVEL"},
    {"acquire twice",
     [](MisuseKit& k) {
       (void)k.kernel->acquire_spin_lock(k.a);
       (void)k.kernel->acquire_spin_lock(k.a);
     },
     "velto kernel: main takes lock A twice"},
    {"locks in both orders",
     [](MisuseKit& k) {
       // This first nesting is legal and fully undone; it only teaches the kernel the order A
       // before B. Taking B and then A afterwards contradicts that order, so a single thread is
       // enough to trigger the report without any real deadlock.
       const KIRQL outer = k.kernel->acquire_spin_lock(k.a);
       const KIRQL inner = k.kernel->acquire_spin_lock(k.b);
       k.kernel->release_spin_lock(k.b, inner);
       k.kernel->release_spin_lock(k.a, outer);
       (void)k.kernel->acquire_spin_lock(k.b);
       (void)k.kernel->acquire_spin_lock(k.a);
     },
     "velto kernel: lock order: main takes lock A while holding lock B, which closes the cycle "
     "lock A -> lock B -> lock A"},
    {"port lock second",
     [](MisuseKit& k) {
       (void)k.kernel->acquire_cancel_spin_lock();
       (void)k.kernel->acquire_spin_lock(k.port);
     },
     "velto kernel: lock order: main takes port lock while holding cancel spin lock (PortLock "
     "must come first)"},
    {"wait under a spin lock",
     [](MisuseKit& k) {
       (void)k.kernel->acquire_spin_lock(k.a);
       (void)k.kernel->wait_for_single_object(k.event, relative_ms(1));
     },
     "velto kernel: main waits (test event) while holding lock A"},
    {"wait in a DPC",
     [](MisuseKit& k) {
       (void)k.kernel->insert_queue_dpc(k.dpc, nullptr, nullptr);
       // The routine runs on the DPC worker, not here. The flush keeps this thread inside the
       // death statement until the routine has run; without it the statement could finish before
       // the process dies.
       k.kernel->flush_queued_dpcs();
     },
     "velto kernel: dpc waits (test event) at DPC level"},
    {"thread from a DPC",
     [](MisuseKit& k) {
       (void)k.kernel->insert_queue_dpc(k.dpc, &dpc_marker, nullptr);
       k.kernel->flush_queued_dpcs();
     },
     "velto kernel: dpc creates a thread at DPC level"},
    {"thread under a spin lock",
     [](MisuseKit& k) {
       (void)k.kernel->acquire_spin_lock(k.a);
       KTHREAD* thread = nullptr;
       (void)k.kernel->create_system_thread(nothing, nullptr, "never", &thread);
     },
     "velto kernel: main creates a thread while holding lock A"},
    {"transport under a spin lock",
     [](MisuseKit& k) {
       (void)k.kernel->acquire_spin_lock(k.a);
       TransportAddress* address = nullptr;
       (void)k.kernel->open_transport_address(0, &address);
     },
     "velto kernel: main opens a transport address while holding lock A"},
};

TEST_F(HostChecks, MisuseAbortsWithTheSharedReport) {
  // In this style the child process runs the test binary again up to the death statement, so it
  // builds its own kernel with its threads. A plain fork would copy only the calling thread and
  // leave the DPC cases without a worker.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Misuse& m : kMisuses) {
    SCOPED_TRACE(m.name);
    // The misuse itself runs only in the child process, so the parent's kernel and kit never see
    // its effects and the loop can carry on with the next case.
    MisuseKit kit;
    kit.kernel = &kernel();
    kernel().initialize_spin_lock(kit.a, LockClass::kUnclassified, "lock A");
    kernel().initialize_spin_lock(kit.b, LockClass::kUnclassified, "lock B");
    kernel().initialize_spin_lock(kit.port, LockClass::kPortLock, "port lock");
    kernel().initialize_event(kit.event, EVENT_TYPE::NotificationEvent, false, "test event");
    kernel().initialize_dpc(kit.dpc, misbehave_in_dpc, &kit, "misbehaving DPC");
    EXPECT_DEATH(m.misuse(kit), ::testing::HasSubstr(m.message));
  }
}

// --- DPCs -------------------------------------------------------------------

class HostDpcs : public HostKernelFixture {};

// What a DPC run leaves behind for the test thread to inspect. The fields are atomic because the
// routine runs on another thread than the one that sets them up and reads them.
struct DpcProbe {
  HostKernel* kernel = nullptr;
  KEVENT ran;  // set after every run
  std::atomic<int> runs{0};
  std::atomic<void*> last_arg1{nullptr};
  // Starts true and is only ever cleared, so one run at a wrong level is remembered even when
  // later runs are at the right one.
  std::atomic<bool> ran_at_dispatch{true};
  // How many more times the routine is to queue itself. The default of 0 gives a DPC that runs
  // once per insert.
  std::atomic<int> requeues_left{0};
  std::atomic<int64_t> last_run_100ns{0};
};

void probe_routine(KDPC* dpc, void* context, void* arg1, void*) {
  auto* probe = static_cast<DpcProbe*>(context);
  probe->runs.fetch_add(1);
  probe->last_arg1.store(arg1);
  probe->last_run_100ns.store(probe->kernel->query_system_time());
  if (probe->kernel->current_irql() != KIRQL::DISPATCH_LEVEL) probe->ran_at_dispatch.store(false);
  // fetch_sub returns the value before the subtraction. Starting at 4, the runs see 4, 3, 2 and 1
  // and queue again, and the fifth sees 0 and falls through to set the event. Starting at 0, the
  // counter just goes negative and the event is set at once.
  if (probe->requeues_left.fetch_sub(1) > 0) {
    // The insert is expected to succeed from inside the routine: a DPC leaves the queue before its
    // routine starts, so it does not coalesce with the run in progress.
    EXPECT_TRUE(probe->kernel->insert_queue_dpc(*dpc, arg1, nullptr));
    return;
  }
  // Reached only by a run that does not queue itself again. All results are stored before the
  // event is set, so whoever waits on it reads the values of the finished run.
  probe->kernel->set_event(probe->ran, IO_NO_INCREMENT);
}

// A DPC and its probe, initialised together.
struct ProbedDpc {
  // The DPC keeps the address of the probe as its context, so the object must not move. The
  // atomics inside the probe already make it impossible to copy or move.
  ProbedDpc(HostKernel& kernel, const char* name) {
    probe.kernel = &kernel;
    kernel.initialize_event(probe.ran, EVENT_TYPE::SynchronizationEvent, false, name);
    kernel.initialize_dpc(dpc, probe_routine, &probe, name);
  }
  DpcProbe probe;
  KDPC dpc;
};

// Holds the DPC worker inside a long-running DPC until opened, so that the
// DPCs queued meanwhile stay queued. The test thread stays at passive level,
// free to wait.
class DpcGate {
 public:
  explicit DpcGate(HostKernel& kernel) : kernel_(kernel) {
    kernel.initialize_dpc(dpc_, &DpcGate::pass, this, "gate");
    // The worker may not have entered the gate yet when the constructor returns. That is enough
    // all the same, since DPCs run in queue order and anything queued later waits behind this one.
    EXPECT_TRUE(kernel.insert_queue_dpc(dpc_, nullptr, nullptr));
  }
  // Also on an early exit from the test: the gate DPC must be done before
  // the gate goes away.
  ~DpcGate() {
    // Opening comes before the flush, because a flush with the gate still closed would wait
    // forever for the gate DPC. Opening a second time, after a test has already done so, changes
    // nothing.
    open();
    kernel_.flush_queued_dpcs();
  }
  void open() {
    // The value is stored before the notification, so a woken worker sees true and does not go
    // back to sleep.
    open_.store(true);
    open_.notify_all();
  }

 private:
  static void pass(KDPC*, void* context, void*, void*) {
    // Blocks only while the flag is false, so a gate opened before the worker gets here lets it
    // straight through.
    static_cast<DpcGate*>(context)->open_.wait(false);
  }
  HostKernel& kernel_;
  std::atomic<bool> open_{false};
  KDPC dpc_;
};

TEST_F(HostDpcs, InsertWhileQueuedCoalesces) {
  ProbedDpc work(kernel(), "work");
  int first = 1;
  int second = 2;
  // The gate has to be queued before the work DPC. Being declared after work, it is also destroyed
  // first, so its destructor drains the queue while the work DPC and probe still exist.
  DpcGate gate(kernel());
  EXPECT_TRUE(kernel().insert_queue_dpc(work.dpc, &first, nullptr));
  // The DPC is still queued behind the gate, so this insert is refused and its argument dropped.
  // Without the gate the first run might already have started, and the insert would succeed.
  EXPECT_FALSE(kernel().insert_queue_dpc(work.dpc, &second, nullptr));
  gate.open();
  kernel().flush_queued_dpcs();
  EXPECT_EQ(work.probe.runs.load(), 1);
  EXPECT_EQ(work.probe.last_arg1.load(), &first);  // the second insert changed nothing
  EXPECT_TRUE(work.probe.ran_at_dispatch.load());
}

TEST_F(HostDpcs, RemoveTakesAQueuedDpcOut) {
  ProbedDpc work(kernel(), "work");
  DpcGate gate(kernel());
  EXPECT_TRUE(kernel().insert_queue_dpc(work.dpc, nullptr, nullptr));
  // The gate guarantees that the DPC is still queued here, so the first removal finds it. The
  // second finds nothing and says so.
  EXPECT_TRUE(kernel().remove_queue_dpc(work.dpc));
  EXPECT_FALSE(kernel().remove_queue_dpc(work.dpc));
  gate.open();
  // The flush gives a wrongly surviving DPC the chance to run, so the zero below means that it was
  // really removed and not merely late.
  kernel().flush_queued_dpcs();
  EXPECT_EQ(work.probe.runs.load(), 0);
}

void flush_dpcs(void* context) {
  static_cast<HostKernel*>(context)->flush_queued_dpcs();
}

// The flush runs on a thread of its own because it must block while the gate is closed, and the
// test thread is the one that has to open it.
TEST_F(HostDpcs, FlushWaitsForQueuedAndRunningRoutines) {
  ProbedDpc work(kernel(), "work");
  DpcGate gate(kernel());  // the worker is held inside the gate DPC
  EXPECT_TRUE(kernel().insert_queue_dpc(work.dpc, nullptr, nullptr));
  KTHREAD* flusher = nullptr;
  ASSERT_EQ(kernel().create_system_thread(flush_dpcs, &kernel(), "flusher", &flusher),
            STATUS_SUCCESS);
  // With one routine running and one queued behind it, the flusher cannot have finished. A flusher
  // slow to start gives the same timeout, so a loaded machine cannot fail this check.
  EXPECT_EQ(kernel().wait_for_thread(flusher, kBriefly100ns), STATUS_TIMEOUT);
  gate.open();
  EXPECT_EQ(kernel().wait_for_thread(flusher, kGenerous100ns), STATUS_SUCCESS);
  EXPECT_EQ(work.probe.runs.load(), 1);
  kernel().close_thread(flusher);
}

TEST_F(HostDpcs, RoutineMayQueueItselfAgain) {
  ProbedDpc work(kernel(), "work");
  // Four requeues after the first run make five runs in all, and only the fifth sets the event
  // that the test waits on.
  work.probe.requeues_left.store(4);
  ASSERT_TRUE(kernel().insert_queue_dpc(work.dpc, nullptr, nullptr));
  ASSERT_EQ(kernel().wait_for_single_object(work.probe.ran, kGenerous100ns), STATUS_SUCCESS);
  EXPECT_EQ(work.probe.runs.load(), 5);
  EXPECT_TRUE(work.probe.ran_at_dispatch.load());
}

// --- timers -----------------------------------------------------------------

class HostTimers : public HostKernelFixture {};

TEST_F(HostTimers, ExpiryQueuesTheDpcNoEarlierThanDue) {
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    ProbedDpc expiry(kernel(), "expiry");
    KTIMER timer;
    kernel().initialize_timer(timer);
    // The due time is taken before the timer is set, so a relative timer, whose 10 ms start a
    // little later, must also expire at or after it.
    const int64_t due = kernel().query_system_time() - relative_ms(10);
    // False means the timer was not set before. The same 10 ms are passed either as an interval or
    // as the absolute time computed above.
    EXPECT_FALSE(kernel().set_timer(timer, absolute ? due : relative_ms(10), &expiry.dpc));
    ASSERT_EQ(kernel().wait_for_single_object(expiry.probe.ran, kGenerous100ns), STATUS_SUCCESS);
    EXPECT_GE(expiry.probe.last_run_100ns.load(), due);
    EXPECT_EQ(expiry.probe.runs.load(), 1);
    EXPECT_FALSE(kernel().cancel_timer(timer));  // it expired, so it is no longer set
  }
}

TEST_F(HostTimers, CancelledTimerDoesNotFire) {
  ProbedDpc cancelled(kernel(), "cancelled");
  ProbedDpc later(kernel(), "later");
  KTIMER early_timer;
  KTIMER later_timer;
  kernel().initialize_timer(early_timer);
  kernel().initialize_timer(later_timer);
  EXPECT_FALSE(kernel().set_timer(early_timer, relative_ms(20), &cancelled.dpc));
  // The first cancel reports that the timer was still set; the repeat reports that there was
  // nothing left to cancel.
  EXPECT_TRUE(kernel().cancel_timer(early_timer));
  EXPECT_FALSE(kernel().cancel_timer(early_timer));
  // Timers expire in due order and DPCs run in queue order, so had the early
  // timer survived, its DPC would have run before this one.
  EXPECT_FALSE(kernel().set_timer(later_timer, relative_ms(60), &later.dpc));
  ASSERT_EQ(kernel().wait_for_single_object(later.probe.ran, kGenerous100ns), STATUS_SUCCESS);
  EXPECT_EQ(cancelled.probe.runs.load(), 0);
}

TEST_F(HostTimers, SettingAgainReportsItAndReArms) {
  ProbedDpc expiry(kernel(), "expiry");
  KTIMER timer;
  kernel().initialize_timer(timer);
  // 600,000 ms is ten minutes, far beyond the ten-second limit of the wait below. If setting the
  // timer again did not replace this due time, that wait would time out.
  EXPECT_FALSE(kernel().set_timer(timer, relative_ms(600'000), &expiry.dpc));
  // True reports that the timer was still set. The earlier setting is replaced rather than added,
  // which is why the DPC runs only once.
  EXPECT_TRUE(kernel().set_timer(timer, relative_ms(10), &expiry.dpc));
  ASSERT_EQ(kernel().wait_for_single_object(expiry.probe.ran, kGenerous100ns), STATUS_SUCCESS);
  EXPECT_EQ(expiry.probe.runs.load(), 1);
  EXPECT_FALSE(kernel().cancel_timer(timer));
}

// --- threads and time --------------------------------------------------------

class HostThreads : public HostKernelFixture {};

struct GoAndFinish {
  HostKernel* kernel = nullptr;
  KEVENT go;
  KEVENT finished;
};

// Blocks until the test sets go, then reports through finished, which the test can still wait on
// once it has given up its thread reference.
void wait_for_go(void* context) {
  auto* c = static_cast<GoAndFinish*>(context);
  EXPECT_EQ(c->kernel->wait_for_single_object(c->go, kGenerous100ns), STATUS_SUCCESS);
  c->kernel->set_event(c->finished, IO_NO_INCREMENT);
}

TEST_F(HostThreads, ClosingTheReferenceLeavesTheThreadRunning) {
  GoAndFinish c;
  c.kernel = &kernel();
  kernel().initialize_event(c.go, EVENT_TYPE::NotificationEvent, false, "go");
  kernel().initialize_event(c.finished, EVENT_TYPE::NotificationEvent, false, "finished");
  KTHREAD* thread = nullptr;
  ASSERT_EQ(kernel().create_system_thread(wait_for_go, &c, "go and finish", &thread),
            STATUS_SUCCESS);
  // Shows that the thread is still alive and blocked just before its reference is closed; go has
  // not been set, so it cannot have ended.
  EXPECT_EQ(kernel().wait_for_thread(thread, kBriefly100ns), STATUS_TIMEOUT);
  kernel().close_thread(thread);
  kernel().set_event(c.go, IO_NO_INCREMENT);
  // The thread pointer may no longer be used after the close, so the event is the proof that the
  // thread ran on to its end.
  EXPECT_EQ(kernel().wait_for_single_object(c.finished, kGenerous100ns), STATUS_SUCCESS);
}

TEST_F(HostThreads, DelayLastsAtLeastItsInterval) {
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    // The end of the interval is fixed before the delay begins, so both forms can be checked
    // against the same moment: now + 50,000 units for 5 ms.
    const int64_t until = kernel().query_system_time() - relative_ms(5);
    EXPECT_EQ(kernel().delay_execution_thread(absolute ? until : relative_ms(5)), STATUS_SUCCESS);
    EXPECT_GE(kernel().query_system_time(), until);
  }
}

// A thread that starts threads while the kernel shuts down: the kernel
// refuses them, as the simulation kernel does, and the process lives.
struct Spawner {
  HostKernel* kernel = nullptr;
  KEVENT started;
  NTSTATUS refusal = STATUS_SUCCESS;  // written by the spawner, read after the kernel's end
};

// Two bounds, a count and a time, end the loop even if no creation is ever refused. In that case
// refusal keeps its initial STATUS_SUCCESS and the test fails instead of hanging.
constexpr int kMaxSpawns = 1'000'000;
constexpr auto kSpawnTime = std::chrono::seconds(20);

void spawn_until_refused(void* context) {
  auto* s = static_cast<Spawner*>(context);
  const auto give_up = std::chrono::steady_clock::now() + kSpawnTime;
  for (int i = 0; i < kMaxSpawns && std::chrono::steady_clock::now() < give_up; ++i) {
    KTHREAD* child = nullptr;
    const NTSTATUS status = s->kernel->create_system_thread([](void*) {}, nullptr, "child", &child);
    if (status != STATUS_SUCCESS) {
      s->refusal = status;
      return;
    }
    // The reference is given up right away, which leaves the child running and keeps references
    // from piling up over what may be a great many rounds.
    s->kernel->close_thread(child);
    // Set only once a first child has been created, so the test does not begin the shutdown before
    // the spawner is at work.
    if (i == 0) s->kernel->set_event(s->started, IO_NO_INCREMENT);
  }
}

TEST(HostShutdown, ThreadCreatedDuringShutdownIsRefused) {
  // Declared outside the block so that it outlives the kernel: the spawner still writes its
  // refusal here while the kernel is being destroyed.
  Spawner spawner;
  {
    KernelOnStore host;
    spawner.kernel = &host.kernel;
    host.kernel.initialize_event(spawner.started, EVENT_TYPE::NotificationEvent, false, "started");
    KTHREAD* thread = nullptr;
    ASSERT_EQ(host.kernel.create_system_thread(spawn_until_refused, &spawner, "spawner", &thread),
              STATUS_SUCCESS);
    ASSERT_EQ(host.kernel.wait_for_single_object(spawner.started, kGenerous100ns), STATUS_SUCCESS);
    // Only the reference is dropped. Waiting for the thread here would defeat the test, as the
    // spawner is meant to keep running until the shutdown refuses it.
    host.kernel.close_thread(thread);
  }  // the destructor runs while the spawner is still creating threads
  EXPECT_EQ(spawner.refusal, STATUS_UNSUCCESSFUL);
}

// Whether this process may lower a thread's nice value: tried on a thread of
// its own, which then ends.
bool may_lower_nice() {
  bool permitted = false;
  // On Linux a nice value belongs to a thread and not to the whole process, so trying it on a
  // short-lived thread leaves the test thread's own value untouched.
  std::thread probe([&permitted] {
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // At -20 there is no lower value to go to, and a request for -21 would be clamped and could
    // succeed without changing anything, so that case counts as not permitted.
    permitted =
        nice > -20 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice - 1) == 0;
  });
  probe.join();
  return permitted;
}

struct PriorityProbe {
  HostKernel* kernel = nullptr;
  // Written by the thread, read after its end.
  int nice_before = 0;
  int nice_after = 0;
  int32_t recorded = 0;
};

// Runs on the thread whose priority changes, because set_base_priority_thread acts on its caller.
// The nice value is read before and after, and the recorded increment comes from the thread's own
// context.
void raise_base_priority(void* context) {
  auto* probe = static_cast<PriorityProbe*>(context);
  const auto tid = static_cast<id_t>(::gettid());
  probe->nice_before = ::getpriority(PRIO_PROCESS, tid);
  probe->kernel->set_base_priority_thread(16);
  probe->recorded = this_thread_context().base_priority_increment;
  probe->nice_after = ::getpriority(PRIO_PROCESS, tid);
}

TEST_F(HostThreads, BasePriorityIncrementLowersTheNiceValueWherePermitted) {
  PriorityProbe probe;
  probe.kernel = &kernel();
  KTHREAD* thread = nullptr;
  ASSERT_EQ(kernel().create_system_thread(raise_base_priority, &probe, "receiver", &thread),
            STATUS_SUCCESS);
  ASSERT_EQ(kernel().wait_for_thread(thread, kGenerous100ns), STATUS_SUCCESS);
  kernel().close_thread(thread);
  // The increment is recorded whether or not the system allows the nice value to change, so this
  // check comes before the permission is looked at.
  EXPECT_EQ(probe.recorded, 16);
  if (!may_lower_nice()) {
    EXPECT_EQ(probe.nice_after, probe.nice_before);  // refused quietly
    GTEST_SKIP() << "this process may not lower a nice value; only the record was checked";
  }
  // The increment is subtracted from the nice value and stops at the lowest one: 0 becomes -16,
  // while -10 becomes -20 and not -26.
  EXPECT_EQ(probe.nice_after, std::max(probe.nice_before - 16, -20));
}

// --- UDP transport ------------------------------------------------------------

class HostUdp : public ::testing::Test {};

// The tests' ports: high enough to need no privilege, and tried in turn.
constexpr uint16_t kFirstTestPort = 25519;
// Candidates run from 25519 to 25582. If none of them works, the pair's port stays 0, which the
// tests assert against.
constexpr int kPortTries = 64;
// The kernels' sockets share their port (SO_REUSEADDR), so two test processes
// that ctest runs side by side could bind the same port and steal each
// other's datagrams. A test therefore first claims its port with an
// exclusive socket on an otherwise unused loopback address, which a second
// claim of the same port fails on, and which no kernel socket conflicts with.
constexpr uint32_t kClaimAddress = 0x7F0000FD;  // 127.0.0.253

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The status starts as a failure and the bytes start empty, so a receipt counts as a success only
// after a receive has really filled it.
struct Receipt {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ReceivedDatagram datagram;
  std::vector<uint8_t> bytes;
};

// Receives on a thread of its own so that a lost datagram fails the test
// instead of hanging it: past the timeout the address is closed, which ends
// the receive.
Receipt receive_within(HostKernel& kernel, TransportAddress* address, size_t buffer_bytes,
                       uint32_t remote_ip = 0) {
  auto receive = std::async(std::launch::async, [&kernel, address, buffer_bytes, remote_ip] {
    Receipt r;
    // The vector is the receive buffer and needs its full size during the call. Afterwards it is
    // cut to the stored length, so tests can compare it directly with the expected bytes.
    r.bytes.resize(buffer_bytes);
    // A remote address of 0 accepts datagrams from any sender; another value restricts the receive
    // to that sender's. The port is left at 0, open to any.
    r.status = kernel.receive_datagram(address, remote_ip, 0, r.bytes, &r.datagram);
    r.bytes.resize(r.datagram.length);
    return r;
  });
  if (receive.wait_for(kGenerous) != std::future_status::ready) {
    // Closing makes the blocked receive return, so the get below always comes back. Without it,
    // get would wait for a datagram that never arrives.
    kernel.close_transport_address(address);
  }
  return receive.get();
}

// Binds a socket without SO_REUSEADDR to ip:port (0: any free port).
// Returns the descriptor, or -1 when the port is taken.
int bind_exclusive(uint32_t ip, uint16_t port) {
  // SO_REUSEADDR is deliberately left off, so the bind fails when another socket holds the same
  // address and port, and later ones fail against this socket.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(ip);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Returns the port a socket is bound to in host byte order, or 0 on failure. It is how the tests
// learn a port that the system chose after a bind to port 0.
uint16_t port_of(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// Two kernels on 127.0.0.1 and 127.0.0.2, each with an address on one port.
struct LoopbackPair {
  KernelOnStore a{HostKernelOptions{kLoopback1, false}};
  KernelOnStore b{HostKernelOptions{kLoopback2, false}};
  TransportAddress* address_a = nullptr;
  TransportAddress* address_b = nullptr;
  uint16_t port = 0;
  int claim = -1;

  LoopbackPair() {
    for (int i = 0; i < kPortTries && port == 0; ++i) {
      const auto candidate = static_cast<uint16_t>(kFirstTestPort + i);
      // The claim comes before either kernel opens the port, so a test process running alongside
      // moves on to the next candidate instead of sharing this one.
      claim = bind_exclusive(kClaimAddress, candidate);
      if (claim < 0) continue;
      if (a.kernel.open_transport_address(candidate, &address_a) == STATUS_SUCCESS) {
        if (b.kernel.open_transport_address(candidate, &address_b) == STATUS_SUCCESS) {
          port = candidate;
          break;
        }
        // The port worked on the first address but not on the second. The first is given back
        // before the next candidate, so that no half-open pair stays behind.
        close(a.kernel, address_a);
      }
      ::close(claim);
      claim = -1;
    }
  }
  ~LoopbackPair() {
    // Port 0 means the constructor found no port and has already given back whatever it opened, so
    // there is nothing to close.
    if (port == 0) return;
    close(a.kernel, address_a);
    close(b.kernel, address_b);
    ::close(claim);
    // After the close and release each kernel must have no open address left, so every test that
    // uses the pair also checks for leaked addresses.
    EXPECT_EQ(a.kernel.open_transport_addresses(), 0u);
    EXPECT_EQ(b.kernel.open_transport_addresses(), 0u);
  }
  // Closing ends the address's receives and releasing gives up the caller's reference, so the
  // order matters. The pointer is taken by reference in order to null it. This member hides the
  // system's close inside the struct, hence the ::close for descriptors.
  static void close(HostKernel& kernel, TransportAddress*& address) {
    kernel.close_transport_address(address);
    kernel.release_transport_address(address);
    address = nullptr;
  }
};

TEST_F(HostUdp, TwoLoopbackAddressesShareOnePort) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0) << "no free port in the test range on both addresses";
  const std::vector<uint8_t> ping = bytes_of("ping");
  // The datagram waits in the receiving socket's buffer, which is already bound, so sending before
  // the receive starts loses nothing.
  ASSERT_EQ(pair.a.kernel.send_datagram(pair.address_a, kLoopback2, pair.port, ping),
            STATUS_SUCCESS);
  Receipt at_b = receive_within(pair.b.kernel, pair.address_b, 64);
  ASSERT_EQ(at_b.status, STATUS_SUCCESS);
  EXPECT_EQ(at_b.bytes, ping);
  EXPECT_EQ(at_b.datagram.sender_ip, kLoopback1);
  EXPECT_EQ(at_b.datagram.sender_port, pair.port);

  const std::vector<uint8_t> pong = bytes_of("pong");
  ASSERT_EQ(pair.b.kernel.send_datagram(pair.address_b, kLoopback1, pair.port, pong),
            STATUS_SUCCESS);
  Receipt at_a = receive_within(pair.a.kernel, pair.address_a, 64);
  ASSERT_EQ(at_a.status, STATUS_SUCCESS);
  EXPECT_EQ(at_a.bytes, pong);
  EXPECT_EQ(at_a.datagram.sender_ip, kLoopback2);
  EXPECT_EQ(at_a.datagram.sender_port, pair.port);
}

TEST_F(HostUdp, LongDatagramIsCutToTheBufferAndReportedTruncated) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  std::vector<uint8_t> long_one(1'400);
  // The bytes count up and wrap at 256, so the first 512 are 0 to 255 twice. A cut that kept the
  // wrong part of the datagram would usually show in the comparison.
  for (size_t i = 0; i < long_one.size(); ++i) long_one[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
    size_t buffer_bytes;
    size_t stored;
    bool truncated;
  };
  // Sent in this order, received in this order: a cut datagram's rest is
  // gone, and the next receive gets the next datagram.
  const Case cases[] = {
      {"longer than the buffer", long_one, 512, 512, true},
      {"shorter than the buffer", bytes_of("abc"), 10, 3, false},
      {"into an empty buffer", long_one, 0, 0, true},
      {"empty into an empty buffer", {}, 0, 0, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(pair.a.kernel.send_datagram(pair.address_a, kLoopback2, pair.port, c.sent),
              STATUS_SUCCESS);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt r = receive_within(pair.b.kernel, pair.address_b, c.buffer_bytes);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The reported length is what was stored, not what was sent: 512 for the 1,400-byte datagram
    // and 0 for the empty buffer. Only the truncated flag tells a cut datagram from one that
    // fitted.
    EXPECT_EQ(r.datagram.length, c.stored);
    EXPECT_EQ(r.datagram.truncated, c.truncated);
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(c.sent.begin(), c.sent.begin() + c.stored));
  }
  // Two of the four cases are cut: the long datagram into 512 bytes and the long one into no
  // buffer at all. An empty datagram into an empty buffer loses nothing and is not counted.
  EXPECT_EQ(pair.b.kernel.transport_stats(pair.address_b).truncated, 2u);
}

TEST_F(HostUdp, CloseFailsBlockedAndLaterReceivesPromptly) {
  KernelOnStore host{HostKernelOptions{kLoopback1, false}};
  HostKernel& kernel = host.kernel;
  TransportAddress* address = nullptr;
  ASSERT_EQ(kernel.open_transport_address(0, &address), STATUS_SUCCESS);
  // The same receive is used for two blocked calls on their own threads and later for a direct
  // call, so all three go through identical arguments.
  auto receive = [&kernel, address] {
    uint8_t buffer[16];
    ReceivedDatagram datagram;
    return kernel.receive_datagram(address, 0, 0, buffer, &datagram);
  };
  auto first = std::async(std::launch::async, receive);
  auto second = std::async(std::launch::async, receive);
  // Nothing was sent, so neither receive may end before the close.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  kernel.close_transport_address(address);
  // One close has to wake both blocked receives. Their readiness is asserted before get, which
  // would otherwise block without a limit.
  ASSERT_EQ(first.wait_for(kGenerous), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(first.get(), STATUS_CANCELLED);
  EXPECT_EQ(second.get(), STATUS_CANCELLED);
  // Called directly on the test thread: on a closed address the receive must fail at once instead
  // of blocking. The address is still valid memory here, because it is released only after these
  // calls.
  EXPECT_EQ(receive(), STATUS_CANCELLED);
  EXPECT_EQ(kernel.send_datagram(address, kLoopback1, 9, bytes_of("x")), STATUS_CANCELLED);
  kernel.release_transport_address(address);
  EXPECT_EQ(kernel.open_transport_addresses(), 0u);
}

TEST_F(HostUdp, SendToAPortNobodyListensOnLeavesTheAddressUsable) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  // A port that nothing listens on: bound, read and let go.
  const int probe = bind_exclusive(kLoopback1, 0);
  ASSERT_GE(probe, 0);
  const uint16_t silent_port = port_of(probe);
  ::close(probe);
  ASSERT_NE(silent_port, 0);
  // A send only hands the datagram over, and a port-unreachable report can come back later and
  // surface on a following call. Several sends give it that chance, and success and refusal are
  // both accepted.
  for (int i = 0; i < 3; ++i) {
    const NTSTATUS status =
        pair.b.kernel.send_datagram(pair.address_b, kLoopback1, silent_port, bytes_of("lost"));
    EXPECT_TRUE(NT_SUCCESS(status) || status == STATUS_CONNECTION_REFUSED);
  }
  // The port-unreachable reports must not disturb the next exchange.
  ASSERT_EQ(pair.a.kernel.send_datagram(pair.address_a, kLoopback2, pair.port, bytes_of("hi")),
            STATUS_SUCCESS);
  // The receive must return the real datagram and not an error left over from the lost ones.
  Receipt at_b = receive_within(pair.b.kernel, pair.address_b, 16);
  ASSERT_EQ(at_b.status, STATUS_SUCCESS);
  EXPECT_EQ(at_b.bytes, bytes_of("hi"));
}

TEST_F(HostUdp, PortTakenIsReported) {
  KernelOnStore host{HostKernelOptions{kLoopback1, false}};
  HostKernel& kernel = host.kernel;
  // A port held by a socket that does not share it.
  const int exclusive = bind_exclusive(kLoopback1, 0);
  ASSERT_GE(exclusive, 0);
  const uint16_t taken_elsewhere = port_of(exclusive);
  ASSERT_NE(taken_elsewhere, 0);
  TransportAddress* address = nullptr;
  EXPECT_EQ(kernel.open_transport_address(taken_elsewhere, &address),
            STATUS_ADDRESS_ALREADY_EXISTS);
  // A failed open leaves the caller's pointer null, so there is nothing to close or release.
  EXPECT_EQ(address, nullptr);
  const std::vector<std::string> lines = kernel.debug_output();
  ASSERT_FALSE(lines.empty());
  // The failed open must also leave a line naming the address and port, and nothing may be logged
  // after it, since only the last line is searched.
  EXPECT_NE(lines.back().find("cannot open UDP 127.0.0.1:" + std::to_string(taken_elsewhere)),
            std::string::npos);
  ::close(exclusive);

  // One kernel opening its own port twice is refused although the socket
  // option would allow it.
  TransportAddress* first = nullptr;
  // The exclusive socket is closed by now, so the same port opens. That also shows that the
  // refusal above came from the other socket and left no trace in the kernel.
  ASSERT_EQ(kernel.open_transport_address(taken_elsewhere, &first), STATUS_SUCCESS);
  EXPECT_EQ(kernel.open_transport_address(taken_elsewhere, &address),
            STATUS_ADDRESS_ALREADY_EXISTS);
  kernel.close_transport_address(first);
  kernel.release_transport_address(first);
}

// A plain socket on another loopback address, sending to a kernel's port.
struct LoopbackSender {
  // Binding to port 0 on the given address gives the sender an address of its own, by which the
  // kernel tells it from other senders. A failed bind leaves fd at -1, which the tests check.
  explicit LoopbackSender(uint32_t ip) : fd(bind_exclusive(ip, 0)) {}
  ~LoopbackSender() {
    if (fd >= 0) ::close(fd);
  }
  // The destructor closes the descriptor, so a copy would lead to the same descriptor being closed
  // twice.
  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;
  bool send(uint32_t to_ip, uint16_t to_port, std::span<const uint8_t> data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    to.sin_addr.s_addr = htonl(to_ip);
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
  }
  int fd;
};

// A sender whose receive is not running keeps its oldest datagrams, up to
// its queue's depth, while another sender's receive reads the socket; the
// newest are dropped and counted.
TEST_F(HostUdp, FullSenderQueueKeepsTheOldestAndCountsTheRest) {
  KernelOnStore host{HostKernelOptions{kLoopback1, false}};
  HostKernel& kernel = host.kernel;
  TransportAddress* address = nullptr;
  ASSERT_EQ(kernel.open_transport_address(0, &address), STATUS_SUCCESS);
  // The address was opened on port 0, so the port the system chose has to be read from its socket
  // before anyone can send to it.
  const uint16_t port = port_of(address->socket_fd);
  constexpr uint32_t kLoopback3 = 0x7F000003;
  LoopbackSender slow(kLoopback2);
  LoopbackSender other(kLoopback3);
  ASSERT_GE(slow.fd, 0);
  ASSERT_GE(other.fd, 0);
  // A receive names the slow sender once, and then no receive runs for it.
  ASSERT_TRUE(slow.send(kLoopback1, port, bytes_of("hello")));
  ASSERT_EQ(receive_within(kernel, address, 16, kLoopback2).bytes, bytes_of("hello"));
  // Eight more than the queue holds, so exactly eight datagrams must be dropped, whatever the
  // depth is.
  constexpr int kBurst = static_cast<int>(kSenderQueueDepth) + 8;
  for (int seq = 0; seq < kBurst; ++seq) {
    const uint8_t payload[1] = {static_cast<uint8_t>(seq)};
    ASSERT_TRUE(slow.send(kLoopback1, port, payload));
  }
  // Sent after the burst on purpose: the receive that looks for this datagram first has to read
  // all of the burst from the socket and sort it into the slow sender's queue.
  ASSERT_TRUE(other.send(kLoopback1, port, bytes_of("last")));
  // The other sender's receive reads the whole burst to get to its datagram.
  EXPECT_EQ(receive_within(kernel, address, 16, kLoopback3).bytes, bytes_of("last"));
  EXPECT_EQ(kernel.transport_stats(address).dropped_queue_full,
            uint64_t{kBurst} - kSenderQueueDepth);
  // The queue must hand back sequence numbers from 0 up to its depth minus one, in order. Had the
  // oldest been dropped instead, the first number would be 8.
  for (size_t seq = 0; seq < kSenderQueueDepth; ++seq) {
    Receipt r = receive_within(kernel, address, 16, kLoopback2);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, std::vector<uint8_t>{static_cast<uint8_t>(seq)});
  }
  // The slow sender's datagrams were queued or counted as queue overflow, never as coming from an
  // unknown sender, because the opening receive had named it.
  EXPECT_EQ(kernel.transport_stats(address).dropped_unknown_sender, 0u);
  kernel.close_transport_address(address);
  kernel.release_transport_address(address);
}

// Concurrent senders and receivers on one pair of addresses.
constexpr int kSenders = 2;
constexpr int kReceivers = 2;
constexpr int kDatagramsPerSender = 32;
// Two senders with 32 datagrams each make 64, the set size at which the receivers report that
// everything has arrived.
constexpr size_t kDatagramsInAll = size_t{kSenders} * kDatagramsPerSender;

// Shared by the threads of one direction. Senders use the address, port and next_sender; receivers
// use the address, the set, the duplicate count and the event.
struct Traffic {
  HostKernel* kernel = nullptr;
  TransportAddress* address = nullptr;
  uint16_t port = 0;
  std::atomic<int> next_sender{0};
  std::mutex mutex;
  std::set<std::pair<int, int>> seen;  // (sender, sequence), under mutex
  int duplicates = 0;                  // under mutex
  KEVENT all_seen;
};

void send_traffic(void* context) {
  auto* t = static_cast<Traffic*>(context);
  // Each sender thread takes the next number, 0 or 1. It becomes the first payload byte and keeps
  // equal sequence numbers of different senders apart.
  const int sender = t->next_sender.fetch_add(1);
  for (int seq = 0; seq < kDatagramsPerSender; ++seq) {
    const uint8_t payload[2] = {static_cast<uint8_t>(sender), static_cast<uint8_t>(seq)};
    EXPECT_EQ(t->kernel->send_datagram(t->address, kLoopback2, t->port, payload), STATUS_SUCCESS);
  }
}

void receive_traffic(void* context) {
  auto* t = static_cast<Traffic*>(context);
  uint8_t payload[8];
  ReceivedDatagram datagram;
  // Ends when the test closes the address.
  while (t->kernel->receive_datagram(t->address, 0, 0, payload, &datagram) == STATUS_SUCCESS) {
    // Anything that is not a two-byte payload did not come from send_traffic and is skipped, so a
    // stray datagram cannot upset the count.
    if (datagram.length != 2) continue;
    std::lock_guard guard(t->mutex);
    // emplace reports false when the pair is already in the set, which means that one datagram was
    // delivered twice, for example to both receivers.
    if (!t->seen.emplace(payload[0], payload[1]).second) ++t->duplicates;
    // Checked under the mutex, so the receiver that adds the 64th pair is sure to see the full
    // size.
    if (t->seen.size() == kDatagramsInAll) t->kernel->set_event(t->all_seen, 0);
  }
}

TEST_F(HostUdp, ConcurrentSendersAndReceiversShareAnAddress) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  Traffic out;
  out.kernel = &pair.a.kernel;
  out.address = pair.address_a;
  out.port = pair.port;
  Traffic in;
  in.kernel = &pair.b.kernel;
  in.address = pair.address_b;
  in.port = pair.port;
  // Only the receiving side's event is initialised, since the sending threads do not touch theirs.
  // This has to happen before the receivers start, as they may set it.
  pair.b.kernel.initialize_event(in.all_seen, EVENT_TYPE::NotificationEvent, false, "all seen");
  std::vector<std::pair<HostKernel*, KTHREAD*>> threads;
  for (int i = 0; i < kReceivers; ++i) {
    KTHREAD* thread = nullptr;
    ASSERT_EQ(pair.b.kernel.create_system_thread(receive_traffic, &in, "receiver", &thread),
              STATUS_SUCCESS);
    threads.emplace_back(&pair.b.kernel, thread);
  }
  for (int i = 0; i < kSenders; ++i) {
    KTHREAD* thread = nullptr;
    ASSERT_EQ(pair.a.kernel.create_system_thread(send_traffic, &out, "sender", &thread),
              STATUS_SUCCESS);
    threads.emplace_back(&pair.a.kernel, thread);
  }
  EXPECT_EQ(pair.b.kernel.wait_for_single_object(in.all_seen, kGenerous100ns), STATUS_SUCCESS);
  // The receivers loop until their receive fails, so the address must be closed before the threads
  // are waited for; otherwise those waits would run into their timeout.
  pair.b.kernel.close_transport_address(pair.address_b);
  // Each thread is waited for and closed through the kernel that created it, which is why the list
  // holds pairs. The waits also make sure that no thread still uses the two traffic records when
  // they go out of scope.
  for (auto [kernel, thread] : threads) {
    EXPECT_EQ(kernel->wait_for_thread(thread, kGenerous100ns), STATUS_SUCCESS);
    kernel->close_thread(thread);
  }
  std::lock_guard guard(in.mutex);
  EXPECT_EQ(in.seen.size(), kDatagramsInAll);
  EXPECT_EQ(in.duplicates, 0);
}

}  // namespace
}  // namespace velto::platform
