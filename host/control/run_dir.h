// Where velto-host keeps what Linux programs reach it by: the ports' links
// (COMn), by-name/ and the control socket. Shared by velto-host and the
// client library, which must not link the drivers to find it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace velto::host {

// The default run directory: $VELTO_RUN_DIR when set, else /run/velto for
// root and $XDG_RUNTIME_DIR/velto for anyone else (nullopt when that is not
// set either).
inline std::optional<std::filesystem::path> DefaultRunDir() {
  if (const char* chosen = std::getenv("VELTO_RUN_DIR"); chosen && *chosen)
    return std::filesystem::path(chosen);
  if (::geteuid() == 0) return std::filesystem::path("/run/velto");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  return std::filesystem::path(runtime) / "velto";
}

}  // namespace velto::host
