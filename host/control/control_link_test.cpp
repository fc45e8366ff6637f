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
#include "tests/host_driver_rig.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using namespace portdriver;
using platform::STATUS_CANCELLED;
using platform::STATUS_SUCCESS;
using Bytes = std::vector<uint8_t>;

bool eventually(const std::function<bool()>& condition) {
  return velto::testing::eventually(condition, 30);
}

// A read ends when its bytes came, or after this (ms): the echo comes in
// milliseconds, and a lost one fails the test rather than hanging it.
constexpr uint32_t kReadGiveUpMs = 20'000;

class HostControlLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "UDP port 519 needs root";
    ASSERT_NO_FATAL_FAILURE(rig_.start());
    dir_ = fs::temp_directory_path() / ("control-link-test-" + std::to_string(::getpid()));
    server_ = std::make_unique<ControlServer>(rig_.io(), dir_ / kSocketName, nullptr, nullptr);
    ASSERT_EQ(server_->problem(), "");
  }

  void TearDown() override {
    server_.reset();
    rig_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string recorded(const std::string& field) { return rig_.recorded(field); }
  portdriver::DriverState& ds() { return rig_.ds(); }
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

  velto::testing::HostDriverRig rig_{VELTO_DEVSIM};
  fs::path dir_;
  std::unique_ptr<ControlServer> server_;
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
    ASSERT_TRUE(eventually([this] { return rig_.io().held_requests() == 2; }));
  }
  ASSERT_TRUE(eventually([this] { return port_closed() && rig_.io().open_handles() == 0; }));
  EXPECT_EQ(rig_.io().held_requests(), 0u);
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
  })) << rig_.command("port 1");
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
        << step.field << "=" << step.value << ": " << rig_.command("port 1");
  }
  EXPECT_EQ(recorded("breaks"), "1");

  // The lines the emulator reports reach GetCommModemStatus.
  ASSERT_EQ(rig_.command("modem 1 0x90"), "ok");
  EXPECT_TRUE(eventually([&] {
    const auto modem = com->modem_status();
    return modem.ok() && *modem == (comm::MS_CTS_ON | comm::MS_RLSD_ON);
  }));
}

}  // namespace
}  // namespace velto::control
