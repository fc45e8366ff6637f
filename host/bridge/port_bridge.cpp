// One COM port's bridge: its control thread and, per session, a thread for
// each direction.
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
                       BridgeTiming timing)
    : io_(io),
      com_name_(std::move(com_name)),
      pty_(std::move(pty)),
      link_(link),
      timing_(timing),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      session_end_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      outage_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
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
  ::close(outage_);
  ::close(session_end_);
  ::close(stop_);
}

void PortBridge::request_stop() { signal_wake(stop_); }

// Wakes at every open and close of the pseudo-terminal, at an outage the
// writer reports, and when the next open attempt is due.
void PortBridge::control_loop() {
  auto next_attempt = std::chrono::steady_clock::now();
  for (;;) {
    follow_pty(next_attempt);
    const bool waiting = pty_->held() && !handle_;
    pollfd p[3] = {{pty_->watch(), POLLIN, 0}, {outage_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 3, waiting ? ms_until(next_attempt) : -1) < 0 && errno != EINTR) break;
    if (p[2].revents) break;
    if (!p[1].revents) continue;
    drain_wake(outage_);
    if (!handle_) continue;
    // Said first: closing towards a server that is gone takes the close
    // handshake's whole schedule.
    state_ = BridgeState::kReconnecting;
    ++reconnects_;
    close_session();
    retry_delay_ = timing_.retry_first;
    next_attempt = std::chrono::steady_clock::now() + retry_delay_;
  }
  if (handle_) close_session();
}

void PortBridge::follow_pty(std::chrono::steady_clock::time_point& next_attempt) {
  if (!pty_->held()) {
    if (handle_) close_session();
    // The application is gone: what it wrote has nobody to go to.
    pending_.clear();
    state_ = BridgeState::kIdle;
    retry_delay_ = timing_.retry_first;
    next_attempt = std::chrono::steady_clock::now();
    return;
  }
  if (!handle_ && std::chrono::steady_clock::now() >= next_attempt) try_open(next_attempt);
}

void PortBridge::try_open(std::chrono::steady_clock::time_point& next_attempt) {
  if (open_session()) {
    state_ = BridgeState::kOpen;
    retry_delay_ = timing_.retry_first;
    return;
  }
  if (state_.load() != BridgeState::kReconnecting) state_ = BridgeState::kRefused;
  next_attempt = std::chrono::steady_clock::now() + retry_delay_;
  retry_delay_ = std::min(retry_delay_ * 2, timing_.retry_max);
}

bool PortBridge::open_session() {
  platform::FileHandle* handle = nullptr;
  if (!NT_SUCCESS(io_.open(com_name_, 0, &handle))) return false;
  {
    std::lock_guard lock(session_mutex_);
    handle_ = handle;
  }
  termios t{};
  if (::tcgetattr(pty_->master(), &t) == 0 && !(t.c_lflag & EXTPROC)) {
    t.c_lflag |= EXTPROC;
    (void)::tcsetattr(pty_->master(), TCSANOW, &t);
  }
  applied_.reset();
  apply_termios();
  // Reads return at once with what the port holds.
  const SERIAL_TIMEOUTS at_once{MAXULONG, 0, 0, 0, 0};
  (void)control(io_, handle_, IOCTL_SERIAL_SET_TIMEOUTS, bytes_of(at_once));
  const uint32_t mask = SERIAL_EV_RXCHAR;
  (void)control(io_, handle_, IOCTL_SERIAL_SET_WAIT_MASK, bytes_of(mask));
  ending_ = false;
  drain_wake(session_end_);
  drain_wake(outage_);
  running_ = 2;
  to_port_ = std::thread([this] {
    platform::NameThisThread("to-port");
    to_port_loop();
    --running_;
  });
  from_port_ = std::thread([this] {
    platform::NameThisThread("from-port");
    from_port_loop();
    --running_;
  });
  return true;
}

// The direction threads and borrowers leave at the session's end: their
// polls are woken, and every request they wait for is cancelled, again
// until they are gone, since one may start a request just after a cancel.
void PortBridge::close_session() {
  {
    std::lock_guard lock(session_mutex_);
    ending_ = true;
  }
  signal_wake(session_end_);
  for (;;) {
    {
      std::unique_lock lock(session_mutex_);
      if (running_.load() == 0 && borrowed_ == 0) break;
    }
    io_.cancel_all(handle_);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  to_port_.join();
  from_port_.join();
  (void)io_.close(handle_);
  std::lock_guard lock(session_mutex_);
  handle_ = nullptr;
}

bool PortBridge::with_session(const std::function<void(platform::FileHandle*)>& fn) {
  platform::FileHandle* handle = nullptr;
  {
    std::lock_guard lock(session_mutex_);
    if (!handle_ || ending_.load()) return false;
    handle = handle_;
    ++borrowed_;
  }
  fn(handle);
  std::lock_guard lock(session_mutex_);
  --borrowed_;
  return true;
}

// Each of the three only when it differs from what this session set last.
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
  if (changed(&PortSettings::line, *s))
    (void)control(io_, handle_, IOCTL_SERIAL_SET_LINE_CONTROL, bytes_of(s->line));
  if (changed(&PortSettings::handflow, *s))
    (void)control(io_, handle_, IOCTL_SERIAL_SET_HANDFLOW, bytes_of(s->handflow));
  applied_ = *s;
}

// In packet mode each read from the master starts with a status byte: 0
// for data, TIOCPKT_IOCTL when the application changed its termios. Bytes
// a previous session could not deliver go first.
void PortBridge::to_port_loop() {
  std::vector<uint8_t> buffer(1 + kReadMax);
  while (!ending_.load()) {
    if (!pending_.empty()) {
      const WriteEnd end = write_pending();
      if (end == WriteEnd::kStalled) signal_wake(outage_);
      if (end != WriteEnd::kDone) return;
      continue;
    }
    if (!wait_ready(pty_->master(), POLLIN, session_end_)) return;
    const ssize_t n = ::read(pty_->master(), buffer.data(), buffer.size());
    if (n <= 0) {
      // No file of the slave is open (EIO): wait for the session's end.
      if (n < 0 && errno == EAGAIN) continue;
      (void)wait_ready(session_end_, POLLIN, session_end_);
      return;
    }
    if (buffer[0] != TIOCPKT_DATA) {
      if (buffer[0] & TIOCPKT_IOCTL) apply_termios();
      continue;
    }
    pending_.assign(buffer.begin() + 1, buffer.begin() + n);
  }
}

// Writes pending_ and waits for it, looking for progress while it waits.
// What the device acknowledged leaves pending_; on kEnding and kStalled
// the rest stays for the next session.
PortBridge::WriteEnd PortBridge::write_pending() {
  const uint32_t base = transmitted();
  platform::IoRequest* request = io_.start(
      handle_, IRP_MJ::WRITE, RequestParameters{.length = static_cast<uint32_t>(pending_.size())},
      pending_, 0);
  uint32_t seen = base;
  uint64_t heard = link_ ? link_->received.load() : 0;
  auto last_progress = std::chrono::steady_clock::now();
  WriteEnd end = WriteEnd::kDone;
  while (io_.wait(request, platform::relative_ms(kStallCheck.count())) ==
         platform::STATUS_TIMEOUT) {
    const uint32_t now_seen = transmitted();
    const uint64_t now_heard = link_ ? link_->received.load() : 0;
    if (now_seen != seen || now_heard != heard) {
      seen = now_seen;
      heard = now_heard;
      last_progress = std::chrono::steady_clock::now();
    }
    const bool stalled = std::chrono::steady_clock::now() - last_progress >= timing_.outage_after;
    if (ending_.load() || stalled) {
      end = ending_.load() ? WriteEnd::kEnding : WriteEnd::kStalled;
      (void)io_.cancel(request);
    }
  }
  platform::IO_STATUS_BLOCK status;
  const NTSTATUS result = io_.wait(request, std::nullopt, &status);
  io_.release(request);
  if (NT_SUCCESS(result)) {
    to_port_bytes_ += pending_.size();
    pending_.clear();
    return WriteEnd::kDone;
  }
  const size_t acknowledged = std::min<size_t>(transmitted() - base, pending_.size());
  to_port_bytes_ += acknowledged;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(acknowledged));
  return end == WriteEnd::kDone ? WriteEnd::kEnding : end;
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

void PortBridge::from_port_loop() {
  std::vector<uint8_t> data;
  while (!ending_.load()) {
    platform::IO_STATUS_BLOCK status;
    const NTSTATUS read = io_.call(handle_, IRP_MJ::READ, RequestParameters{.length = kReadMax},
                                   {}, kReadMax, &status, &data);
    if (!data.empty()) {
      if (!write_to_pty(data.data(), data.size())) return;
      from_port_bytes_ += data.size();
      continue;
    }
    if (!NT_SUCCESS(read) || ending_.load()) return;
    // Nothing held: wait for the next byte. RXCHAR that came since the
    // read stays pending, so this wait returns at once for it.
    (void)io_.call(handle_, IRP_MJ::DEVICE_CONTROL,
                   RequestParameters{.control_code = IOCTL_SERIAL_WAIT_ON_MASK}, {}, 4);
  }
}

// The whole of it, waiting while the pseudo-terminal's buffer is full;
// false when the session ends first.
bool PortBridge::write_to_pty(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(pty_->master(), data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (!wait_ready(pty_->master(), POLLOUT, session_end_)) return false;
  }
  return true;
}

}  // namespace velto::host
