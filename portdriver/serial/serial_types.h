// The published serial records that applications exchange with a serial
// port driver: timeouts, special characters and handshake settings.
#pragma once

#include <cstdint>

namespace velto::portdriver {

// All five in milliseconds; MAXULONG has its special meanings for reads.
struct SERIAL_TIMEOUTS {
  // The longest gap in milliseconds allowed between two received bytes; the timer concerns bytes
  // after the first, so it does not bound the wait for the first one.
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  // A write's total limit is this multiplier times its byte count, plus the constant. With
  // multiplier 0 and constant 100, a 4-byte write gets 0 * 4 + 100 = 100 ms. Both zero means no
  // limit.
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
};

// Six single bytes without padding. A zero member is the NUL character, not an absent setting;
// receiving EventChar is what raises SERIAL_EV_RXFLAG.
struct SERIAL_CHARS {
  uint8_t EofChar = 0;
  uint8_t ErrorChar = 0;
  uint8_t BreakChar = 0;
  uint8_t EventChar = 0;
  uint8_t XonChar = 0;
  uint8_t XoffChar = 0;
};

// ControlHandShake and FlowReplace are bit sets, checked against the handshake masks below. The
// limits measure opposite things: XonLimit counts bytes still buffered, XoffLimit the free space
// left in the receive buffer.
struct SERIAL_HANDFLOW {
  uint32_t ControlHandShake = 0;
  uint32_t FlowReplace = 0;
  int32_t XonLimit = 0;
  int32_t XoffLimit = 0;
};

// As ReadIntervalTimeout with both read totals zero, it makes a read return at once with whatever
// is already buffered.
inline constexpr uint32_t MAXULONG = 0xFFFFFFFF;

}  // namespace velto::portdriver

namespace velto::portdriver {

// Serial events (SERIAL_EV_*): the thirteen a wait mask may hold.
inline constexpr uint32_t SERIAL_EV_RXCHAR = 0x0001;
inline constexpr uint32_t SERIAL_EV_RXFLAG = 0x0002;
inline constexpr uint32_t SERIAL_EV_TXEMPTY = 0x0004;
inline constexpr uint32_t SERIAL_EV_CTS = 0x0008;
inline constexpr uint32_t SERIAL_EV_DSR = 0x0010;
// RLSD is the carrier detect line, the same signal as SERIAL_MSR_DCD, but event bits and modem
// status bits are numbered differently: 0x20 here is DSR in a modem status.
inline constexpr uint32_t SERIAL_EV_RLSD = 0x0020;
inline constexpr uint32_t SERIAL_EV_BREAK = 0x0040;
inline constexpr uint32_t SERIAL_EV_EVENT2 = 0x1000;
// Bits 0 to 12, or 2 * 0x1000 - 1. It also admits the bits from 0x80 to 0x800, which have no name
// here.
inline constexpr uint32_t SERIAL_EV_VALID = 0x1FFF;  // every bit up to SERIAL_EV_EVENT2

// Purge mask bits (SERIAL_PURGE_*).
inline constexpr uint32_t SERIAL_PURGE_TXABORT = 0x1;
inline constexpr uint32_t SERIAL_PURGE_RXABORT = 0x2;
inline constexpr uint32_t SERIAL_PURGE_TXCLEAR = 0x4;
// The abort bits end pending requests, while this one discards bytes already received. The four
// bits may be combined; a mask of 0 or one with a bit outside them, such as 0x10, is an invalid
// parameter.
inline constexpr uint32_t SERIAL_PURGE_RXCLEAR = 0x8;

// Modem status bits as the device server reports them.
inline constexpr uint32_t SERIAL_MSR_CTS = 0x10;
inline constexpr uint32_t SERIAL_MSR_DSR = 0x20;
inline constexpr uint32_t SERIAL_MSR_DCD = 0x80;

// Control codes (IOCTL_SERIAL_*).
inline constexpr uint32_t IOCTL_SERIAL_SET_BAUD_RATE = 0x1B0004;
inline constexpr uint32_t IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0008;
inline constexpr uint32_t IOCTL_SERIAL_SET_LINE_CONTROL = 0x1B000C;
inline constexpr uint32_t IOCTL_SERIAL_SET_BREAK_ON = 0x1B0010;
inline constexpr uint32_t IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0014;
inline constexpr uint32_t IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B0018;
inline constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = 0x1B001C;
inline constexpr uint32_t IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0020;
inline constexpr uint32_t IOCTL_SERIAL_SET_DTR = 0x1B0024;
inline constexpr uint32_t IOCTL_SERIAL_CLR_DTR = 0x1B0028;
inline constexpr uint32_t IOCTL_SERIAL_RESET_DEVICE = 0x1B002C;
inline constexpr uint32_t IOCTL_SERIAL_SET_RTS = 0x1B0030;
inline constexpr uint32_t IOCTL_SERIAL_CLR_RTS = 0x1B0034;
inline constexpr uint32_t IOCTL_SERIAL_SET_XOFF = 0x1B0038;
inline constexpr uint32_t IOCTL_SERIAL_SET_XON = 0x1B003C;
inline constexpr uint32_t IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0040;
inline constexpr uint32_t IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0044;
// Codes follow the CTL_CODE layout: device type 0x1B in the high word and the function number
// shifted left by two, so 0x48 is function 18. The low two bits are zero, meaning buffered
// transfer.
inline constexpr uint32_t IOCTL_SERIAL_WAIT_ON_MASK = 0x1B0048;
inline constexpr uint32_t IOCTL_SERIAL_PURGE = 0x1B004C;
inline constexpr uint32_t IOCTL_SERIAL_GET_BAUD_RATE = 0x1B0050;
inline constexpr uint32_t IOCTL_SERIAL_GET_LINE_CONTROL = 0x1B0054;
inline constexpr uint32_t IOCTL_SERIAL_GET_CHARS = 0x1B0058;
inline constexpr uint32_t IOCTL_SERIAL_SET_CHARS = 0x1B005C;
inline constexpr uint32_t IOCTL_SERIAL_GET_HANDFLOW = 0x1B0060;
inline constexpr uint32_t IOCTL_SERIAL_SET_HANDFLOW = 0x1B0064;
inline constexpr uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0068;
inline constexpr uint32_t IOCTL_SERIAL_GET_COMMSTATUS = 0x1B006C;
inline constexpr uint32_t IOCTL_SERIAL_XOFF_COUNTER = 0x1B0070;
inline constexpr uint32_t IOCTL_SERIAL_GET_PROPERTIES = 0x1B0074;
inline constexpr uint32_t IOCTL_SERIAL_GET_DTRRTS = 0x1B0078;
inline constexpr uint32_t IOCTL_SERIAL_LSRMST_INSERT = 0x1B007C;
inline constexpr uint32_t IOCTL_SERIAL_CONFIG_SIZE = 0x1B0080;
// The numbering skips functions 33 and 34 here, so codes can't be derived by counting list
// entries.
inline constexpr uint32_t IOCTL_SERIAL_GET_STATS = 0x1B008C;
inline constexpr uint32_t IOCTL_SERIAL_CLEAR_STATS = 0x1B0090;
inline constexpr uint32_t IOCTL_SERIAL_GET_MODEM_CONTROL = 0x1B0094;
inline constexpr uint32_t IOCTL_SERIAL_SET_MODEM_CONTROL = 0x1B0098;

// Handshake fields of SERIAL_HANDFLOW.
inline constexpr uint32_t SERIAL_DTR_MASK = 0x03;
inline constexpr uint32_t SERIAL_DTR_HANDSHAKE = 0x02;
// Bits that must be zero in ControlHandShake; a value is acceptable when ANDing it with this gives
// 0.
inline constexpr uint32_t SERIAL_CONTROL_INVALID = 0x7FFFFF84;
// A FlowReplace bit, though it has the same value as SERIAL_DTR_HANDSHAKE, which belongs to
// ControlHandShake.
inline constexpr uint32_t SERIAL_AUTO_RECEIVE = 0x02;
inline constexpr uint32_t SERIAL_RTS_MASK = 0xC0;
inline constexpr uint32_t SERIAL_RTS_HANDSHAKE = 0x80;
// Both bits of the RTS field, so it includes SERIAL_RTS_HANDSHAKE. Mask with SERIAL_RTS_MASK and
// compare for equality; testing the 0x80 bit alone would take toggling for handshaking.
inline constexpr uint32_t SERIAL_TRANSMIT_TOGGLE = 0xC0;
inline constexpr uint32_t SERIAL_FLOW_INVALID = 0x7FFFFF20;

// A bit of SERIAL_STATUS::HoldReasons.
inline constexpr uint32_t SERIAL_TX_WAITING_ON_BREAK = 0x20;

// SERIAL_LINE_CONTROL, in its byte order on the wire of a request.
struct SERIAL_LINE_CONTROL {
  uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  uint8_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t WordLength = 0;
};

struct SERIAL_STATUS {
  uint32_t Errors = 0;
  uint32_t HoldReasons = 0;
  uint32_t AmountInInQueue = 0;
  uint32_t AmountInOutQueue = 0;
  uint8_t EofReceived = 0;
  uint8_t WaitForImmediate = 0;
};
// Four 32-bit fields and two bytes make 18, and alignment adds two bytes of tail padding.
static_assert(sizeof(SERIAL_STATUS) == 20);

struct SERIAL_COMMPROP {
  uint16_t PacketLength = 0;
  uint16_t PacketVersion = 0;
  uint32_t ServiceMask = 0;
  uint32_t Reserved1 = 0;
  uint32_t MaxTxQueue = 0;
  uint32_t MaxRxQueue = 0;
  uint32_t MaxBaud = 0;
  uint32_t ProvSubType = 0;
  uint32_t ProvCapabilities = 0;
  uint32_t SettableParams = 0;
  uint32_t SettableBaud = 0;
  uint16_t SettableData = 0;
  uint16_t SettableStopParity = 0;
  uint32_t CurrentTxQueue = 0;
  uint32_t CurrentRxQueue = 0;
  uint32_t ProvSpec1 = 0;
  uint32_t ProvSpec2 = 0;
  uint16_t ProvChar[1] = {};
};
// The fields end at byte 62 and are padded to 64. ProvChar is the start of a variable-length tail,
// so its one element counts in the size.
static_assert(sizeof(SERIAL_COMMPROP) == 64);

struct SERIALPERF_STATS {
  uint32_t ReceivedCount = 0;
  uint32_t TransmittedCount = 0;
  uint32_t FrameErrorCount = 0;
  uint32_t SerialOverrunErrorCount = 0;
  uint32_t BufferOverrunErrorCount = 0;
  uint32_t ParityErrorCount = 0;
};
static_assert(sizeof(SERIALPERF_STATS) == 24);

// File information classes the port answers.
inline constexpr uint32_t FileStandardInformation = 5;
inline constexpr uint32_t FilePositionInformation = 14;
inline constexpr uint32_t FileAllocationInformation = 19;
inline constexpr uint32_t FileEndOfFileInformation = 20;
// Two 64-bit sizes, a 32-bit link count and two flag bytes make 22, rounded up to 24. A query with
// a smaller buffer fails as too small and returns no bytes.
inline constexpr uint32_t kFileStandardInformationBytes = 24;
inline constexpr uint32_t kFilePositionInformationBytes = 8;

}  // namespace velto::portdriver
