// The client's end of the control socket: connecting, sending frames and
// matching the replies to their requests.
#include "host/comm/connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velto::comm {

namespace {

// False means the connection is finished, whether it ended between frames or inside one; a partly
// filled `data` must not be used.
bool read_exact(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// send may take only part of a frame, so the loop goes on from `sent`. MSG_NOSIGNAL makes a closed
// peer an error return; a SIGPIPE could kill the program that uses the library.
bool write_all(int fd, const std::vector<uint8_t>& frame) {
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

control::Reply disconnected(uint32_t id, const std::string& why) {
  return control::Reply{.id = id,
                        .status = platform::STATUS_CONNECTION_DISCONNECTED,
                        .data = std::vector<uint8_t>(why.begin(), why.end())};
}

}  // namespace

std::variant<std::unique_ptr<Connection>, std::string> Connection::connect(
    const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // The comparison leaves room for the terminating NUL: of Linux's 108 bytes, 107 are usable.
  if (path.size() >= sizeof address.sun_path) return "the socket path is too long: " + path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    // ENOENT means there is no socket file, ECONNREFUSED that one exists but nobody listens on it.
    if (error == ENOENT || error == ECONNREFUSED) {
      return "velto-host is not running (no control socket at " + path + ")";
    }
    return "cannot connect to " + path + ": " + std::strerror(error);
  }
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Connection>(new Connection(fd));
}

Connection::Connection(int fd) : fd_(fd) {
  // Started in the body, once the other members are initialised, because the loop uses them at
  // once.
  reader_ = std::thread([this] { reader_loop(); });
}

Connection::~Connection() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown wakes the reader from recv, and it ends the outstanding waits before it returns.
  // Closing after the join keeps it from reading a descriptor number that has been reused.
  reader_.join();
  ::close(fd_);
}

std::shared_future<control::Reply> Connection::send(control::Request& request) {
  std::promise<control::Reply> promise;
  std::shared_future<control::Reply> reply = promise.get_future().share();
  {
    std::lock_guard guard(mutex_);
    // break_all sets broken_ under this same lock, so a promise is either answered here or already
    // in waiting_ when break_all empties it.
    if (!broken_.empty()) {
      promise.set_value(disconnected(0, broken_));
      return reply;
    }
    request.id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;  // 0 is the server's word about the connection
    // Registered before the frame is sent, so that even an immediate reply finds its promise.
    waiting_.emplace(request.id, std::move(promise));
  }
  // A separate lock, so that a send blocked on a full socket does not stop the reader from
  // delivering replies. Frames may leave in another order than their ids.
  std::lock_guard guard(write_mutex_);
  if (!write_all(fd_, control::EncodeRequest(request))) {
    // The reader sees the same end and breaks every wait, this one included.
    ::shutdown(fd_, SHUT_RDWR);
  }
  return reply;
}

// Context: the reader thread. A reply with id 0 is the server's refusal of
// the whole connection (too many clients, or framing it could not follow).
void Connection::reader_loop() {
  std::string why = "velto-host closed the connection";
  std::vector<uint8_t> body;
  for (;;) {
    uint8_t length_bytes[control::kFrameLengthBytes];
    if (!read_exact(fd_, length_bytes, sizeof length_bytes)) break;
    const uint32_t length = control::GetU32(length_bytes, 0);
    // A status reply may be longer than any other.
    if (length < control::kReplyHeaderBytes || length > control::kStatusBodyMax) {
      why = "velto-host sent a frame this client cannot read";
      break;
    }
    // The length was bounded above, so a bad prefix cannot cause a huge allocation.
    body.resize(length);
    if (!read_exact(fd_, body.data(), body.size())) break;
    std::optional<control::Reply> reply = control::ParseReply(body);
    if (reply->id == 0) {
      why = reply->status == platform::STATUS_INSUFFICIENT_RESOURCES
                ? "velto-host serves too many connections; try again later"
                : "velto-host refused the connection's framing";
      break;
    }
    std::lock_guard guard(mutex_);
    const auto it = waiting_.find(reply->id);
    if (it == waiting_.end()) continue;  // not ours: nobody waits for it
    it->second.set_value(std::move(*reply));
    waiting_.erase(it);
  }
  break_all(why);
}

void Connection::break_all(const std::string& why) {
  std::lock_guard guard(mutex_);
  // `why` must not be empty: send takes an empty broken_ to mean that the connection still works.
  broken_ = why;
  for (auto& [id, promise] : waiting_) promise.set_value(disconnected(id, why));
  waiting_.clear();
}

}  // namespace velto::comm
