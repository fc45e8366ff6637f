// Wake-ups between the host programs' threads: an eventfd that one thread
// signals and another drains, and a wait for a descriptor that such a
// wake-up cuts short. Shared by the pty bridge and the control socket.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velto::host {

inline void signal_wake(int eventfd) {
  const uint64_t one = 1;
  (void)!::write(eventfd, &one, sizeof one);
}

inline void drain_wake(int eventfd) {
  uint64_t value = 0;
  (void)!::read(eventfd, &value, sizeof value);
}

// Waits until fd is ready for `events` or `wake` is readable; false for the
// wake (or a failed poll).
inline bool wait_ready(int fd, short events, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

}  // namespace velto::host
