// velto-host as a user runs it: the store written with velto-reg, then
// `velto-host --list` boots the real host kernel, prints the ports and
// unloads. Also its errors for a store it cannot use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "tests/program_process.h"

namespace {

using ::testing::HasSubstr;

using velto::testing::Daemon;
using Result = velto::testing::CommandResult;

// Output and exit status come back together in one Result, so a test can check both after a single
// run.
Result run(const std::string& command) { return velto::testing::run_command(command); }

class VeltoHostList : public ::testing::Test {
 protected:
  // The directory name holds the process id and the test's name, so tests run in parallel or one
  // after another never share a store. Only the directory is made here; the store file comes from
  // the first command that opens it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-host-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    store_ = (dir_ / "store.db").string();
  }
  // Runs after the test body's locals, such as a Daemon, are destroyed, and also after a failed
  // ASSERT, so a failing test leaves no directory behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result reg(const std::string& args) {
    return run(std::string(VELTO_REG) + " --store '" + store_ + "' " + args);
  }
  // The command is one string, so the store path is put in single quotes to stay one argument.
  // Daemon::start takes its arguments as a list and gets the same path unquoted.
  Result host(const std::string& args) {
    return run(std::string(VELTO_HOST) + " --store '" + store_ + "' " + args);
  }

  std::filesystem::path dir_;
  // reg() and host() read this at each call, so a test that assigns another path moves both tools
  // to it.
  std::string store_;
};

TEST_F(VeltoHostList, MaxPortFromVeltoRegGivesThatManyPorts) {
  const std::string key = "'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT'";
  ASSERT_EQ(reg("set " + key + " MaxPort REG_DWORD 4").status, 0);
  // The export writes a REG_DWORD as eight hex digits, so this shows that 4 was stored as a number
  // and not as text.
  EXPECT_THAT(reg("export " + key).out, HasSubstr("\"MaxPort\"=dword:00000004"));

  const Result r = host("--list");
  ASSERT_EQ(r.status, 0) << r.out;
  // The literal escapes each backslash for C++ and again for the regex: four here match one in the
  // output. HasSubstr patterns need only two. The test sets no start port and numbering begins at
  // COM3, so the fourth port, vcserial3, is COM6.
  EXPECT_THAT(r.out, testing::ContainsRegex("vcserial0 +\\\\DosDevices\\\\COM3 +COM3"));
  EXPECT_THAT(r.out, testing::ContainsRegex("vcserial3 +\\\\DosDevices\\\\COM6 +COM6"));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("vcserial4")));
}

TEST_F(VeltoHostList, TheBusAnnouncesAChildPortDevicePerPort) {
  const std::string key = "'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT'";
  ASSERT_EQ(reg("set " + key + " MaxPort REG_DWORD 2").status, 0);
  const Result r = host("--list");
  ASSERT_EQ(r.status, 0) << r.out;
  // Each port's row shows the child port device it was numbered from.
  EXPECT_THAT(r.out, testing::ContainsRegex(
                         "vcserial0 +\\\\DosDevices\\\\COM3 +COM3 +ZANIV\\\\VELTOIOP\\\\00000000 "
                         "+ZANIV\\\\VELTO001 +ZANIV VELTO-IOP Serial Port\n"));
  // The child names count from 0 and the hardware IDs from 1: the second port, COM4, is child
  // 00000001 with VELTO002. A VELTO003 would mean a third child for a MaxPort of 2.
  EXPECT_THAT(r.out, testing::ContainsRegex("COM4 +ZANIV\\\\VELTOIOP\\\\00000001 +ZANIV\\\\VELTO002 "));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("ZANIV\\VELTO003")));
  // The bus driver took its one adapter of this load.
  EXPECT_THAT(reg("get " + key + " ChkFlag").out, HasSubstr("256"));
}

TEST_F(VeltoHostList, AChildOfAnUnknownAdapterModelIsNotInstalledAndSaysWhy) {
  ASSERT_EQ(
      reg("set 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT' MaxPort REG_DWORD 2").status,
      0);
  // Stands for any model other than the 0x20060000 that the expected message names.
  ASSERT_EQ(reg("set 'HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\RootDevices\\0000' "
                "ZANIVDEVICE REG_DWORD 0x12345678")
                .status,
            0);
  const Result r = host("--list");
  // Children that are not installed are reported, but the listing still succeeds with status 0.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("velto-host: 2 child port device(s) were not installed: they report "
                               "no identifiers, since the adapter's \"ZANIVDEVICE\" value in the "
                               "store is not 0x20060000\n"));
  // The port keeps its row, with the reason in place of the device and hardware IDs. Child
  // 00000001 is the second, hence COM4.
  EXPECT_THAT(r.out, testing::ContainsRegex("COM4 +ROOT\\\\ZANIVBUS\\\\0000's child 00000001 reports no "
                                            "device ID, no hardware ID; it is not installed\n"));
}

// The port range tool's start port names the children, and the port
// driver numbers its ports from the first child's name.
TEST_F(VeltoHostList, TheStartPortNamesTheChildrenAndThePortsFollow) {
  ASSERT_EQ(
      reg("set 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT' MaxPort REG_DWORD 4").status,
      0);
  ASSERT_EQ(
      reg("set 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOIOP\\Parameters' StartNum REG_DWORD 7")
          .status,
      0);
  const Result r = host("--list");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, testing::ContainsRegex("vcserial0 +\\\\DosDevices\\\\COM7 +COM7 +ZANIV\\\\VELTOIOP\\\\00000000"));
  // Four ports from start port 7 are COM7 to COM10 (7 + 3), so COM11 would be a fifth. The child
  // names still count from 00000000 whatever the start port is.
  EXPECT_THAT(r.out, testing::ContainsRegex("vcserial3 +\\\\DosDevices\\\\COM10 +COM10 +ZANIV\\\\VELTOIOP\\\\00000003"));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("COM11")));
  const std::string child3 =
      "'HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ZANIV\\VELTOIOP\\00000003\\Device Parameters'";
  // The test never sets PortName, so finding COM10 here shows that the load itself wrote the name
  // to the store.
  EXPECT_THAT(reg("get " + child3 + " PortName").out, HasSubstr("COM10"));
}


TEST_F(VeltoHostList, ASecondVeltoHostRefusesAndNamesTheFirst) {
  Daemon first;
  // The run directory lies under dir_, so TearDown removes it with the store.
  ASSERT_TRUE(first.start({VELTO_HOST, "--store", store_, "--bind", "127.0.0.1", "--run-dir",
                           (dir_ / "run").string()}))
      << first.said;
  const Result second = host("--list");
  // Status 1 sets a running host apart from the status 2 that a bad store or option gives.
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_THAT(second.out, testing::StartsWith("velto-host: another velto-host is running (pid " +
                                              std::to_string(first.pid) + ": "));
  // The second host was given no --bind or --run-dir, so this text can only describe the first
  // one's command line.
  EXPECT_THAT(second.out, HasSubstr("--bind 127.0.0.1 --run-dir " + (dir_ / "run").string() +
                                    "); stop it first\n"));
  EXPECT_EQ(std::count(second.out.begin(), second.out.end(), '\n'), 1) << second.out;
  EXPECT_EQ(first.stop(), 0);
  // The same command that was refused above must work once the first host has stopped.
  EXPECT_EQ(host("--list").status, 0) << "the lock outlived its holder";
}

// Every port is a pseudo-terminal linked in the run directory, with a name
// by where it goes; the links go when the daemon stops.
TEST_F(VeltoHostList, TheDaemonLinksAPseudoTerminalPerPort) {
  const std::string key = "'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT'";
  ASSERT_EQ(reg("set " + key + " MaxPort REG_DWORD 2").status, 0);
  // The address is packed with its first part in the high byte: C0 is 192, 00 is 0, 02 is 2 and 0A
  // is 10. The 2 at the end of the value's name picks the second port, COM4.
  ASSERT_EQ(reg("set " + key + " dAddress2 REG_DWORD 0xC000020A").status, 0);  // 192.0.2.10
  ASSERT_EQ(reg("set " + key + " StartNum2 REG_DWORD 5").status, 0);
  // Hides the run() function inside this test; reg() and host() still reach it.
  const std::filesystem::path run = dir_ / "run";
  Daemon daemon;
  ASSERT_TRUE(daemon.start({VELTO_HOST, "--store", store_, "--bind", "127.0.0.1", "--run-dir",
                            run.string()}))
      << daemon.said;
  EXPECT_THAT(daemon.said, HasSubstr("COM3   " + (run / "COM3").string() + " -> /dev/pts/"));
  for (const char* com : {"COM3", "COM4"}) {
    const std::filesystem::path link = run / com;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
    EXPECT_TRUE(std::filesystem::read_symlink(link).string().starts_with("/dev/pts/"));
  }
  // The target is relative to by-name, so this link leads to the COM4 link, which in turn leads to
  // the pseudo-terminal. The name joins dAddress2 and StartNum2.
  EXPECT_EQ(std::filesystem::read_symlink(run / "by-name" / "192.0.2.10-5"), "../COM4");
  // exists() follows links, so the whole chain must end at a live device.
  EXPECT_TRUE(std::filesystem::exists(run / "by-name" / "192.0.2.10-5"));
  EXPECT_EQ(daemon.stop(), 0);
  // symlink_status() looks at the link itself. Plain exists() would also be false for a link left
  // dangling after its pseudo-terminal went, and the check would pass without the link being
  // removed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(run / "COM3")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(run / "by-name" /
                                                                       "192.0.2.10-5")));
}

// A store that is not there is made, with the baseline an installed system
// has, and velto-host says so, once: the next start finds it.
TEST_F(VeltoHostList, ANewStoreIsMadeWithTheBaselineAndSaidSo) {
  // The parent directory is missing too, so the host has to make both it and the store.
  store_ = (dir_ / "new" / "store.db").string();
  Result r = host("--list");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("velto-host: no store at " + store_ +
                               ": made a new one with the defaults (8 ports, none mapped)\n"));
  // Eight ports from the default start port 3 end at COM10 (3 + 7).
  EXPECT_THAT(r.out, testing::ContainsRegex("vcserial7 +\\\\DosDevices\\\\COM10"));
  EXPECT_EQ(reg("get 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOIOP\\Parameters' StartNum").out,
            "0x00000003 (3)\n");
  // dAddress8 belongs to the last of the eight ports; its zero is the "none mapped" of the
  // message.
  EXPECT_EQ(reg("get 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT' dAddress8").out,
            "0x00000000 (0)\n");
  r = host("--list");
  EXPECT_THAT(r.out, testing::Not(HasSubstr("no store")));
}

// A port mapped by a value the driver cannot read goes to the default
// address: velto-host says so.
TEST_F(VeltoHostList, AValueTheDriverCannotReadIsNamedWithTheDefaultItGets) {
  const std::string key = "'HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT'";
  ASSERT_EQ(reg("set " + key + " MaxPort REG_DWORD 1").status, 0);
  ASSERT_EQ(reg("set " + key + " StartNum1 REG_DWORD 1").status, 0);
  // Stored as text, although the address is expected as a REG_DWORD. The host must name the value
  // and carry on, so status 0 is expected below.
  ASSERT_EQ(reg("set " + key + " dAddress1 REG_SZ 10.0.0.1").status, 0);
  const Result r = host("--list");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out,
              HasSubstr("velto-host: dAddress1 is not a REG_DWORD: the default 0.0.0.3 is used\n"));
}

TEST_F(VeltoHostList, UnusableStoreOrOptionIsAOneLineError) {
  // The file exists but is no database, so this takes the error path and not the one that makes a
  // new store.
  std::ofstream(store_) << "this is not a database, just text that is long enough to matter\n";
  Result r = host("--list");
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, testing::StartsWith("velto-host: "));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;

  // Calls run() and not host(), so no --store is passed and the option is the only thing that can
  // be refused.
  r = run(std::string(VELTO_HOST) + " --no-such-option");
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, testing::StartsWith("velto-host: "));
}

}  // namespace
