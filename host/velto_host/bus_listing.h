// The bus side of velto-host: the bus driver loaded on the host kernel with
// a Plug and Play manager, its one adapter added (installed first, if the
// store has no model code for it yet) and started, the child port devices
// it announces installed as serial ports with their COM names, and one
// line each to list them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/kernel_base.h"
#include "host/velto_host/port_class.h"
#include "platform/kernel/pnp_manager.h"

namespace velto::host {

class BusHost {
 public:
  // Loads the bus driver and starts its adapter; problems() says what went
  // wrong, if anything. store_path is the store the kernel runs on, opened
  // here on a connection of its own for the adapter's installation.
  BusHost(platform::KernelBase& kernel, const std::string& store_path);
  // Removes the adapter and unloads the driver.
  ~BusHost();
  BusHost(const BusHost&) = delete;
  BusHost& operator=(const BusHost&) = delete;

  // One line per child, in slot order:
  // "ZANIV\VELTOIOP\00000000  ZANIV\VELTO001  ZANIV VELTO-IOP Serial Port";
  // a child the Plug and Play manager refused says why instead.
  std::vector<std::string> list_children();
  // What kept the bus from coming up (empty when it came up).
  const std::vector<std::string>& problems() const { return problems_; }
  // The COM names the started children got.
  const PortClassInstallation& installation() const { return installation_; }

 private:
  void install_port_class(const std::string& store_path);

  platform::KernelBase& kernel_;
  platform::DRIVER_OBJECT* driver_ = nullptr;
  std::unique_ptr<platform::PnpManager> pnp_;
  platform::DeviceNode* adapter_ = nullptr;
  std::vector<std::string> problems_;
  PortClassInstallation installation_;
};

}  // namespace velto::host
