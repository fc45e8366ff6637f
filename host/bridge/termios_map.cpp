// From termios to the port's serial settings.
#include "host/bridge/termios_map.h"

#include <iterator>

namespace velto::host {

namespace {

using portdriver::SERIAL_AUTO_RECEIVE;
using portdriver::SERIAL_RTS_HANDSHAKE;

struct Speed {
  speed_t constant;
  uint32_t baud;
};

constexpr Speed kSpeeds[] = {
    {B0, 0},           {B50, 50},           {B75, 75},           {B110, 110},
    {B134, 134},       {B150, 150},         {B200, 200},         {B300, 300},
    {B600, 600},       {B1200, 1200},       {B1800, 1800},       {B2400, 2400},
    {B4800, 4800},     {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},   {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B500000, 500000}, {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000},
    {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
    {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

uint8_t word_length(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

// 0 none, 1 odd, 2 even, 3 mark, 4 space: with CMSPAR the parity bit is
// fixed, at 1 (mark) for PARODD and 0 (space) otherwise.
uint8_t parity(tcflag_t cflag) {
  if (!(cflag & PARENB)) return 0;
  if (cflag & CMSPAR) return (cflag & PARODD) ? 3 : 4;
  return (cflag & PARODD) ? 1 : 2;
}

// DTR and RTS are raised while the port is open, unless RTS serves the
// hardware handshake; XON/XOFF each way as IXON and IXOFF say.
portdriver::SERIAL_HANDFLOW handflow(const termios& t) {
  portdriver::SERIAL_HANDFLOW h;
  h.ControlHandShake = kSerialDtrControl;
  if (t.c_cflag & CRTSCTS) {
    h.ControlHandShake |= kSerialCtsHandshake;
    h.FlowReplace |= SERIAL_RTS_HANDSHAKE;
  } else {
    h.FlowReplace |= kSerialRtsControl;
  }
  if (t.c_iflag & IXON) h.FlowReplace |= kSerialAutoTransmit;
  if (t.c_iflag & IXOFF) h.FlowReplace |= SERIAL_AUTO_RECEIVE;
  return h;
}

}  // namespace

std::optional<uint32_t> BaudOf(speed_t speed) {
  for (const Speed& s : kSpeeds) {
    if (s.constant == speed) return s.baud;
  }
  return std::nullopt;
}

std::optional<PortSettings> SettingsOf(const termios& t) {
  const std::optional<uint32_t> baud = BaudOf(cfgetospeed(&t));
  if (!baud) return std::nullopt;
  PortSettings s;
  s.baud = *baud;
  s.line.WordLength = word_length(t.c_cflag);
  s.line.Parity = parity(t.c_cflag);
  // CSTOPB is two stop bits, or one and a half with 5 data bits.
  s.line.StopBits = !(t.c_cflag & CSTOPB) ? 0 : s.line.WordLength == 5 ? 1 : 2;
  s.handflow = handflow(t);
  return s;
}

}  // namespace velto::host
