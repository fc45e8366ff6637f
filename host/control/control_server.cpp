// The control socket's listener: the socket file and its access, the accept
// thread with its bound on connections, and the end of every connection.
#include "host/control/control_server.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "host/control/client_session.h"
#include "platform/host/thread_name.h"

namespace velto::control {

namespace fs = std::filesystem;

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// Tells a connection beyond the bound why it ends, as far as its socket
// takes the reply at once.
void turn_away(int fd) {
  const std::vector<uint8_t> frame =
      EncodeReply(Reply{.id = 0, .status = platform::STATUS_INSUFFICIENT_RESOURCES});
  (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

ControlServer::ControlServer(platform::IoManager& io, fs::path socket_path,
                             std::function<std::string()> status_json, SessionBroker* broker)
    : io_(io),
      socket_path_(std::move(socket_path)),
      status_json_(std::move(status_json)),
      broker_(broker),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  listen();
  if (listen_fd_ >= 0) accept_ = std::thread([this] { accept_loop(); });
}

ControlServer::~ControlServer() {
  const uint64_t one = 1;
  (void)::write(stop_, &one, sizeof one);
  if (accept_.joinable()) accept_.join();
  reap(true);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    std::error_code ignored;
    fs::remove(socket_path_, ignored);
  }
  ::close(stop_);
}

// Binds and listens; on failure problem_ says why and listen_fd_ stays -1.
// A socket file left by a daemon that died is replaced: only one velto-host
// runs per machine.
void ControlServer::listen() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path_.string();
  if (path.size() >= sizeof address.sun_path) {
    problem_ = "control socket path too long: " + path;
    return;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::error_code error;
  fs::create_directories(socket_path_.parent_path(), error);
  if (fs::is_socket(fs::symlink_status(socket_path_, error))) fs::remove(socket_path_, error);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    problem_ = "control socket: " + errno_text();
    return;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, static_cast<int>(kClientsMax)) != 0) {
    problem_ = "control socket " + path + ": " + errno_text();
    ::close(fd);
    return;
  }
  // Whoever may use the ports' pseudo-terminals may use the socket.
  (void)::chmod(path.c_str(), 0660);
  if (const group* dialout = ::getgrnam("dialout"); dialout && ::geteuid() == 0) {
    (void)::chown(path.c_str(), static_cast<uid_t>(-1), dialout->gr_gid);
  }
  listen_fd_ = fd;
}

void ControlServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (p[0].revents) accept_one();
  }
}

// Context: the accept thread.
void ControlServer::accept_one() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  reap(false);
  std::lock_guard guard(mutex_);
  if (clients_.size() >= kClientsMax) return turn_away(fd);
  Client& client = clients_.emplace_back();
  client.session =
      std::make_unique<ClientSession>(ServerContext{io_, status_json_, broker_, stop_}, fd);
  client.thread = std::thread([&client] {
    platform::NameThisThread("control client");
    client.session->run();
    client.finished = true;
  });
}

void ControlServer::reap(bool all) {
  std::list<Client> ended;
  {
    std::lock_guard guard(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      const auto next = std::next(it);
      if (all || it->finished.load()) ended.splice(ended.end(), clients_, it);
      it = next;
    }
  }
  // Joined without the lock: a connection's end may take a close's handshake.
  for (Client& client : ended) client.thread.join();
}

size_t ControlServer::clients() {
  std::lock_guard guard(mutex_);
  size_t running = 0;
  for (const Client& client : clients_) running += client.finished.load() ? 0 : 1;
  return running;
}

}  // namespace velto::control
