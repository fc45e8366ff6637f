// The desktop tools' user-mode services on the host: real IPv4 UDP sockets,
// the steady clock, real threads, detached child processes, the process's
// standard error stream and its exit. The programs use these; tests use
// them only to check the adapters themselves and, inside a network
// namespace of their own, discovery against a real device server emulator.
#pragma once

#include "platform/user/services.h"

namespace velto::platform::user {

class HostServices final : public UserServices {
 public:
  explicit HostServices(Registry& registry) : registry_(registry) {}

  std::unique_ptr<UdpSocket> open_udp_socket(int* error) override;
  void sleep_ms(int64_t ms) override;
  int64_t now_ms() override;
  std::unique_ptr<Thread> start_thread(std::string_view name, std::function<void()> body) override;
  // The child is detached: an intermediate process starts it and ends at
  // once, so the child is nobody's to reap and never stays a zombie. The
  // call waits only until the child's exec has succeeded or failed.
  int start_process(const std::vector<std::string>& argv) override;
  void write_error(std::string_view text) override;
  // Flushes the standard streams and ends the process without running
  // destructors or exit handlers: other threads may still be running.
  [[noreturn]] void exit_process(int code) override;
  Registry& registry() override { return registry_; }

 private:
  Registry& registry_;
};

}  // namespace velto::platform::user
