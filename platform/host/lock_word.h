// The lock word behind the host kernel's spin locks and fast mutexes: 0
// free, 1 held, 2 held with a thread asleep on it (or about to be). A
// holder that releases a word of 1 makes no system call; a waiter spins
// briefly with the processor's pause, then sleeps on the word with futex,
// and only a release of a word of 2 wakes one sleeper. std::atomic::wait
// is not used: its library spin yields the processor a dozen times first,
// a system call each, on every contended acquire.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace velto::platform::host {

inline constexpr uint32_t kLockFree = 0;
inline constexpr uint32_t kLockHeld = 1;
inline constexpr uint32_t kLockSleepers = 2;

// A waiter spins this many times before it sleeps on the word: the locks are
// held for a few hundred instructions, so a short spin usually wins.
inline constexpr int kSpinTriesBeforeSleep = 100;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The word's address is private to this process.
inline void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                  nullptr, nullptr, 0);
}

inline void futex_wake_one(std::atomic<uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
}

// Takes the word. Blocks: spins, then sleeps until a release wakes it.
inline void lock_word_acquire(std::atomic<uint32_t>& word) {
  uint32_t seen = kLockFree;
  if (word.compare_exchange_strong(seen, kLockHeld, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
    return;
  }
  for (int tries = 0; tries < kSpinTriesBeforeSleep; ++tries) {
    cpu_relax();
    seen = kLockFree;
    if (word.load(std::memory_order_relaxed) == kLockFree &&
        word.compare_exchange_weak(seen, kLockHeld, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return;
    }
  }
  // Marked as having a sleeper before sleeping, so that the holder's release
  // wakes one; taken as 2, since another sleeper may still be waiting.
  while (word.exchange(kLockSleepers, std::memory_order_acquire) != kLockFree) {
    futex_wait(word, kLockSleepers);
  }
}

// Releases the word; wakes one sleeper when there may be one.
inline void lock_word_release(std::atomic<uint32_t>& word) {
  if (word.exchange(kLockFree, std::memory_order_release) == kLockSleepers) futex_wake_one(word);
}

}  // namespace velto::platform::host
