// The pseudo-terminals of every COM port, with their links and access.
#include "host/velto_host/pty_ports.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/store_layout.h"
#include "host/common/log.h"
#include "platform/kernel/rtl.h"

namespace velto::host {

namespace {

namespace fs = std::filesystem;

// Only root may hand a device to a group it is not in; the service's own
// user is a member of dialout.
bool may_give_to(gid_t group) {
  // The effective group is compared separately because getgroups need not include it in its list.
  if (::geteuid() == 0 || ::getegid() == group) return true;
  // A call with size 0 only returns the number of groups, which sizes the buffer for the second
  // call; the clamp keeps an error's -1 from becoming a huge size.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  // If the second call fails, n is -1 and the range searched is empty, so the answer is no.
  return std::find(groups.begin(), groups.begin() + std::max(n, 0), group) !=
         groups.begin() + std::max(n, 0);
}

// The access of one port from the store, or the reason it cannot be used.
std::variant<PtyAccess, std::string> access_of(const store::Store& registry,
                                               const std::string& com) {
  const std::string key = std::string(kPortAccessKey) + "\\" + com;
  PtyAccess access;
  // The default group is set only if this process may hand a device to it; otherwise access.group
  // keeps its initial value unless the store names a group below.
  if (const group* dialout = ::getgrnam("dialout"); dialout && may_give_to(dialout->gr_gid)) {
    access.group = dialout->gr_gid;
  }
  if (const auto owner = registry.get_value(key, "Owner")) {
    const std::string name = store::Store::as_text(*owner);
    const passwd* user = ::getpwnam(name.c_str());
    // An unknown name gives up the port instead of falling back to the default owner; the text
    // returned ends up in problems().
    if (!user) return fmt::format("{}: no user '{}' (Owner in {})", com, name, key);
    access.owner = user->pw_uid;
  }
  if (const auto group_value = registry.get_value(key, "Group")) {
    const std::string name = store::Store::as_text(*group_value);
    const group* g = ::getgrnam(name.c_str());
    if (!g) return fmt::format("{}: no group '{}' (Group in {})", com, name, key);
    // Runs after the dialout default, so a group named in the store replaces it.
    access.group = g->gr_gid;
  }
  if (const auto mode = registry.get_value(key, "Mode")) {
    const std::optional<uint32_t> bits = store::Store::as_dword(*mode);
    // The limit is octal: 0777 is 511, and the usual 0660 is stored as the number 432. A value
    // that does not read as a number is refused in the same way.
    if (!bits || *bits > 0777) return fmt::format("{}: Mode in {} is not 0 to 0777", com, key);
    access.mode = static_cast<mode_t>(*bits);
  }
  return access;
}

// A link that names the port by where it goes; replaced if it is there.
fs::path place_by_name(const fs::path& run_dir, const std::string& com, uint32_t server,
                       int32_t server_port) {
  const fs::path dir = run_dir / "by-name";
  std::error_code error;
  fs::create_directories(dir, error);
  const fs::path link = dir / fmt::format("{}-{}", layout::dotted_address(server), server_port);
  fs::remove(link, error);
  // The target is relative to by-name, so it reaches COMn in the run directory wherever that
  // directory lies.
  fs::create_symlink(fs::path("..") / com, link, error);
  // An empty path stands for no link; the destructor and lines() both test for it.
  return error ? fs::path() : link;
}

}  // namespace

PtyPorts::PtyPorts(platform::IoManager& io, portdriver::DriverState& ds, const fs::path& run_dir,
                   const store::Store& registry)
    : run_dir_(run_dir) {
  std::error_code error;
  fs::create_directories(run_dir, error);
  if (error) {
    problems_.push_back(fmt::format("cannot make the run directory {}: {}", run_dir.string(),
                                    error.message()));
    // Without the directory no port can have its link, so the object stays without bridges and
    // holds this one problem.
    return;
  }
  for (int32_t k = 0; k < ds.PortCount; ++k) {
    // A missing port still uses up its number: with a first number of 3, the port at index 2 is
    // COM5 whether or not index 1 exists.
    if (!ds.Ports[k]) continue;
    const std::string com = fmt::format("COM{}", ds.FirstComNumber + k);
    const auto access = access_of(registry, com);
    if (const auto* why = std::get_if<std::string>(&access)) {
      problems_.push_back(*why);
      continue;
    }
    auto pty = PtyEnd::create(run_dir / com, std::get<PtyAccess>(access));
    if (const auto* why = std::get_if<std::string>(&pty)) {
      problems_.push_back(com + ": " + *why);
      continue;
    }
    // A port mapped to no server has no place to be named by.
    const uint32_t server = ds.ServerIp[k].load();
    // ports_ and bridges_ share their indexes, and bridge() and lines() depend on it. A port that
    // fails is skipped before either push, so a new early exit must not come between the two. The
    // remote port is held from zero, hence the 1 added.
    ports_.push_back({com, server == 0 ? fs::path()
                                       : place_by_name(run_dir, com, server,
                                                       ds.RemotePort[k].load() + 1)});
    BridgeReports reports{
        .say = [](const std::string& line) { log::warning("{}", line); },
        .server = [&ds, k] {
          return layout::dotted_address(ds.ServerIp[k].load()) + " port " +
                 std::to_string(ds.RemotePort[k].load() + 1);
        }};
    bridges_.push_back(std::make_unique<PortBridge>(
        io, platform::to_utf16(com), std::move(std::get<std::unique_ptr<PtyEnd>>(pty)),
        &ds.LinkStats[k], BridgeTiming{}, std::move(reports)));
  }
}

PtyPorts::~PtyPorts() {
  // All at once: a port whose server is gone takes its close handshake's
  // whole schedule, and the ports would otherwise wait for each other.
  for (const auto& bridge : bridges_) bridge->request_stop();
  // Destroys the bridges before their by-name links are removed.
  bridges_.clear();
  std::error_code error;
  for (const Port& port : ports_) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!port.by_name.empty()) fs::remove(port.by_name, error);
  }
}

// The pointer is owned by bridges_ and is valid only as long as this object.
const PortBridge* PtyPorts::bridge(std::string_view com) const {
  for (size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i].com == com) return bridges_[i].get();
  }
  return nullptr;
}

bool PtyPorts::with_session(std::u16string_view com_name,
                            const std::function<void(platform::FileHandle*)>& fn) {
  PortBridge* port = bridge(com_name);
  // False either because no bridge has that name or because the bridge itself returned false.
  return port && port->with_session(fn);
}

PortBridge* PtyPorts::bridge(std::u16string_view com_name) {
  for (const auto& bridge : bridges_) {
    if (bridge->com_name() == com_name) return bridge.get();
  }
  return nullptr;
}

std::optional<std::u16string> PtyPorts::port_of_terminal(uint64_t device) const {
  for (const auto& bridge : bridges_) {
    if (bridge->pty().slave_device() == device) return bridge->com_name();
  }
  return std::nullopt;
}

std::vector<std::string> PtyPorts::lines() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < bridges_.size(); ++i) {
    const PtyEnd& pty = bridges_[i]->pty();
    out.push_back(fmt::format("{:<6} {} -> {}{}", ports_[i].com, pty.link().string(),
                              pty.slave_path(),
                              ports_[i].by_name.empty()
                                  ? ""
                                  : "  by-name/" + ports_[i].by_name.filename().string()));
  }
  return out;
}

}  // namespace velto::host
