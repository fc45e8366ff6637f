// How often a port's modem lines changed while programs held its
// pseudo-terminal, as Linux's TIOCGICOUNT counts a serial line's: kept by
// the pty bridge, carried by the control socket (LINE_EVENTS) to the
// preload library. Shared by the three, header only.
#pragma once

#include <cstdint>

namespace velto::host {

struct LineCounts {
  uint32_t cts = 0;
  uint32_t dsr = 0;
  uint32_t ring = 0;
  uint32_t dcd = 0;

  bool operator==(const LineCounts&) const = default;
};

// Which counts a wait for a change looks at.
inline constexpr uint32_t kLineCts = 0x1;
inline constexpr uint32_t kLineDsr = 0x2;
inline constexpr uint32_t kLineRing = 0x4;
inline constexpr uint32_t kLineDcd = 0x8;
inline constexpr uint32_t kLineAll = kLineCts | kLineDsr | kLineRing | kLineDcd;

}  // namespace velto::host
