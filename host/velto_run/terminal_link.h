// The preload library's line to velto-host about one pseudo-terminal: it
// connects to a run directory's control socket, asks the daemon whose
// terminal a device number is (ATTACH_TERMINAL), and then sends control
// requests on that port's attached handle, one at a time.
//
// It lives for one call of the program's and keeps nothing afterwards: no
// descriptor stays open in the program, a fork() can never share it, and
// no thread is started. The socket is close-on-exec. Every wait is bounded:
// a daemon that is gone or stops answering makes the call fail, never hang.
//
// Thread use: one object per call, on the caller's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/control/protocol.h"
#include "host/velto_run/known_terminals.h"

namespace velto::tty {

using Clock = std::chrono::steady_clock;

// How long any one reply may take. The daemon answers a port's first
// request of a hold within 2 s (it waits that long for the port's open)
// and a drain within 1 s.
inline constexpr std::chrono::seconds kReplyWait{5};

class TerminalLink {
 public:
  // The link to the port whose pseudo-terminal slave has device number
  // `device`, through the first of the sockets whose daemon knows it;
  // nullopt when none does. `certain` says whether every socket gave its
  // answer (no daemon there, or one that said no), rather than a daemon
  // that did not answer in time.
  static std::optional<TerminalLink> attach(dev_t device, const DaemonSockets& sockets,
                                            bool* certain);
  ~TerminalLink();
  TerminalLink(TerminalLink&& other) noexcept;
  TerminalLink& operator=(TerminalLink&&) = delete;
  TerminalLink(const TerminalLink&) = delete;
  TerminalLink& operator=(const TerminalLink&) = delete;

  const std::string& com_name() const { return com_name_; }

  // The reply to a request on the port's handle (its id and handle are
  // filled in here); nullopt when the daemon went away or did not answer
  // within kReplyWait, or, for an interruptible call, when a signal came
  // meanwhile (interrupted() says so; the link is over then).
  std::optional<control::Reply> call(control::Request request, bool interruptible = false);
  bool interrupted() const { return interrupted_; }
  // A control request; its status, and the output into `output` when given.
  std::optional<platform::NTSTATUS> control(uint32_t code, std::span<const uint8_t> input = {},
                                            std::vector<uint8_t>* output = nullptr,
                                            uint32_t output_capacity = 0);

 private:
  TerminalLink(int fd, uint32_t handle, std::string com_name);
  static std::optional<TerminalLink> attach_at(dev_t device, const char* socket, bool* certain);
  bool send_all(const std::vector<uint8_t>& frame, Clock::time_point give_up);
  bool receive_all(uint8_t* data, size_t size, Clock::time_point give_up, bool interruptible);
  std::optional<control::Reply> exchange(control::Request& request, bool interruptible = false);

  int fd_;
  uint32_t handle_;
  std::string com_name_;
  uint32_t next_id_ = 1;
  bool interrupted_ = false;
};

// Where velto-host may be: $VELTO_RUN_DIR alone when set; else the user's
// default run directory and the system's (/run/velto), so that a user's
// program finds the daemon of the system service too. Read once, when the
// library is loaded (see Sockets()).
std::vector<std::filesystem::path> CandidateRunDirs();

}  // namespace velto::tty
