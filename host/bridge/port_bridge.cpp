// One COM port's bridge: its thread, which follows the pseudo-terminal and
// drives the session's requests, and the read's completion notice.
#include "host/bridge/port_bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/common/wake.h"
#include "platform/host/thread_name.h"
#include "platform/kernel/rtl.h"
#include "portdriver/serial/driver_state.h"
#include "portdriver/serial/serial_types.h"

namespace velto::host {

namespace {

using platform::IRP_MJ;
using platform::NT_SUCCESS;
using platform::NTSTATUS;
using platform::RequestParameters;
using namespace portdriver;

constexpr uint32_t kReadMax = 4096;
constexpr auto kStallCheck = std::chrono::milliseconds(100);
// A request that failed (a borrower purged the port, or the link is down)
// is started again after this, not at once, so that a port that refuses
// every request does not keep the thread busy.
constexpr auto kRetryFailed = std::chrono::milliseconds(100);
// While no write waits, the link's received count is looked at this often:
// the driver asks a quiet server for an acknowledgement every 2 s (the first
// 2 to 4 s after the last thing heard), so a count that stands still for the
// outage verdict means the server is gone.
constexpr auto kIdleCheck = std::chrono::seconds(3);
// The idle verdict never comes sooner than this: by then one of the driver's
// requests had 2 s to be answered, and a dead server is found within 9 s.
constexpr auto kIdleVerdictMin = std::chrono::seconds(6);
// A read that got nothing for this long returns empty and is started again.
constexpr uint32_t kReadWaitMs = 60'000;
// A borrower waits this long for the first session of a hold: the program
// opened the pseudo-terminal a moment ago and asks its port at once.
constexpr auto kFirstOpenWait = std::chrono::seconds(2);
// A purge waits this long for the bridge thread to run it.
constexpr auto kPurgeWait = std::chrono::seconds(2);
// The driver's status pass runs every 30 ms: by this time after a new wait
// mask, its first pass has run.
constexpr auto kFirstPassAfter = std::chrono::milliseconds(100);
// The line events the bridge counts, and the ring indicator's modem
// status bit (which raises no event).
constexpr uint32_t kLineEvents = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD;
constexpr uint32_t kModemRing = 0x40;

// The line control until a program sets another: 8 data bits, no parity,
// one stop bit.
constexpr SERIAL_LINE_CONTROL kFirstLine{.StopBits = 0, .Parity = 0, .WordLength = 8};

using Clock = std::chrono::steady_clock;

int ms_until(std::chrono::steady_clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      when - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
}

template <typename T>
std::span<const uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

NTSTATUS control(platform::IoManager& io, platform::FileHandle* handle, uint32_t code,
                 std::span<const uint8_t> input) {
  return io.call(handle, IRP_MJ::DEVICE_CONTROL,
                 RequestParameters{.length = static_cast<uint32_t>(input.size()),
                                   .control_code = code},
                 input, 0);
}

// The line controls a serial line has, as the driver takes them: 5 to 8
// data bits, parity none to space, one stop bit, one and a half only with
// 5 data bits and two only with more.
bool line_possible(const SERIAL_LINE_CONTROL& line) {
  if (line.WordLength < 5 || line.WordLength > 8 || line.Parity > 4) return false;
  switch (line.StopBits) {
    case 0: return true;
    case 1: return line.WordLength == 5;
    case 2: return line.WordLength > 5;
    default: return false;
  }
}

}  // namespace

const char* BridgeStateName(BridgeState state) {
  switch (state) {
    case BridgeState::kIdle: return "idle";
    case BridgeState::kOpen: return "open";
    case BridgeState::kRefused: return "refused";
    case BridgeState::kReconnecting: return "reconnecting";
  }
  return "?";
}

PortBridge::PortBridge(platform::IoManager& io, std::u16string com_name,
                       std::unique_ptr<PtyEnd> pty, const portdriver::LinkCounters* link,
                       BridgeTiming timing, BridgeReports reports)
    : io_(io),
      com_name_(std::move(com_name)),
      pty_(std::move(pty)),
      link_(link),
      timing_(timing),
      reports_(std::move(reports)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      io_done_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      line_(kFirstLine),
      pty_in_(1 + kReadMax),
      retry_delay_(timing.retry_first) {
  int one = 1;
  (void)::ioctl(pty_->master(), TIOCPKT, &one);
  control_ = std::thread([this] {
    platform::NameThisThread("bridge");
    control_loop();
  });
}

PortBridge::~PortBridge() {
  request_stop();
  control_.join();
  ::close(io_done_);
  ::close(stop_);
}

void PortBridge::request_stop() { signal_wake(stop_); }

// Wakes at every open and close of the pseudo-terminal, when it has input
// or room the session wants, when a request of the session completes, and
// when a stall check or the next open attempt is due. The master is polled
// only during a session: while no file of the slave is open it reports
// POLLHUP without end.
void PortBridge::control_loop() {
  auto next_attempt = Clock::now();
  bool look = true;  // the slave's opens and closes need a look
  for (;;) {
    if (look) follow_pty(next_attempt);
    if (handle_ && !pump()) end_after_outage(next_attempt);
    run_errands();
    pollfd p[4] = {{pty_->watch(), POLLIN, 0},
                   {stop_, POLLIN, 0},
                   {io_done_, POLLIN, 0},
                   {handle_ ? pty_->master() : -1, pty_events(), 0}};
    if (::poll(p, 4, poll_timeout(next_attempt)) < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    if (p[2].revents) drain_wake(io_done_);
    pty_readable_ = (p[3].revents & POLLIN) != 0;
    look = p[0].revents || (p[3].revents & (POLLHUP | POLLERR)) || (held_ && !handle_);
  }
  if (handle_) close_session();
}

int PortBridge::poll_timeout(Clock::time_point next_attempt) const {
  if (!handle_) return held_ ? ms_until(next_attempt) : -1;
  auto due = Clock::time_point::max();
  if (write_request_ || link_) due = next_stall_check_;
  if (!write_request_ && !pending_.empty()) due = std::min(due, next_write_at_);
  if (!read_request_ && to_pty_at_ == to_pty_.size()) due = std::min(due, next_read_at_);
  if (!line_wait_) due = std::min(due, next_line_wait_at_);
  due = std::min(due, next_line_look_);
  return due == Clock::time_point::max() ? -1 : ms_until(due);
}

// Input only while nothing waits for the device: the application is held
// back by the pseudo-terminal's own buffer. Room only while bytes wait.
short PortBridge::pty_events() const {
  short events = 0;
  if (!write_request_ && pending_.empty()) events |= POLLIN;
  if (to_pty_at_ < to_pty_.size()) events |= POLLOUT;
  return events;
}

void PortBridge::follow_pty(Clock::time_point& next_attempt) {
  held_ = pty_->held();
  if (!held_) {
    if (handle_) close_session();
    // The application is gone: what it wrote, and what the device sent it,
    // have nobody to go to.
    pending_.clear();
    to_pty_.clear();
    to_pty_at_ = 0;
    set_state(BridgeState::kIdle);
    set_failure({});
    retry_delay_ = timing_.retry_first;
    next_attempt = Clock::now();
    return;
  }
  if (!handle_ && Clock::now() >= next_attempt) try_open(next_attempt);
}

void PortBridge::try_open(Clock::time_point& next_attempt) {
  const uint64_t unmapped = link_ ? link_->opens_unmapped.load() : 0;
  const uint64_t unanswered = link_ ? link_->opens_unanswered.load() : 0;
  if (open_session()) {
    if (state_.load() == BridgeState::kReconnecting)
      report(Event::kBack, "device server " + server() + " answers again; the port is open");
    set_state(BridgeState::kOpen);
    set_failure({});
    retry_delay_ = timing_.retry_first;
    return;
  }
  const std::string why = open_failure(unmapped, unanswered);
  set_failure(why);
  report(Event::kOpenFailed, "cannot open: " + why);
  if (state_.load() != BridgeState::kReconnecting) set_state(BridgeState::kRefused);
  next_attempt = Clock::now() + retry_delay_;
  retry_delay_ = std::min(retry_delay_ * 2, timing_.retry_max);
}

bool PortBridge::open_session() {
  platform::FileHandle* handle = nullptr;
  if (!NT_SUCCESS(io_.open(com_name_, 0, &handle))) return false;
  {
    std::lock_guard lock(session_mutex_);
    handle_ = handle;
    ending_ = false;
  }
  session_changed_.notify_all();
  termios t{};
  if (::tcgetattr(pty_->master(), &t) == 0 && !(t.c_lflag & EXTPROC)) {
    t.c_lflag |= EXTPROC;
    (void)::tcsetattr(pty_->master(), TCSANOW, &t);
  }
  applied_.reset();
  apply_termios();
  // A read returns at once with all the port holds; one that finds nothing
  // waits for a single byte, up to kReadWaitMs. (With a multiplier of 0 a
  // read that finds nothing would wait for all its bytes.)
  const SERIAL_TIMEOUTS on_any{MAXULONG, MAXULONG, kReadWaitMs, 0, 0};
  (void)control(io_, handle_, IOCTL_SERIAL_SET_TIMEOUTS, bytes_of(on_any));
  start_line_counts();
  pty_readable_ = true;
  const auto now = Clock::now();
  next_line_wait_at_ = now;
  next_write_at_ = now;
  next_read_at_ = now;
  write_heard_ = link_ ? link_->received.load() : 0;
  last_progress_ = now;
  next_stall_check_ = now + kIdleCheck;
  return true;
}

// Borrowers leave at the session's end: every request they wait for is
// cancelled, again until they are gone, since one may start a request just
// after a cancel. The session's own two requests end with them, and what
// they did is kept: unacknowledged bytes for the next session, the device's
// bytes for the application.
void PortBridge::close_session() {
  {
    std::lock_guard lock(session_mutex_);
    ending_ = true;
  }
  for (;;) {
    {
      std::lock_guard lock(session_mutex_);
      if (borrowed_ == 0) break;
    }
    io_.cancel_all(handle_);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (platform::IoRequest* request : {write_request_, read_request_, line_wait_}) {
    if (request) (void)io_.cancel(request);
  }
  if (write_request_) {
    (void)io_.wait(write_request_, std::nullopt);
    (void)settle_write();
  }
  if (read_request_) {
    (void)io_.wait(read_request_, std::nullopt);
    settle_read();
  }
  if (line_wait_) {
    (void)io_.wait(line_wait_, std::nullopt);
    io_.release(line_wait_);
    line_wait_ = nullptr;
  }
  count_lines(0);  // without a session every line is off
  (void)io_.close(handle_);
  std::lock_guard lock(session_mutex_);
  handle_ = nullptr;
}

// Said first: closing towards a server that is gone takes the close
// handshake's whole schedule.
void PortBridge::end_after_outage(Clock::time_point& next_attempt) {
  const std::string why = "device server " + server() + " went silent";
  set_failure(why);
  report(Event::kSilent, why + "; closing the port and opening it again");
  set_state(BridgeState::kReconnecting);
  ++reconnects_;
  close_session();
  retry_delay_ = timing_.retry_first;
  next_attempt = Clock::now() + retry_delay_;
}

// The driver refuses every failed open with STATUS_FILES_OPEN; its counters
// tell the causes apart.
std::string PortBridge::open_failure(uint64_t unmapped_before, uint64_t unanswered_before) const {
  if (link_ && link_->opens_unmapped.load() != unmapped_before)
    return "no device server is mapped to the port";
  if (link_ && link_->opens_unanswered.load() != unanswered_before)
    return "device server " + server() + " did not answer";
  return "held by another program";
}

std::string PortBridge::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void PortBridge::set_failure(std::string text) {
  std::lock_guard lock(failure_mutex_);
  failure_ = std::move(text);
}

// A line per kind of event at most once a minute: a server that stays away
// is retried every few seconds, and its log must not fill up with that.
void PortBridge::report(Event event, const std::string& line) {
  constexpr auto kReportEvery = std::chrono::minutes(1);
  if (!reports_.say) return;
  auto& last = reported_at_[static_cast<size_t>(event)];
  const auto now = Clock::now();
  if (last && now - *last < kReportEvery) return;
  last = now;
  reports_.say(platform::to_utf8(com_name_) + ": " + line);
}

std::string PortBridge::server() const {
  return reports_.server ? reports_.server() : std::string("of the port");
}

void PortBridge::set_state(BridgeState state) {
  {
    std::lock_guard lock(session_mutex_);
    state_ = state;
  }
  session_changed_.notify_all();
}

// The first session of a hold is waited for: the bridge thread may not even
// have seen the program's open yet (state_ stays kIdle until that session
// opened or failed).
bool PortBridge::with_session(const std::function<void(platform::FileHandle*)>& fn) {
  platform::FileHandle* handle = nullptr;
  {
    const auto give_up = Clock::now() + kFirstOpenWait;
    std::unique_lock lock(session_mutex_);
    while (!handle_ || ending_.load()) {
      if (state_.load() != BridgeState::kIdle || !pty_->slave_open()) return false;
      if (session_changed_.wait_until(lock, give_up) == std::cv_status::timeout &&
          (!handle_ || ending_.load()))
        return false;
    }
    handle = handle_;
    ++borrowed_;
  }
  fn(handle);
  std::lock_guard lock(session_mutex_);
  --borrowed_;
  return true;
}

platform::NTSTATUS PortBridge::set_line_control(const SERIAL_LINE_CONTROL& line) {
  if (!line_possible(line)) return platform::STATUS_INVALID_PARAMETER;
  std::lock_guard lock(line_mutex_);
  if (!pty_->slave_open()) return platform::STATUS_FILE_CLOSED;
  line_ = line;
  NTSTATUS status = platform::STATUS_SUCCESS;
  (void)with_session([&](platform::FileHandle* handle) {
    status = control(io_, handle, IOCTL_SERIAL_SET_LINE_CONTROL, bytes_of(line));
  });
  return status;
}

std::optional<SERIAL_LINE_CONTROL> PortBridge::line_control() {
  std::lock_guard lock(line_mutex_);
  if (!pty_->slave_open()) return std::nullopt;
  return line_;
}

// Baud rate and handshake each only when it differs from what this session
// set last; the line control at the session's start and when termios' stop
// bits change (its data bits and parity say nothing on a pseudo-terminal).
void PortBridge::apply_termios() {
  termios t{};
  if (::tcgetattr(pty_->master(), &t) != 0) return;
  const std::optional<PortSettings> s = SettingsOf(t);
  if (!s) return;
  const auto changed = [this](auto PortSettings::*field, const PortSettings& now) {
    // The records are plain bytes without padding, as the driver takes them.
    return !applied_ || std::memcmp(&((*applied_).*field), &(now.*field), sizeof(now.*field)) != 0;
  };
  if (s->baud != 0 && changed(&PortSettings::baud, *s))
    (void)control(io_, handle_, IOCTL_SERIAL_SET_BAUD_RATE, bytes_of(s->baud));
  apply_stop_bits(s->line.StopBits, !applied_);
  if (changed(&PortSettings::handflow, *s))
    (void)control(io_, handle_, IOCTL_SERIAL_SET_HANDFLOW, bytes_of(s->handflow));
  applied_ = *s;
}

// Bridge thread, with a session. Stop bits that termios changed (or gave
// first) replace line_'s; a borrower's stay until then. Two
// stop bits with 5 data bits are one and a half, as on a UART.
void PortBridge::apply_stop_bits(uint8_t stop_bits, bool session_start) {
  std::lock_guard lock(line_mutex_);
  const bool changed = termios_stop_ != stop_bits;
  if (changed) {
    termios_stop_ = stop_bits;
    line_.StopBits = stop_bits == 2 && line_.WordLength == 5 ? 1 : stop_bits;
  }
  if (changed || session_start)
    (void)control(io_, handle_, IOCTL_SERIAL_SET_LINE_CONTROL, bytes_of(line_));
}

platform::NTSTATUS PortBridge::purge(uint32_t flags) {
  Errand errand{.purge = flags};
  return run_errand(errand, kPurgeWait);
}

platform::NTSTATUS PortBridge::drain(std::chrono::milliseconds wait) {
  Errand errand{.drain = true};
  return run_errand(errand, wait);
}

// Any thread but the bridge's. An errand that is not done in time leaves
// the queue again, under the lock that the bridge thread finishes it under.
platform::NTSTATUS PortBridge::run_errand(Errand& errand, std::chrono::milliseconds wait) {
  if (!pty_->slave_open()) return platform::STATUS_FILE_CLOSED;
  std::unique_lock lock(errand_mutex_);
  errands_.push_back(&errand);
  signal_wake(io_done_);
  if (!errand_done_.wait_for(lock, wait, [&] { return errand.done; })) {
    std::erase(errands_, &errand);
    return platform::STATUS_TIMEOUT;
  }
  return errand.status;
}

// Bridge thread, after every wake-up. The purges are run together, outside
// errand_mutex_ (they call the driver); a purge that came meanwhile waits for
// the next round. A drain is done once everything is delivered, or nobody
// holds the pseudo-terminal any more.
void PortBridge::run_errands() {
  uint32_t purge = 0;
  {
    std::lock_guard lock(errand_mutex_);
    if (errands_.empty()) return;
    for (const Errand* errand : errands_) purge |= errand->purge;
  }
  if (purge) purge_now(purge);
  const bool delivered = drained();
  std::lock_guard lock(errand_mutex_);
  std::erase_if(errands_, [&](Errand* errand) {
    if (errand->drain && delivered) {
      errand->status = held_ ? platform::STATUS_SUCCESS : platform::STATUS_FILE_CLOSED;
    } else if (errand->drain || !errand->purge || (errand->purge & ~purge)) {
      return false;
    }
    errand->done = true;
    return true;
  });
  errand_done_.notify_all();
}

// A write in flight is cancelled; the chunk the link has in flight still
// reaches the device, and settle_write() drops the rest. What the program
// wrote and the bridge has not read yet goes too: Linux's flush of a
// pseudo-terminal's output does not discard it.
void PortBridge::purge_now(uint32_t flags) {
  if (flags & (SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR)) {
    if (write_request_) {
      write_purged_ = true;
      (void)io_.cancel(write_request_);
    } else {
      pending_.clear();
    }
    discard_pty_input();
  }
  if (flags & (SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR)) {
    to_pty_at_ = to_pty_.size();
    if (handle_) {
      (void)control(io_, handle_, IOCTL_SERIAL_PURGE, bytes_of(SERIAL_PURGE_RXCLEAR));
    }
  }
}

// Nothing the program wrote waits here, in a write, or in the
// pseudo-terminal; or nobody holds it any more.
bool PortBridge::drained() const {
  if (!held_) return true;
  int unread = 0;
  if (::ioctl(pty_->master(), FIONREAD, &unread) != 0) unread = 0;
  return !write_request_ && pending_.empty() && unread == 0;
}

// Both directions, each as far as it can go without waiting; false when
// the device server went away.
bool PortBridge::pump() {
  if (!write_request_ && idle_stalled()) return false;
  settle_read();
  deliver_to_pty();
  const auto now = Clock::now();
  if (!read_request_ && to_pty_at_ == to_pty_.size() && now >= next_read_at_) start_read();
  settle_line_wait();
  if (!line_wait_ && now >= next_line_wait_at_) start_line_wait();
  if (now >= next_line_look_) {
    next_line_look_ = Clock::time_point::max();
    count_lines(modem_status());
  }
  if (write_request_ && !settle_write()) return false;
  if (!write_request_ && pending_.empty() && pty_readable_) read_pty();
  if (!write_request_ && !pending_.empty() && now >= next_write_at_) start_write();
  return true;
}

// Reads the master empty, keeping only the termios changes among it.
void PortBridge::discard_pty_input() {
  for (;;) {
    const ssize_t n = ::read(pty_->master(), pty_in_.data(), pty_in_.size());
    if (n <= 0) return;
    if (pty_in_[0] != TIOCPKT_DATA && (pty_in_[0] & TIOCPKT_IOCTL) && handle_) apply_termios();
  }
}

// In packet mode each read from the master starts with a status byte: 0
// for data, TIOCPKT_IOCTL when the application changed its termios.
void PortBridge::read_pty() {
  const ssize_t n = ::read(pty_->master(), pty_in_.data(), pty_in_.size());
  // Nothing (EAGAIN), or no file of the slave is open (EIO): the poll says
  // when there is more, or the slave's close ends the session.
  pty_readable_ = n > 0;
  if (n <= 0) return;
  if (pty_in_[0] != TIOCPKT_DATA) {
    if (pty_in_[0] & TIOCPKT_IOCTL) apply_termios();
    return;
  }
  pending_.assign(pty_in_.begin() + 1, pty_in_.begin() + n);
}

void PortBridge::start_write() {
  write_base_ = transmitted();
  write_seen_ = write_base_;
  write_heard_ = link_ ? link_->received.load() : 0;
  write_stalled_ = false;
  last_progress_ = Clock::now();
  next_stall_check_ = last_progress_ + kStallCheck;
  write_request_ = io_.start(
      handle_, IRP_MJ::WRITE, RequestParameters{.length = static_cast<uint32_t>(pending_.size())},
      pending_, 0, {&PortBridge::write_done, this});
}

// Collects the write once it completed: what the device acknowledged
// leaves pending_, the rest stays for the next write or session. Until
// then, every kStallCheck, looks for progress; with none for outage_after,
// the write is cancelled and false returned once it ended.
bool PortBridge::settle_write() {
  if (!io_.completed(write_request_)) {
    if (!write_stalled_ && Clock::now() >= next_stall_check_ && write_stalled()) {
      write_stalled_ = true;
      (void)io_.cancel(write_request_);
    }
    if (!io_.completed(write_request_)) return true;
  }
  platform::IO_STATUS_BLOCK status;
  const NTSTATUS result = io_.wait(write_request_, std::nullopt, &status);
  io_.release(write_request_);
  write_request_ = nullptr;
  next_stall_check_ = Clock::now() + kIdleCheck;
  if (NT_SUCCESS(result)) {
    to_port_bytes_ += pending_.size();
    pending_.clear();
    write_purged_ = false;
    pty_readable_ = true;  // not polled for while the write ran: look at once
    return true;
  }
  // A write cut short in a live session (a borrower's purge) reports what
  // reaches the device: the acknowledged bytes and the chunk in flight,
  // which the link goes on delivering. After a stall the device is gone,
  // and only what it acknowledged counts.
  const size_t taken = write_stalled_ ? transmitted() - write_base_ : status.Information;
  const size_t acknowledged = std::min(taken, pending_.size());
  to_port_bytes_ += acknowledged;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(acknowledged));
  next_write_at_ = Clock::now() + kRetryFailed;
  if (write_purged_) {
    pending_.clear();
    write_purged_ = false;
    pty_readable_ = true;
    next_write_at_ = Clock::now();
  }
  return !write_stalled_;
}

// Whether a port without a write heard nothing from its server for the
// outage verdict (at least kIdleVerdictMin). Without the link's counters
// there is nothing to go by, and no verdict.
bool PortBridge::idle_stalled() {
  if (!link_) return false;
  const auto now = Clock::now();
  if (now < next_stall_check_) return false;
  next_stall_check_ = now + kIdleCheck;
  const uint64_t heard = link_->received.load();
  if (heard != write_heard_) {
    write_heard_ = heard;
    last_progress_ = now;
  }
  return now - last_progress_ >= std::max<Clock::duration>(timing_.outage_after, kIdleVerdictMin);
}

// Whether the device showed no life for outage_after: no byte acknowledged
// and nothing received.
bool PortBridge::write_stalled() {
  const auto now = Clock::now();
  next_stall_check_ = now + kStallCheck;
  const uint32_t seen = transmitted();
  const uint64_t heard = link_ ? link_->received.load() : 0;
  if (seen != write_seen_ || heard != write_heard_) {
    write_seen_ = seen;
    write_heard_ = heard;
    last_progress_ = now;
  }
  return now - last_progress_ >= timing_.outage_after;
}

// Bytes the device acknowledged on this port, as the port counts them.
uint32_t PortBridge::transmitted() {
  if (!NT_SUCCESS(io_.call(handle_, IRP_MJ::DEVICE_CONTROL,
                           RequestParameters{.control_code = IOCTL_SERIAL_GET_STATS}, {},
                           sizeof(SERIALPERF_STATS), nullptr, &stats_out_)) ||
      stats_out_.size() < sizeof(SERIALPERF_STATS)) {
    return 0;
  }
  SERIALPERF_STATS stats;
  std::memcpy(&stats, stats_out_.data(), sizeof stats);
  return stats.TransmittedCount;
}

void PortBridge::start_read() {
  read_delivered_.store(0, std::memory_order_relaxed);
  read_request_ = io_.start(handle_, IRP_MJ::READ, RequestParameters{.length = kReadMax}, {},
                            kReadMax, {&PortBridge::read_done, this});
}

// The read's bytes that its notice could not write into the pseudo-terminal
// join to_pty_; the next read starts once they are delivered.
void PortBridge::settle_read() {
  if (!read_request_ || !io_.completed(read_request_)) return;
  const NTSTATUS result = io_.wait(read_request_, std::nullopt);
  const std::span<const uint8_t> got = platform::IoManager::output_of(*read_request_);
  const size_t delivered = std::min(read_delivered_.load(std::memory_order_acquire), got.size());
  from_port_bytes_ += delivered;
  to_pty_.erase(to_pty_.begin(), to_pty_.begin() + static_cast<ptrdiff_t>(to_pty_at_));
  to_pty_at_ = 0;
  to_pty_.insert(to_pty_.end(), got.begin() + static_cast<ptrdiff_t>(delivered), got.end());
  io_.release(read_request_);
  read_request_ = nullptr;
  // A read that found nothing within kReadWaitMs simply starts again.
  if (!NT_SUCCESS(result) && result != platform::STATUS_TIMEOUT)
    next_read_at_ = Clock::now() + kRetryFailed;
}

void PortBridge::deliver_to_pty() {
  while (to_pty_at_ < to_pty_.size()) {
    const ssize_t n = ::write(pty_->master(), to_pty_.data() + to_pty_at_, to_pty_.size() - to_pty_at_);
    if (n <= 0) return;  // full: the poll says when there is room
    to_pty_at_ += static_cast<size_t>(n);
    from_port_bytes_ += static_cast<uint64_t>(n);
  }
}

// Context: the thread that completed the read (the link's receiver, a DPC
// run in it, or the bridge's own thread when the read completed at once),
// with no driver lock held. While the read was pending to_pty_ was empty,
// so the pseudo-terminal gets these bytes in order; the write never blocks
// (the master is non-blocking), and what it cannot take is left to the
// bridge's thread. The wake-up comes last: after it the bridge's thread
// may release the request.
void PortBridge::read_done(void* bridge, const platform::IoRequest& request) {
  auto& self = *static_cast<PortBridge*>(bridge);
  const std::span<const uint8_t> got = platform::IoManager::output_of(request);
  size_t written = 0;
  while (written < got.size()) {
    const ssize_t n = ::write(self.pty_->master(), got.data() + written, got.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  self.read_delivered_.store(written, std::memory_order_release);
  signal_wake(self.io_done_);
}

void PortBridge::write_done(void* bridge, const platform::IoRequest&) {
  signal_wake(static_cast<PortBridge*>(bridge)->io_done_);
}

void PortBridge::line_wait_done(void* bridge, const platform::IoRequest&) {
  signal_wake(static_cast<PortBridge*>(bridge)->io_done_);
}

void PortBridge::start_line_wait() {
  line_wait_ = io_.start(handle_, IRP_MJ::DEVICE_CONTROL,
                         RequestParameters{.control_code = IOCTL_SERIAL_WAIT_ON_MASK}, {},
                         sizeof(uint32_t), {&PortBridge::line_wait_done, this});
}

// A wait that failed (the link went down meanwhile) is started again after
// kRetryFailed; one that completed counts what changed since the last look
// (a line that went and came back between two looks is not counted).
void PortBridge::settle_line_wait() {
  if (!line_wait_ || !io_.completed(line_wait_)) return;
  const NTSTATUS result = io_.wait(line_wait_, std::nullopt);
  io_.release(line_wait_);
  line_wait_ = nullptr;
  if (!NT_SUCCESS(result)) {
    next_line_wait_at_ = Clock::now() + kRetryFailed;
    return;
  }
  count_lines(modem_status());
}

// The lines a program finds at its hold's first session are no change;
// those that a session after a failed open or an outage finds are (the
// program saw them off meanwhile). The driver's first status pass after a
// new wait mask reports every line that is on, from a baseline of all off,
// so a line that went off before that pass raises no event: the bridge
// looks once more when that pass has surely run.
void PortBridge::start_line_counts() {
  (void)control(io_, handle_, IOCTL_SERIAL_SET_WAIT_MASK, bytes_of(kLineEvents));
  if (state_.load() == BridgeState::kIdle) lines_ = modem_status();
  count_lines(modem_status());
  next_line_look_ = Clock::now() + kFirstPassAfter;
}

uint32_t PortBridge::modem_status() {
  std::vector<uint8_t> out;
  uint32_t lines = 0;
  if (!NT_SUCCESS(io_.call(handle_, IRP_MJ::DEVICE_CONTROL,
                           RequestParameters{.control_code = IOCTL_SERIAL_GET_MODEMSTATUS}, {},
                           sizeof lines, nullptr, &out)) ||
      out.size() < sizeof lines)
    return lines_;
  std::memcpy(&lines, out.data(), sizeof lines);
  return lines;
}

void PortBridge::count_lines(uint32_t lines) {
  const uint32_t changed = lines ^ lines_;
  lines_ = lines;
  if (!changed) return;
  {
    std::lock_guard lock(counts_mutex_);
    counts_.cts += (changed & SERIAL_MSR_CTS) ? 1 : 0;
    counts_.dsr += (changed & SERIAL_MSR_DSR) ? 1 : 0;
    counts_.ring += (changed & kModemRing) ? 1 : 0;
    counts_.dcd += (changed & SERIAL_MSR_DCD) ? 1 : 0;
  }
  counts_changed_.notify_all();
}

LineCounts PortBridge::line_counts(uint32_t mask, const LineCounts& since,
                                   std::chrono::milliseconds wait) {
  std::unique_lock lock(counts_mutex_);
  const auto differs = [&] {
    return ((mask & kLineCts) && counts_.cts != since.cts) ||
           ((mask & kLineDsr) && counts_.dsr != since.dsr) ||
           ((mask & kLineRing) && counts_.ring != since.ring) ||
           ((mask & kLineDcd) && counts_.dcd != since.dcd);
  };
  if (mask) (void)counts_changed_.wait_for(lock, wait, differs);
  return counts_;
}

}  // namespace velto::host
