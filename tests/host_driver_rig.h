// The rig of the tests that run the port driver on the host kernel against
// a velto-devsim process: the store maps port 1 (COM3) to serial port 1 of
// an emulator on 127.0.0.2 with a loopback line, the emulator runs with its
// control commands on a socket, and the driver is loaded with its link up.
// stop() unloads it and checks that it left nothing behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "common/store_layout.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel/io_manager.h"
#include "platform/store/store.h"
#include "portdriver/serial/driver.h"
#include "tests/devsim_process.h"

namespace velto::testing {

class HostDriverRig {
 public:
  static constexpr uint32_t kHostIp = 0x7F000001;    // 127.0.0.1
  static constexpr uint32_t kServerIp = 0x7F000002;  // 127.0.0.2

  explicit HostDriverRig(const char* devsim_path) : devsim_path_(devsim_path) {}
  ~HostDriverRig() { stop(); }

  // The store the driver reads at every open.
  store::Store& store() { return store_; }

  // From SetUp, under ASSERT_NO_FATAL_FAILURE.
  void start() {
    const std::string key = "HKLM\\" + std::string(layout::kPortServiceKey);
    for (const auto& [name, value] : {std::pair{"MaxPort", 1u}, std::pair{"StartNum1", 1u},
                                      std::pair{"dAddress1", kServerIp}}) {
      store_.set_value(key, name, layout::ValueType::REG_DWORD, store::Store::dword_data(value));
    }
    ASSERT_NO_FATAL_FAILURE(start_emulator());
    kernel_.emplace(store_, platform::HostKernelOptions{.bind_ip = kHostIp});
    platform::NTSTATUS status = platform::STATUS_SUCCESS;
    driver_ = kernel_->load_driver(u"Veltop", u"", portdriver::DriverEntry, &status,
                                   portdriver::kPoolTag);
    ASSERT_EQ(status, platform::STATUS_SUCCESS);
    io_.emplace(*kernel_);
    ASSERT_TRUE(eventually([this] { return ds().LinkNotReady == 0; }, 30));
  }

  // Unloads the driver even after a failed assertion, so that no driver
  // thread is left running when the kernel goes; every handle must be
  // closed and every request collected by then.
  void stop() {
    if (io_) {
      EXPECT_EQ(io_->open_handles(), 0u) << "a handle was left open";
      EXPECT_EQ(io_->held_requests(), 0u) << "a request was never collected";
    }
    io_.reset();
    if (driver_) {
      kernel_->unload_driver(driver_);
      EXPECT_EQ(kernel_->live_pool_blocks(portdriver::kPoolTag), 0u);
      EXPECT_EQ(kernel_->open_transport_addresses(), 0u);
      driver_ = nullptr;
    }
    kernel_.reset();
    kill_emulator(SIGTERM);
  }

  // A fresh emulator, once the previous one is gone.
  void start_emulator() {
    int control = -1;
    devsim_ = start_devsim(devsim_path_, &control);
    ASSERT_GT(devsim_, 0);
    ASSERT_GE(control, 0);
    emulator_.emplace(control);
    control_fd_ = control;
    ASSERT_TRUE(eventually(devsim_listening, 30)) << "the emulator did not bind 127.0.0.2:519";
  }
  void kill_emulator(int signal = SIGKILL) {
    if (devsim_ > 0) {
      ::kill(devsim_, signal);
      ::waitpid(devsim_, nullptr, 0);
    }
    devsim_ = -1;
    emulator_.reset();
    if (control_fd_ >= 0) ::close(control_fd_);
    control_fd_ = -1;
  }

  // The emulator's answer to a control command.
  std::string command(const std::string& line) {
    return emulator_ ? emulator_->command(line) : "error: no emulator";
  }
  // One field of what the emulator recorded for port 1 ("dtr" gives "1").
  std::string recorded(const std::string& field) {
    return emulator_ ? emulator_->recorded(field) : "(no emulator)";
  }

  platform::HostKernel& kernel() { return *kernel_; }
  platform::DRIVER_OBJECT* driver() { return driver_; }
  portdriver::DriverState& ds() { return portdriver::driver_state(driver_); }
  portdriver::PortExtension& port() { return *ds().Ports[0]; }
  platform::IoManager& io() { return *io_; }

 private:
  const char* const devsim_path_;
  store::Store store_ = store::Store::open(":memory:");
  pid_t devsim_ = -1;
  int control_fd_ = -1;
  std::optional<DevsimControl> emulator_;
  std::optional<platform::HostKernel> kernel_;
  platform::DRIVER_OBJECT* driver_ = nullptr;
  std::optional<platform::IoManager> io_;
};

}  // namespace velto::testing
