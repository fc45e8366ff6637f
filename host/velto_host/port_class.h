// The port-class installation of the bus's child port devices, as the
// system installs a serial port: each child gets a COM name, written as
// "PortName" into the "Device Parameters" subkey of its device key
// (Enum\ZANIV\VELTOIOP\<instance ID>), where the port driver reads the
// first child's to number its ports. The port driver numbers its ports
// consecutively from that first name, so the children get consecutive
// names too: the lowest run of free names that starts at "StartNum" of
// the VELTOIOP parameters key (the port range tool's value), or at 3 when
// it is missing. A name is free unless a serial port of another driver
// holds it in HARDWARE\DEVICEMAP\SERIALCOMM; the entries of our own port
// driver are from its last run and are taken again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/store.h"

namespace velto::host {

// The value names of our port driver's entries in SERIALCOMM.
inline constexpr std::string_view kOwnSerialCommPrefix = "\\Device\\vcserial";
// COM numbers run from 1 to 255.
inline constexpr uint32_t kHighestComNumber = 255;

struct PortClassInstallation {
  uint32_t first = 0;               // the first child's COM number; 0 when none was given
  std::vector<std::string> names;   // "COM<n>" of each child, in the order given
  std::optional<std::string> problem;  // why no names were given
};

// Gives the children (their instance IDs, in slot order) their COM names
// and writes them to the store, all of it or nothing.
PortClassInstallation InstallPortClass(store::Store& store,
                                       const std::vector<std::string>& instance_ids);

// The device parameters key of a child.
std::string ChildParametersKey(const std::string& instance_id);

}  // namespace velto::host
