// velto-com: a COM port of velto-host from the command line, through the
// control socket. With no subcommand it is an interactive terminal; the
// subcommands show the port's state and modem lines, send a break, set DTR
// and RTS, and send or receive bytes. The settings options apply first.
#include <unistd.h>

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "host/comm/comm.h"
#include "host/velto_com/commands.h"

namespace {

using namespace velto;
using com::kExitFailed;
using com::kExitNoDaemon;
using com::kExitOk;
using com::kExitPortClosed;
using com::kExitUsage;

// CLI11 writes into these fields through references that `add_settings` and `add_subcommands`
// bind, so the one object must outlive the parse; `run` then reads it. An optional field tells
// "not given" from a typed value, while the plain ones rely on a required option or on the default
// here.
struct Options {
  std::string port;
  std::optional<std::string> run_dir;
  com::SettingsText settings;
  uint32_t break_ms = 0;
  std::string line_state;  // dtr and rts: "on" or "off"
  std::optional<std::string> text;
  std::optional<std::string> file;
  std::optional<uint32_t> count;
  uint32_t timeout_ms = 1000;
};

// Returns the status as well as printing, so that a caller can end with `return usage(...)`. Parse
// errors and mistakes found only later, in `run` and `apply_settings`, thus share one exit status.
int usage(const std::string& message) {
  fmt::print(stderr, "velto-com: {}\n", message);
  return kExitUsage;
}

// The bytes `send` sends: its text, or the file's contents.
std::optional<std::string> bytes_to_send(const Options& o) {
  if (o.text) return *o.text;
  std::ifstream in(*o.file, std::ios::binary);
  if (!in) return std::nullopt;
  // Stream-buffer iterators skip no whitespace, so newlines and zero bytes stay in the data. An
  // empty file gives an empty string, which differs from the nullopt of a file that does not open.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Errors are dropped because the status only helps to explain a refused open; without it, `run`
// keeps the open's own message. `query_status` takes the run directory, hence the socket's parent
// path.
std::optional<std::string> daemon_status(const std::optional<std::filesystem::path>& run_dir) {
  const auto socket = comm::ControlSocketPath(run_dir);
  if (!socket) return std::nullopt;
  const auto status = comm::query_status(socket->parent_path());
  return status ? std::optional<std::string>(*status) : std::nullopt;
}

// Only the two connection statuses mean that the daemon is absent; any other, STATUS_FILES_OPEN
// included, exits with 4.
int open_failure(const comm::Error& error) {
  fmt::print(stderr, "velto-com: {}\n", error.text);
  return error.status == platform::STATUS_CONNECTION_REFUSED ||
                 error.status == platform::STATUS_CONNECTION_DISCONNECTED
             ? kExitNoDaemon
             : kExitPortClosed;
}

// Reads the whole state, lays the typed settings over it and writes it back, so options not given
// keep their values: 115200 8N1 with `--data 7 --parity even` becomes 115200 7E1. With no settings
// typed, the port gets no request at all.
int apply_settings(comm::Port& port, const com::SettingsText& text) {
  if (!text.any()) return kExitOk;
  const auto current = port.get_state();
  if (!current) {
    fmt::print(stderr, "velto-com: {}\n", current.error().text);
    return kExitFailed;
  }
  const auto wanted = com::ApplySettings(*current, text);
  // The parser checks each option alone, so a bad combination such as `--data 8 --stop 1.5` gets
  // this far and is refused before anything is set.
  if (const auto* why = std::get_if<std::string>(&wanted)) return usage(*why);
  if (auto set = port.set_state(std::get<comm::CommState>(wanted)); !set) {
    fmt::print(stderr, "velto-com: {}\n", set.error().text);
    return kExitFailed;
  }
  return kExitOk;
}

int run(const CLI::App& app, const Options& o) {
  std::optional<std::filesystem::path> run_dir;
  if (o.run_dir) run_dir = *o.run_dir;
  // Checks the form only, before the daemon is contacted: `../COM3` stops here with exit status 2,
  // while `COM9` passes and is left for the open to refuse with 4.
  const bool name_ok = !o.port.empty() && o.port.size() <= velto::control::kComNameMax &&
                       std::all_of(o.port.begin(), o.port.end(), ::isalnum);
  if (!name_ok) return usage(fmt::format("'{}' is not a COM port name such as COM3", o.port));
  // The driver refuses a busy port and one whose server does not answer
  // alike; the daemon's counters of the port, before and after, tell which.
  const auto status_before = daemon_status(run_dir);
  auto opened = comm::Port::open(o.port, run_dir);
  if (!opened) {
    // A copy, so that the text can be replaced while the status, which decides the exit status,
    // stays.
    comm::Error error = opened.error();
    if (error.status == platform::STATUS_FILES_OPEN && status_before) {
      if (const auto after = daemon_status(run_dir))
        error.text = "open " + o.port + ": " + com::RefusedOpenCause(o.port, *status_before, *after);
    }
    return open_failure(error);
  }
  // `port` refers into `opened`, which must stay in scope until the subcommand returns.
  comm::Port& port = **opened;
  if (const int status = apply_settings(port, o.settings); status != kExitOk) return status;
  if (app.got_subcommand("status")) return com::RunStatus(port);
  if (app.got_subcommand("modem")) return com::RunModem(port);
  if (app.got_subcommand("break")) return com::RunBreak(port, o.break_ms);
  if (app.got_subcommand("dtr")) return com::RunLine(port, true, o.line_state == "on");
  if (app.got_subcommand("rts")) return com::RunLine(port, false, o.line_state == "on");
  if (app.got_subcommand("send")) {
    const auto bytes = bytes_to_send(o);
    // The option's check proves only that the file exists; one without read permission fails here,
    // after the port was opened and the settings applied.
    if (!bytes) return usage("send: cannot read " + *o.file);
    return com::RunSend(port, *bytes);
  }
  if (app.got_subcommand("recv")) return com::RunRecv(port, o.count, o.timeout_ms);
  // With settings and no subcommand, a script asked only for the settings.
  if (o.settings.any() && !::isatty(STDIN_FILENO)) return kExitOk;
  return com::RunTerminal(port);
}

void add_settings(CLI::App& app, Options& o) {
  app.add_option("--run-dir", o.run_dir,
                 "velto-host's run directory, where its control socket is (default: "
                 "$VELTO_RUN_DIR, else /run/velto for root, else $XDG_RUNTIME_DIR/velto)");
  // No range check here: a baud rate of 0 parses and is refused by `ApplySettings`.
  app.add_option("--baud", o.settings.baud, "baud rate, e.g. 9600");
  app.add_option("--data", o.settings.data, "data bits: 5, 6, 7 or 8")->check(CLI::Range(5, 8));
  app.add_option("--parity", o.settings.parity, "none, odd, even, mark or space")
      ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}));
  app.add_option("--stop", o.settings.stop, "stop bits: 1, 1.5 (5 data bits) or 2")
      ->check(CLI::IsMember({"1", "1.5", "2"}));
  app.add_option("--flow", o.settings.flow, "flow control: none, rtscts or xonxoff")
      ->check(CLI::IsMember({"none", "rtscts", "xonxoff"}));
}

// The names must match those `run` looks for; a subcommand without a branch there would end up in
// the terminal.
void add_subcommands(CLI::App& app, Options& o) {
  // The port's options may follow the subcommand (velto-com COM3 status
  // --run-dir DIR); the subcommands made after this inherit it.
  app.fallthrough();
  app.add_subcommand("status", "the settings, modem lines, DTR and RTS, comm status, counters");
  app.add_subcommand("modem", "the modem lines the device server reports: CTS DSR RI DCD");
  app.add_subcommand("break", "send a break: on, wait MS milliseconds, off")
      ->add_option("MS", o.break_ms, "how long the break lasts, 1..60000 ms")
      ->required()
      ->check(CLI::Range(1u, 60000u));
  // Both can share `line_state` because at most one subcommand is accepted per run.
  for (const char* line : {"dtr", "rts"}) {
    app.add_subcommand(line, fmt::format("raise (on) or lower (off) {}",
                                         line == std::string("dtr") ? "DTR" : "RTS"))
        ->add_option("STATE", o.line_state, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
  }
  CLI::App* send = app.add_subcommand("send", "send TEXT, or the contents of a file");
  auto* text = send->add_option("TEXT", o.text, "the bytes to send, as typed");
  auto* file =
      send->add_option("--file", o.file, "send this file's contents")->check(CLI::ExistingFile);
  text->excludes(file);
  // `excludes` refuses TEXT together with `--file`; this also refuses `send` with neither.
  send->require_option(1);
  CLI::App* recv = app.add_subcommand("recv", "print what the port receives");
  recv->add_option("--count", o.count, "stop after N bytes (without it: whatever comes in time)")
      ->check(CLI::Range(1u, 1u << 30));
  recv->add_option("--timeout", o.timeout_ms, "give up after MS milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3'600'000u));
  // Zero is allowed because no subcommand means the terminal.
  app.require_subcommand(0, 1);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "A COM port of velto-host through its control socket. Without a subcommand, an\n"
      "interactive terminal: what you type goes to the port, what it receives is shown;\n"
      "Ctrl-] quits. Parity, data bits, modem lines and break are not carried by a\n"
      "pseudo-terminal; this is how to reach them, also while an application holds the\n"
      "port's pseudo-terminal. With settings options and no subcommand, the settings are\n"
      "applied and, when stdin is not a terminal, velto-com exits."};
  app.footer(
      "Exit status: 0 done; 1 a request failed or fewer bytes came than asked; 2 bad usage;\n"
      "3 velto-host is not running; 4 no such port, or it cannot be opened.");
  Options options;
  app.add_option("PORT", options.port, "the COM port, e.g. COM3")->required();
  add_settings(app, options);
  add_subcommands(app, options);
  // The help exceptions derive from ParseError, so they must be caught first: `app.exit` prints
  // the help and gives 0, while real errors get this program's own status 2 instead of CLI11's
  // codes.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }
  return run(app, options);
}
