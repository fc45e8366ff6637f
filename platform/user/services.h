// The user-mode services the desktop tools use: UDP sockets, sleep, a clock,
// threads, starting a process, the standard error stream and the process
// exit, and the registry API. Two implementations: the simulation's
// (platform/user/sim_services.h: virtual time, the simulated network, threads
// of the simulation kernel) for the tests, and the host's
// (platform/user/host_services.h: real sockets, clock and threads) for the
// programs. So a 3-second wait of the tools passes in milliseconds in a test.
//
// Addresses are IPv4 in host order (1.2.3.4 is 0x01020304); errors are errno
// values (0: none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user/registry.h"

namespace velto::platform::user {

struct ReceivedFrom {
  size_t bytes = 0;  // stored in the caller's buffer; a longer datagram is cut
  uint32_t source_ip = 0;
  uint16_t source_port = 0;
};

enum class WaitResult : uint8_t {
  kReadable,  // a datagram is waiting
  kTimeout,   // none came within the time-out
  kError,     // the wait itself failed
};

// One UDP socket. Owned by one thread at a time.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Binds to local_port on every local address; errno on failure (the port
  // is held, for example). Without a bind, the first send picks a port.
  virtual int bind(uint16_t local_port) = 0;
  // The local address that datagrams to a multicast group leave from
  // (IP_MULTICAST_IF); without it the system's routing decides.
  virtual int set_multicast_interface(uint32_t local_ip) = 0;
  virtual int send_to(uint32_t ip, uint16_t port, std::span<const uint8_t> bytes) = 0;
  // Waits up to timeout_ms for a datagram to read.
  virtual WaitResult wait_readable(int64_t timeout_ms) = 0;
  // Takes one datagram; errno on failure.
  virtual int receive_from(std::span<uint8_t> buffer, ReceivedFrom& from) = 0;
};

// A started thread; join() waits for its end.
class Thread {
 public:
  virtual ~Thread() = default;  // joins when not yet joined
  virtual void join() = 0;
};

class UserServices {
 public:
  virtual ~UserServices() = default;
  // A new UDP socket; nullptr when the system gives none (errno in *error).
  virtual std::unique_ptr<UdpSocket> open_udp_socket(int* error) = 0;
  virtual void sleep_ms(int64_t ms) = 0;
  // A monotonic clock in milliseconds.
  virtual int64_t now_ms() = 0;
  virtual std::unique_ptr<Thread> start_thread(std::string_view name,
                                               std::function<void()> body) = 0;
  // Starts argv[0] with the arguments that follow (no shell, no search in
  // PATH unless argv[0] has no slash) and does not wait for it; errno when
  // it could not be started.
  virtual int start_process(const std::vector<std::string>& argv) = 0;
  // Writes text to the standard error stream.
  virtual void write_error(std::string_view text) = 0;
  // Ends the whole program with code. In the simulation the code is
  // recorded and the call returns; the caller then ends its own work.
  virtual void exit_process(int code) = 0;
  virtual Registry& registry() = 0;

  // "what: <system error text>\n", as perror writes it.
  void report_error(std::string_view what, int error);
};

}  // namespace velto::platform::user
