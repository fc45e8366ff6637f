// The client's end of the control socket: one connection, with any number
// of requests outstanding on it. A reader thread takes the replies in the
// order the server sends them and hands each to whoever waits for its id.
//
// Threads: send() from any thread. mutex_ guards next_id_, waiting_ and
// broken_; write_mutex_ keeps one frame at a time on the socket.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "host/control/protocol.h"

namespace velto::comm {

class Connection {
 public:
  // Connects to the socket; the reason in words when no server answers there.
  static std::variant<std::unique_ptr<Connection>, std::string> connect(
      const std::filesystem::path& socket_path);
  // Ends the connection; the server closes every handle it opened.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request under a fresh id (written into it) and returns where
  // its reply will be. When the connection is gone, the reply carries
  // STATUS_CONNECTION_DISCONNECTED and the data says why.
  std::shared_future<control::Reply> send(control::Request& request);

 private:
  explicit Connection(int fd);
  void reader_loop();
  // Ends every wait with STATUS_CONNECTION_DISCONNECTED and `why`.
  void break_all(const std::string& why);

  const int fd_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  uint32_t next_id_ = 1;                                      // under mutex_
  std::map<uint32_t, std::promise<control::Reply>> waiting_;  // under mutex_
  std::string broken_;                                        // under mutex_: why, once broken
  std::thread reader_;
};

}  // namespace velto::comm
