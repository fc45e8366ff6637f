// What the preload library knows before it asks a daemon: where the
// daemons' control sockets may be, and which terminals are no velto port's.
//
// A program's calls on its own terminal (a pseudo-terminal too, most often)
// must stay the C library's at almost no cost, also from a signal handler,
// where a program may restore its terminal's settings: so a terminal found
// to be no port's is remembered without locks or allocation, and a call on
// it costs an fstat(2) and a stat(2) per socket. The answer holds while the
// daemons stay as they were: it is kept with their identity (each socket's
// device, inode and change time, or its absence), and a daemon that starts,
// stops or restarts makes every answer stale. While the terminal stays
// open, no daemon can be given its device number, so nothing else can.
//
// Thread use: any thread, and signal handlers; the sockets are found once,
// when the library is loaded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velto::tty {

// The control sockets to ask, in order: $VELTO_RUN_DIR's alone when it is
// set; else the user's default run directory's and /run/velto's.
struct DaemonSockets {
  static constexpr size_t kMax = 2;
  static constexpr size_t kPathMax = 108;  // sockaddr_un's sun_path
  char path[kMax][kPathMax] = {};
  size_t count = 0;
};
const DaemonSockets& Sockets();

// The daemons as they are now, in one number.
uint64_t DaemonIdentity();

// Whether `device` was found to be no port's while the daemons had
// `identity` (and, for an answer kept `for_` a while, that time is not
// over); and the record that it was, kept while the daemons stay as they
// are, or only `for_` that long (an answer a daemon did not give in time).
bool KnownNotAPort(dev_t device, uint64_t identity);
void RememberNotAPort(dev_t device, uint64_t identity,
                      std::optional<std::chrono::milliseconds> for_ = std::nullopt);

}  // namespace velto::tty
