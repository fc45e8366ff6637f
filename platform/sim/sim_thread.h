// A simulated thread: a real thread that runs only while it holds the baton.
// Private to the simulation kernel; drivers see it as an opaque KTHREAD.
#pragma once

#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/types.h"
#include "platform/sim/sim_kernel.h"

namespace velto::platform::sim {

// Every field is guarded by the runtime lock (SimKernel::mutex_).
struct SimThread {
  int id = 0;
  std::string name;
  std::condition_variable baton;  // signalled when this thread is handed the baton
  bool runnable = false;          // may be picked to run
  bool done = false;              // its routine has returned
  bool handle_open = false;       // a driver still holds its reference
  // What it waits for while blocked.
  WaitKind wait = WaitKind::kNone;
  const void* wait_object = nullptr;
  const char* wait_what = "";
  int64_t wait_since_100ns = 0;
  uint64_t wait_generation = 0;  // tells a stale timeout from the current wait
  uint64_t wait_order = 0;       // FIFO order among waiters on one object
  NTSTATUS wake_status = STATUS_SUCCESS;
  KIRQL irql = KIRQL::PASSIVE_LEVEL;
  std::vector<const KSPIN_LOCK*> held;  // in the order taken
  std::vector<KIRQL> held_from;         // per held lock, the level its acquire returned
  std::vector<const FAST_MUTEX*> fast_mutexes_held;  // in the order taken
  int32_t priority_increment = 0;
  // The scheduler's priority under ScheduleMode::kPriorityChangePoints, and
  // how many scheduling points in a row the thread has kept the baton.
  uint64_t schedule_priority = 0;
  uint64_t kept_baton = 0;
  uint64_t last_turn = 0;  // when it last got the baton, in hand-overs; 0: never
  std::thread os_thread;
};

inline SimThread* from_handle(KTHREAD* handle) {
  return reinterpret_cast<SimThread*>(handle);
}
inline KTHREAD* to_handle(SimThread* thread) {
  return reinterpret_cast<KTHREAD*>(thread);
}

}  // namespace velto::platform::sim
