// The driver discipline that both kernels check, with one wording: no wait at
// DPC level or under a spin lock, no thread or transport made under a spin
// lock, a spin lock released with the level its acquire returned, and locks
// taken in one global order. The simulation kernel checks all of it on every
// run; the host kernel checks it in its test and sanitizer builds. The texts
// are the same so that a report reads alike whichever kernel found it.
//
// LockOrder is plain state with no lock of its own: each kernel calls it
// under its own guard (the simulation's runtime lock, a mutex on the host).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/types.h"

namespace velto::platform::discipline {

const char* irql_name(KIRQL irql);

// "<thread> waits (<operation>) while holding <lock>"
std::string wait_while_holding(std::string_view thread, std::string_view operation,
                               std::string_view lock);
// "<thread> waits (<operation>) at DPC level"
std::string wait_at_dpc_level(std::string_view thread, std::string_view operation);
// "<thread> <operation> while holding <lock>": operations that belong at
// passive level, such as creating a thread or opening a transport address.
std::string passive_only_while_holding(std::string_view thread, std::string_view operation,
                                       std::string_view lock);
// "<thread> <operation> at DPC level"
std::string passive_only_at_dpc_level(std::string_view thread, std::string_view operation);
// A release must restore the level its acquire returned; a wrong one leaves
// the thread at DISPATCH_LEVEL (or drops it while it still holds a lock).
std::string wrong_previous_irql(std::string_view thread, std::string_view lock, KIRQL given,
                                KIRQL expected);

// The lock-order graph. A classified lock (LockClass) stands for its whole
// class; an unclassified lock is a node of its own, known by its address
// until the memory that holds it is freed. Taking lock B while holding A adds
// the edge A -> B; an edge that closes a cycle of any length is a violation,
// and so is taking a PortLock while holding any other classified lock (the
// driver's rule: PortLock first).
class LockOrder {
 public:
  // Checks and records the edges from every lock in held (in the order
  // taken) to lock. Returns the violation's report, or std::nullopt.
  std::optional<std::string> on_acquire(std::string_view thread,
                                        std::span<const KSPIN_LOCK* const> held,
                                        const KSPIN_LOCK& lock);
  // Forgets the unclassified locks that lived in [begin, begin + bytes): the
  // memory is freed and may hold an unrelated lock next.
  void forget(uintptr_t begin, size_t bytes);
  size_t edge_count() const { return edge_count_; }

 private:
  struct Node {
    std::string name;
    std::set<int> out;  // successors, by node id (ids are assigned in order of first sight)
  };
  int node_of(const KSPIN_LOCK& lock);
  // The path from `from` to `to` along recorded edges, empty when none.
  std::vector<int> path(int from, int to) const;

  std::map<int, Node> nodes_;              // by id
  std::map<uintptr_t, int> unclassified_;  // lock address -> node id
  int next_id_ = static_cast<int>(LockClass::kCount);
  size_t edge_count_ = 0;
};

}  // namespace velto::platform::discipline
