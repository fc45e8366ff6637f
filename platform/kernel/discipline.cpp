// The shared discipline checks: report texts and the lock-order graph.
#include "platform/kernel/discipline.h"

#include <algorithm>

namespace velto::platform::discipline {

const char* irql_name(KIRQL irql) {
  switch (irql) {
    case KIRQL::PASSIVE_LEVEL:
      return "PASSIVE_LEVEL";
    case KIRQL::APC_LEVEL:
      return "APC_LEVEL";
    case KIRQL::DISPATCH_LEVEL:
      return "DISPATCH_LEVEL";
  }
  // Reached only by a value outside the three levels named above, so a report can always be built.
  return "?";
}

std::string wait_while_holding(std::string_view thread, std::string_view operation,
                               std::string_view lock) {
  return std::string(thread) + " waits (" + std::string(operation) + ") while holding " +
         std::string(lock);
}

std::string wait_at_dpc_level(std::string_view thread, std::string_view operation) {
  return std::string(thread) + " waits (" + std::string(operation) + ") at DPC level";
}

std::string passive_only_while_holding(std::string_view thread, std::string_view operation,
                                       std::string_view lock) {
  return std::string(thread) + " " + std::string(operation) + " while holding " + std::string(lock);
}

std::string passive_only_at_dpc_level(std::string_view thread, std::string_view operation) {
  return std::string(thread) + " " + std::string(operation) + " at DPC level";
}

// `given` is the level the release would return to and `expected` is the one saved at acquire;
// swapping them would make the report blame the wrong side.
std::string wrong_previous_irql(std::string_view thread, std::string_view lock, KIRQL given,
                                KIRQL expected) {
  return std::string(thread) + " releases " + std::string(lock) + " to " + irql_name(given) +
         ", but its acquire raised from " + irql_name(expected);
}

// --- the lock-order graph -------------------------------------------------------

int LockOrder::node_of(const KSPIN_LOCK& lock) {
  // Classified locks share one node per class, keyed by the enum value; unclassified ones get a
  // node per address. Both kinds of id are keys of nodes_, so next_id_ must stay clear of the
  // class values.
  int id = static_cast<int>(lock.lock_class);
  if (lock.lock_class == LockClass::kUnclassified) {
    const auto address = reinterpret_cast<uintptr_t>(&lock);
    auto [it, fresh] = unclassified_.try_emplace(address, next_id_);
    if (fresh) ++next_id_;
    id = it->second;
  }
  auto [node, fresh] = nodes_.try_emplace(id);
  // The first lock seen names the node, so a cycle report may show that name for another lock of
  // the same class.
  if (fresh) node->second.name = lock.name;
  return id;
}

std::vector<int> LockOrder::path(int from, int to) const {
  // Breadth-first, so the reported cycle is a shortest one.
  std::map<int, int> parent{{from, from}};
  std::vector<int> frontier{from};
  while (!frontier.empty()) {
    std::vector<int> next;
    for (int n : frontier) {
      auto node = nodes_.find(n);
      if (node == nodes_.end()) continue;
      for (int m : node->second.out) {
        // `parent` doubles as the visited set. Since `from` is in it from the start, path(x, x)
        // finds nothing and returns empty.
        if (!parent.try_emplace(m, n).second) continue;
        if (m == to) {
          std::vector<int> result{to};
          // Walks the parents back from `to`: with edges A->B->C, path(A, C) collects C, B, A and
          // then reverses it.
          for (int at = to; at != from;) result.push_back(at = parent.at(at));
          std::reverse(result.begin(), result.end());
          return result;
        }
        next.push_back(m);
      }
    }
    frontier = std::move(next);
  }
  return {};
}

std::optional<std::string> LockOrder::on_acquire(std::string_view thread,
                                                 std::span<const KSPIN_LOCK* const> held,
                                                 const KSPIN_LOCK& lock) {
  const std::string who(thread);
  for (const KSPIN_LOCK* h : held) {
    if (h == &lock) return who + " takes " + lock.name + " twice";
    const bool both_classified =
        h->lock_class != LockClass::kUnclassified && lock.lock_class != LockClass::kUnclassified;
    if (both_classified && h->lock_class == lock.lock_class) {
      return who + " nests two locks of one class: " + lock.name;
    }
    // Needs no recorded history: this order is reported the first time it happens, even if the
    // opposite order was never seen.
    if (both_classified && lock.lock_class == LockClass::kPortLock) {
      return "lock order: " + who + " takes " + lock.name + " while holding " + h->name +
             " (PortLock must come first)";
    }
    const int from = node_of(*h);
    const int to = node_of(lock);
    if (nodes_[from].out.count(to)) continue;
    // The new edge from->to closes a cycle exactly when `to` already reaches `from`. After A->B is
    // recorded, taking A while holding B searches path(A, B) and reports "A -> B -> A".
    if (const std::vector<int> cycle = path(to, from); !cycle.empty()) {
      std::string text = "lock order: " + who + " takes " + lock.name + " while holding " +
                         h->name + ", which closes the cycle ";
      for (int n : cycle) text += nodes_.at(n).name + std::string(" -> ");
      return text + lock.name;
    }
    // Inserted only after the search found no cycle, so the graph stays acyclic and a known edge
    // can skip the search above.
    nodes_[from].out.insert(to);
    ++edge_count_;
  }
  return std::nullopt;
}

// Drops the unclassified locks in [begin, begin + bytes), so that a later lock at the same address
// gets a new id instead of inheriting old edges. Class nodes stay.
void LockOrder::forget(uintptr_t begin, size_t bytes) {
  auto it = unclassified_.lower_bound(begin);
  while (it != unclassified_.end() && it->first < begin + bytes) {
    const int id = it->second;
    if (auto node = nodes_.find(id); node != nodes_.end()) {
      edge_count_ -= node->second.out.size();
      nodes_.erase(node);
    }
    // Incoming edges live in the other nodes' sets, and erase returns 0 or 1 for each. Forgetting
    // B in A->B->C takes one outgoing and one incoming edge off the count.
    for (auto& [other, node] : nodes_) edge_count_ -= node.out.erase(id);
    it = unclassified_.erase(it);
  }
}

}  // namespace velto::platform::discipline
