// termios to serial settings: speeds, data bits, parity, stop bits and the
// handshakes, as a table.
#include "host/bridge/termios_map.h"

#include <gtest/gtest.h>

namespace velto::host {
namespace {

struct Case {
  const char* name;
  speed_t speed;
  tcflag_t cflag;
  tcflag_t iflag;
  uint32_t baud;
  uint8_t word_length, parity, stop_bits;
  uint32_t control_handshake, flow_replace;
};

constexpr uint32_t kRtsHandshake = portdriver::SERIAL_RTS_HANDSHAKE;
constexpr uint32_t kAutoReceive = portdriver::SERIAL_AUTO_RECEIVE;

const Case kCases[] = {
    {"Plain9600_8N1", B9600, CS8, 0, 9600, 8, 0, 0, kSerialDtrControl, kSerialRtsControl},
    {"Fast115200_7E1", B115200, CS7 | PARENB, 0, 115200, 7, 2, 0, kSerialDtrControl,
     kSerialRtsControl},
    {"Odd", B19200, CS8 | PARENB | PARODD, 0, 19200, 8, 1, 0, kSerialDtrControl,
     kSerialRtsControl},
    {"Mark", B19200, CS8 | PARENB | PARODD | CMSPAR, 0, 19200, 8, 3, 0, kSerialDtrControl,
     kSerialRtsControl},
    {"Space", B19200, CS8 | PARENB | CMSPAR, 0, 19200, 8, 4, 0, kSerialDtrControl,
     kSerialRtsControl},
    // With 5 data bits, CSTOPB is one and a half stop bits, as on a UART.
    {"FiveBitsOneAndAHalfStops", B300, CS5 | CSTOPB, 0, 300, 5, 0, 1, kSerialDtrControl,
     kSerialRtsControl},
    {"SixBitsTwoStops", B300, CS6 | CSTOPB, 0, 300, 6, 0, 2, kSerialDtrControl,
     kSerialRtsControl},
    {"HardwareHandshake", B57600, CS8 | CRTSCTS, 0, 57600, 8, 0, 0,
     kSerialDtrControl | kSerialCtsHandshake, kRtsHandshake},
    {"XonXoffBothWays", B4800, CS8, IXON | IXOFF, 4800, 8, 0, 0, kSerialDtrControl,
     kSerialRtsControl | kSerialAutoTransmit | kAutoReceive},
    {"FastestLinuxSpeed", B4000000, CS8, 0, 4000000, 8, 0, 0, kSerialDtrControl,
     kSerialRtsControl},
    {"HangUpSpeed", B0, CS8, 0, 0, 8, 0, 0, kSerialDtrControl, kSerialRtsControl},
};

class TermiosMap : public ::testing::TestWithParam<Case> {};

TEST_P(TermiosMap, GivesTheSettingsTheApplicationAskedFor) {
  const Case& c = GetParam();
  termios t{};
  t.c_cflag = c.cflag;
  t.c_iflag = c.iflag;
  ASSERT_EQ(cfsetospeed(&t, c.speed), 0);
  const std::optional<PortSettings> s = SettingsOf(t);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->baud, c.baud);
  EXPECT_EQ(s->line.WordLength, c.word_length);
  EXPECT_EQ(s->line.Parity, c.parity);
  EXPECT_EQ(s->line.StopBits, c.stop_bits);
  EXPECT_EQ(s->handflow.ControlHandShake, c.control_handshake);
  EXPECT_EQ(s->handflow.FlowReplace, c.flow_replace);
  // Every bit set is one the port driver accepts.
  EXPECT_EQ(s->handflow.ControlHandShake & portdriver::SERIAL_CONTROL_INVALID, 0u);
  EXPECT_EQ(s->handflow.FlowReplace & portdriver::SERIAL_FLOW_INVALID, 0u);
}

INSTANTIATE_TEST_SUITE_P(TermiosMap, TermiosMap, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 0010000 (the kernel's BOTHER) marks a speed given as a number (termios2),
// which the classic record does not carry.
TEST(TermiosMapSpeeds, ASpeedWithoutAConstantHasNoSettings) {
  constexpr speed_t kOther = 0010000;
  termios t{};
  t.c_cflag = CS8 | kOther;
  EXPECT_FALSE(BaudOf(kOther));
  EXPECT_FALSE(SettingsOf(t));
}

}  // namespace
}  // namespace velto::host
