// The desktop tools against the running host: a Save in the configuration
// tool's window maps a port that velto-host then opens towards the emulator
// at its next open, with no restart; and the port range tool's start port
// names the COM ports at velto-host's next start. The windows run headless in
// this process over the same store file that velto-host uses.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/store_layout.h"
#include "configtool/main_window.h"
#include "configtool/tool_testing.h"
#include "rangetool/range_dialog.h"
#include "tests/devsim_process.h"
#include "tests/program_process.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;
using testing::eventually;
using testing::run_command;

class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "UDP port 519 needs root";
    dir_ = fs::temp_directory_path() / ("velto-desktop-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ui::set_program_name("velto-ap");
  }
  void TearDown() override {
    host_.stop();
    if (devsim_ > 0) {
      ::kill(devsim_, SIGTERM);
      ::waitpid(devsim_, nullptr, 0);
    }
    if (control_fd_ >= 0) ::close(control_fd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string store_path() const { return (dir_ / "store.db").string(); }
  std::string run_dir() const { return (dir_ / "run").string(); }

  void start_emulator() {
    devsim_ = testing::start_devsim(VELTO_DEVSIM, &control_fd_);
    ASSERT_TRUE(eventually(testing::devsim_listening)) << "the emulator did not bind 127.0.0.2:519";
    emulator_.emplace(control_fd_);
  }
  // One field of what the emulator recorded for its port 1.
  std::string recorded(const std::string& field) { return emulator_->recorded(field); }
  void start_host() {
    ASSERT_TRUE(host_.start(
        {VELTO_HOST, "--store", store_path(), "--run-dir", run_dir(), "--bind", "127.0.0.1"}))
        << host_.said;
  }
  testing::CommandResult com(const std::string& args) {
    return run_command(std::string(VELTO_COM) + " --run-dir '" + run_dir() + "' " + args);
  }

  fs::path dir_;
  pid_t devsim_ = -1;
  int control_fd_ = -1;
  std::optional<testing::DevsimControl> emulator_;
  Daemon host_;
};

TEST_F(DesktopEndToEnd, ASaveMapsAPortThatTheNextOpenTakesToTheEmulator) {
  {
    configtool::FakeServices services(store_path());
    ui::HeadlessHost host;
    configtool::MainWindow window(services, host);
    window.open();
    window.click(configtool::kSave);  // a fresh store: 8 ports, none in use
  }
  start_emulator();
  start_host();
  EXPECT_NE(com("COM3 send hello").status, 0) << "an unmapped port opened";
  EXPECT_EQ(recorded("bytes_to_serial"), "0");

  {
    configtool::FakeServices services(store_path());
    ui::HeadlessHost host;
    configtool::MainWindow window(services, host);
    window.open();
    window.type_text(configtool::kRowPortIds[0], "1");
    window.type_text(configtool::kRowIpIds[0], "127.0.0.2");
    window.click(configtool::kSave);
    EXPECT_EQ(host.boxes().size(), 1u);
  }
  // The next open of COM3 reaches the emulator's port 1, with no restart.
  const testing::CommandResult sent = com("COM3 send ping-after-save");
  EXPECT_EQ(sent.status, 0) << sent.out;
  EXPECT_EQ(recorded("bytes_to_serial"), "15");
}

TEST_F(DesktopEndToEnd, TheRangeToolsStartPortNamesThePortsAtTheNextStart) {
  {
    configtool::FakeServices services(store_path());
    services.store().create_key("HKLM\\" + std::string(layout::kIopParametersKey));
    ui::HeadlessHost host;
    configtool::MainWindow window(services, host);
    window.open();
    EXPECT_TRUE(window.choose_item(configtool::kPortCount, "2"));
    window.click(configtool::kSave);
    rangetool::RangeDialog range(services.registry(), host);
    ASSERT_EQ(range.start_up(), 0);
    range.open();
    range.type_text(rangetool::RangeDialog::kStartPortId, "20");
    range.press_escape();
    range.destroy();
  }
  start_emulator();
  start_host();
  const testing::CommandResult status =
      run_command(std::string(VELTO_HOST) + " status --run-dir '" + run_dir() + "'");
  EXPECT_NE(status.out.find("COM20"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("COM21"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("COM3 "), std::string::npos) << status.out;
}

}  // namespace
}  // namespace velto
