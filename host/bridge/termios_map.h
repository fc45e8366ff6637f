// What an application's termios settings on a pseudo-terminal ask of the
// COM port behind it: the baud rate, the line control and the handshake
// of IOCTL_SERIAL_SET_BAUD_RATE, SET_LINE_CONTROL and SET_HANDFLOW.
// Linux keeps a pseudo-terminal at 8 data bits without parity whatever an
// application sets, so the bridge takes only the baud rate, the stop bits
// and the handshake from it; the preload library maps a program's own
// termios, data bits and parity included, before the pseudo-terminal
// drops them.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>

#include "portdriver/serial/serial_types.h"

namespace velto::host {

// ControlHandShake and FlowReplace bits the mapping sets, beside those the
// serial records already name.
inline constexpr uint32_t kSerialDtrControl = 0x01;     // DTR raised while open
inline constexpr uint32_t kSerialCtsHandshake = 0x08;   // output waits for CTS
inline constexpr uint32_t kSerialAutoTransmit = 0x01;   // output obeys XON/XOFF
inline constexpr uint32_t kSerialRtsControl = 0x40;     // RTS raised while open

struct PortSettings {
  uint32_t baud = 0;  // bits per second; 0 when the speed is B0 (hang up)
  portdriver::SERIAL_LINE_CONTROL line;
  portdriver::SERIAL_HANDFLOW handflow;

  bool operator==(const PortSettings&) const = default;
};

// The settings a termios record asks for; nullopt for an output speed that
// has no number (none of the B* constants).
std::optional<PortSettings> SettingsOf(const termios& t);

// The number of bits per second a speed constant stands for.
std::optional<uint32_t> BaudOf(speed_t speed);

}  // namespace velto::host
