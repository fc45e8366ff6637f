// A COM port's bridge on the host kernel, against a velto-devsim process
// whose port loops back what it gets: an application opens the
// pseudo-terminal's link, and what it writes comes back; its termios
// change reaches the port; its close closes the port.
#include "host/bridge/port_bridge.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/store_layout.h"
#include "platform/host/host_kernel.h"
#include "platform/store/store.h"
#include "portdriver/serial/driver.h"
#include "tests/host_driver_rig.h"

namespace velto::host {
namespace {

namespace fs = std::filesystem;
using platform::STATUS_SUCCESS;

// The bound for waits on other threads and processes, generous for the
// sanitized builds.
bool eventually(const std::function<bool()>& condition) {
  return velto::testing::eventually(condition, 30);
}

class HostPortBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "UDP port 519 needs root";
    ASSERT_NO_FATAL_FAILURE(rig_.start());
    dir_ = fs::temp_directory_path() / ("port-bridge-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto pty = PtyEnd::create(dir_ / "COM3", {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PtyEnd>>(pty));
    // An outage shows within a second here, to keep the test short.
    bridge_.emplace(rig_.io(), u"COM3", std::move(std::get<std::unique_ptr<PtyEnd>>(pty)),
                    &ds().LinkStats[0], BridgeTiming{.outage_after = std::chrono::seconds(1)});
  }

  void TearDown() override {
    if (app_ >= 0) ::close(app_);
    bridge_.reset();
    rig_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  portdriver::DriverState& ds() { return rig_.ds(); }
  portdriver::PortExtension& port() { return rig_.port(); }
  // The port's baud rate, read under its lock as the driver writes it.
  uint32_t current_baud() {
    const platform::KIRQL irql = rig_.kernel().acquire_spin_lock(port().PortLock);
    const uint32_t baud = port().CurrentBaud;
    rig_.kernel().release_spin_lock(port().PortLock, irql);
    return baud;
  }
  uint8_t line_control_word() {
    const platform::KIRQL irql = rig_.kernel().acquire_spin_lock(port().PortLock);
    const uint8_t line = port().LineControl;
    rig_.kernel().release_spin_lock(port().PortLock, irql);
    return line;
  }
  void write_app(const std::string& text) {
    ASSERT_EQ(::write(app_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The bytes the emulator's serial port 1 took from the host.
  uint64_t bytes_to_serial() {
    const std::string count = rig_.recorded("bytes_to_serial");
    return count.empty() || !std::isdigit(static_cast<unsigned char>(count[0])) ? UINT64_MAX
                                                                                : std::stoull(count);
  }

  // Opens the link as a program would, raw.
  void open_app() {
    app_ = ::open((dir_ / "COM3").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(app_, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(app_, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(app_, TCSANOW, &t), 0);
  }
  // What the application reads within a bound (generous, for the sanitized
  // builds), up to `size` bytes.
  std::string read_app(size_t size) { return read_from(app_, size); }
  // The same from another thread, which leaves early when `stop` is set.
  static std::string read_from(int fd, size_t size, const std::atomic<bool>* stop = nullptr) {
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < size && std::chrono::steady_clock::now() < give_up &&
           !(stop && stop->load())) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, size - got.size()));
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

  // 128 KiB of numbered text, which the application writes from a thread of
  // its own while the test reads the echo, or does not.
  static std::string numbered_text() {
    std::string sent;
    for (size_t i = 0; sent.size() < 128 * 1024; ++i) sent += std::to_string(i) + ",";
    return sent;
  }
  std::thread write_in_background(const std::string& sent) {
    return std::thread([&sent, fd = app_] {
      for (size_t at = 0; at < sent.size();) {
        const ssize_t n = ::write(fd, sent.data() + at, sent.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
  }
  // Backed up: the port's ring refused the echo, and the emulator holds the
  // host's data back (what it took stands still). What it took then.
  std::optional<uint64_t> wait_until_backed_up() {
    uint64_t taken = 0;
    const bool backed_up = eventually([&] {
      const uint64_t before = bytes_to_serial();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      taken = bytes_to_serial();
      return ds().LinkStats[0].dropped_ring_full.load() > 0 && taken == before;
    });
    return backed_up ? std::optional(taken) : std::nullopt;
  }

  velto::testing::HostDriverRig rig_{VELTO_DEVSIM};
  fs::path dir_;
  std::optional<PortBridge> bridge_;
  int app_ = -1;
};

TEST_F(HostPortBridge, WhatTheApplicationWritesComesBackAndItsCloseClosesThePort) {
  EXPECT_EQ(bridge_->state(), BridgeState::kIdle);
  EXPECT_EQ(port().PortState.load(), 0);
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  const std::string message = "through the bridge and back";
  ASSERT_EQ(::write(app_, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  EXPECT_EQ(read_app(message.size()), message);
  ::close(app_);
  app_ = -1;
  EXPECT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kIdle; }));
  EXPECT_TRUE(eventually([this] { return port().PortState.load() == 0; }));
  EXPECT_EQ(rig_.io().open_handles(), 0u);
}

TEST_F(HostPortBridge, ABaudChangeInTheApplicationReachesThePort) {
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  termios t{};
  ASSERT_EQ(::tcgetattr(app_, &t), 0);
  ASSERT_EQ(::cfsetospeed(&t, B115200), 0);
  ASSERT_EQ(::cfsetispeed(&t, B115200), 0);
  ASSERT_EQ(::tcsetattr(app_, TCSANOW, &t), 0);
  EXPECT_TRUE(eventually([this] { return current_baud() == 115200; }))
      << "baud " << current_baud();
}

// 256 KiB through the pseudo-terminal while the application does not read
// until the echo has backed up all the way (the port's ring refused the
// device's data): the bridge holds the device back rather than drop what
// the application does not read yet.
TEST_F(HostPortBridge, ASlowReaderLosesNothing) {
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  std::string sent;
  for (size_t i = 0; sent.size() < 256 * 1024; ++i) sent += std::to_string(i) + ",";
  std::thread writer([&] {
    size_t at = 0;
    while (at < sent.size()) {
      const ssize_t n = ::write(app_, sent.data() + at, sent.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  EXPECT_TRUE(eventually([this] { return ds().LinkStats[0].dropped_ring_full.load() > 0; }))
      << "the echo never backed up to the port's ring";
  const std::string got = read_app(sent.size());
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the echo differs";
}

// The emulator dies while the application writes, and a new one starts:
// the pseudo-terminal stays, the bridge opens the port again, and what the
// dead emulator did not acknowledge reaches the new one, once.
TEST_F(HostPortBridge, AnOutageKeepsThePseudoTerminalAndLosesOrDoublesNothing) {
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  write_app("before,");
  ASSERT_EQ(read_app(7), "before,");
  rig_.kill_emulator();
  write_app("written while the emulator was gone,");
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kReconnecting; }));
  ASSERT_NO_FATAL_FAILURE(rig_.start_emulator());
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  EXPECT_EQ(read_app(36), "written while the emulator was gone,");
  write_app("after");
  EXPECT_EQ(read_app(5), "after");  // a doubled byte would come first
  EXPECT_EQ(bridge_->reconnects(), 1u);
  EXPECT_EQ(bridge_->pty().link(), dir_ / "COM3");
}

// A port that a program holds but does not use notices its server going
// away too (the driver asks the quiet server for acknowledgements, and none
// come): it is reconnecting within 10 s, open again once a server answers,
// and what the program writes then goes through.
TEST_F(HostPortBridge, AnIdlePortNoticesItsServerGoneAndComesBack) {
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  // Idle past the 5 s verdict, and alive: the driver's requests are answered.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(bridge_->state(), BridgeState::kOpen);
  EXPECT_EQ(bridge_->reconnects(), 0u);
  rig_.kill_emulator();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kReconnecting; }));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(10));
  ASSERT_NO_FATAL_FAILURE(rig_.start_emulator());
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  write_app("still here");
  EXPECT_EQ(read_app(10), "still here");
  EXPECT_EQ(bridge_->reconnects(), 1u);
}

// The emulator dies in the middle of a long write whose echo backed up (the
// emulator holds data back, unacknowledged): the new emulator gets exactly
// the bytes the dead one did not acknowledge, in order.
TEST_F(HostPortBridge, AnOutageInTheMiddleOfAWriteResendsOnlyWhatWasNotAcknowledged) {
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  const std::string sent = numbered_text();
  std::thread writer = write_in_background(sent);
  const std::optional<uint64_t> backed_up = wait_until_backed_up();
  ASSERT_TRUE(backed_up);
  const uint64_t acknowledged = *backed_up;
  ASSERT_LT(acknowledged, sent.size());
  rig_.kill_emulator();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kReconnecting; }));
  ASSERT_NO_FATAL_FAILURE(rig_.start_emulator());
  std::string got;
  std::atomic<bool> stop_reading{false};
  std::thread reader([&, fd = app_] { got = read_from(fd, sent.size(), &stop_reading); });
  const uint64_t rest = sent.size() - acknowledged;
  EXPECT_TRUE(eventually([&] { return bytes_to_serial() >= rest; }));
  writer.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(bytes_to_serial(), rest);
  stop_reading = true;  // fewer than were sent come back: the dead emulator's echo is lost
  reader.join();
  EXPECT_TRUE(got.size() >= rest && got.compare(got.size() - rest, rest, sent, acknowledged, rest) == 0)
      << "the new emulator's echo is not the unacknowledged rest";
}

// Line settings given through a borrowed session (a pseudo-terminal cannot
// carry 7 data bits) stay when the application changes only its speed.
TEST_F(HostPortBridge, ABorrowedSessionsLineControlOutlivesATermiosChange) {
  EXPECT_FALSE(bridge_->with_session([](platform::FileHandle*) {}));
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  const portdriver::SERIAL_LINE_CONTROL seven_even{.StopBits = 0, .Parity = 2, .WordLength = 7};
  ASSERT_TRUE(bridge_->with_session([&](platform::FileHandle* handle) {
    EXPECT_EQ(rig_.io().call(handle, platform::IRP_MJ::DEVICE_CONTROL,
                        {.length = sizeof seven_even,
                         .control_code = portdriver::IOCTL_SERIAL_SET_LINE_CONTROL},
                        {reinterpret_cast<const uint8_t*>(&seven_even), sizeof seven_even}, 0),
              STATUS_SUCCESS);
  }));
  const uint8_t seven_even_word = line_control_word();
  termios t{};
  ASSERT_EQ(::tcgetattr(app_, &t), 0);
  ASSERT_EQ(::cfsetospeed(&t, B57600), 0);
  ASSERT_EQ(::tcsetattr(app_, TCSANOW, &t), 0);
  ASSERT_TRUE(eventually([this] { return current_baud() == 57600; }));
  EXPECT_EQ(line_control_word(), seven_even_word);
}

// A program's line control, which the pseudo-terminal cannot carry, stays
// when the program changes its stop bits in termios (the pseudo-terminal's
// 8N would replace it), and it is what the next session starts with.
TEST_F(HostPortBridge, AProgramsLineControlOutlivesAStopBitChangeAndAReconnect) {
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  const portdriver::SERIAL_LINE_CONTROL seven_even{.StopBits = 0, .Parity = 2, .WordLength = 7};
  ASSERT_EQ(bridge_->set_line_control(seven_even), STATUS_SUCCESS);
  constexpr uint8_t kSevenEvenOne = 0x1A;  // 7 data bits, even parity, one stop bit
  EXPECT_EQ(line_control_word(), kSevenEvenOne);
  termios t{};
  ASSERT_EQ(::tcgetattr(app_, &t), 0);
  t.c_cflag |= CSTOPB;
  ASSERT_EQ(::tcsetattr(app_, TCSANOW, &t), 0);
  constexpr uint8_t kSevenEvenTwo = 0x1E;
  ASSERT_TRUE(eventually([this] { return line_control_word() == kSevenEvenTwo; }))
      << int{line_control_word()};
  EXPECT_EQ(bridge_->line_control()->WordLength, 7);
  EXPECT_EQ(bridge_->set_line_control({.StopBits = 2, .Parity = 0, .WordLength = 5}),
            platform::STATUS_INVALID_PARAMETER);  // two stop bits need 6 data bits or more

  ASSERT_EQ(rig_.command("silent"), "ok");
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kReconnecting; }));
  ASSERT_EQ(rig_.command("answer"), "ok");
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  EXPECT_EQ(rig_.recorded("data"), "7");
  EXPECT_EQ(rig_.recorded("parity"), "E");
  EXPECT_EQ(rig_.recorded("stop"), "2");
}

// A drain returns once the device acknowledged everything the program
// wrote, also what still waited in the pseudo-terminal.
TEST_F(HostPortBridge, ADrainEndsOnceTheDeviceHasEveryByte) {
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  EXPECT_EQ(bridge_->drain(std::chrono::seconds(10)), STATUS_SUCCESS);  // nothing written
  ASSERT_EQ(rig_.command("delay 40 20"), "ok");  // acknowledgements come late
  const std::string sent(3000, 'd');
  write_app(sent);
  platform::NTSTATUS drained = platform::STATUS_TIMEOUT;
  for (int k = 0; k < 30 && drained == platform::STATUS_TIMEOUT; ++k)
    drained = bridge_->drain(std::chrono::seconds(1));
  ASSERT_EQ(drained, STATUS_SUCCESS);
  EXPECT_EQ(bytes_to_serial(), sent.size());
  EXPECT_EQ(read_app(sent.size()), sent);
}

// A borrower purges the port's writes while the bridge's write waits for
// the device (the echo backed up, so the emulator holds the host's data
// back): the write ends early, and the bridge sends the rest of what the
// application wrote in the same session, each byte once. Before, the purged
// write ended the bridge's writing for the session, and the rest never went.
TEST_F(HostPortBridge, APurgedWriteLeavesTheRestToGoOnceInTheSameSession) {
  open_app();
  ASSERT_TRUE(eventually([this] { return bridge_->state() == BridgeState::kOpen; }));
  const std::string sent = numbered_text();
  std::thread writer = write_in_background(sent);
  ASSERT_TRUE(wait_until_backed_up());
  const uint32_t purge = portdriver::SERIAL_PURGE_TXABORT;
  ASSERT_TRUE(bridge_->with_session([&](platform::FileHandle* handle) {
    EXPECT_EQ(rig_.io().call(handle, platform::IRP_MJ::DEVICE_CONTROL,
                             {.length = sizeof purge, .control_code = portdriver::IOCTL_SERIAL_PURGE},
                             {reinterpret_cast<const uint8_t*>(&purge), sizeof purge}, 0),
              STATUS_SUCCESS);
  }));
  const std::string got = read_app(sent.size());
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the echo differs: a byte lost or doubled";
  EXPECT_EQ(bytes_to_serial(), sent.size());
  EXPECT_EQ(bridge_->reconnects(), 0u);
}

// Why an open fails is told, once, for the daemon's log, and kept while the
// bridge is refused: a port mapped to no server, then a port another
// program holds. Once the open succeeds, nothing is left to tell.
TEST_F(HostPortBridge, AFailedOpenSaysWhyOnceAndTheBridgeKeepsIt) {
  std::mutex mutex;
  std::vector<std::string> said;
  bridge_.reset();
  auto pty = PtyEnd::create(dir_ / "COM3", {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PtyEnd>>(pty));
  bridge_.emplace(rig_.io(), u"COM3", std::move(std::get<std::unique_ptr<PtyEnd>>(pty)),
                  &ds().LinkStats[0],
                  BridgeTiming{.retry_first = std::chrono::milliseconds(20),
                               .retry_max = std::chrono::milliseconds(40)},
                  BridgeReports{.say =
                                    [&](const std::string& line) {
                                      std::lock_guard lock(mutex);
                                      said.push_back(line);
                                    },
                                .server = [] { return std::string("127.0.0.2 port 1"); }});
  const auto said_now = [&] {
    std::lock_guard lock(mutex);
    return said;
  };
  const std::string key = "HKLM\\" + std::string(layout::kPortServiceKey);
  rig_.store().set_value(key, "dAddress1", layout::ValueType::REG_DWORD,
                         store::Store::dword_data(0));
  open_app();
  ASSERT_TRUE(eventually([&] { return !said_now().empty(); }));
  EXPECT_EQ(bridge_->state(), BridgeState::kRefused);
  EXPECT_EQ(bridge_->failure(), "no device server is mapped to the port");
  // Tried again every 40 ms, told once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(said_now(),
              ::testing::ElementsAre("COM3: cannot open: no device server is mapped to the port"));

  platform::FileHandle* other = nullptr;
  rig_.store().set_value(key, "dAddress1", layout::ValueType::REG_DWORD,
                         store::Store::dword_data(velto::testing::HostDriverRig::kServerIp));
  ASSERT_EQ(rig_.io().open(u"COM3", 0, &other), STATUS_SUCCESS);
  ASSERT_TRUE(eventually([&] { return bridge_->failure() == "held by another program"; }));
  EXPECT_EQ(bridge_->state(), BridgeState::kRefused);
  ASSERT_EQ(rig_.io().close(other), STATUS_SUCCESS);
  ASSERT_TRUE(eventually([&] { return bridge_->state() == BridgeState::kOpen; }));
  EXPECT_EQ(bridge_->failure(), "");
  write_app("after");
  EXPECT_EQ(read_app(5), "after");
}

}  // namespace
}  // namespace velto::host
