// The bridge of one COM port to its pseudo-terminal. While an application
// holds the pseudo-terminal open, the COM port is open through the I/O
// manager (the open handshake with the device server), and:
// - bytes the application writes go to the port in write requests, one at
//   a time: the next read from the pseudo-terminal waits until the device
//   acknowledged the last, so a slow device server holds the application
//   back through the pseudo-terminal's own buffer and nothing piles up here;
// - bytes from the device are taken with reads that return at once with
//   what the port holds, and a wait for RXCHAR when it holds nothing; they
//   are written to the pseudo-terminal whole, waiting while the application
//   does not read, so the port's ring fills and the device is held back
//   instead of bytes being dropped;
// - termios changes arrive in packet mode (EXTPROC set on the slave) and
//   become IOCTL_SERIAL_SET_BAUD_RATE, SET_LINE_CONTROL and SET_HANDFLOW,
//   each only when it changed, so that line settings given through the
//   control socket (data bits and parity, which a pseudo-terminal does not
//   carry) stay until the application changes them.
// When the last file of the pseudo-terminal closes, the port is closed.
//
// Outages: a write that the device has not acknowledged for kOutageAfter,
// while nothing at all came from the device, means the device server went
// away. The bridge keeps the pseudo-terminal, closes the port, and opens it
// again with back-off; the bytes the device did not acknowledge (known
// from the port's TransmittedCount) are written first in the new session,
// so none is lost or doubled. An open that fails while the application
// holds the pseudo-terminal is tried again the same way.
//
// Threads: the control thread watches the pseudo-terminal and opens and
// closes the port; while it is open, a thread per direction moves bytes.
// The session's fields are the control thread's; the direction threads
// read them only between the session's start and the join at its end.
// Other threads borrow the session's handle through with_session().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge/pty_end.h"
#include "host/bridge/termios_map.h"
#include "platform/kernel/io_manager.h"

namespace velto::portdriver {
struct LinkCounters;
}

namespace velto::host {

enum class BridgeState : uint8_t {
  kIdle,          // no application holds the pseudo-terminal
  kOpen,          // the COM port is open for the application
  kRefused,       // the open failed; tried again with back-off while held
  kReconnecting,  // the device server stopped answering; reopening with back-off
};

const char* BridgeStateName(BridgeState state);

struct BridgeTiming {
  // How long a write may go unacknowledged, with nothing heard from the
  // device, before the device server counts as gone.
  std::chrono::milliseconds outage_after{5000};
  std::chrono::milliseconds retry_first{250};  // doubles after each failed open
  std::chrono::milliseconds retry_max{5000};
};

class PortBridge {
 public:
  // `link` is the port's link counters (what the device sent shows there);
  // without them only acknowledgements show that the device is alive.
  PortBridge(platform::IoManager& io, std::u16string com_name, std::unique_ptr<PtyEnd> pty,
             const portdriver::LinkCounters* link = nullptr, BridgeTiming timing = {});
  // Ends the session, if any (the port is closed towards its server), and
  // the control thread.
  ~PortBridge();
  PortBridge(const PortBridge&) = delete;
  PortBridge& operator=(const PortBridge&) = delete;

  // Asks the bridge to end without waiting, so that many bridges close
  // their ports side by side; the destructor waits.
  void request_stop();

  BridgeState state() const { return state_.load(); }
  const PtyEnd& pty() const { return *pty_; }
  const std::u16string& com_name() const { return com_name_; }
  // Bytes moved each way since the daemon started, and sessions reopened
  // after an outage.
  uint64_t bytes_to_port() const { return to_port_bytes_.load(); }
  uint64_t bytes_from_port() const { return from_port_bytes_.load(); }
  uint64_t reconnects() const { return reconnects_.load(); }

  // Runs fn with the open session's handle and returns true; false (fn not
  // run) when no session is open. The session does not end while fn runs:
  // its end cancels fn's requests and waits for fn to return.
  bool with_session(const std::function<void(platform::FileHandle*)>& fn);

 private:
  enum class WriteEnd : uint8_t { kDone, kEnding, kStalled };

  void control_loop();
  void follow_pty(std::chrono::steady_clock::time_point& next_attempt);
  void try_open(std::chrono::steady_clock::time_point& next_attempt);
  bool open_session();
  void close_session();
  void to_port_loop();
  WriteEnd write_pending();
  uint32_t transmitted();
  void from_port_loop();
  void apply_termios();
  bool write_to_pty(const uint8_t* data, size_t size);

  platform::IoManager& io_;
  const std::u16string com_name_;
  const std::unique_ptr<PtyEnd> pty_;
  const portdriver::LinkCounters* const link_;
  const BridgeTiming timing_;
  const int stop_;         // eventfd: the bridge ends
  const int session_end_;  // eventfd: the session ends (the direction threads leave)
  const int outage_;       // eventfd: the writer found the device server gone
  std::atomic<BridgeState> state_{BridgeState::kIdle};
  std::atomic<uint64_t> to_port_bytes_{0};
  std::atomic<uint64_t> from_port_bytes_{0};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<bool> ending_{false};  // the session is ending
  std::atomic<int> running_{0};      // direction threads not yet left

  // session_mutex_ guards handle_'s publication to borrowers and
  // borrowed_; handle_ is written only by the control thread, under it.
  std::mutex session_mutex_;
  std::condition_variable borrowers_gone_;
  platform::FileHandle* handle_ = nullptr;
  int borrowed_ = 0;

  // Bytes read from the pseudo-terminal that the device has not
  // acknowledged: the writer's during a session, the control thread's
  // between sessions.
  std::vector<uint8_t> pending_;
  // What this session last set from termios (the writer's, and the control
  // thread's before the direction threads start).
  std::optional<PortSettings> applied_;
  std::vector<uint8_t> stats_out_;  // the writer's: the port statistics' reply
  std::chrono::milliseconds retry_delay_;  // the control thread's
  std::thread to_port_;
  std::thread from_port_;
  std::thread control_;
};

}  // namespace velto::host
