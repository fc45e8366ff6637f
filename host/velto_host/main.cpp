// velto-host: boots the host kernel on the configuration store, loads the
// bus driver (with its adapter and child port devices) and the port driver,
// and keeps them running until SIGINT or SIGTERM, then unloads them cleanly.
// With --list it boots, prints every port's names and every child port
// device, and exits.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>

#include <fmt/core.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/store_layout.h"
#include "host/comm/comm.h"
#include "host/common/log.h"
#include "host/common/store_baseline.h"
#include "host/control/control_server.h"
#include "host/control/protocol.h"
#include "host/velto_host/bus_listing.h"
#include "host/velto_host/port_listing.h"
#include "host/velto_host/pty_ports.h"
#include "host/velto_host/single_instance.h"
#include "host/velto_host/status.h"
#include "host/velto_host/store_defaults.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel/rtl.h"
#include "platform/store/store.h"
#include "portdriver/link/packet.h"
#include "portdriver/serial/driver.h"

namespace {

using namespace velto;

struct Options {
  std::optional<std::string> store;
  std::optional<std::string> run_dir;
  bool list = false;
  bool verbose = false;
  std::string bind = "0.0.0.0";
};

[[noreturn]] void die(int status, const std::string& message) {
  log::error("{}", message);
  std::exit(status);
}

uint32_t parse_ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    die(2, fmt::format("--bind: '{}' is not an IPv4 address", text));
  }
  return ntohl(address.s_addr);
}

// Signals are taken by sigwait in the main thread; every thread the kernel
// starts inherits the blocked mask, so none of them is interrupted.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The link opens its UDP endpoint in the background; say whether it did, so
// that a user without the privilege for port 519 learns it at once.
void report_link(platform::DRIVER_OBJECT& driver, const Options& options) {
  const auto& ds = portdriver::driver_state(&driver);
  for (int i = 0; i < 50 && ds.LinkNotReady == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ds.LinkNotReady == 1) {
    log::warning(
               "UDP port {} on {} is not available yet (in use, or no privilege for "
               "it); the link keeps trying",
               portdriver::kLinkUdpPort, options.bind);
    return;
  }
  // The servers the ports are mapped to (the receivers for them may still
  // be starting).
  std::set<uint32_t> servers;
  for (int32_t k = 0; k < ds.PortCount; ++k) {
    if (const uint32_t ip = ds.ServerIp[k].load(); ip != 0) servers.insert(ip);
  }
  fmt::print("device link: UDP port {} on {}, {} device server(s)\n", portdriver::kLinkUdpPort,
             options.bind, servers.size());
}

// Port i beside the bus's child i: the port driver numbers its ports from
// the first child, so row i is one port as both drivers see it. A side
// with fewer rows leaves the rest of its column blank.
void print_side_by_side(const std::vector<std::string>& ports,
                        const std::vector<std::string>& children) {
  size_t width = 0;
  for (const auto& line : ports) width = std::max(width, line.size());
  for (size_t i = 0; i < std::max(ports.size(), children.size()); ++i) {
    const std::string port = i < ports.size() ? ports[i] : std::string();
    const std::string child = i < children.size() ? children[i] : std::string();
    const std::string row = children.empty() ? port : fmt::format("{:<{}}  {}", port, width, child);
    fmt::print("{}\n", row.substr(0, row.find_last_not_of(' ') + 1));
  }
}

// Lends the control socket the session of a port that a program holds
// through its pseudo-terminal.
class PtySessions : public control::SessionBroker {
 public:
  explicit PtySessions(host::PtyPorts& ptys) : ptys_(ptys) {}
  bool with_session(std::u16string_view com_name,
                    const std::function<void(platform::FileHandle*)>& fn) override {
    return ptys_.with_session(com_name, fn);
  }
  std::optional<std::u16string> port_of_terminal(uint64_t device) override {
    return ptys_.port_of_terminal(device);
  }
  platform::NTSTATUS set_line_control(std::u16string_view com_name,
                                      const portdriver::SERIAL_LINE_CONTROL& line) override {
    host::PortBridge* bridge = ptys_.bridge(com_name);
    return bridge ? bridge->set_line_control(line) : platform::STATUS_FILE_CLOSED;
  }
  std::optional<portdriver::SERIAL_LINE_CONTROL> line_control(
      std::u16string_view com_name) override {
    host::PortBridge* bridge = ptys_.bridge(com_name);
    return bridge ? bridge->line_control() : std::nullopt;
  }
  platform::NTSTATUS purge(std::u16string_view com_name, uint32_t flags) override {
    host::PortBridge* bridge = ptys_.bridge(com_name);
    return bridge ? bridge->purge(flags) : platform::STATUS_FILE_CLOSED;
  }
  platform::NTSTATUS drain(std::u16string_view com_name, std::chrono::milliseconds wait) override {
    host::PortBridge* bridge = ptys_.bridge(com_name);
    return bridge ? bridge->drain(wait) : platform::STATUS_FILE_CLOSED;
  }
  std::optional<control::LineEvents> line_events(std::u16string_view com_name, uint32_t mask,
                                                 const host::LineCounts& since,
                                                 std::chrono::milliseconds wait) override {
    host::PortBridge* bridge = ptys_.bridge(com_name);
    if (!bridge || !bridge->pty().slave_open()) return std::nullopt;
    return control::LineEvents{bridge->line_counts(mask, since, wait),
                               static_cast<uint32_t>(bridge->bytes_from_port()),
                               static_cast<uint32_t>(bridge->bytes_to_port())};
  }

 private:
  host::PtyPorts& ptys_;
};

// Gives every port to Linux programs until a stop signal, then ends every
// bridge (open ports are closed towards their servers) before the drivers
// go.
void serve(platform::HostKernel& kernel, platform::DRIVER_OBJECT& driver,
           const std::filesystem::path& run_dir, const std::filesystem::path& store_path,
           const sigset_t& stop_signals) {
  platform::IoManager io(kernel);
  {
    host::PtyPorts ptys(io, portdriver::driver_state(&driver), run_dir,
                        store::Store::open(store_path));
    for (const auto& line : ptys.lines()) fmt::print("{}\n", line);
    for (const auto& problem : ptys.problems()) log::error("{}", problem);
    // Ended before the bridges, so that its clients' handles are closed first.
    PtySessions sessions(ptys);
    control::ControlServer control_socket(
        io, run_dir / control::kSocketName,
        [&] { return host::StatusJson(portdriver::driver_state(&driver), ptys); }, &sessions);
    if (control_socket.problem().empty()) {
      fmt::print("control socket: {}\n", control_socket.socket_path().string());
    } else {
      log::error("{}", control_socket.problem());
    }
    fmt::print("velto-host: running with store {}; Ctrl-C stops\n", store_path.string());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    fmt::print("velto-host: stopping\n");
  }
}

// Every port holds a few descriptors (its pseudo-terminal, its bridge's
// wake-ups, its requests' events), so hundreds of ports pass the usual soft
// limit of 1024; the hard limit is ours to take.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The values the port driver takes from its defaults, a few by name.
void report_defaults(const store::Store& store) {
  constexpr size_t kNamed = 8;
  const std::vector<std::string> lines = host::StoreDefaultsInUse(store);
  for (size_t i = 0; i < std::min(lines.size(), kNamed); ++i) log::warning("{}", lines[i]);
  if (lines.size() > kNamed)
    log::warning("and {} more values like these in the store", lines.size() - kNamed);
}

int run(const Options& options) {
  raise_descriptor_limit();
  const auto store_path = store::resolve_store_path(options.store);
  std::filesystem::path run_dir;
  if (options.run_dir) {
    run_dir = *options.run_dir;
  } else if (const auto fallback = host::DefaultRunDir()) {
    run_dir = *fallback;
  } else if (!options.list) {
    die(2, "no run directory: XDG_RUNTIME_DIR is not set; give --run-dir");
  }
  std::optional<store::Store> registry;
  std::error_code error;
  const bool new_store = !std::filesystem::exists(store_path, error);
  try {
    registry.emplace(store::Store::open(store_path));
    if (new_store) {
      (void)host::WriteStoreBaseline(*registry);
      log::warning("no store at {}: made a new one with the defaults ({} ports, none mapped)",
                   store_path.string(), layout::kMaxPortDefault);
    }
    report_defaults(*registry);
  } catch (const store::StoreError& e) {
    die(2, e.what());
  }
  const sigset_t stop_signals = block_stop_signals();
  // Taken after the signals are blocked, so its thread inherits the mask.
  auto lock = host::InstanceLock::take();
  if (const auto* holder = std::get_if<std::string>(&lock)) die(1, *holder);
  platform::HostKernel kernel(*registry,
                              {.bind_ip = parse_ipv4(options.bind), .verbose = options.verbose});
  // The bus comes up first, as the system starts a bus before the devices
  // it announces; the port driver does not depend on it.
  host::BusHost bus(kernel, store_path.string());
  for (const auto& problem : bus.problems()) log::warning("{}", problem);
  platform::NTSTATUS status = platform::STATUS_SUCCESS;
  platform::DRIVER_OBJECT* driver = kernel.load_driver(
      u"Veltop", u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Veltop",
      portdriver::DriverEntry, &status, portdriver::kPoolTag);
  if (!driver) {
    die(1, fmt::format("the port driver did not start (status 0x{:08X}); is MaxPort 0?",
                       platform::status_code(status)));
  }
  print_side_by_side(host::list_ports(kernel, *driver, store::Store::open(store_path)),
                     bus.list_children());
  if (!options.list) {
    report_link(*driver, options);
    serve(kernel, *driver, run_dir, store_path, stop_signals);
  }
  kernel.unload_driver(driver);
  return 0;
}

}  // namespace

// `velto-host status`: asks the running daemon through its control socket.
int print_status(const std::optional<std::string>& run_dir_option, bool as_json) {
  const std::optional<std::filesystem::path> run_dir =
      run_dir_option ? std::optional<std::filesystem::path>(*run_dir_option) : host::DefaultRunDir();
  if (!run_dir) die(2, "no run directory: XDG_RUNTIME_DIR is not set; give --run-dir");
  const comm::Result<std::string> status = comm::query_status(*run_dir);
  if (!status) {
    log::error("{}", status.error().text);
    return 3;
  }
  fmt::print("{}", as_json ? *status + "\n" : host::StatusText(*status));
  return 0;
}

int main(int argc, char** argv) {
  log::init("velto-host");
  CLI::App app{
      "Boots the host kernel on the configuration store and runs the port driver.\n"
      "Each configured port becomes a device \\Device\\vcserialN with a COM name."};
  Options options;
  app.add_option("--store", options.store,
                 "configuration store file (default: $VELTO_STORE, else "
                 "~/.local/share/velto/store.db)");
  app.add_flag("--list", options.list,
               "print every port (device, DOS name, SERIALCOMM) and every child port device of "
               "the bus (instance, hardware ID, description), and exit");
  app.add_option("--run-dir", options.run_dir,
                 "where the ports' pseudo-terminals are linked as COMn, with by-name/ beside "
                 "(default: /run/velto for root, else $XDG_RUNTIME_DIR/velto)");
  app.add_option("--bind", options.bind, "local IPv4 address of the device link")
      ->capture_default_str();
  app.add_flag("-v,--verbose", options.verbose, "print the kernel's debug output");
  bool as_json = false;
  CLI::App* status = app.add_subcommand(
      "status",
      "show every port of the running daemon: COM name, server and server port, link state "
      "(open, down, closed, reconnecting), the link's counters, the acknowledgement round trip "
      "(moving average) and the modem lines; exit status 3 when no daemon answers");
  status->add_flag("--json", as_json, "print the status as JSON");
  status->add_option("--run-dir", options.run_dir, "the daemon's run directory");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    die(2, e.what());
  }
  if (options.verbose) log::set_max_level(log::Level::kDebug);
  if (status->parsed()) return print_status(options.run_dir, as_json);
  return run(options);
}
