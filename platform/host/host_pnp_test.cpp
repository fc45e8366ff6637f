// The host kernel's fast mutexes with real threads: holders exclude each
// other, may wait while they hold one, run at APC_LEVEL meanwhile, and a
// second acquire by the holder or one under a spin lock ends the process
// with the simulation kernel's report. They also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/host/host_kernel.h"
#include "platform/store/store.h"

namespace velto::platform {
namespace {

constexpr int64_t kGenerous100ns = relative_ms(10'000);  // bounds a hang only
constexpr int kHolders = 4;
constexpr int kRounds = 2'000;

struct Shared {
  HostKernel* kernel = nullptr;
  FAST_MUTEX mutex;
  int counter = 0;  // deliberately not atomic: the mutex guards it
  std::atomic<bool> inside{false};
  std::atomic<int> violations{0};
};

// Every hundredth round waits while it holds the mutex, which a fast mutex
// allows and a spin lock does not.
void hold_in_turn(void* context) {
  auto* s = static_cast<Shared*>(context);
  for (int round = 0; round < kRounds; ++round) {
    s->kernel->acquire_fast_mutex(s->mutex);
    if (s->inside.exchange(true)) s->violations.fetch_add(1);
    if (s->kernel->current_irql() != KIRQL::APC_LEVEL) s->violations.fetch_add(1);
    const int read = s->counter;
    if (round % 100 == 0) (void)s->kernel->delay_execution_thread(relative_us(50));
    s->counter = read + 1;
    s->inside.store(false);
    s->kernel->release_fast_mutex(s->mutex);
    if (s->kernel->current_irql() != KIRQL::PASSIVE_LEVEL) s->violations.fetch_add(1);
  }
}

TEST(HostFastMutex, HoldersExcludeEachOtherAndMayWaitWhileHolding) {
  store::Store store = store::Store::open(":memory:");
  HostKernel kernel(store);
  Shared shared;
  shared.kernel = &kernel;
  kernel.initialize_fast_mutex(shared.mutex, "shared mutex");
  KTHREAD* threads[kHolders] = {};
  for (KTHREAD*& thread : threads) {
    ASSERT_EQ(kernel.create_system_thread(hold_in_turn, &shared, "holder", &thread),
              STATUS_SUCCESS);
  }
  for (KTHREAD* thread : threads) {
    EXPECT_EQ(kernel.wait_for_thread(thread, kGenerous100ns), STATUS_SUCCESS);
    kernel.close_thread(thread);
  }
  EXPECT_EQ(shared.counter, kHolders * kRounds);
  EXPECT_EQ(shared.violations.load(), 0);
}

TEST(HostFastMutex, MisuseAbortsWithTheSharedReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        store::Store store = store::Store::open(":memory:");
        HostKernel kernel(store);
        FAST_MUTEX mutex;
        kernel.initialize_fast_mutex(mutex, "ChildLock");
        kernel.acquire_fast_mutex(mutex);
        kernel.acquire_fast_mutex(mutex);
      },
      "main acquires ChildLock, which it holds already");
  EXPECT_DEATH(
      {
        store::Store store = store::Store::open(":memory:");
        HostKernel kernel(store);
        FAST_MUTEX mutex;
        kernel.initialize_fast_mutex(mutex, "ChildLock");
        KSPIN_LOCK lock;
        kernel.initialize_spin_lock(lock, LockClass::kUnclassified, "a spin lock");
        (void)kernel.acquire_spin_lock(lock);
        kernel.acquire_fast_mutex(mutex);
      },
      "main waits \\(ChildLock\\) while holding a spin lock");
}

}  // namespace
}  // namespace velto::platform
