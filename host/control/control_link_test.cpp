// The control socket over the real port driver on the host kernel, against
// a velto-devsim process whose port loops back what it gets (127.0.0.2,
// UDP port 519: root, and the ctest lock velto_udp_519): a client opens
// COM3 through the socket, writes and reads the echo with many requests
// outstanding, cancels, and disconnects with requests pending, after which
// the port is free; a garbage-sending client leaves another working. The
// suite's name starts with "Host" so that the ThreadSanitizer pass runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/store_layout.h"
#include "host/comm/comm.h"
#include "host/control/control_server.h"
#include "host/control/raw_client_testing.h"
#include "platform/host/host_kernel.h"
#include "platform/store/store.h"
#include "portdriver/serial/driver.h"
#include "tests/devsim_process.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using namespace portdriver;
using platform::STATUS_CANCELLED;
using platform::STATUS_SUCCESS;
using Bytes = std::vector<uint8_t>;
using velto::testing::devsim_listening;
using velto::testing::start_devsim;

bool eventually(const std::function<bool()>& condition) {
  return velto::testing::eventually(condition, 30);
}

constexpr uint32_t kHostIp = 0x7F000001;    // 127.0.0.1
constexpr uint32_t kServerIp = 0x7F000002;  // 127.0.0.2
// A read ends when its bytes came, or after this (ms): the echo comes in
// milliseconds, and a lost one fails the test rather than hanging it.
constexpr uint32_t kReadGiveUpMs = 20'000;

class HostControlLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "UDP port 519 needs root";
    const std::string key = "HKLM\\" + std::string(layout::kPortServiceKey);
    for (const auto& [name, value] : {std::pair{"MaxPort", 1u}, std::pair{"StartNum1", 1u},
                                      std::pair{"dAddress1", kServerIp}}) {
      store_.set_value(key, name, layout::ValueType::REG_DWORD, store::Store::dword_data(value));
    }
    int control = -1;
    devsim_ = start_devsim(VELTO_DEVSIM, &control);
    ASSERT_GE(control, 0);
    emulator_.emplace(control);
    control_fd_ = control;
    ASSERT_TRUE(eventually(devsim_listening)) << "the emulator did not bind 127.0.0.2:519";
    kernel_.emplace(store_, platform::HostKernelOptions{.bind_ip = kHostIp});
    platform::NTSTATUS status = STATUS_SUCCESS;
    driver_ = kernel_->load_driver(u"Veltop", u"", portdriver::DriverEntry, &status,
                                   portdriver::kPoolTag);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_TRUE(eventually([this] { return ds().LinkNotReady == 0; }));
    io_.emplace(*kernel_);
    dir_ = fs::temp_directory_path() / ("control-link-test-" + std::to_string(::getpid()));
    server_ = std::make_unique<ControlServer>(*io_, dir_ / kSocketName, nullptr, nullptr);
    ASSERT_EQ(server_->problem(), "");
  }

  void TearDown() override {
    server_.reset();
    if (io_) {
      EXPECT_EQ(io_->open_handles(), 0u);
      EXPECT_EQ(io_->held_requests(), 0u);
    }
    io_.reset();
    if (driver_) kernel_->unload_driver(driver_);
    kernel_.reset();
    if (devsim_ > 0) {
      ::kill(devsim_, SIGTERM);
      ::waitpid(devsim_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    if (control_fd_ >= 0) ::close(control_fd_);
  }

  // One field of what the emulator recorded for port 1 ("dtr" gives "1").
  std::string recorded(const std::string& field) {
    const std::string line = emulator_->command("port 1");
    const size_t at = line.find(" " + field + "=");
    if (at == std::string::npos) return "(no " + field + " in: " + line + ")";
    const size_t from = at + field.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
  }

  portdriver::DriverState& ds() { return portdriver::driver_state(driver_); }
  bool port_closed() { return ds().Ports[0]->PortState.load() == 0; }

  std::unique_ptr<comm::Port> open_com3() {
    auto opened = comm::Port::open("COM3", dir_);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().text);
    if (!opened.ok()) return nullptr;
    auto port = std::move(opened).value();
    const SERIAL_TIMEOUTS until_done{0, 0, kReadGiveUpMs, 0, 0};
    EXPECT_TRUE(port->set_timeouts(until_done).ok());
    return port;
  }

  store::Store store_ = store::Store::open(":memory:");
  pid_t devsim_ = -1;
  std::optional<platform::HostKernel> kernel_;
  platform::DRIVER_OBJECT* driver_ = nullptr;
  std::optional<platform::IoManager> io_;
  fs::path dir_;
  std::unique_ptr<ControlServer> server_;
  int control_fd_ = -1;
  std::optional<velto::testing::DevsimControl> emulator_;
};

TEST_F(HostControlLink, TheEchoComesBackToReadsOutstandingTogether) {
  auto com = open_com3();
  ASSERT_TRUE(com);
  ASSERT_TRUE(com->set_mask(SERIAL_EV_RXCHAR).ok());
  const comm::Operation event = com->start_wait_event();
  std::vector<comm::Operation> reads;
  for (int i = 0; i < 4; ++i) reads.push_back(com->start_read(8));
  std::string sent;
  for (int i = 0; i < 32; ++i) sent.push_back(static_cast<char>('A' + i));
  const auto written = com->write(Bytes(sent.begin(), sent.end()));
  ASSERT_TRUE(written.ok()) << written.error().text;
  EXPECT_EQ(*written, 32u);
  // The reads queue in the order they were sent, and take the echo in turn.
  std::string echoed;
  for (const comm::Operation& read : reads) {
    const auto done = read.wait();
    ASSERT_EQ(done->status, STATUS_SUCCESS);
    echoed.append(done->data.begin(), done->data.end());
  }
  EXPECT_EQ(echoed, sent);
  const auto woke = event.wait();
  EXPECT_EQ(woke->status, STATUS_SUCCESS);
  EXPECT_EQ(woke->data, (Bytes{SERIAL_EV_RXCHAR, 0, 0, 0}));
}

TEST_F(HostControlLink, ACancelEndsAWaitingReadAndTheNextOneStillGetsTheEcho) {
  auto com = open_com3();
  ASSERT_TRUE(com);
  const comm::Operation waiting = com->start_read(4);
  ASSERT_FALSE(waiting.wait(std::chrono::milliseconds(50)));
  const auto cancelled = com->cancel(waiting);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(waiting.wait()->status, STATUS_CANCELLED);
  ASSERT_TRUE(com->write(Bytes{'o', 'k'}).ok());
  const auto read = com->read(2);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, (Bytes{'o', 'k'}));
}

TEST_F(HostControlLink, AClientThatLeavesWithRequestsPendingFreesThePort) {
  {
    RawClient client(dir_ / kSocketName);
    const uint32_t h = client.open("COM3");
    ASSERT_NE(h, 0u);
    ASSERT_FALSE(port_closed());
    ASSERT_TRUE(client.send(Request{.id = 2,
                                    .kind = Kind::kDeviceControl,
                                    .handle = h,
                                    .code = IOCTL_SERIAL_SET_WAIT_MASK,
                                    .data = {SERIAL_EV_RXCHAR, 0, 0, 0}}));
    const std::optional<Reply> mask = client.reply();
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->status, STATUS_SUCCESS);
    ASSERT_TRUE(client.send(Request{.id = 3, .kind = Kind::kRead, .handle = h, .length = 64}));
    ASSERT_TRUE(client.send(Request{.id = 4,
                                    .kind = Kind::kDeviceControl,
                                    .handle = h,
                                    .code = IOCTL_SERIAL_WAIT_ON_MASK,
                                    .output_capacity = 4}));
    ASSERT_TRUE(eventually([this] { return io_->held_requests() == 2; }));
  }
  ASSERT_TRUE(eventually([this] { return port_closed() && io_->open_handles() == 0; }));
  EXPECT_EQ(io_->held_requests(), 0u);
  auto again = open_com3();
  EXPECT_TRUE(again);
}

TEST_F(HostControlLink, AGarbageSendingClientLeavesAnotherWorking) {
  auto com = open_com3();
  ASSERT_TRUE(com);
  uint32_t seed = 99;
  for (int round = 0; round < 10; ++round) {
    RawClient noise(dir_ / kSocketName);
    Bytes bytes;
    for (int i = 0; i < 64; ++i) {
      seed = seed * 1103515245 + 12345;
      bytes.push_back(static_cast<uint8_t>(seed >> 16));
    }
    (void)noise.send_bytes(bytes);
    const std::string text = "round " + std::to_string(round);
    ASSERT_TRUE(com->write(Bytes(text.begin(), text.end())).ok());
    const auto read = com->read(static_cast<uint32_t>(text.size()));
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(std::string(read->begin(), read->end()), text);
  }
  EXPECT_FALSE(port_closed());
}

// What velto-com does to a port, through the same calls, as the device
// server sees it while the port stays open (its close drops DTR and RTS).
TEST_F(HostControlLink, TheEmulatorRecordsSettingsLinesAndBreaks) {
  auto com = open_com3();
  ASSERT_TRUE(com);
  const comm::CommState seven_e_one{.baud = 9600, .byte_size = 7, .parity = comm::Parity::kEven};
  ASSERT_TRUE(com->set_state(seven_e_one).ok());
  EXPECT_TRUE(eventually([&] {
    return recorded("data") == "7" && recorded("parity") == "E" && recorded("stop") == "1";
  })) << emulator_->command("port 1");
  EXPECT_EQ(*com->get_state(), seven_e_one);

  struct Step {
    comm::Escape function;
    const char* field;
    const char* value;
  };
  const Step steps[] = {
      {comm::Escape::kSetDtr, "dtr", "1"},     {comm::Escape::kSetRts, "rts", "1"},
      {comm::Escape::kClrDtr, "dtr", "0"},     {comm::Escape::kClrRts, "rts", "0"},
      {comm::Escape::kSetBreak, "break", "1"}, {comm::Escape::kClrBreak, "break", "0"}};
  for (const Step& step : steps) {
    ASSERT_TRUE(com->escape(step.function).ok()) << step.field << "=" << step.value;
    EXPECT_TRUE(eventually([&] { return recorded(step.field) == step.value; }))
        << step.field << "=" << step.value << ": " << emulator_->command("port 1");
  }
  EXPECT_EQ(recorded("breaks"), "1");

  // The lines the emulator reports reach GetCommModemStatus.
  ASSERT_EQ(emulator_->command("modem 1 0x90"), "ok");
  EXPECT_TRUE(eventually([&] {
    const auto modem = com->modem_status();
    return modem.ok() && *modem == (comm::MS_CTS_ON | comm::MS_RLSD_ON);
  }));
}

}  // namespace
}  // namespace velto::control
