// Discovery of the device servers on the network: one query datagram to the
// discovery group, then every answer that comes until the network has been
// quiet for 3 seconds, each stored in the server table. The collection runs
// on a thread of its own, so the window that started it goes on; answers
// that come after the window has shown the table are stored as well and
// reported through the callback.
//
// A socket that cannot be opened, a query that cannot be sent and a receive
// that fails end the whole tool with exit code 1 after a line on the
// standard error stream: the tool cannot find servers without them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "configtool/server_table.h"
#include "platform/user/services.h"

namespace velto::configtool {

inline constexpr uint32_t kDiscoveryGroup = 0xEF000101;  // 239.0.1.1
inline constexpr uint16_t kDiscoveryServerPort = 12345;
inline constexpr uint16_t kDiscoveryLocalPort = 23456;
inline constexpr uint8_t kDiscoveryQuery = 1;
inline constexpr uint8_t kDiscoveryAnswer = 2;
inline constexpr int64_t kDiscoveryQuietMs = 3000;  // no datagram this long ends a run
inline constexpr size_t kAnswerBytesRead = 256;
// A run waits in slices of at most this long, so that stop() ends it soon.
inline constexpr int64_t kDiscoveryWaitSliceMs = 100;
// A wait that keeps failing would spin; after this many failures in a row
// the run ends as if the network had gone quiet.
inline constexpr int kDiscoveryWaitErrorsMax = 200;

class Discovery {
 public:
  // interface_ip: the local address the query leaves from, for a machine on
  // several networks; without it the system's routing decides.
  Discovery(platform::user::UserServices& services, std::optional<uint32_t> interface_ip);
  // Stops a run that still goes on, and waits for its thread.
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Context: the window's thread. Stops and joins a run that still goes
  // on, clears the table and starts a new run. on_record is called on the
  // discovery thread after each record has been counted.
  void start(std::function<void()> on_record);
  // Context: the window's thread. Ends a run within one wait slice and
  // waits for its thread; the records it stored stay.
  void stop();
  // Context: the window's thread. Waits for the run to end by itself.
  void wait();

  // Filled by the discovery thread; read ServerTableCount first (acquire).
  const ServerTable& table() const { return table_; }
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  enum class Collect : uint8_t {
    kGoOn,  // the datagram was taken (stored or ignored): wait again
    kEnd,   // the run ends: quiet, stopped, or the tool is ending
  };
  // The thread's body and its steps; they run only on the discovery thread.
  void DiscoveryThread();
  bool send_query(platform::user::UdpSocket& socket);
  bool wait_for_datagram(platform::user::UdpSocket& socket);
  Collect take_datagram(platform::user::UdpSocket& socket);
  void store_answer(const uint8_t* answer, size_t bytes, uint32_t source_ip);

  platform::user::UserServices& services_;
  const std::optional<uint32_t> interface_ip_;
  // Records: written by the discovery thread only while a run goes on,
  // cleared by start() only when no run goes on. ServerTableCount is raised
  // with release once a record is whole.
  ServerTable table_;
  std::function<void()> on_record_;                 // set by start() before the thread starts
  std::unique_ptr<platform::user::Thread> thread_;  // the window's thread only
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
};

}  // namespace velto::configtool
