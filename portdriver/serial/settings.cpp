// The settings image the device server takes (four words, SettingsByte, the
// eight SettingsChars and a zero byte) and the rules that derive its words
// from the port's baud rate and line control.
#include "portdriver/link/link.h"
#include "portdriver/serial/driver.h"

namespace velto::portdriver {

uint16_t BaudCode(uint32_t baud) {
  switch (baud) {
    case 110: return 3;
    case 300: return 7;
    case 600: return 8;
    case 1200: return 9;
    case 2400: return 0xB;
    case 4800: return 0xC;
    case 9600: return 0xD;
    case 19200: return 0xE;
    case 38400: return 0xF;
    case 57600: return 2;
    case 115200: return 5;
    default: return 0;
  }
}

// Mark and space parity leave the parity bits as they were.
uint16_t WithLineBits(uint16_t mode, uint8_t line_control) {
  mode = static_cast<uint16_t>(mode & ~0x0070);
  mode |= static_cast<uint16_t>((line_control & 0x03) << 4);
  if (line_control & 0x04) mode |= 0x0040;
  switch (line_control & 0x38) {
    case 0x00: mode &= static_cast<uint16_t>(~0x0100); break;
    case 0x08: mode |= 0x0300; break;
    case 0x18: mode = static_cast<uint16_t>((mode | 0x0100) & ~0x0200); break;
    default: break;
  }
  return mode;
}

void QueueSettingsMessage_locked(PortExtension& port) {
  std::array<uint8_t, kSettingsImageBytes> image{};
  const uint16_t words[] = {port.FlowWord, port.Word1, port.ModeWord, port.EventWord};
  for (size_t i = 0; i < 4; ++i) {
    image[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
    image[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  image[8] = port.SettingsByte;
  std::copy(port.SettingsChars.begin(), port.SettingsChars.end(), image.begin() + 9);
  QueueLinkMessage(*port.Driver, port.PortIndex, LINK_MSG_SETTINGS, image.data(),
                   static_cast<uint32_t>(image.size()));
}

}  // namespace velto::portdriver
