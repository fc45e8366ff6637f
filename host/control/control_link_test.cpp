// The control socket over the real port driver on the host kernel, against
// a velto-devsim process whose port loops back what it gets (127.0.0.2,
// UDP port 519: root, and the ctest lock velto_udp_519): a client opens
// COM3 through the socket, writes and reads the echo with many requests
// outstanding, cancels, and disconnects with requests pending, after which
// the port is free; a garbage-sending client leaves another working; an
// event loop that sets a new mask between two waits never has a wait
// refused; and writes cancelled at random moments, under lost, doubled and
// late datagrams, report exactly the bytes that come back. The suite's name
// starts with "Host" so that the ThreadSanitizer pass runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

  void cancel_writes_at_random(bool faults);
  // One of the emulator's counters, from its status line.
  uint64_t devsim_counter(const std::string& name) {
    const std::string line = rig_.command("status");
    const size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 2));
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

// The event loop of nearly every serial program: WaitCommEvent, then a new
// mask with SetCommMask, then at once WaitCommEvent again. The new mask ends
// the old wait with no events, and the new wait must be taken, however
// late the old wait's completion is delivered.
TEST_F(HostControlLink, AWaitRightAfterANewMaskIsNeverRefused) {
  auto com = open_com3();
  ASSERT_TRUE(com);
  // Events that nothing here makes happen: only a new mask ends a wait.
  const uint32_t masks[] = {SERIAL_EV_RXFLAG, SERIAL_EV_RXFLAG | SERIAL_EV_BREAK};
  ASSERT_TRUE(com->set_mask(masks[0]).ok());
  comm::Operation wait = com->start_wait_event();
  int refused = 0;
  for (int round = 0; round < 500; ++round) {
    const auto set = com->set_mask(masks[(round + 1) % 2]);
    ASSERT_TRUE(set.ok()) << set.error().text;
    comm::Operation next = com->start_wait_event();
    const auto ended = wait.wait(std::chrono::seconds(10));
    ASSERT_TRUE(ended) << "round " << round << ": a wait did not end at a new mask";
    EXPECT_EQ(ended->status, STATUS_SUCCESS) << "round " << round;
    EXPECT_EQ(ended->data, (Bytes{0, 0, 0, 0})) << "round " << round;
    if (ended->status == platform::STATUS_INVALID_PARAMETER) ++refused;
    wait = next;
  }
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(com->cancel(wait).ok());
  EXPECT_EQ(wait.wait()->status, STATUS_CANCELLED);
}

// A program that watches the modem lines waits again as soon as a wait
// ended: every later change of a line must end the next wait too.
TEST_F(HostControlLink, EveryLineChangeEndsTheWaitThatFollows) {
  auto com = open_com3();
  ASSERT_TRUE(com);
  ASSERT_TRUE(com->set_mask(SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD).ok());
  const char* changes[] = {"link-down 1", "modem 1 0xB0", "modem 1 0x30", "modem 1 0xB0"};
  comm::Operation wait = com->start_wait_event();
  // The first status pass after the mask reports the lines that are on.
  auto first = wait.wait(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  for (const char* change : changes) {
    wait = com->start_wait_event();
    ASSERT_EQ(rig_.command(change), "ok");
    const auto ended = wait.wait(std::chrono::seconds(5));
    ASSERT_TRUE(ended) << change << ": the wait did not end";
    EXPECT_EQ(ended->status, STATUS_SUCCESS) << change;
  }
}

// A write as the test made it: its bytes start with its number, so the
// echo names the write each run of bytes came from.
struct NumberedWrite {
  Bytes bytes;
  comm::Operation operation;
  uint32_t reported = 0;
};

Bytes numbered_bytes(uint32_t number, size_t length, std::mt19937& random) {
  Bytes bytes(length);
  std::memcpy(bytes.data(), &number, sizeof number);
  for (size_t i = sizeof number; i < length; ++i) bytes[i] = static_cast<uint8_t>(random());
  return bytes;
}

// Splits the echo into the writes it came from: each write's reported
// bytes, whole and once, in some order. Returns what is wrong, or empty.
std::string match_echo(const Bytes& echo, const std::vector<NumberedWrite>& writes) {
  std::vector<bool> seen(writes.size(), false);
  size_t at = 0;
  while (at < echo.size()) {
    uint32_t number = 0;
    if (echo.size() - at < sizeof number) return "the echo ends inside a write's number";
    std::memcpy(&number, echo.data() + at, sizeof number);
    if (number >= writes.size() || seen[number]) {
      return "bytes at " + std::to_string(at) + " name write " + std::to_string(number) +
             ", which is unknown or came already";
    }
    const NumberedWrite& w = writes[number];
    seen[number] = true;
    if (w.reported == 0) {
      return "write " + std::to_string(number) + " reported no bytes, but they came at " +
             std::to_string(at);
    }
    if (echo.size() - at < w.reported ||
        !std::equal(w.bytes.begin(), w.bytes.begin() + w.reported, echo.begin() + at))
      return "write " + std::to_string(number) + " came other than its " +
             std::to_string(w.reported) + " reported bytes";
    at += w.reported;
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].reported != 0 && !seen[i])
      return "write " + std::to_string(i) + " reported " + std::to_string(writes[i].reported) +
             " bytes that never came";
  }
  return {};
}

// Batches of overlapped writes, some cancelled 0-5 ms after the batch went,
// while a reader takes the loopback's echo. With faults, the emulator drops,
// doubles and delays its datagrams and ignores some it receives. The echo
// must be the reported bytes of every write, each once.
void HostControlLink::cancel_writes_at_random(bool faults) {
  auto com = open_com3();
  ASSERT_TRUE(com);
  ASSERT_TRUE(com->set_timeouts({0, 0, 100, 0, 0}).ok());  // reads return within 100 ms
  // The reader ends once the writer is done and the reported bytes all
  // came, or after 2 s of quiet.
  std::atomic<int64_t> expected{-1};
  Bytes echo;
  std::thread reader([&] {
    for (int i = 0, quiet = 0; i < 3'000 && quiet < 20; ++i) {
      const auto read = com->read(4096);
      if (!read.ok()) break;
      echo.insert(echo.end(), read->begin(), read->end());
      const int64_t total = expected.load();
      quiet = read->empty() && total >= 0 ? quiet + 1 : 0;
      if (read->empty() && total >= 0 && echo.size() >= static_cast<size_t>(total)) break;
    }
  });
  std::vector<NumberedWrite> writes;
  std::atomic<int> batches{0};
  std::mt19937 random(faults ? 7 : 3);
  // Long enough that a cancel often finds a write with chunks to go; under
  // faults every stall already keeps writes in flight for 200 ms.
  const size_t longest = faults ? 400 : 2000;
  int cancelled = 0;
  std::thread writer([&] {
    for (int batch = 0; batch < 60; ++batch, ++batches) {
      const size_t first = writes.size();
      for (int i = 0; i < 4; ++i) {
        NumberedWrite w{numbered_bytes(static_cast<uint32_t>(writes.size()), 8 + random() % longest,
                                       random)};
        w.operation = com->start_write(w.bytes);
        writes.push_back(std::move(w));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 5'000));
      for (size_t i = first; i < writes.size(); ++i) {
        if (random() % 2 != 0) continue;
        const auto taken = com->cancel(writes[i].operation);
        if (taken.ok() && *taken) ++cancelled;
      }
      for (size_t i = first; i < writes.size(); ++i) {
        const auto done = writes[i].operation.wait(std::chrono::seconds(30));
        if (!done) return;
        writes[i].reported = done->information;
      }
    }
  });
  // The faults go in while the writer runs: each kind in turn, a few
  // datagrams at a time, the next once the last one fired.
  struct Fault {
    const char* command;
    const char* counter;  // what the emulator counts when it fires
  };
  const Fault kFaults[] = {{"drop 1", "dropped_by_script"},
                           {"duplicate 2", "duplicated_by_script"},
                           {"delay 2 30", "delayed_by_script"},
                           {"drop-received 1", "dropped_by_script"}};
  for (int i = 0; faults && i < 400 && batches.load() < 50; ++i) {
    const Fault& fault = kFaults[i % 4];
    const uint64_t before = devsim_counter(fault.counter);
    EXPECT_EQ(rig_.command(fault.command).substr(0, 2), "ok");
    for (int look = 0; look < 100 && devsim_counter(fault.counter) == before; ++look)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.join();
  int64_t total = 0;
  for (const NumberedWrite& w : writes) total += w.reported;
  expected = total;
  reader.join();
  ASSERT_EQ(batches.load(), 60) << "a write did not end";
  EXPECT_GT(cancelled, 20);
  for (const Fault& fault : kFaults) {
    if (faults) {
      EXPECT_GT(devsim_counter(fault.counter), 10u) << fault.command;
    }
  }
  EXPECT_EQ(echo.size(), static_cast<size_t>(total));
  EXPECT_EQ(match_echo(echo, writes), "");
}

TEST_F(HostControlLink, CancelledWritesReportExactlyWhatTheDeviceGets) {
  cancel_writes_at_random(false);
}

TEST_F(HostControlLink, CancelledWritesReportExactlyWhatTheDeviceGetsUnderNetworkFaults) {
  cancel_writes_at_random(true);
}

}  // namespace
}  // namespace velto::control
