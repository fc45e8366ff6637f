// A simulated host with the port driver loaded, emulated device servers on
// the simulated network (loopback serial lines unless a test says
// otherwise) and an I/O manager: a test opens COM ports by name and sends
// requests as an application would, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/store_layout.h"
#include "deviceserver/sim_runner.h"
#include "platform/kernel/io_manager.h"
#include "platform/sim/testing.h"
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver::testing {

using Bytes = std::vector<uint8_t>;
using platform::FileHandle;
using platform::IoRequest;
using platform::RequestParameters;

inline constexpr uint32_t kServerA = 0xC000020A;  // 192.0.2.10
inline constexpr uint32_t kServerB = 0xC000020B;  // 192.0.2.11
inline constexpr uint32_t kFirstCom = 3;          // no PortName in the store

struct PortMapping {
  uint32_t server_ip;  // 0: not configured
  uint32_t start_num;  // 1-based server port
};

// Virtual time in milliseconds since the kernel started.
inline int64_t ms_of(int64_t time_100ns) {
  return time_100ns / 10'000;
}

class SerialFixture : public platform::sim::SimTest {
 protected:
  void TearDown() override {
    join_threads();
    if (io_) {
      for (FileHandle* handle : open_handles_) (void)io_->close(handle);
      open_handles_.clear();
    }
    if (driver_) kernel().unload_driver(driver_);
    for (auto& [ip, runner] : servers_) runner->stop();
    servers_.clear();
    io_.reset();
    platform::sim::SimTest::TearDown();
  }

  // Stores the mapping, starts an emulated server for every address in it
  // (each with four serial ports), loads the driver and lets the link come
  // up. Datagrams take 1 ms.
  void start(const std::vector<PortMapping>& ports) {
    const std::string key = "HKLM\\" + std::string(layout::kPortServiceKey);
    set_dword(key, "MaxPort", static_cast<uint32_t>(ports.size()));
    for (size_t k = 0; k < ports.size(); ++k) {
      set_dword(key, "StartNum" + std::to_string(k + 1), ports[k].start_num);
      set_dword(key, "dAddress" + std::to_string(k + 1), ports[k].server_ip);
      if (ports[k].server_ip) add_server(ports[k].server_ip);
    }
    kernel().network().set_default_faults(
        {.latency_min_100ns = 10'000, .latency_max_100ns = 10'000, .tail_probability = 0});
    platform::NTSTATUS status = platform::STATUS_SUCCESS;
    driver_ = kernel().load_driver(u"Veltop", u"", DriverEntry, &status, kPoolTag);
    ASSERT_EQ(status, platform::STATUS_SUCCESS);
    io_ = std::make_unique<platform::IoManager>(kernel());
    settle();
  }

  void set_dword(const std::string& key, const std::string& name, uint32_t value) {
    store().set_value(key, name, layout::ValueType::REG_DWORD, store::Store::dword_data(value));
  }
  void map_port(uint32_t k, uint32_t server_ip, uint32_t start_num) {
    const std::string key = "HKLM\\" + std::string(layout::kPortServiceKey);
    set_dword(key, "StartNum" + std::to_string(k + 1), start_num);
    set_dword(key, "dAddress" + std::to_string(k + 1), server_ip);
  }

  // An emulated server at ip, started now.
  deviceserver::SimRunner& add_server(uint32_t ip) {
    auto& slot = servers_[ip];
    if (!slot) {
      slot = std::make_unique<deviceserver::SimRunner>(
          kernel(), deviceserver::DeviceServerOptions{.ports = 4}, ip);
      EXPECT_EQ(slot->start(), platform::STATUS_SUCCESS);
    }
    return *slot;
  }
  deviceserver::DeviceServer& server(uint32_t ip = kServerA) { return servers_.at(ip)->server(); }

  void settle(int ms = 20) { (void)kernel().delay_execution_thread(platform::relative_ms(ms)); }
  int64_t now_ms() { return ms_of(kernel().query_system_time()); }

  DriverState& ds() { return driver_state(driver_); }
  PortExtension& port(uint32_t k) { return *ds().Ports[k]; }
  platform::IoManager& io() { return *io_; }

  static std::u16string com_name(uint32_t k) {
    const std::string name = "COM" + std::to_string(kFirstCom + k);
    return std::u16string(name.begin(), name.end());
  }

  // Opens port k; the handle is closed at the end of the test unless the
  // test closes it.
  platform::NTSTATUS open(uint32_t k, FileHandle** handle) {
    const platform::NTSTATUS status = io().open(com_name(k), 0, handle);
    if (NT_SUCCESS(status)) open_handles_.push_back(*handle);
    return status;
  }
  FileHandle* open_ok(uint32_t k) {
    FileHandle* handle = nullptr;
    EXPECT_EQ(open(k, &handle), platform::STATUS_SUCCESS) << "opening port " << k;
    return handle;
  }
  platform::NTSTATUS close(FileHandle* handle) {
    std::erase(open_handles_, handle);
    return io().close(handle);
  }

  // --- requests
  IoRequest* start_read(FileHandle* h, uint32_t length) {
    return io().start(h, platform::IRP_MJ::READ, {.length = length}, {}, length);
  }
  IoRequest* start_write(FileHandle* h, const Bytes& bytes) {
    return io().start(h, platform::IRP_MJ::WRITE,
                      {.length = static_cast<uint32_t>(bytes.size())}, bytes, 0);
  }
  IoRequest* start_flush(FileHandle* h) {
    return io().start(h, platform::IRP_MJ::FLUSH_BUFFERS, {}, {}, 0);
  }
  IoRequest* start_control(FileHandle* h, uint32_t code, const Bytes& input, uint32_t output) {
    return io().start(h, platform::IRP_MJ::DEVICE_CONTROL,
                      {.length = static_cast<uint32_t>(input.size()), .control_code = code},
                      input, output);
  }
  IoRequest* start_wait(FileHandle* h) { return start_control(h, IOCTL_SERIAL_WAIT_ON_MASK, {}, 4); }
  platform::NTSTATUS control(FileHandle* h, uint32_t code, const Bytes& input, uint32_t output,
                             Bytes* reply = nullptr) {
    platform::IO_STATUS_BLOCK io_status;
    return io().call(h, platform::IRP_MJ::DEVICE_CONTROL,
                     {.length = static_cast<uint32_t>(input.size()), .control_code = code},
                     input, output, &io_status, reply);
  }
  platform::NTSTATUS set_wait_mask(FileHandle* h, uint32_t mask) {
    return control(h, IOCTL_SERIAL_SET_WAIT_MASK, dword_bytes(mask), 0);
  }
  platform::NTSTATUS purge(FileHandle* h, uint32_t mask) {
    return control(h, IOCTL_SERIAL_PURGE, dword_bytes(mask), 0);
  }
  uint32_t modem_status(FileHandle* h) {
    Bytes reply;
    EXPECT_EQ(control(h, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, &reply), platform::STATUS_SUCCESS);
    return reply.size() == 4 ? dword_of(reply) : 0xFFFFFFFF;
  }

  struct Result {
    platform::NTSTATUS status = platform::STATUS_PENDING;
    Bytes output;
    uintptr_t information = 0;
  };
  // Waits at most timeout_ms of virtual time, then releases the request
  // once it completed. status is STATUS_TIMEOUT (and the request kept)
  // while it has not completed.
  Result finish(IoRequest* request, int64_t timeout_ms = 60'000) {
    Result r;
    platform::IO_STATUS_BLOCK io_status;
    r.status = io().wait(request, platform::relative_ms(timeout_ms), &io_status, &r.output);
    if (r.status == platform::STATUS_TIMEOUT && !io().completed(request)) return r;
    r.information = io_status.Information;
    io().release(request);
    return r;
  }
  bool pending(IoRequest* request, int settle_ms = 50) {
    settle(settle_ms);
    return !io().completed(request);
  }

  // Serial input at the device for its port (0-based server port).
  void device_sends(uint32_t server_ip, int server_port, const Bytes& bytes) {
    EXPECT_EQ(server(server_ip).serial_input(server_port, bytes, kernel().query_system_time()),
              bytes.size());
  }

  // Runs fn on a simulated thread of its own; joined at the end of the test
  // or by join_threads().
  void spawn(std::function<void()> fn, const char* name = "application") {
    auto& job = jobs_.emplace_back(std::make_unique<Job>());
    job->fn = std::move(fn);
    ASSERT_EQ(kernel().create_system_thread(&SerialFixture::run_job, job.get(), name, &job->thread),
              platform::STATUS_SUCCESS);
  }
  void join_threads() {
    for (auto& job : jobs_) {
      if (!job->thread) continue;
      (void)kernel().wait_for_thread(job->thread, std::nullopt);
      kernel().close_thread(job->thread);
      job->thread = nullptr;
    }
    jobs_.clear();
  }

  static Bytes dword_bytes(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }
  static uint32_t dword_of(const Bytes& b) {
    uint32_t v = 0;
    std::memcpy(&v, b.data(), std::min<size_t>(4, b.size()));
    return v;
  }

  DRIVER_OBJECT* driver_ = nullptr;

 private:
  struct Job {
    std::function<void()> fn;
    platform::KTHREAD* thread = nullptr;
  };
  static void run_job(void* context) { static_cast<Job*>(context)->fn(); }

  std::map<uint32_t, std::unique_ptr<deviceserver::SimRunner>> servers_;
  std::unique_ptr<platform::IoManager> io_;
  std::vector<FileHandle*> open_handles_;
  std::vector<std::unique_ptr<Job>> jobs_;
};

}  // namespace velto::portdriver::testing
