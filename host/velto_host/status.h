// The daemon's status of every port, as `velto-host status` shows it: the
// COM name, where the port goes and the state of its link, the link's
// counters, the acknowledgement round trip, the modem lines, and what the
// port's pseudo-terminal bridge moved. Made as JSON (the control socket
// carries it), and rendered as a table for people.
#pragma once

#include <string>

#include "host/velto_host/pty_ports.h"
#include "portdriver/serial/driver_state.h"

namespace velto::host {

// Reads the counters while the ports run: each value is recent, the set is
// not taken at one instant.
std::string StatusJson(const portdriver::DriverState& ds, const PtyPorts& ptys);

// The table for a terminal; a line that says what is wrong when `json` is
// not the daemon's status.
std::string StatusText(const std::string& json);

}  // namespace velto::host
