// Who holds a port that the control socket cannot open: while an
// application holds a port's pseudo-terminal, its bridge holds the COM port
// open, and the driver takes one open per port. The broker lends that
// session's handle for one call at a time, so that the control socket can
// still change the port's line settings, modem lines and break and read its
// modem status.
#pragma once

#include <functional>
#include <string_view>

#include "platform/kernel/io_manager.h"

namespace velto::control {

class SessionBroker {
 public:
  virtual ~SessionBroker() = default;
  // Runs fn with the handle of the open session of `com_name` that a
  // pseudo-terminal's application holds; false (fn not run) when none.
  virtual bool with_session(std::u16string_view com_name,
                            const std::function<void(platform::FileHandle*)>& fn) = 0;
};

}  // namespace velto::control
