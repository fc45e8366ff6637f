// Every COM port as a pseudo-terminal for Linux programs: a bridge per
// port, its link at <run-dir>/COMn, and a stable name by where the port
// goes, <run-dir>/by-name/<server address>-<server port> (a link to
// ../COMn, as the mapping stood at start-up).
//
// Who may open a port comes from the store, per port, under
// HKLM\SOFTWARE\Velto\Ports\COMn: "Owner" and "Group" (REG_SZ, names) and
// "Mode" (REG_DWORD); without them the group is dialout (when the system
// has one) and the mode 0660.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/bridge/port_bridge.h"
#include "host/control/run_dir.h"
#include "platform/kernel/io_manager.h"
#include "platform/store/store.h"
#include "portdriver/serial/driver.h"

namespace velto::host {

inline constexpr std::string_view kPortAccessKey = "HKLM\\SOFTWARE\\Velto\\Ports";

class PtyPorts {
 public:
  // Makes the run directory and a bridge per port of the driver; what
  // failed for a port is in problems(), and that port has no bridge.
  PtyPorts(platform::IoManager& io, portdriver::DriverState& ds,
           const std::filesystem::path& run_dir, const store::Store& registry);
  // Ends every bridge (each open port is closed towards its server) and
  // removes the links.
  ~PtyPorts();
  PtyPorts(const PtyPorts&) = delete;
  PtyPorts& operator=(const PtyPorts&) = delete;

  // "COM3  /run/velto/COM3 -> /dev/pts/4  by-name/192.0.2.10-1", a line a port.
  std::vector<std::string> lines() const;
  const std::vector<std::string>& problems() const { return problems_; }
  const std::vector<std::unique_ptr<PortBridge>>& bridges() const { return bridges_; }
  // The bridge of "COM3", or nullptr.
  const PortBridge* bridge(std::string_view com) const;
  // Runs fn with the open session of the port that an application holds
  // through its pseudo-terminal; false when there is none.
  bool with_session(std::u16string_view com_name,
                    const std::function<void(platform::FileHandle*)>& fn);
  // The bridge of a COM port by its wide name, or nullptr.
  PortBridge* bridge(std::u16string_view com_name);
  // The COM name of the port whose pseudo-terminal slave has this device
  // number, if any.
  std::optional<std::u16string> port_of_terminal(uint64_t device) const;

 private:
  struct Port {
    std::string com;
    std::filesystem::path by_name;
  };
  const std::filesystem::path run_dir_;
  std::vector<Port> ports_;
  std::vector<std::unique_ptr<PortBridge>> bridges_;
  std::vector<std::string> problems_;
};

}  // namespace velto::host
