// The values an installed system's store holds before anybody mapped a port:
// the port service key with MaxPort and, for each of its ports, the values
// the tools read (StartNum%d, dAddress%d, PortIp%d), and the port range
// key's StartNum. Written by `velto-reg baseline` (the package's first
// configuration, the demo) and by velto-host when it makes a new store, so
// that the configuration tool, the range tool and the daemon all find what
// they read. Values already there are never changed.
#pragma once

#include <cstdint>

#include "platform/store/store.h"

namespace velto::host {

// Adds the missing baseline values in one transaction; returns how many it
// added. A port's missing PortIp%d is the dotted form of its dAddress%d
// when that is set, so that the configuration tool shows the mapping.
uint32_t WriteStoreBaseline(store::Store& store);

}  // namespace velto::host
