// One connection to the control socket: its handles, its outstanding
// requests and the threads that answer them. The connection's thread reads
// the frames and starts each request in the order it came; one that the
// driver completes at once is answered there. One the driver completes
// later holds no thread while it waits: its completion notice hands it to
// the connection's replier thread, which collects it and replies. Opens
// and closes, whose handshakes take their time inside the I/O manager, run
// on a pool of threads. At the connection's end every handle it opened is
// closed (cleanup ends its pending requests), the pool is joined and the
// replier stopped once every request is answered.
//
// Threads: run() is the connection's thread. mutex_ guards handles_ (with
// their unanswered counts), outstanding_'s structure and its entries' io and
// handle_id, creating_, next_handle_ and ending_; it is held across
// IoManager::cancel (so that the request it names is not released meanwhile)
// and across nothing else that calls the driver. write_mutex_ keeps one
// reply at a time on the socket; it is a leaf. done_mutex_ guards done_ and
// replier_stop_; it is a leaf, taken in completion notices.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/control/protocol.h"
#include "host/control/session_broker.h"
#include "host/control/worker_pool.h"
#include "platform/kernel/io_manager.h"

namespace velto::control {

// What every connection shares; the server outlives its connections.
struct ServerContext {
  platform::IoManager& io;
  const std::function<std::string()>& status_json;
  SessionBroker* broker;
  int stop;  // eventfd, readable once the server ends
};

class ClientSession {
 public:
  // Takes the connected socket.
  ClientSession(const ServerContext& context, int fd);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Serves frames until the peer hangs up, breaks the framing or the server
  // ends; then closes every handle and waits for every request.
  void run();

 private:
  struct Handle {
    platform::FileHandle* file = nullptr;  // nullptr for an attached handle
    std::u16string com;
    bool attached = false;
    bool closing = false;     // a CLOSE or the connection's end took it
    uint32_t unanswered = 0;  // requests started and not yet answered
  };

  // A request from its frame to its reply. Map nodes stay put, so its
  // notice may hold it while others come and go.
  struct Outstanding {
    ClientSession* session = nullptr;
    uint32_t id = 0;
    uint32_t handle_id = 0;
    platform::IoRequest* io = nullptr;  // nullptr for an open or a close
    // kStarted once start() returned, kCompleted once the notice ran: the
    // second of the two answers the request (start() itself, or the replier).
    std::atomic<uint8_t> phase{0};
  };
  static constexpr uint8_t kStarted = 1;
  static constexpr uint8_t kCompleted = 2;

  bool read_exact(uint8_t* data, size_t size);
  void send_reply(const Reply& reply);
  void refuse(const Request& request, platform::NTSTATUS status);
  void serve(const Request& request);
  void serve_on_handle(const Request& request);
  void create(const Request& request);
  void create_done(uint32_t id, platform::FileHandle* file, platform::NTSTATUS status,
                   std::u16string com, bool attached);
  void close(const Request& request, uint32_t handle_id, Handle& handle,
             std::unique_lock<std::mutex>& lock);
  void start(const Request& request, uint32_t handle_id, platform::FileHandle* file);
  void finish(uint32_t id, uint32_t handle_id, platform::IoRequest* io_request);
  static void request_done(void* outstanding, const platform::IoRequest& request);
  void replier_loop();
  void stop_replier();
  void serve_attached(const Request& request, const std::u16string& com);
  void attach_terminal(const Request& request);
  void run_attached(const Request& request, const std::u16string& com);
  void cancel(const Request& request);
  void status(const Request& request);
  void end_all();

  const ServerContext context_;
  const int fd_;
  std::atomic<bool> broken_{false};  // a reply could not be sent: the peer is gone
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable answered_;                      // a handle's unanswered count fell
  std::map<uint32_t, Handle> handles_;                    // under mutex_, by handle id
  std::map<uint32_t, Outstanding> outstanding_;           // under mutex_, by request id
  uint32_t creating_ = 0;                                 // under mutex_: opens under way
  uint32_t next_handle_ = 1;                              // under mutex_
  bool ending_ = false;                                   // under mutex_
  WorkerPool pool_{kOutstandingMax};
  std::mutex done_mutex_;
  std::condition_variable done_wake_;
  std::deque<uint32_t> done_;  // under done_mutex_: completed requests to answer
  bool replier_stop_ = false;  // under done_mutex_
  std::thread replier_;
};

}  // namespace velto::control
