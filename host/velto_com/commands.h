// velto-com's work, apart from its command line: the settings a user
// typed, applied over the port's comm state, and each subcommand on an
// open port. Every command prints what a user asked for and returns the
// program's exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "host/comm/comm.h"

namespace velto::com {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // a request failed, or fewer bytes than asked came
inline constexpr int kExitUsage = 2;       // a bad option or argument
inline constexpr int kExitNoDaemon = 3;    // velto-host does not answer
inline constexpr int kExitPortClosed = 4;  // no such port, or it cannot be opened

// The settings options as typed; those not given keep the port's.
struct SettingsText {
  std::optional<uint32_t> baud;
  std::optional<int> data;
  std::optional<std::string> parity;
  std::optional<std::string> stop;
  std::optional<std::string> flow;

  bool any() const { return baud || data || parity || stop || flow; }
};

// The comm state with the typed settings over `current`, or what is wrong.
std::variant<comm::CommState, std::string> ApplySettings(comm::CommState current,
                                                         const SettingsText& text);

// "9600 7E1", "115200 8N1.5" and the flow: "9600 7E1 flow rtscts".
std::string DescribeState(const comm::CommState& state);
// "CTS on  DSR off  RI off  DCD on  (0xB0)".
std::string DescribeModem(uint32_t modem_status);
// Why the daemon refused to open `com` (STATUS_FILES_OPEN), from its status
// JSON before and after the open: no server mapped, the server did not
// answer (named by address and port), or held by another program.
std::string RefusedOpenCause(const std::string& com, const std::string& status_before,
                             const std::string& status_after);

int RunStatus(comm::Port& port);
int RunModem(comm::Port& port);
int RunBreak(comm::Port& port, uint32_t ms);
int RunLine(comm::Port& port, bool dtr, bool on);
int RunSend(comm::Port& port, const std::string& bytes);
int RunRecv(comm::Port& port, std::optional<uint32_t> count, uint32_t timeout_ms);
// The interactive terminal: stdin raw to the port, the port to stdout, until
// Ctrl-] (or the end of stdin).
int RunTerminal(comm::Port& port);

}  // namespace velto::com
