// Who holds a port that the control socket cannot open: while an
// application holds a port's pseudo-terminal, its bridge holds the COM port
// open, and the driver takes one open per port. The broker lends that
// session's handle for one call at a time, so that the control socket can
// still change the port's line settings, modem lines and break and read its
// modem status; and it does for the application what only the bridge can:
// a line control that every session keeps, a purge of what the bridge
// holds, and a wait until the application's output reached the device.
//
// Every call may come from any of the control socket's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/control/protocol.h"
#include "platform/kernel/io_manager.h"
#include "portdriver/serial/serial_types.h"

namespace velto::control {

class SessionBroker {
 public:
  virtual ~SessionBroker() = default;
  // Runs fn with the handle of the open session of `com_name` that a
  // pseudo-terminal's application holds; false (fn not run) when none.
  virtual bool with_session(std::u16string_view com_name,
                            const std::function<void(platform::FileHandle*)>& fn) = 0;
  // The COM name of the port whose pseudo-terminal has this device number
  // (a slave's st_rdev); nullopt when it is no port's.
  virtual std::optional<std::u16string> port_of_terminal(uint64_t device) = 0;
  // What the application that holds the pseudo-terminal asks beyond
  // termios; each STATUS_FILE_CLOSED when none holds it. See PortBridge.
  virtual platform::NTSTATUS set_line_control(std::u16string_view com_name,
                                              const portdriver::SERIAL_LINE_CONTROL& line) = 0;
  virtual std::optional<portdriver::SERIAL_LINE_CONTROL> line_control(
      std::u16string_view com_name) = 0;
  virtual platform::NTSTATUS purge(std::u16string_view com_name, uint32_t flags) = 0;
  virtual platform::NTSTATUS drain(std::u16string_view com_name,
                                   std::chrono::milliseconds wait) = 0;
  // The port's line counts once one that `mask` names differs from
  // `since`, or after `wait`; nullopt when no application holds it.
  virtual std::optional<LineEvents> line_events(std::u16string_view com_name, uint32_t mask,
                                                const host::LineCounts& since,
                                                std::chrono::milliseconds wait) = 0;
};

}  // namespace velto::control
