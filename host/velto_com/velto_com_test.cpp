// velto-com as a user runs it: velto-host as a process on a store of one
// port, a velto-devsim process on 127.0.0.2 behind it (UDP port 519: root,
// and the ctest lock velto_udp_519), and velto-com's subcommands, with what
// the emulator recorded. Also the settings options on their own, and the
// errors that need no daemon.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <tuple>

#include "common/store_layout.h"
#include "host/control/raw_client_testing.h"
#include "host/velto_com/commands.h"
#include "platform/store/store.h"
#include "tests/devsim_process.h"
#include "tests/program_process.h"

namespace velto::com {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velto::testing::devsim_listening;
using velto::testing::DevsimControl;
using velto::testing::start_devsim;

bool eventually(const std::function<bool()>& condition) {
  return velto::testing::eventually(condition, 30);
}

using Outcome = velto::testing::CommandResult;

Outcome run(const std::string& command) { return velto::testing::run_command(command); }

// --- the settings options -----------------------------------------------------

TEST(VeltoComSettings, TypedSettingsGoOverThePortsAndImpossibleOnesAreRefused) {
  const comm::CommState current{.baud = 115200, .flow = comm::Flow::kRtsCts};
  struct Case {
    SettingsText text;
    std::optional<std::string> described;  // nullopt: refused
  };
  const Case cases[] = {
      {{}, "115200 8N1 flow rtscts"},
      {{.data = 7, .parity = "even", .stop = "1"}, "115200 7E1 flow rtscts"},
      {{.baud = 9600, .flow = "none"}, "9600 8N1 flow none"},
      {{.data = 5, .parity = "mark", .stop = "1.5"}, "115200 5M1.5 flow rtscts"},
      {{.data = 6, .parity = "space", .stop = "2", .flow = "xonxoff"}, "115200 6S2 flow xonxoff"},
      {{.data = 8, .stop = "1.5"}, std::nullopt},
      {{.data = 5, .stop = "2"}, std::nullopt},
      {{.baud = 0}, std::nullopt},
      {{.data = 9}, std::nullopt},
      {{.parity = "evn"}, std::nullopt},
      {{.stop = "3"}, std::nullopt},
      {{.flow = "dsrdtr"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto state = ApplySettings(current, c.text);
    if (!c.described) {
      EXPECT_TRUE(std::holds_alternative<std::string>(state)) << DescribeState(std::get<0>(state));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<comm::CommState>(state)) << std::get<std::string>(state);
    EXPECT_EQ(DescribeState(std::get<comm::CommState>(state)), *c.described);
  }
}

TEST(VeltoComErrors, BadUsageAndAMissingDaemonHaveTheirOwnExitStatus) {
  const std::string com = VELTO_COM;
  const std::string nowhere = " --run-dir /nonexistent/velto-com-test";
  const struct {
    std::string args;
    int status;
    const char* says;
  } cases[] = {
      {"", kExitUsage, "PORT is required"},
      {"COM3 --parity bogus status" + nowhere, kExitUsage, "--parity"},
      {"COM3 --data 9 status" + nowhere, kExitUsage, "--data"},
      {"COM3 break" + nowhere, kExitUsage, "MS is required"},
      {"COM3 dtr maybe" + nowhere, kExitUsage, "STATE"},
      {"../COM3 status" + nowhere, kExitUsage, "not a COM port name"},
      {"COM3 status" + nowhere, kExitNoDaemon, "velto-host is not running"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(com + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.says)) << c.args;
  }
  EXPECT_EQ(run(com + " --help").status, 0);
}

// --- against velto-host and the emulator ------------------------------------------

constexpr uint32_t kServerIp = 0x7F000002;  // 127.0.0.2

class VeltoComProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "UDP port 519 needs root";
    dir_ = fs::temp_directory_path() / ("velto-com-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    {
      auto store = store::Store::open((dir_ / "store.db").string());
      const std::string key = "HKLM\\" + std::string(layout::kPortServiceKey);
      for (const auto& [name, value] : {std::pair{"MaxPort", 1u}, std::pair{"StartNum1", 1u},
                                        std::pair{"dAddress1", kServerIp}}) {
        store.set_value(key, name, layout::ValueType::REG_DWORD, store::Store::dword_data(value));
      }
    }
    devsim_ = start_devsim(VELTO_DEVSIM, &control_fd_);
    ASSERT_TRUE(eventually(devsim_listening)) << "the emulator did not bind 127.0.0.2:519";
    emulator_.emplace(control_fd_);
    start_host();
    ASSERT_TRUE(eventually([this] { return fs::exists(dir_ / "run" / "control"); }))
        << "velto-host made no control socket";
  }

  void TearDown() override {
    for (pid_t* child : {&host_, &devsim_}) {
      if (*child <= 0) continue;
      ::kill(*child, SIGTERM);
      ::waitpid(*child, nullptr, 0);
    }
    if (control_fd_ >= 0) ::close(control_fd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start_host() {
    const std::string store = (dir_ / "store.db").string();
    const std::string run_dir = (dir_ / "run").string();
    const std::string log = (dir_ / "host.log").string();
    host_ = fork();
    if (host_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      (void)out;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      execl(VELTO_HOST, VELTO_HOST, "--store", store.c_str(), "--run-dir", run_dir.c_str(),
            "--bind", "127.0.0.1", static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  Outcome com(const std::string& args) {
    return run(std::string(VELTO_COM) + " --run-dir '" + (dir_ / "run").string() + "' " + args);
  }

  // One field of what the emulator recorded for port 1 ("data" gives "7").
  std::string recorded(const std::string& field) { return emulator_->recorded(field); }

  fs::path dir_;
  pid_t devsim_ = -1;
  pid_t host_ = -1;
  int control_fd_ = -1;
  std::optional<DevsimControl> emulator_;
};

TEST_F(VeltoComProgram, SetsSevenEvenOneThatTheEmulatorRecords) {
  const Outcome r = com("COM3 --baud 9600 --data 7 --parity even --stop 1 status");
  ASSERT_EQ(r.status, kExitOk) << r.out;
  EXPECT_THAT(r.out, HasSubstr("COM3  9600 7E1 flow none"));
  EXPECT_THAT(r.out, HasSubstr("modem lines: "));
  EXPECT_EQ(recorded("baud"), "9600");
  EXPECT_EQ(recorded("data"), "7");
  EXPECT_EQ(recorded("parity"), "E");
  EXPECT_EQ(recorded("stop"), "1");
}

TEST_F(VeltoComProgram, SendsABreakThatTheEmulatorCounts) {
  const Outcome r = com("COM3 break 50");
  ASSERT_EQ(r.status, kExitOk) << r.out;
  EXPECT_EQ(recorded("breaks"), "1");
  EXPECT_EQ(recorded("break"), "0");
}

// The emulator reports its lines when a port opens; the port counts DCD
// as on while its link is up, so each case keeps DCD on.
TEST_F(VeltoComProgram, ReadsTheModemLinesTheEmulatorReports) {
  for (const auto& [lines, shown] : {std::pair{"0x90", "CTS on  DSR off  RI off  DCD on  (0x90)"},
                                     std::pair{"0xE0", "CTS off  DSR on  RI on  DCD on  (0xE0)"}}) {
    ASSERT_EQ(emulator_->command(std::string("modem 1 ") + lines), "ok");
    Outcome r;
    // The report crosses the network beside the open's reply: bounded retries.
    EXPECT_TRUE(eventually([&] {
      r = com("COM3 modem");
      return r.status == kExitOk && r.out.find(shown) != std::string::npos;
    })) << r.out;
  }
}

// The driver refuses RTS while RTS serves the handshake: the refusal comes
// back through the socket as the port's status.
TEST_F(VeltoComProgram, RaisesAndLowersDtrAndRts) {
  const struct {
    const char* args;
    int status;
  } cases[] = {{"COM3 dtr on", kExitOk},
               {"COM3 dtr off", kExitOk},
               {"COM3 rts on", kExitOk},
               {"COM3 rts off", kExitOk},
               {"COM3 --flow rtscts rts on", kExitFailed},
               {"COM3 --flow none rts on", kExitOk}};
  for (const auto& c : cases) {
    const Outcome r = com(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
  }
  EXPECT_THAT(com("COM3 --flow rtscts rts on").out, HasSubstr("STATUS_INVALID_PARAMETER"));
}

TEST_F(VeltoComProgram, SendsAndReceivesBytes) {
  ASSERT_EQ(com("COM3 send hello").status, kExitOk);
  EXPECT_EQ(recorded("bytes_to_serial"), "5");
  const Outcome none = com("COM3 recv --count 3 --timeout 200");
  EXPECT_EQ(none.status, kExitFailed);
  EXPECT_THAT(none.out, HasSubstr("0 of 3 bytes came within 200 ms"));

  auto received =
      std::async(std::launch::async, [this] { return com("COM3 recv --count 5 --timeout 20000"); });
  ASSERT_TRUE(eventually([this] { return recorded("open") == "1"; }));
  ASSERT_THAT(emulator_->command("input 1 world"), HasSubstr("ok"));
  const Outcome r = received.get();
  EXPECT_EQ(r.status, kExitOk) << r.out;
  EXPECT_EQ(r.out, "world");
}

TEST_F(VeltoComProgram, TheDaemonAnswersStatusThroughTheSocket) {
  const auto status = comm::query_status(dir_ / "run");
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_THAT(*status, HasSubstr("COM3"));
  const auto nobody = comm::query_status(dir_ / "elsewhere");
  ASSERT_FALSE(nobody.ok());
  EXPECT_THAT(nobody.error().text, HasSubstr("velto-host is not running"));
}

// A refused open says which of its causes it was: the port held by another
// program (a control-socket client holds it), then its device server gone
// (the open handshake's whole schedule, about 22 s). A program that opens
// the pseudo-terminal meanwhile gets the reason into the daemon's log and
// its status.
TEST_F(VeltoComProgram, ARefusedOpenSaysWhetherThePortIsHeldOrItsServerDidNotAnswer) {
  {
    control::RawClient holder(dir_ / "run" / "control");
    ASSERT_NE(holder.open("COM3"), 0u);
    const Outcome busy = com("COM3 status");
    EXPECT_EQ(busy.status, kExitPortClosed);
    EXPECT_THAT(busy.out, HasSubstr("velto-com: open COM3: COM3 is held by another program\n"));
  }
  // Free again once the holder's close has reached the emulator.
  ASSERT_TRUE(eventually([&] { return com("COM3 status").status == kExitOk; }));
  ::kill(devsim_, SIGKILL);
  ::waitpid(devsim_, nullptr, 0);
  devsim_ = -1;
  const Outcome gone = com("COM3 status");
  EXPECT_EQ(gone.status, kExitPortClosed);
  EXPECT_THAT(gone.out,
              HasSubstr("velto-com: open COM3: its device server 127.0.0.2 port 1 did not answer\n"));

  const int app = ::open((dir_ / "run" / "COM3").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(app, 0);
  const std::string line = "COM3: cannot open: device server 127.0.0.2 port 1 did not answer";
  EXPECT_TRUE(eventually([&] {
    std::ifstream log(dir_ / "host.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return text.find("velto-host: " + line + "\n") != std::string::npos;
  }));
  const Outcome status = run(std::string(VELTO_HOST) + " status --run-dir '" +
                             (dir_ / "run").string() + "'");
  EXPECT_THAT(status.out, HasSubstr("device server 127.0.0.2 port 1 did not answer"));
  ::close(app);
}

TEST_F(VeltoComProgram, NamesAPortThatIsNotThereAndGarbageLeavesTheDaemonServing) {
  const Outcome missing = com("COM9 status");
  EXPECT_EQ(missing.status, kExitPortClosed);
  EXPECT_THAT(missing.out, HasSubstr("no such port"));

  control::RawClient noise(dir_ / "run" / "control");
  ASSERT_TRUE(noise.send_bytes({16, 0, 0, 0, 1, 0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::optional<control::Reply> refusal = noise.reply();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, platform::STATUS_INVALID_DEVICE_REQUEST);
  ASSERT_TRUE(noise.send_bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(noise.reply());
  EXPECT_EQ(noise.reply(), std::nullopt) << "the connection outlived broken framing";
  const Outcome r = com("COM3 status");
  EXPECT_EQ(r.status, kExitOk) << r.out;
}

// While a program holds the port's pseudo-terminal, velto-com rides on that
// session: the lines, break and settings reach the port and stay as the
// emulator records them, and the program's data path is refused.
TEST_F(VeltoComProgram, ReachesAPortThatAProgramHoldsThroughItsPseudoTerminal) {
  const int app = ::open((dir_ / "run" / "COM3").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(app, 0);
  // The bridge lends its session once its open has completed, a moment
  // after the emulator answered it.
  Outcome status;
  ASSERT_TRUE(eventually([&] {
    status = com("COM3 --data 7 --parity even --stop 1 status");
    return status.status == kExitOk;
  })) << status.out;
  EXPECT_THAT(status.out, HasSubstr("7E1"));
  EXPECT_THAT(status.out, HasSubstr("held by a pseudo-terminal's application"));
  EXPECT_EQ(recorded("data"), "7");
  EXPECT_EQ(recorded("parity"), "E");
  for (const auto& [args, field, value] :
       {std::tuple{"dtr on", "dtr", "1"}, std::tuple{"rts on", "rts", "1"},
        std::tuple{"dtr off", "dtr", "0"}, std::tuple{"rts off", "rts", "0"}}) {
    const Outcome r = com(std::string("COM3 ") + args);
    EXPECT_EQ(r.status, kExitOk) << args << ": " << r.out;
    EXPECT_TRUE(eventually([&] { return recorded(field) == value; }))
        << args << ": " << emulator_->command("port 1");
  }
  // status shows the lines the port drives, as the device echoes them.
  EXPECT_EQ(com("COM3 dtr on").status, kExitOk);
  EXPECT_TRUE(eventually([&] { return com("COM3 status").out.find("DTR on  RTS off") != std::string::npos; }))
      << com("COM3 status").out;
  EXPECT_EQ(com("COM3 break 20").status, kExitOk);
  EXPECT_EQ(recorded("breaks"), "1");
  const Outcome send = com("COM3 send refused");
  EXPECT_EQ(send.status, kExitFailed);
  EXPECT_THAT(send.out, HasSubstr("STATUS_ACCESS_DENIED"));
  EXPECT_EQ(recorded("open"), "1") << "velto-com ended the program's session";
  ::close(app);
}

// The terminal without a terminal: stdin and stdout are pipes. What is
// typed comes back from the loopback port; Ctrl-] ends it.
TEST_F(VeltoComProgram, TheTerminalSendsWhatIsTypedShowsWhatComesAndQuitsOnCtrlBracket) {
  int to_com[2], from_com[2];
  ASSERT_EQ(::pipe(to_com), 0);
  ASSERT_EQ(::pipe(from_com), 0);
  const std::string run_dir = (dir_ / "run").string();
  const pid_t child = fork();
  if (child == 0) {
    ::dup2(to_com[0], STDIN_FILENO);
    ::dup2(from_com[1], STDOUT_FILENO);
    ::dup2(from_com[1], STDERR_FILENO);
    ::close(to_com[1]);
    ::close(from_com[0]);
    execl(VELTO_COM, VELTO_COM, "COM3", "--run-dir", run_dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(to_com[0]);
  ::close(from_com[1]);
  std::string shown;
  const auto read_until = [&](const std::string& wanted) {
    return eventually([&] {
      pollfd p{from_com[0], POLLIN, 0};
      char chunk[256];
      if (::poll(&p, 1, 10) == 1) {
        const ssize_t n = ::read(from_com[0], chunk, sizeof chunk);
        if (n > 0) shown.append(chunk, static_cast<size_t>(n));
      }
      return shown.find(wanted) != std::string::npos;
    });
  };
  EXPECT_TRUE(read_until("Ctrl-] quits")) << shown;
  ASSERT_EQ(::write(to_com[1], "ping", 4), 4);
  EXPECT_TRUE(read_until("ping")) << shown;
  ASSERT_EQ(::write(to_com[1], "\x1d", 1), 1);
  EXPECT_TRUE(read_until("closed COM3")) << shown;
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitOk) << shown;
  ::close(to_com[1]);
  ::close(from_com[0]);
}

}  // namespace
}  // namespace velto::com
