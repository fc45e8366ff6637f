// The control socket: a UNIX stream socket (<run-dir>/control) through which
// Linux programs send a COM port every request an application sends a
// serial port (create, close, read, write, flush, every IOCTL_SERIAL_*
// code, cancel) through the I/O manager, with many requests outstanding at
// once, and ask the daemon for its status. The frames are in protocol.h.
//
// Each connection has a thread that reads its frames in order and starts
// their requests in that order; a request that waits (an open, a close, a
// read, a wait for events) is collected by a thread of the connection's
// pool, which sends the reply. A connection's end is its handles' cleanup
// and close: every handle it opened is closed, which ends its pending
// requests, and the pool is joined.
//
// A port that a pseudo-terminal's application holds cannot be opened a
// second time; when the session broker has a session for it, the handle is
// attached: its control requests run on that session's handle, except those
// that belong to the holder's data path (read, write, flush, wait mask,
// events, timeouts, purge), which it refuses with STATUS_ACCESS_DENIED.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/control/session_broker.h"
#include "platform/kernel/io_manager.h"

namespace velto::control {

class ClientSession;

class ControlServer {
 public:
  // Listens at socket_path (mode 0660; group dialout for root, as the
  // pseudo-terminals). A broker of nullptr attaches nothing; a status hook
  // of nullptr answers STATUS with "{}". What failed is in problem().
  ControlServer(platform::IoManager& io, std::filesystem::path socket_path,
                std::function<std::string()> status_json, SessionBroker* broker);
  // Ends every connection (their handles are closed), joins every thread
  // and removes the socket file.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Empty while the server listens; otherwise why it does not.
  const std::string& problem() const { return problem_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  // Connections being served now.
  size_t clients();

 private:
  struct Client {
    std::unique_ptr<ClientSession> session;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void listen();
  void accept_loop();
  void accept_one();
  // Joins the threads of connections that have ended. Context: the accept
  // thread, or the destructor after it ended.
  void reap(bool all);

  platform::IoManager& io_;
  const std::filesystem::path socket_path_;
  const std::function<std::string()> status_json_;
  SessionBroker* const broker_;
  std::string problem_;  // set by the constructor only
  int listen_fd_ = -1;
  const int stop_;             // eventfd: the server ends
  std::mutex mutex_;           // guards clients_ (its list; each Client's own fields are atomic
                               // or set before its thread starts)
  std::list<Client> clients_;  // under mutex_
  std::thread accept_;
};

}  // namespace velto::control
