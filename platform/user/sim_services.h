// The desktop tools' user-mode services on the simulation kernel: sockets on
// the simulated network at the tool's own address, sleep and clock on the
// virtual clock, threads of the simulation kernel. A 3-second wait of a tool
// passes in milliseconds, and a seed replays the run. Starting a process,
// the standard error stream and the process exit are recorded for the test
// to look at, and a test can make chosen calls fail.
//
// Every call must come from a simulated thread (the test's own thread is
// one). The simulation runs one thread at a time, so the records need no
// lock: a test reads them between its own kernel calls, or after joining the
// threads that wrote them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_kernel.h"
#include "platform/user/services.h"

namespace velto::platform::user {

// Calls a test makes fail. Each count is used up one call at a time.
struct SimServiceFaults {
  int open_socket_error = 0;  // errno for every open_udp_socket; 0: none
  int wait_errors = 0;        // the next this many wait_readable calls fail
  int receive_error = 0;      // errno for every receive_from; 0: none
  int start_process_error = 0;
};

class SimServices final : public UserServices {
 public:
  // host_ip is the tool's own address on the simulated network.
  SimServices(sim::SimKernel& kernel, Registry& registry, uint32_t host_ip);

  std::unique_ptr<UdpSocket> open_udp_socket(int* error) override;
  void sleep_ms(int64_t ms) override;
  int64_t now_ms() override;
  std::unique_ptr<Thread> start_thread(std::string_view name, std::function<void()> body) override;
  int start_process(const std::vector<std::string>& argv) override;
  void write_error(std::string_view text) override;
  void exit_process(int code) override;
  Registry& registry() override { return registry_; }

  sim::SimKernel& kernel() { return kernel_; }
  uint32_t host_ip() const { return host_ip_; }
  SimServiceFaults& faults() { return faults_; }
  // What the tool did: the processes it started, the text it wrote to the
  // standard error stream, and the code of its exit (none while it runs).
  const std::vector<std::vector<std::string>>& started_processes() const { return processes_; }
  const std::string& error_text() const { return error_text_; }
  std::optional<int> exit_code() const { return exit_code_; }
  // The first port that an unbound socket takes; each takes the next free one.
  static constexpr uint16_t kFirstEphemeralPort = 49152;

 private:
  friend class SimUdpSocket;
  sim::SimKernel& kernel_;
  Registry& registry_;
  const uint32_t host_ip_;
  // Touched only by the baton holder (see the file's comment).
  SimServiceFaults faults_;
  std::vector<std::vector<std::string>> processes_;
  std::string error_text_;
  std::optional<int> exit_code_;
};

}  // namespace velto::platform::user
