// The daemons' sockets, found at load, and the terminals that are no
// port's, kept in a table that signal handlers may read and write.
#include "host/velto_run/known_terminals.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "host/velto_run/terminal_link.h"

namespace velto::tty {

namespace {

DaemonSockets g_sockets;  // written once, while the library loads

// One remembered answer. A writer makes version odd, writes the fields and
// makes it even again; a reader keeps what it read only when version was
// the same even number before and after (a sequence lock).
struct Entry {
  std::atomic<uint32_t> version{0};
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> identity{0};
  std::atomic<int64_t> until_ns{0};  // CLOCK_MONOTONIC; 0: while the daemons stay
};
constexpr size_t kEntries = 16;
Entry g_entries[kEntries];
std::atomic<uint32_t> g_next{0};
// One writer at a time; another one does not wait (a signal handler may
// have interrupted the writer), it keeps nothing.
std::atomic_flag g_writing = ATOMIC_FLAG_INIT;

void find_sockets() {
  for (const std::filesystem::path& dir : CandidateRunDirs()) {
    const std::string socket = (dir / control::kSocketName).string();
    if (g_sockets.count == DaemonSockets::kMax || socket.size() >= DaemonSockets::kPathMax)
      continue;
    std::memcpy(g_sockets.path[g_sockets.count++], socket.c_str(), socket.size() + 1);
  }
}

__attribute__((constructor)) void find_sockets_at_load() { find_sockets(); }

// FNV-1a over a value's bytes.
void mix(uint64_t& hash, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xFF;
    hash *= 0x100000001B3ULL;
  }
}

// clock_gettime, unlike std::chrono's clocks, is safe in a signal handler.
int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct Record {
  uint64_t device = 0;
  uint64_t identity = 0;
  int64_t until_ns = 0;
};

// A read of an entry, when no writer was in it.
bool read_entry(const Entry& e, Record& r) {
  const uint32_t before = e.version.load(std::memory_order_acquire);
  if (before == 0 || (before & 1)) return false;
  r.device = e.device.load(std::memory_order_relaxed);
  r.identity = e.identity.load(std::memory_order_relaxed);
  r.until_ns = e.until_ns.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return e.version.load(std::memory_order_relaxed) == before;
}

}  // namespace

const DaemonSockets& Sockets() {
  return g_sockets;
}

uint64_t DaemonIdentity() {
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (size_t k = 0; k < g_sockets.count; ++k) {
    struct stat st {};
    if (::stat(g_sockets.path[k], &st) != 0) {
      mix(hash, 0);
      continue;
    }
    mix(hash, st.st_dev);
    mix(hash, st.st_ino);
    mix(hash, static_cast<uint64_t>(st.st_ctim.tv_sec));
    mix(hash, static_cast<uint64_t>(st.st_ctim.tv_nsec));
  }
  return hash;
}

bool KnownNotAPort(dev_t device, uint64_t identity) {
  for (const Entry& e : g_entries) {
    Record r;
    if (read_entry(e, r) && r.device == device && r.identity == identity &&
        (r.until_ns == 0 || now_ns() < r.until_ns))
      return true;
  }
  return false;
}

// The terminal's own entry when it has one, else the next in turn.
void RememberNotAPort(dev_t device, uint64_t identity,
                      std::optional<std::chrono::milliseconds> for_) {
  if (g_writing.test_and_set(std::memory_order_acquire)) return;
  const int64_t until_ns =
      for_ ? now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(*for_).count() : 0;
  Entry* slot = nullptr;
  for (Entry& e : g_entries) {
    Record r;
    if (read_entry(e, r) && r.device == device) slot = &e;
  }
  if (!slot) slot = &g_entries[g_next.fetch_add(1, std::memory_order_relaxed) % kEntries];
  const uint32_t version = slot->version.load(std::memory_order_relaxed);
  slot->version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot->device.store(device, std::memory_order_relaxed);
  slot->identity.store(identity, std::memory_order_relaxed);
  slot->until_ns.store(until_ns, std::memory_order_relaxed);
  slot->version.store(version + 2, std::memory_order_release);
  g_writing.clear(std::memory_order_release);
}

}  // namespace velto::tty
