// One velto-host per machine (per network namespace, the reach of UDP port
// 519): the daemon holds a listening UNIX socket in the abstract namespace
// for as long as it runs. A second one finds the name taken, connects, and
// learns from the socket who holds it, so it can name the first one in its
// refusal. The holder's acceptor thread takes such connections and closes
// them, so that no number of refused starts fills its backlog. The kernel
// lets the name go when the holder exits, however it exits, so no stale
// lock is ever left behind.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace velto::host {

inline constexpr std::string_view kInstanceLockName = "velto-host";

class InstanceLock {
 public:
  // The lock, or a sentence that names the process holding it (or says
  // why the lock cannot be had).
  static std::variant<std::unique_ptr<InstanceLock>, std::string> take(
      std::string_view name = kInstanceLockName);
  explicit InstanceLock(int fd);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  const int fd_;           // the listening socket; closed by the destructor
  std::thread acceptor_;   // accepts and closes; ends when the socket is shut down
};

}  // namespace velto::host
