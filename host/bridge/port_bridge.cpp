// One COM port's bridge: its control thread and, per session, a thread for
// each direction.
#include "host/bridge/port_bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/bridge/termios_map.h"
#include "portdriver/serial/serial_types.h"

namespace velto::host {

namespace {

using platform::IRP_MJ;
using platform::NT_SUCCESS;
using platform::NTSTATUS;
using platform::RequestParameters;
using namespace portdriver;

constexpr uint32_t kReadMax = 4096;

void signal(int eventfd) {
  const uint64_t one = 1;
  (void)::write(eventfd, &one, sizeof one);
}

void drain(int eventfd) {
  uint64_t value = 0;
  (void)::read(eventfd, &value, sizeof value);
}

// Waits until fd is ready for `events` or `wake` is signalled; false for
// the wake.
bool wait_for(int fd, short events, int wake) {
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

PortBridge::PortBridge(platform::IoManager& io, std::u16string com_name,
                       std::unique_ptr<PtyEnd> pty)
    : io_(io),
      com_name_(std::move(com_name)),
      pty_(std::move(pty)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      session_end_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int one = 1;
  (void)::ioctl(pty_->master(), TIOCPKT, &one);
  control_ = std::thread([this] { control_loop(); });
}

PortBridge::~PortBridge() {
  signal(stop_);
  control_.join();
  ::close(session_end_);
  ::close(stop_);
}

// Wakes at every open and close of the pseudo-terminal and follows it.
void PortBridge::control_loop() {
  for (;;) {
    const bool held = pty_->held();
    if (held && !handle_ && state_.load() != BridgeState::kRefused) {
      state_ = open_session() ? BridgeState::kOpen : BridgeState::kRefused;
    } else if (!held) {
      if (handle_) close_session();
      state_ = BridgeState::kIdle;
    }
    if (!wait_for(pty_->watch(), POLLIN, stop_)) break;
  }
  if (handle_) close_session();
}

bool PortBridge::open_session() {
  if (!NT_SUCCESS(io_.open(com_name_, 0, &handle_))) {
    handle_ = nullptr;
    return false;
  }
  termios t{};
  if (::tcgetattr(pty_->master(), &t) == 0 && !(t.c_lflag & EXTPROC)) {
    t.c_lflag |= EXTPROC;
    (void)::tcsetattr(pty_->master(), TCSANOW, &t);
  }
  apply_termios();
  // Reads return at once with what the port holds.
  const SERIAL_TIMEOUTS at_once{MAXULONG, 0, 0, 0, 0};
  (void)control(io_, handle_, IOCTL_SERIAL_SET_TIMEOUTS, bytes_of(at_once));
  const uint32_t mask = SERIAL_EV_RXCHAR;
  (void)control(io_, handle_, IOCTL_SERIAL_SET_WAIT_MASK, bytes_of(mask));
  ending_ = false;
  drain(session_end_);
  running_ = 2;
  to_port_ = std::thread([this] {
    to_port_loop();
    --running_;
  });
  from_port_ = std::thread([this] {
    from_port_loop();
    --running_;
  });
  return true;
}

// The direction threads leave at the session's end: their polls are woken,
// and every request they wait for is cancelled, again until they are gone,
// since one may start a request just after a cancel.
void PortBridge::close_session() {
  ending_ = true;
  signal(session_end_);
  while (running_.load() > 0) {
    io_.cancel_all(handle_);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  to_port_.join();
  from_port_.join();
  (void)io_.close(handle_);
  handle_ = nullptr;
}

void PortBridge::apply_termios() {
  termios t{};
  if (::tcgetattr(pty_->master(), &t) != 0) return;
  const std::optional<PortSettings> s = SettingsOf(t);
  if (!s) return;
  if (s->baud != 0) (void)control(io_, handle_, IOCTL_SERIAL_SET_BAUD_RATE, bytes_of(s->baud));
  (void)control(io_, handle_, IOCTL_SERIAL_SET_LINE_CONTROL, bytes_of(s->line));
  (void)control(io_, handle_, IOCTL_SERIAL_SET_HANDFLOW, bytes_of(s->handflow));
}

// In packet mode each read from the master starts with a status byte: 0
// for data, TIOCPKT_IOCTL when the application changed its termios.
void PortBridge::to_port_loop() {
  std::vector<uint8_t> buffer(1 + kReadMax);
  while (!ending_.load()) {
    if (!wait_for(pty_->master(), POLLIN, session_end_)) return;
    const ssize_t n = ::read(pty_->master(), buffer.data(), buffer.size());
    if (n <= 0) {
      // No file of the slave is open (EIO): wait for the session's end.
      if (n < 0 && errno == EAGAIN) continue;
      (void)wait_for(session_end_, POLLIN, session_end_);
      return;
    }
    if (buffer[0] != TIOCPKT_DATA) {
      if (buffer[0] & TIOCPKT_IOCTL) apply_termios();
      continue;
    }
    const auto data = std::span<const uint8_t>(buffer.data() + 1, static_cast<size_t>(n - 1));
    platform::IO_STATUS_BLOCK status;
    (void)io_.call(handle_, IRP_MJ::WRITE, RequestParameters{.length = static_cast<uint32_t>(
                                                                 data.size())},
                   data, 0, &status);
    to_port_bytes_ += status.Information;
  }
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
    if (!wait_for(pty_->master(), POLLOUT, session_end_)) return false;
  }
  return true;
}

}  // namespace velto::host
