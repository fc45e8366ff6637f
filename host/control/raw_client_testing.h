// A client of the control socket that sends what the test says, bytes and
// all, for what the client library never sends (garbage, broken framing,
// abrupt ends). Shared by the control socket's tests.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "host/control/protocol.h"

namespace velto::control {

class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{30, 0};  // a reply that never comes fails the test, not the suite
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // False once the server has closed the connection.
  bool send_bytes(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool send_body(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> frame;
    PutU32(frame, static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return send_bytes(frame);
  }
  bool send(const Request& request) { return send_bytes(EncodeRequest(request)); }
  // The next reply; nullopt when the server closed the connection.
  std::optional<Reply> reply() {
    uint8_t length[4];
    if (!read_exact(length, 4)) return std::nullopt;
    std::vector<uint8_t> body(GetU32(length, 0));
    if (!read_exact(body.data(), body.size())) return std::nullopt;
    return ParseReply(body);
  }
  uint32_t open(const char* com) {
    send(Request{.id = 1, .kind = Kind::kCreate, .com_name = com});
    const std::optional<Reply> r = reply();
    return r && r->status == platform::STATUS_SUCCESS ? r->handle : 0;
  }

 private:
  bool read_exact(uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  int fd_;
  bool connected_ = false;
};

}  // namespace velto::control
