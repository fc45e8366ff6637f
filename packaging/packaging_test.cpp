// The service as packaged: the unit's settings that the daemon depends on
// (its user, its one capability, the directories its options name, /dev/ptmx
// kept reachable), systemd's own check of the unit where systemd is
// installed, and the maintainer scripts run against stand-ins for the
// commands that change the system, so that their effect is seen without
// touching it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const fs::path kPackaging = VELTO_PACKAGING_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// "Section.Key" to every value it is given, in order; a key given more
// than once (DeviceAllow) keeps each.
using Unit = std::map<std::string, std::vector<std::string>>;

Unit parse_unit(const std::string& text) {
  Unit unit;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    unit[section + "." + line.substr(0, equals)].push_back(line.substr(equals + 1));
  }
  return unit;
}

// Every word of every assignment of a list setting.
std::set<std::string> list_of(const Unit& unit, const std::string& key) {
  std::set<std::string> out;
  if (!unit.contains(key)) return out;
  for (const std::string& value : unit.at(key)) {
    for (const std::string& word : words(value)) out.insert(word);
  }
  return out;
}

// The last assignment of a setting, as systemd takes it; "" when unset.
std::string setting(const Unit& unit, const std::string& key) {
  return unit.contains(key) ? unit.at(key).back() : "";
}

// The value that follows `option` on the command line, "" without one.
std::string option_value(const std::vector<std::string>& command, const std::string& option) {
  for (size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] == option) return command[i + 1];
  }
  return "";
}

const Unit& service_unit() {
  static const Unit unit = parse_unit(read_text(kPackaging / "systemd/velto-host.service"));
  return unit;
}

TEST(ServiceUnit, RunsTheDaemonAsItsUserWithPort519AsItsOnlyPrivilege) {
  const Unit& unit = service_unit();
  const std::pair<const char*, const char*> settings[] = {
      {"Service.User", "velto"},
      {"Service.Group", "velto"},
      {"Service.AmbientCapabilities", "CAP_NET_BIND_SERVICE"},
      {"Service.CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"},
      {"Service.NoNewPrivileges", "yes"},
      {"Service.Restart", "on-failure"},
      {"Service.ProtectSystem", "strict"},
      {"Service.ProtectHome", "yes"},
      {"Service.PrivateTmp", "yes"},
      {"Install.WantedBy", "multi-user.target"},
  };
  for (const auto& [key, value] : settings) {
    EXPECT_EQ(setting(unit, key), value) << key;
    EXPECT_THAT(unit.at(key), ElementsAre(value)) << key << " is given more than once";
  }
  EXPECT_TRUE(list_of(unit, "Service.SupplementaryGroups").contains("dialout"));
  EXPECT_TRUE(list_of(unit, "Service.RestartPreventExitStatus").contains("2"))
      << "a bad option would restart for ever";
  EXPECT_THAT(list_of(unit, "Service.RestrictAddressFamilies"), ElementsAre("AF_INET", "AF_UNIX"));
}

// PrivateDevices would hide /dev/ptmx and /dev/pts; without it the device
// policy must still let the daemon make and open pseudo-terminals.
TEST(ServiceUnit, KeepsPseudoTerminalsReachable) {
  const Unit& unit = service_unit();
  EXPECT_THAT(setting(unit, "Service.PrivateDevices"), ::testing::AnyOf("", "no"));
  if (setting(unit, "Service.DevicePolicy") == "closed" ||
      setting(unit, "Service.DevicePolicy") == "strict") {
    const std::vector<std::string> allowed = unit.at("Service.DeviceAllow");
    EXPECT_THAT(allowed, ::testing::Contains("/dev/ptmx rw"));
    EXPECT_THAT(allowed, ::testing::Contains("char-pts rw"));
  }
}

// The daemon's --store and --run-dir must lie in the directories that
// systemd makes for the user and keeps writable under ProtectSystem=strict.
TEST(ServiceUnit, DaemonOptionsNameTheDirectoriesSystemdMakes) {
  const Unit& unit = service_unit();
  const std::vector<std::string> command = words(setting(unit, "Service.ExecStart"));
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(command[0], std::string(VELTO_PACKAGE_BINDIR) + "/velto-host");
  EXPECT_EQ(setting(unit, "Service.RuntimeDirectory"), "velto");
  EXPECT_EQ(setting(unit, "Service.RuntimeDirectoryMode"), "0755");
  EXPECT_EQ(setting(unit, "Service.StateDirectory"), "velto");
  // The group velto writes the store too (its members' desktop tools).
  EXPECT_EQ(setting(unit, "Service.StateDirectoryMode"), "2775");
  EXPECT_EQ(setting(unit, "Service.UMask"), "0002");
  EXPECT_EQ(option_value(command, "--run-dir"), "/run/velto");
  EXPECT_EQ(fs::path(option_value(command, "--store")).parent_path(), "/var/lib/velto");
}

// The desktop menu's tools edit the store that the service reads: an entry
// that left --store out would map ports in the user's own store, which no
// packaged daemon reads.
TEST(DesktopEntries, OpenTheStoreTheServiceReads) {
  const std::vector<std::string> daemon = words(setting(service_unit(), "Service.ExecStart"));
  for (const char* tool : {"velto-ap", "morverui"}) {
    const std::string entry = read_text(kPackaging / "desktop" / (std::string(tool) + ".desktop"));
    const size_t exec = entry.find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << tool;
    const std::vector<std::string> command =
        words(entry.substr(exec + 6, entry.find('\n', exec + 1) - exec - 6));
    ASSERT_FALSE(command.empty()) << tool;
    EXPECT_EQ(command[0], tool);
    EXPECT_EQ(option_value(command, "--store"), option_value(daemon, "--store")) << tool;
  }
}

// systemd's own reading of the unit, with the program pointed at the build
// so that its check of the executable holds. Any message is a failure:
// systemd only warns about a key that it does not know.
TEST(ServiceUnit, SystemdVerifiesItWithoutAMessage) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  const fs::path dir = fs::temp_directory_path() / ("velto-unit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string text = read_text(kPackaging / "systemd/velto-host.service");
  const std::string installed = std::string(VELTO_PACKAGE_BINDIR) + "/velto-host";
  text.replace(text.find("ExecStart=" + installed), installed.size() + 10,
               std::string("ExecStart=") + VELTO_HOST);
  std::ofstream(dir / "velto-host.service") << text;
  const std::string output = (dir / "output").string();
  const int status =
      std::system(("systemd-analyze verify --man=no '" + (dir / "velto-host.service").string() +
                   "' >'" + output + "' 2>&1")
                      .c_str());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(output), "");
  fs::remove_all(dir);
}

// Stand-ins for the commands that change the system: each notes its call
// in calls.log; getent answers from passwd and group files beside it, which
// groupadd and useradd extend.
class MaintainerScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "passwd") << "root:x:0:0::/root:/bin/sh\n";
    std::ofstream(dir_ / "group") << "root:x:0:\ndialout:x:20:\n";
    const char* stub =
        "#!/bin/sh\n"
        "name=$(basename \"$0\")\n"
        "for a; do last=$a; done\n"
        "case $name in\n"
        "  getent) exec grep -q \"^$2:\" \"$STUB_DIR/$1\" ;;\n"
        "  groupadd) echo \"$last:x:999:\" >>\"$STUB_DIR/group\" ;;\n"
        "  useradd) echo \"$last:x:999:999::/:/bin/false\" >>\"$STUB_DIR/passwd\" ;;\n"
        "esac\n"
        "echo \"$name $*\" >>\"$STUB_DIR/calls.log\"\n";
    for (const char* name :
         {"getent", "groupadd", "useradd", "usermod", "install", "runuser", "systemctl", "rm"}) {
      std::ofstream(dir_ / "bin" / name) << stub;
      fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one script with its arguments; its status, and the calls it made
  // (each script run starts a fresh log).
  int run(const std::string& script, const std::string& args) {
    fs::remove(dir_ / "calls.log");
    const std::string command = "STUB_DIR='" + dir_.string() + "' PATH='" +
                                (dir_ / "bin").string() + ":/usr/bin:/bin' sh '" +
                                (kPackaging / "debian" / script).string() + "' " + args +
                                " 2>/dev/null";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  const fs::path dir_ = fs::temp_directory_path() / ("velto-scripts-" + std::to_string(::getpid()));
  const bool systemd_runs_ = fs::is_directory("/run/systemd/system");
};

TEST_F(MaintainerScripts, PostinstMakesTheUserOnceItsStateDirectoryAndTheStoresBaseline) {
  std::vector<std::string> first = {
      "groupadd --system velto",
      "useradd --system --gid velto --home-dir /var/lib/velto --no-create-home --shell "
      "/usr/sbin/nologin --comment velto serial port daemon velto",
      "usermod --append --groups dialout velto",
      "install -d -o velto -g velto -m 2775 /var/lib/velto",
      "runuser -u velto -- sh -c umask 0002 && exec velto-reg --store /var/lib/velto/store.db "
      "baseline"};
  std::vector<std::string> again(first.begin() + 2, first.end());
  if (systemd_runs_) {
    first.push_back("systemctl --system daemon-reload");
    again.push_back("systemctl --system daemon-reload");
    again.push_back("systemctl try-restart velto-host.service");
  }
  ASSERT_EQ(run("postinst", "configure"), 0);
  EXPECT_THAT(calls(), ElementsAreArray(first));
  // A reinstall or an upgrade finds the user and only makes sure of the rest.
  ASSERT_EQ(run("postinst", "configure 0.0.9"), 0);
  EXPECT_THAT(calls(), ElementsAreArray(again));
  EXPECT_THAT(read_text(dir_ / "passwd"), ::testing::HasSubstr("\nvelto:"));
}

TEST_F(MaintainerScripts, PostinstLeavesDialoutAloneWhereThereIsNone) {
  std::ofstream(dir_ / "group") << "root:x:0:\n";
  ASSERT_EQ(run("postinst", "configure"), 0);
  for (const std::string& call : calls()) {
    EXPECT_THAT(call, ::testing::Not(::testing::HasSubstr("dialout")));
  }
}

TEST_F(MaintainerScripts, RemovalStopsAndDisablesPurgeDeletesTheStore) {
  struct Case {
    const char* script;
    const char* args;
    std::vector<std::string> calls;         // wherever it runs
    std::vector<std::string> with_systemd;  // added where systemd runs
  } cases[] = {
      {"prerm",
       "remove",
       {"systemctl disable velto-host.service"},
       {"systemctl stop velto-host.service"}},
      {"prerm", "upgrade 0.2.0", {}, {}},
      {"postrm", "remove", {}, {"systemctl --system daemon-reload"}},
      {"postrm", "purge", {"rm -rf /var/lib/velto"}, {"systemctl --system daemon-reload"}},
      {"postrm", "upgrade 0.2.0", {}, {}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.script, c.args), 0) << c.script << " " << c.args;
    std::multiset<std::string> want(c.calls.begin(), c.calls.end());
    if (systemd_runs_) want.insert(c.with_systemd.begin(), c.with_systemd.end());
    const std::vector<std::string> got = calls();
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want)
        << c.script << " " << c.args;
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(run(script, "no-such-step"), 1) << script;
    EXPECT_THAT(calls(), IsEmpty()) << script;
  }
}

}  // namespace
