// The simulation kernel: drivers run on real threads, but only one at a time,
// on a virtual clock, in an order chosen by a seeded generator. Every kernel
// call is a scheduling point where the runtime may hand the baton to another
// thread; when nothing can run, the clock jumps to the next deadline. So a
// 22-second retry schedule passes in milliseconds, and a seed replays a run
// exactly.
//
// The runtime also checks the driver's discipline as it goes: no waiting at
// DPC level or under a spin lock, locks taken in the agreed order, no leaks,
// no hang. A violation prints what happened, every thread with what it waits
// on, the recent trace and the seed, and aborts the run.
//
// The thread that constructs the kernel becomes the simulated thread "main";
// it holds the baton until it makes a kernel call.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/discipline.h"
#include "platform/kernel/kernel_base.h"
#include "platform/sim/network.h"
#include "platform/sim/random.h"

namespace velto::platform::sim {

struct SimOptions {
  // 0: take SIM_SEED from the environment, or else a fresh random seed.
  uint64_t seed = 0;
  // The host's own IPv4 address on the simulated network (host order).
  uint32_t host_ip = 0xC0000201;  // 192.0.2.1
  // Livelock bounds. A step is one kernel call or one block.
  uint64_t max_steps = 200'000'000;
  int64_t max_virtual_time_100ns = 24ll * 3600 * 10'000'000;  // a day
  // By default the seed picks the schedule (see ScheduleMode). When set, the
  // schedule is random switching at this rate instead; 0 runs each thread
  // until it blocks, for a test that must show what an order does.
  std::optional<double> preempt_probability;
  // Wall-clock time the baton holder may spend between two kernel calls.
  int watchdog_ms = 2'000;
  // The gtest filter that names the running test, for the replay command.
  std::string replay_filter;
  // Print the replay command to stderr when the kernel starts. A test that
  // sweeps seeds in one process turns it off and names a failing seed itself.
  bool announce_seed = true;
  // Keep every scheduling decision (the thread id chosen), for tests of the
  // scheduler and of the trace hash.
  bool record_schedule = false;
};

// How a run's schedule is made; the seed picks one of the two.
enum class ScheduleMode : uint8_t {
  // At every scheduling point, with the run's switching rate, hand the baton
  // to another runnable thread (never the running one again).
  kRandomSwitch,
  // The same switching rate, but a switch hands the baton to the runnable
  // thread that has waited longest for it, as a fair time-slicing system
  // would: a thread that was just made runs before the one that was cut off.
  kFairSwitch,
  // Priority-based random scheduling: each thread gets a random priority,
  // the highest runnable one runs, and at a few seed-chosen steps the
  // running thread drops below every other. Finds a race that needs d
  // ordering constraints with a probability known in advance.
  kPriorityChangePoints,
};

// Faults that the test asks the pool to produce.
struct AllocationFaults {
  uint64_t fail_nth = 0;  // 1-based index of the one allocation to refuse; 0 = none
  std::function<bool(POOL_TYPE, size_t bytes, uint32_t tag)> fail_if;
};

// What a blocked thread waits for.
enum class WaitKind : uint8_t {
  kNone,      // runnable or running
  kBaton,     // newly created, waits for its first turn
  kEvent,     // an event
  kThread,    // another thread's end
  kDelay,     // a relative delay
  kSpinLock,  // a spin lock held by another thread
  kDpcQueue,  // the DPC worker, idle
  kDpcFlush,  // a flush, for the DPC queue to drain
  kDatagram,  // a receive on the simulated network
  kFastMutex,  // a fast mutex that another thread holds
};

struct SimThread;
class SimKernel;

// One entry of the runtime's deadline heap: a timer expiry, the end of a
// timed wait or delay, or a datagram landing.
struct Deadline {
  enum class Kind : uint8_t { kTimer, kWaitTimeout, kDelivery, kClogRelease };
  int64_t due_100ns = 0;
  uint64_t sequence = 0;  // ties at one due time fire in the order they were made
  Kind kind = Kind::kTimer;
  const void* object = nullptr;  // KTIMER or SimThread
  uint64_t generation = 0;       // the timer's or the wait's, the delivery or the link id
  bool operator>(const Deadline& o) const {
    return due_100ns != o.due_100ns ? due_100ns > o.due_100ns : sequence > o.sequence;
  }
};

// The runtime lock as a kernel call holds it. A call that entered through
// SimKernel::enter_locked gets a second scheduling point when it returns
// (after its effect, before its caller goes on), so that the window between
// two kernel calls can be entered from either end.
class CallLock : public std::unique_lock<std::mutex> {
 public:
  using std::unique_lock<std::mutex>::unique_lock;
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;
  ~CallLock();

 private:
  friend class SimKernel;
  SimKernel* kernel_ = nullptr;  // set by enter_locked
  SimThread* self_ = nullptr;
};

class SimKernel final : public KernelBase {
 public:
  explicit SimKernel(store::Store& registry, SimOptions options = {});
  ~SimKernel() override;
  SimKernel(const SimKernel&) = delete;
  SimKernel& operator=(const SimKernel&) = delete;

  uint64_t seed() const { return seed_; }
  // The command line that replays this run:
  // "SIM_SEED=<seed> <test binary> --gtest_filter=<test>".
  std::string replay_hint() const;
  SimNetwork& network() { return network_; }
  // A fault mix for this run from the seed's faults stream; each call draws
  // the next one. See swarm_link_faults.
  LinkFaults swarm_faults(bool beyond_envelope = false);
  AllocationFaults& allocation_faults() { return faults_; }
  uint64_t allocations_made() const { return allocation_count_; }
  // A hash of every scheduling decision (by thread id) and trace event so far.
  uint64_t trace_hash() const { return trace_hash_; }
  // Every thread id the scheduler chose, when SimOptions::record_schedule.
  const std::vector<int>& schedule() const { return schedule_; }
  ScheduleMode schedule_mode() const { return mode_; }
  // Adds an event of the caller's own to the trace.
  void trace(std::string_view event);
  uint64_t steps() const { return steps_; }
  size_t live_threads();
  // At destruction the kernel fails a run that leaves pool blocks, armed
  // timers or open thread references behind. A test that has already failed
  // turns the check off, so that the first failure is the one reported.
  void set_leak_check(bool on) { leak_check_ = on; }

  // Kernel interface.
  int64_t query_system_time() override;
  NTSTATUS delay_execution_thread(int64_t interval_100ns) override;
  void stall_execution_processor(uint32_t microseconds) override;
  KIRQL acquire_spin_lock(KSPIN_LOCK& lock) override;
  void release_spin_lock(KSPIN_LOCK& lock, KIRQL old_irql) override;
  KIRQL acquire_cancel_spin_lock() override;
  void release_cancel_spin_lock(KIRQL old_irql) override;
  KIRQL current_irql() override;
  bool insert_queue_dpc(KDPC& dpc, void* arg1, void* arg2) override;
  bool remove_queue_dpc(KDPC& dpc) override;
  void flush_queued_dpcs() override;
  bool set_timer(KTIMER& timer, int64_t due_time_100ns, KDPC* dpc) override;
  bool cancel_timer(KTIMER& timer) override;
  bool set_event(KEVENT& event, int8_t increment) override;
  void clear_event(KEVENT& event) override;
  bool read_state_event(KEVENT& event) override;
  NTSTATUS wait_for_single_object(KEVENT& event, std::optional<int64_t> timeout_100ns) override;
  NTSTATUS create_system_thread(PKSTART_ROUTINE routine, void* context, const char* name,
                                KTHREAD** thread) override;
  NTSTATUS wait_for_thread(KTHREAD* thread, std::optional<int64_t> timeout_100ns) override;
  void close_thread(KTHREAD* thread) override;
  void set_base_priority_thread(int32_t increment) override;
  int32_t interlocked_exchange(std::atomic<int32_t>& target, int32_t value) override;
  int32_t interlocked_increment(std::atomic<int32_t>& target) override;
  int32_t interlocked_decrement(std::atomic<int32_t>& target) override;
  void acquire_fast_mutex(FAST_MUTEX& mutex) override;
  void release_fast_mutex(FAST_MUTEX& mutex) override;
  void* allocate_pool_with_tag(POOL_TYPE type, size_t bytes, uint32_t tag) override;
  void free_pool(void* block) override;
  NTSTATUS open_transport_address(uint16_t local_port, TransportAddress** address) override;
  NTSTATUS send_datagram(TransportAddress* address, uint32_t remote_ip, uint16_t remote_port,
                         std::span<const uint8_t> data) override;
  NTSTATUS receive_datagram(TransportAddress* address, uint32_t remote_ip, uint16_t remote_port,
                            std::span<uint8_t> buffer, ReceivedDatagram* received) override;
  TransportStats transport_stats(TransportAddress* address) override;
  void close_transport_address(TransportAddress* address) override;
  void release_transport_address(TransportAddress* address) override;
  // The calls that the shared kernel code implements, each made a
  // scheduling point here.
  NTSTATUS create_device(DRIVER_OBJECT* driver, size_t extension_bytes, const UNICODE_STRING* name,
                         DEVICE_TYPE type, uint32_t characteristics, bool exclusive,
                         DEVICE_OBJECT** device) override;
  void delete_device(DEVICE_OBJECT* device) override;
  NTSTATUS create_symbolic_link(const UNICODE_STRING& link, const UNICODE_STRING& target) override;
  NTSTATUS delete_symbolic_link(const UNICODE_STRING& link) override;
  void complete_request(IRP* irp, int8_t boost) override;
  IO_ERROR_LOG_PACKET* allocate_error_log_entry(void* io_object) override;
  void write_error_log_entry(IO_ERROR_LOG_PACKET* entry) override;
  void debug_print(std::string_view line) override;
  NTSTATUS query_registry_values(RegistryRelativeTo relative_to, std::u16string_view path,
                                 std::span<RegistryQueryEntry> table) override;
  NTSTATUS write_registry_value(RegistryRelativeTo relative_to, std::u16string_view path,
                                std::u16string_view name, uint32_t type,
                                std::span<const uint8_t> data) override;
  NTSTATUS delete_registry_value(RegistryRelativeTo relative_to, std::u16string_view path,
                                 std::u16string_view name) override;
  // Plug and Play, power and WMI services (pnp_calls.cpp).
  IRP* build_synchronous_fsd_request(IRP_MJ major, DEVICE_OBJECT* target, KEVENT* event,
                                     IO_STATUS_BLOCK* io_status) override;
  DEVICE_OBJECT* attach_device_to_device_stack(DEVICE_OBJECT* source,
                                               DEVICE_OBJECT* target) override;
  void detach_device(DEVICE_OBJECT* lower) override;
  DEVICE_OBJECT* get_attached_device_reference(DEVICE_OBJECT* device) override;
  void reference_object(DEVICE_OBJECT* device) override;
  void dereference_object(DEVICE_OBJECT* device) override;
  NTSTATUS open_device_registry_key(DEVICE_OBJECT* physical_device, uint32_t which,
                                    uint32_t access_mask, HANDLE* key) override;
  NTSTATUS query_value_key(HANDLE key, std::u16string_view name,
                           KEY_VALUE_INFORMATION_CLASS information_class, void* buffer,
                           uint32_t length, uint32_t* result_length) override;
  NTSTATUS close_key(HANDLE key) override;
  NTSTATUS register_device_interface(DEVICE_OBJECT* physical_device, const GUID& interface_class,
                                     const UNICODE_STRING* reference_string,
                                     UNICODE_STRING* symbolic_link_name) override;
  NTSTATUS set_device_interface_state(const UNICODE_STRING& symbolic_link_name,
                                      bool enable) override;
  void start_next_power_irp(IRP* irp) override;
  NTSTATUS call_power_driver(DEVICE_OBJECT* device, IRP* irp) override;
  POWER_STATE set_power_state(DEVICE_OBJECT* device, POWER_STATE_TYPE type,
                              POWER_STATE state) override;
  NTSTATUS wmi_registration_control(DEVICE_OBJECT* device, uint32_t action) override;

  // Endpoints for simulated actors other than the host (device servers):
  // bound to their own address, and taking datagrams from any sender. The
  // host's transport address is the same with address 0, but takes only
  // datagrams from senders that its receives name. Must be called from a
  // simulated thread.
  NTSTATUS open_endpoint(uint32_t ip, uint16_t port, TransportAddress** address);
  // Makes the endpoint a member of a multicast group (224.0.0.0/4): what is
  // sent to the group at the endpoint's port lands here too.
  // STATUS_INVALID_PARAMETER for another address or a closed endpoint.
  NTSTATUS join_group(TransportAddress* address, uint32_t group_ip);
  // A receive that gives up with STATUS_TIMEOUT when the timeout (negative:
  // relative, in 100-ns units) passes first; without one it waits for ever.
  NTSTATUS receive_datagram_until(TransportAddress* address, std::span<uint8_t> buffer,
                                  ReceivedDatagram* received, std::optional<int64_t> timeout_100ns);

 protected:
  bool should_fail_allocation(POOL_TYPE type, size_t bytes, uint32_t tag) override;
  void on_allocated(void* block, size_t bytes) override;
  void on_freeing(void* block, size_t bytes) override;
  [[noreturn]] void fail(std::string_view what) override;

 private:
  friend class CallLock;
  using Lock = CallLock;

  // Runtime core (runtime.cpp). Every *_locked routine runs with mutex_ held
  // by the baton holder.
  SimThread* self_locked(const char* operation);
  // The start of every kernel call: counts a step, notes progress for the
  // watchdog, and is a scheduling point. Returns the caller's thread.
  SimThread* enter_locked(Lock& lock, const char* operation);
  void count_step_locked();
  // The scheduling point as a kernel call returns; not a step of its own.
  void leave_locked(Lock& lock, SimThread* self);
  // A scheduling point and nothing else, for the calls KernelBase implements.
  void scheduling_point(const char* operation);
  SimThread* new_thread_locked(const char* name);
  void start_thread_locked(SimThread* thread, PKSTART_ROUTINE routine, void* context);
  void schedule_point(Lock& lock, SimThread* self);
  NTSTATUS block_locked(Lock& lock, SimThread* self, WaitKind kind, const void* object,
                        const char* what, std::optional<int64_t> deadline_100ns);
  void make_runnable_locked(SimThread* thread, NTSTATUS status);
  SimThread* pick_next_locked(SimThread* self);
  SimThread* choose_locked(SimThread* self, const std::vector<SimThread*>& runnable);
  void choose_schedule(const SimOptions& options);
  bool advance_clock_locked();
  bool stale_locked(const Deadline& deadline) const;
  void fire_due_locked();
  void fire_deadline_locked(const Deadline& deadline);
  void land_locked(const SimNetwork::Landing& landing);
  void switch_to_locked(Lock& lock, SimThread* self, SimThread* next);
  void thread_exit_locked(Lock& lock, SimThread* self);
  // Wakes the waiters on object in the order they began to wait; all of
  // them, or only the first. Returns how many woke.
  int wake_waiters_locked(WaitKind kind, const void* object, bool all, NTSTATUS status);
  void push_deadline_locked(int64_t due_100ns, Deadline::Kind kind, const void* object,
                            uint64_t generation);
  void require_can_wait_locked(SimThread* self, const char* operation);
  void require_passive_locked(SimThread* self, const char* operation);
  bool insert_dpc_locked(KDPC& dpc, void* arg1, void* arg2);
  bool flush_done_locked(uint64_t through) const;
  void check_freed_range_locked(const void* block, size_t bytes);
  std::string leaks_locked();
  void hash_locked(uint64_t value);
  void trace_locked(std::string_view event);
  [[noreturn]] void fail_locked(std::string_view what);
  std::string report_locked(std::string_view what);
  void watchdog_main();
  void run_dpcs(SimThread* self);
  void run_one_dpc_locked(Lock& lock, SimThread* self, KDPC* dpc);
  void shutdown();
  int64_t absolute_due_locked(int64_t due_time_100ns) const;
  NTSTATUS receive_from_sender(TransportAddress* address, uint32_t sender,
                               std::span<uint8_t> buffer, ReceivedDatagram* received,
                               std::optional<int64_t> timeout_100ns);

  const SimOptions options_;
  const uint64_t seed_;

  std::mutex mutex_;                                 // the runtime lock: guards every field below
  SimThread* running_ = nullptr;                     // the baton holder
  std::vector<std::unique_ptr<SimThread>> threads_;  // by id; kept until the kernel ends
  SimThread* main_ = nullptr;
  SimThread* dpc_thread_ = nullptr;
  bool shutting_down_ = false;
  bool leak_check_ = true;
  int64_t now_100ns_ = 0;
  uint64_t steps_ = 0;
  uint64_t deadline_sequence_ = 0;
  uint64_t wait_sequence_ = 0;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  // Armed timers and queued DPCs by address, so that freeing memory that
  // still holds one is caught rather than fired into later. A timer's
  // generation is unique in the run, so memory that holds a new timer at an
  // old one's address never matches the old one's heap entries.
  struct ArmedTimer {
    uint64_t generation = 0;
    const KDPC* dpc = nullptr;
  };
  std::map<uintptr_t, ArmedTimer> armed_timers_;
  uint64_t timer_generation_ = 0;
  // Queued DPCs by address, with the sequence number of their insertion: a
  // flush waits for the DPCs inserted up to its call, and no later ones.
  std::map<uintptr_t, uint64_t> queued_dpcs_;
  uint64_t dpc_sequence_ = 0;
  uint64_t dpc_running_sequence_ = 0;  // of the routine running now; 0 when none
  KDPC* dpc_head_ = nullptr;
  KDPC* dpc_tail_ = nullptr;
  KSPIN_LOCK cancel_lock_;
  discipline::LockOrder lock_order_;
  // The schedule (see choose_schedule).
  Random scheduler_random_;
  ScheduleMode mode_ = ScheduleMode::kRandomSwitch;
  double switch_probability_ = 0.5;
  std::vector<uint64_t> change_points_;  // steps, ascending
  size_t next_change_point_ = 0;
  uint64_t lowest_priority_ = 1u << 20;  // handed out downwards at change points
  std::vector<int> schedule_;
  uint64_t hand_overs_ = 0;
  Random fault_random_;
  uint64_t trace_hash_ = 0xCBF29CE484222325ull;
  std::deque<std::string> recent_trace_;
  AllocationFaults faults_;
  uint64_t allocation_count_ = 0;
  SimNetwork network_;
  Random network_random_;
  // Watchdog: wall-clock progress of the baton holder, which it names.
  std::atomic<int64_t> last_progress_ms_{0};
  std::atomic<SimThread*> baton_holder_{nullptr};
  std::atomic<bool> watchdog_stop_{false};
  std::mutex watchdog_mutex_;  // only for the watchdog's sleep
  std::condition_variable watchdog_wake_;
  std::thread watchdog_;
};

}  // namespace velto::platform::sim
