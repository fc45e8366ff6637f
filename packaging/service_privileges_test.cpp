// The daemon under the privileges that velto-host.service gives it: a user
// that is not root, in the group dialout, holding only the capabilities of
// the unit's AmbientCapabilities. It must bind UDP port 519 and give its
// ports to dialout with nothing more; a port given to another user needs
// the two capabilities that the unit's comment tells administrators to add.
// Needs root (to become that user) and setpriv; skipped otherwise.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program_process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// "CAP_NET_BIND_SERVICE CAP_X" from the unit as setpriv's "+net_bind_service,+x".
std::string unit_capabilities() {
  std::ifstream in(std::string(VELTO_PACKAGING_DIR) + "/systemd/velto-host.service");
  std::string caps;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("AmbientCapabilities=")) continue;
    std::istringstream words(line.substr(line.find('=') + 1));
    for (std::string cap; words >> cap;) {
      std::string name = cap.substr(4);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      caps += (caps.empty() ? "+" : ",+") + name;
    }
  }
  return caps;
}

using velto::testing::Daemon;

class ServicePrivileges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0 ||
        !::getpwnam("nobody") || !::getgrnam("nogroup") || !::getgrnam("dialout")) {
      GTEST_SKIP() << "needs root, setpriv, the user nobody and the groups nogroup and dialout";
    }
    fs::create_directories(dir_ / "run");
    for (const fs::path& d : {dir_, dir_ / "run"}) fs::permissions(d, fs::perms::all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command line prefix that makes a program run as the service does,
  // with `caps` as its only capabilities.
  std::vector<std::string> as_service(const std::string& caps) const {
    return {"setpriv",
            "--reuid=nobody",
            "--regid=nogroup",
            "--groups=dialout",
            "--inh-caps=-all," + caps,
            "--ambient-caps=-all," + caps,
            "--bounding-set=-all," + caps,
            "--no-new-privs"};
  }
  // velto-reg on the test's store, as the service's user (the store is the
  // daemon's, as the README tells administrators to keep it).
  void reg(const std::string& key, const std::string& name, const std::string& type,
           const std::string& data) const {
    std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups '" +
                          std::string(VELTO_REG) + "' --store '" + store_ + "' set '" + key + "' " +
                          name + " " + type + " " + data;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void two_ports(bool com4_owner) const {
    const std::string ports = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT";
    reg(ports, "MaxPort", "REG_DWORD", "2");
    reg("HKLM\\SOFTWARE\\Velto\\Ports\\COM3", "Group", "REG_SZ", "dialout");
    reg("HKLM\\SOFTWARE\\Velto\\Ports\\COM4", "Group", "REG_SZ", "dialout");
    if (com4_owner) reg("HKLM\\SOFTWARE\\Velto\\Ports\\COM4", "Owner", "REG_SZ", "root");
  }
  bool start(Daemon& daemon, const std::string& caps) const {
    std::vector<std::string> args = as_service(caps);
    for (const std::string& a :
         {std::string(VELTO_HOST), std::string("--store"), store_, std::string("--run-dir"),
          (dir_ / "run").string(), std::string("--bind"), std::string("127.0.0.1")}) {
      args.push_back(a);
    }
    return daemon.start(args);
  }
  struct stat slave_of(const std::string& com) const {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ / "run" / com).c_str(), &st), 0) << com;
    return st;
  }

  const fs::path dir_ = fs::temp_directory_path() / ("velto-service-" + std::to_string(::getpid()));
  const std::string store_ = (dir_ / "store.db").string();
};

TEST_F(ServicePrivileges, TheUnitsCapabilitiesBindPort519AndGiveThePortsToDialout) {
  const std::string caps = unit_capabilities();
  two_ports(false);
  Daemon daemon;
  ASSERT_TRUE(start(daemon, caps)) << daemon.said;
  EXPECT_THAT(daemon.said, HasSubstr("device link: UDP port 519 on 127.0.0.1"));
  EXPECT_THAT(daemon.said, Not(HasSubstr("cannot")));
  for (const char* com : {"COM3", "COM4"}) {
    const struct stat st = slave_of(com);
    EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid) << com;
    EXPECT_EQ(st.st_gid, ::getgrnam("dialout")->gr_gid) << com;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << com;
  }
  EXPECT_EQ(daemon.stop(), 0);
}

// Without the capability the link cannot have its port: the check above
// can fail.
TEST_F(ServicePrivileges, WithoutTheCapabilityPort519IsRefused) {
  two_ports(false);
  Daemon daemon;
  ASSERT_TRUE(start(daemon, "+kill")) << daemon.said;
  EXPECT_THAT(daemon.said, HasSubstr("UDP port 519 on 127.0.0.1 is not available yet"));
  EXPECT_EQ(daemon.stop(), 0);
}

// A port for another user fails alone under the unit's capabilities, and
// works with CAP_CHOWN and CAP_FOWNER added, as the unit's comment says.
TEST_F(ServicePrivileges, APortForAnotherUserNeedsChownAndFowner) {
  two_ports(true);
  const std::string caps = unit_capabilities();
  {
    Daemon daemon;
    ASSERT_TRUE(start(daemon, caps)) << daemon.said;
    EXPECT_THAT(daemon.said, HasSubstr("COM4: cannot give /dev/pts/"));
    EXPECT_THAT(daemon.said, HasSubstr("COM3   "));
    EXPECT_EQ(daemon.stop(), 0);
  }
  Daemon daemon;
  ASSERT_TRUE(start(daemon, caps + ",+chown,+fowner")) << daemon.said;
  EXPECT_THAT(daemon.said, Not(HasSubstr("cannot")));
  const struct stat st = slave_of("COM4");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ::getgrnam("dialout")->gr_gid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
