// What the port driver takes from its defaults because the store lacks a
// value, or holds one it cannot read as a number: one line each, which
// velto-host logs at start so that a port mapped to the default address
// 0.0.0.3 does not go unnoticed.
#pragma once

#include <string>
#include <vector>

#include "platform/store/store.h"

namespace velto::host {

std::vector<std::string> StoreDefaultsInUse(const store::Store& store);

}  // namespace velto::host
