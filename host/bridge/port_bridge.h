// The bridge of one COM port to its pseudo-terminal. While an application
// holds the pseudo-terminal open, the COM port is open through the I/O
// manager (the open handshake with the device server), and:
// - bytes the application writes go to the port in write requests, one at
//   a time: the next read from the pseudo-terminal waits until the device
//   acknowledged the last, so a slow device server holds the application
//   back through the pseudo-terminal's own buffer and nothing piles up here;
// - bytes from the device are taken with reads that return at once with
//   all the port holds, or, when it holds nothing, with the first byte
//   that comes (and the next read takes the rest); they are written to the
//   pseudo-terminal whole before the next read starts, waiting while the
//   application does not read, so the port's ring fills and the device is
//   held back instead of bytes being dropped;
// - termios changes arrive in packet mode (EXTPROC set on the slave) and
//   become IOCTL_SERIAL_SET_BAUD_RATE, SET_LINE_CONTROL and SET_HANDFLOW,
//   each only when it changed, so that line settings given through the
//   control socket (data bits and parity, which a pseudo-terminal does not
//   carry) stay until the application changes them.
// When the last file of the pseudo-terminal closes, the port is closed.
//
// Outages: a write that the device has not acknowledged for kOutageAfter,
// while nothing at all came from the device, means the device server went
// away; so does an idle port that heard nothing for as long (at least 6 s),
// since the driver asks a quiet server for an acknowledgement every 2 s. The bridge keeps the pseudo-terminal, closes the port, and opens it
// again with back-off; the bytes the device did not acknowledge (known
// from the port's TransmittedCount) are written first in the new session,
// so none is lost or doubled. An open that fails while the application
// holds the pseudo-terminal is tried again the same way.
//
// Threads: one per port, the bridge's. It watches the pseudo-terminal,
// opens and closes the port, and moves the bytes both ways with one write
// and one read request that it starts and does not wait for: their
// completion notices wake it. The read's notice also writes the device's
// bytes into the pseudo-terminal itself, in the thread that completed the
// read (the link's receiver, as a rule), so that they reach the application
// without waking this thread first; whatever the pseudo-terminal cannot take
// at once is left to this thread, which starts the next read only once it
// is all delivered, so the notice and this thread never write at the same
// time. The session's fields are the bridge thread's; other threads borrow
// the session's handle through with_session().
//
// A program that holds the pseudo-terminal may ask more of its port than
// termios carries, through the control socket (an attached handle): the
// line control (data bits and parity, which Linux keeps a pseudo-terminal
// from holding), a purge and a wait until its output reached the device.
// The line control given so stays, in every session, until changed again,
// also after the program closed the pseudo-terminal, as a serial port keeps
// its termios and as the pseudo-terminal keeps the rest of them; only the
// stop bits also follow termios. A purge and a drain touch the bridge thread's fields, so they
// are errands that the bridge thread runs.
#pragma once

#include <array>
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
#include "host/common/line_counts.h"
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

// What the bridge tells about its port's connection, for the daemon's log:
// `say` gets one line (without the program's name), at most once a minute
// for each kind of event; `server` describes the port's server
// ("192.0.2.1 port 1"), as the port is mapped now.
struct BridgeReports {
  std::function<void(const std::string&)> say;
  std::function<std::string()> server;
};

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
             const portdriver::LinkCounters* link = nullptr, BridgeTiming timing = {},
             BridgeReports reports = {});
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
  // Why the port's last open failed, while the bridge is refused or
  // reconnecting ("device server 192.0.2.1 port 1 did not answer"); empty
  // otherwise. Any thread.
  std::string failure() const;

  // Runs fn with the open session's handle and returns true; false (fn not
  // run) when no session is open. The session does not end while fn runs:
  // its end cancels fn's requests and waits for fn to return. While a
  // program holds the pseudo-terminal and its first session is still being
  // opened, waits for it up to kFirstOpenWait. Any thread.
  bool with_session(const std::function<void(platform::FileHandle*)>& fn);

  // For the program that holds the pseudo-terminal (any thread; each
  // STATUS_FILE_CLOSED when no program holds it):
  // The port's line control from now on, sent now when a session is open
  // (its status), else at the next session's start.
  platform::NTSTATUS set_line_control(const portdriver::SERIAL_LINE_CONTROL& line);
  // The port's line control (what every session gets); nullopt when no
  // program holds the pseudo-terminal.
  std::optional<portdriver::SERIAL_LINE_CONTROL> line_control();
  // Discards what waits to go (SERIAL_PURGE_TXABORT or TXCLEAR: what the
  // program wrote and the device has not taken; the chunk in flight still
  // arrives) or to come (RXABORT or RXCLEAR: what the device sent and the
  // pseudo-terminal has not taken). The pseudo-terminal's own buffers are
  // the caller's (tcflush on the slave).
  platform::NTSTATUS purge(uint32_t flags);
  // Waits up to `wait` until everything the program wrote reached the device
  // and was acknowledged: STATUS_SUCCESS, or STATUS_TIMEOUT while bytes
  // still wait (an outage keeps them for the next session).
  platform::NTSTATUS drain(std::chrono::milliseconds wait);
  // The line counts once one that `mask` names (kLine*) differs from
  // `since`, or after `wait` (any thread; with mask 0 at once). They count
  // from the port's line events, and from its modem status at each
  // session's start and end (a session that ends drops every line).
  LineCounts line_counts(uint32_t mask, const LineCounts& since, std::chrono::milliseconds wait);

 private:
  void control_loop();
  // The poll's timeout: the next stall check or open attempt, if any.
  int poll_timeout(std::chrono::steady_clock::time_point next_attempt) const;
  short pty_events() const;
  void follow_pty(std::chrono::steady_clock::time_point& next_attempt);
  void try_open(std::chrono::steady_clock::time_point& next_attempt);
  bool open_session();
  void close_session();
  void end_after_outage(std::chrono::steady_clock::time_point& next_attempt);
  // Why an open just failed, from the port's counters before and after it.
  std::string open_failure(uint64_t unmapped_before, uint64_t unanswered_before) const;
  void set_failure(std::string text);
  enum class Event : uint8_t { kOpenFailed, kSilent, kBack, kCount };
  void report(Event event, const std::string& line);
  std::string server() const;

  // The session's I/O, run after every wake-up: false when the device
  // server went away.
  bool pump();
  void read_pty();
  void start_write();
  bool settle_write();
  bool write_stalled();
  bool idle_stalled();
  void start_read();
  void settle_read();
  void start_line_counts();
  void start_line_wait();
  void settle_line_wait();
  // Counts the lines' changes from the last look to `lines` (modem status
  // bits).
  void count_lines(uint32_t lines);
  uint32_t modem_status();
  void deliver_to_pty();
  uint32_t transmitted();
  void apply_termios();
  void apply_stop_bits(uint8_t stop_bits, bool session_start);
  void set_state(BridgeState state);
  // An errand of another thread; see purge() and drain().
  struct Errand {
    uint32_t purge = 0;  // SERIAL_PURGE_* flags
    bool drain = false;
    bool done = false;
    platform::NTSTATUS status = platform::STATUS_SUCCESS;
  };
  platform::NTSTATUS run_errand(Errand& errand, std::chrono::milliseconds wait);
  void run_errands();
  void purge_now(uint32_t flags);
  void discard_pty_input();
  bool drained() const;
  // The read's completion notice (see Threads above).
  static void read_done(void* bridge, const platform::IoRequest& request);
  static void write_done(void* bridge, const platform::IoRequest& request);
  static void line_wait_done(void* bridge, const platform::IoRequest& request);

  platform::IoManager& io_;
  const std::u16string com_name_;
  const std::unique_ptr<PtyEnd> pty_;
  const portdriver::LinkCounters* const link_;
  const BridgeTiming timing_;
  const BridgeReports reports_;
  const int stop_;     // eventfd: the bridge ends
  const int io_done_;  // eventfd: a request of the session completed
  std::atomic<BridgeState> state_{BridgeState::kIdle};
  std::atomic<uint64_t> to_port_bytes_{0};
  std::atomic<uint64_t> from_port_bytes_{0};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<bool> ending_{false};  // the session is ending

  // session_mutex_ guards handle_'s publication to borrowers and
  // borrowed_; handle_ is written only by the bridge thread, under it.
  // session_changed_ tells a borrower that waits for the first open that
  // handle_ or state_ changed.
  std::mutex session_mutex_;
  std::condition_variable session_changed_;
  platform::FileHandle* handle_ = nullptr;
  int borrowed_ = 0;

  // line_mutex_ guards line_ and termios_stop_, and is held across every
  // SET_LINE_CONTROL sent (the bridge thread's and a borrower's), so that
  // the driver's last one is line_. Taken before session_mutex_.
  std::mutex line_mutex_;
  portdriver::SERIAL_LINE_CONTROL line_;  // what every session of the port gets
  std::optional<uint8_t> termios_stop_;   // the stop bits termios last said

  // counts_mutex_ guards counts_; a leaf. counts_changed_ wakes the
  // threads that wait for a change.
  std::mutex counts_mutex_;
  std::condition_variable counts_changed_;
  LineCounts counts_;

  // errand_mutex_ guards errands_ and the fields of each errand in it; a
  // leaf. errand_done_ tells the errands' threads that some are done.
  std::mutex errand_mutex_;
  std::condition_variable errand_done_;
  std::vector<Errand*> errands_;

  // The bridge thread's, all below but read_delivered_.
  bool held_ = false;          // an application holds the pseudo-terminal
  bool pty_readable_ = false;  // the last poll found input (or a session began)
  // Bytes read from the pseudo-terminal that the device has not
  // acknowledged; the write request that carries them, if any.
  std::vector<uint8_t> pending_;
  platform::IoRequest* write_request_ = nullptr;
  uint32_t write_base_ = 0;  // TransmittedCount when it started
  uint32_t write_seen_ = 0;  // ... and when progress was last seen
  uint64_t write_heard_ = 0;  // the link's received count then (also while idle)
  bool write_stalled_ = false;  // cancelled as an outage
  bool write_purged_ = false;   // cancelled by a purge: its rest is discarded
  std::chrono::steady_clock::time_point last_progress_;
  std::chrono::steady_clock::time_point next_stall_check_;
  // A request that failed is not started again before this.
  std::chrono::steady_clock::time_point next_write_at_;
  std::chrono::steady_clock::time_point next_read_at_;
  // The read request, and the bytes from the device that the pseudo-terminal
  // has not taken yet (from to_pty_at_ on).
  platform::IoRequest* read_request_ = nullptr;
  std::vector<uint8_t> to_pty_;
  size_t to_pty_at_ = 0;
  // The port's line-event wait, and the modem lines as last looked at.
  platform::IoRequest* line_wait_ = nullptr;
  std::chrono::steady_clock::time_point next_line_wait_at_;
  uint32_t lines_ = 0;
  // A look at the lines without an event, once, after a session's start.
  std::chrono::steady_clock::time_point next_line_look_ = std::chrono::steady_clock::time_point::max();
  // Set by the read's notice before the read counts as completed: how many
  // of its bytes it wrote into the pseudo-terminal.
  std::atomic<size_t> read_delivered_{0};
  // What this session last set from termios.
  std::optional<PortSettings> applied_;
  std::vector<uint8_t> pty_in_;     // a read from the pseudo-terminal
  std::vector<uint8_t> stats_out_;  // the port statistics' reply
  std::chrono::milliseconds retry_delay_;
  // When each kind of event was last reported (the bridge thread's).
  std::array<std::optional<std::chrono::steady_clock::time_point>,
             static_cast<size_t>(Event::kCount)>
      reported_at_;
  mutable std::mutex failure_mutex_;  // guards failure_; a leaf
  std::string failure_;
  std::thread control_;
};

}  // namespace velto::host
