// One call's conversation with velto-host over its control socket.
#include "host/velto_run/terminal_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/control/run_dir.h"

namespace velto::tty {

namespace {

// Carries requests to a daemon over a Unix stream socket and waits a bounded time for each answer.
// A link begins as a bare connection and gets its handle from the daemon's reply to the attach
// request; later requests carry that handle. They all pass through one exchange, which sends a
// frame, then reads a length and a body of that length. A failed exchange closes the descriptor
// for good, so further calls on the link return nullopt at once.
int ms_until(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
  // The cast drops fractions, so 0.4 ms left counts as 0; the added 1 makes poll sleep instead of
  // spinning. A deadline 5 ms past gives -4, clamped to 0: poll then only looks.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
}

enum class Ready : uint8_t { kYes, kNo, kInterrupted };

// Waits for `events` on fd until give_up; a signal ends the wait only when
// the call is interruptible.
Ready wait_for(int fd, short events, Clock::time_point give_up, bool interruptible) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, ms_until(give_up));
    if (ready > 0) return Ready::kYes;
    if (ready < 0 && errno == EINTR && interruptible) return Ready::kInterrupted;
    // A signal that does not end the wait loops back, and the timeout is worked out anew from
    // give_up, so repeated signals cannot stretch it.
    if (ready == 0 || errno != EINTR || Clock::now() >= give_up) return Ready::kNo;
  }
}

int connect_to(const char* socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socket_path);
  // The longest path accepted leaves one byte of the zeroed sun_path, which ends the string.
  if (length >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socket_path, length);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::filesystem::path> CandidateRunDirs() {
  if (const char* chosen = std::getenv("VELTO_RUN_DIR"); chosen && *chosen) return {chosen};
  std::vector<std::filesystem::path> dirs;
  if (auto own = host::DefaultRunDir()) dirs.push_back(*own);
  const std::filesystem::path system("/run/velto");
  // The user's directory may itself be /run/velto; listing it twice would ask the same daemon
  // twice.
  if (std::find(dirs.begin(), dirs.end(), system) == dirs.end()) dirs.push_back(system);
  return dirs;
}

// The first daemon that knows the terminal wins. One silent daemon leaves certain false even when
// a later one says no, and link_for then remembers the answer only for a while.
std::optional<TerminalLink> TerminalLink::attach(dev_t device, const DaemonSockets& sockets,
                                                 bool* certain) {
  *certain = true;
  for (size_t k = 0; k < sockets.count; ++k) {
    if (auto link = attach_at(device, sockets.path[k], certain)) return link;
  }
  return std::nullopt;
}

// A socket nobody listens on is a certain no; so is the daemon's own.
std::optional<TerminalLink> TerminalLink::attach_at(dev_t device, const char* socket,
                                                    bool* certain) {
  const int fd = connect_to(socket);
  if (fd < 0) return std::nullopt;
  // From here the link owns fd, so each early return below closes it.
  TerminalLink link(fd, 0, {});
  control::Request request{.kind = control::Kind::kAttachTerminal, .device = device};
  const std::optional<control::Reply> reply = link.exchange(request);
  if (!reply) *certain = false;
  if (!reply || reply->status != platform::STATUS_SUCCESS) return std::nullopt;
  link.handle_ = reply->handle;
  link.com_name_.assign(reply->data.begin(), reply->data.end());
  return link;
}

TerminalLink::TerminalLink(int fd, uint32_t handle, std::string com_name)
    : fd_(fd), handle_(handle), com_name_(std::move(com_name)) {}

// The source is left with -1, so its destructor does not close the connection the new link now
// uses.
TerminalLink::TerminalLink(TerminalLink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      handle_(other.handle_),
      com_name_(std::move(other.com_name_)),
      next_id_(other.next_id_) {}

// Closing the connection forgets the attached handle; the port stays with
// the program that holds its pseudo-terminal.
TerminalLink::~TerminalLink() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<control::Reply> TerminalLink::call(control::Request request, bool interruptible) {
  request.handle = handle_;
  return exchange(request, interruptible);
}

std::optional<platform::NTSTATUS> TerminalLink::control(uint32_t code,
                                                        std::span<const uint8_t> input,
                                                        std::vector<uint8_t>* output,
                                                        uint32_t output_capacity) {
  const std::optional<control::Reply> reply =
      call(control::Request{.kind = control::Kind::kDeviceControl,
                            .code = code,
                            .output_capacity = output_capacity,
                            .data = std::vector<uint8_t>(input.begin(), input.end())});
  // nullopt means no reply came; a refusal by the port comes back as a status. The output is
  // filled on a refusal too, so callers must check the status.
  if (!reply) return std::nullopt;
  if (output) *output = reply->data;
  return reply->status;
}

// One request at a time: the next frame that comes is its reply. A reply
// with another id, or none in time, ends the link.
std::optional<control::Reply> TerminalLink::exchange(control::Request& request,
                                                    bool interruptible) {
  if (fd_ < 0) return std::nullopt;
  request.id = next_id_++;
  // One deadline covers the sending, the length and the body together.
  const auto give_up = Clock::now() + kReplyWait;
  uint8_t length[control::kFrameLengthBytes];
  std::vector<uint8_t> body;
  if (send_all(control::EncodeRequest(request), give_up) &&
      receive_all(length, sizeof length, give_up, interruptible)) {
    const uint32_t size = control::GetU32(length, 0);
    // The size is checked before the buffer grows, so a wrong length cannot ask for a huge
    // allocation.
    if (size <= control::kStatusBodyMax) {
      body.resize(size);
      // Once the length is in, a signal no longer ends the call.
      if (receive_all(body.data(), body.size(), give_up, false)) {
        std::optional<control::Reply> reply = control::ParseReply(body);
        if (reply && reply->id == request.id) return reply;
      }
    }
  }
  ::close(std::exchange(fd_, -1));
  // The connection could not be reused: a late or half-read reply would be taken for the next
  // request's.
  return std::nullopt;
}

bool TerminalLink::send_all(const std::vector<uint8_t>& frame, Clock::time_point give_up) {
  size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a vanished daemon into an error here instead of a SIGPIPE in the user's
    // program; MSG_DONTWAIT leaves the waiting to wait_for, which keeps the deadline.
    const ssize_t n =
        ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (wait_for(fd_, POLLOUT, give_up, false) != Ready::kYes) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool TerminalLink::receive_all(uint8_t* data, size_t size, Clock::time_point give_up,
                               bool interruptible) {
  while (size > 0) {
    const Ready ready = wait_for(fd_, POLLIN, give_up, interruptible);
    // The caller sees only a failed exchange, so this flag is what lets line_events report EINTR
    // rather than EIO.
    if (ready == Ready::kInterrupted) interrupted_ = true;
    if (ready != Ready::kYes) return false;
    const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    // A 100-byte body may come as 60 and 40: after the first read, size is 40 and the loop waits
    // again.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace velto::tty
