// The published serial records that applications exchange with a serial
// port driver: timeouts, special characters and handshake settings.
#pragma once

#include <cstdint>

namespace velto::portdriver {

// All five in milliseconds; MAXULONG has its special meanings for reads.
struct SERIAL_TIMEOUTS {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
};

struct SERIAL_CHARS {
  uint8_t EofChar = 0;
  uint8_t ErrorChar = 0;
  uint8_t BreakChar = 0;
  uint8_t EventChar = 0;
  uint8_t XonChar = 0;
  uint8_t XoffChar = 0;
};

struct SERIAL_HANDFLOW {
  uint32_t ControlHandShake = 0;
  uint32_t FlowReplace = 0;
  int32_t XonLimit = 0;
  int32_t XoffLimit = 0;
};

inline constexpr uint32_t MAXULONG = 0xFFFFFFFF;

}  // namespace velto::portdriver

namespace velto::portdriver {

// Serial events (SERIAL_EV_*): the thirteen a wait mask may hold.
inline constexpr uint32_t SERIAL_EV_RXCHAR = 0x0001;
inline constexpr uint32_t SERIAL_EV_RXFLAG = 0x0002;
inline constexpr uint32_t SERIAL_EV_TXEMPTY = 0x0004;
inline constexpr uint32_t SERIAL_EV_CTS = 0x0008;
inline constexpr uint32_t SERIAL_EV_DSR = 0x0010;
inline constexpr uint32_t SERIAL_EV_RLSD = 0x0020;
inline constexpr uint32_t SERIAL_EV_BREAK = 0x0040;
inline constexpr uint32_t SERIAL_EV_EVENT2 = 0x1000;
inline constexpr uint32_t SERIAL_EV_VALID = 0x1FFF;  // every bit up to SERIAL_EV_EVENT2

// Purge mask bits (SERIAL_PURGE_*).
inline constexpr uint32_t SERIAL_PURGE_TXABORT = 0x1;
inline constexpr uint32_t SERIAL_PURGE_RXABORT = 0x2;
inline constexpr uint32_t SERIAL_PURGE_TXCLEAR = 0x4;
inline constexpr uint32_t SERIAL_PURGE_RXCLEAR = 0x8;

// Modem status bits as the device server reports them.
inline constexpr uint32_t SERIAL_MSR_CTS = 0x10;
inline constexpr uint32_t SERIAL_MSR_DSR = 0x20;
inline constexpr uint32_t SERIAL_MSR_DCD = 0x80;

// Control codes (IOCTL_SERIAL_*).
inline constexpr uint32_t IOCTL_SERIAL_SET_BAUD_RATE = 0x1B0004;
inline constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = 0x1B001C;
inline constexpr uint32_t IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0020;
inline constexpr uint32_t IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0040;
inline constexpr uint32_t IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0044;
inline constexpr uint32_t IOCTL_SERIAL_WAIT_ON_MASK = 0x1B0048;
inline constexpr uint32_t IOCTL_SERIAL_PURGE = 0x1B004C;
inline constexpr uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0068;

// File information classes the port answers.
inline constexpr uint32_t FileStandardInformation = 5;
inline constexpr uint32_t FilePositionInformation = 14;
inline constexpr uint32_t FileAllocationInformation = 19;
inline constexpr uint32_t FileEndOfFileInformation = 20;
inline constexpr uint32_t kFileStandardInformationBytes = 24;
inline constexpr uint32_t kFilePositionInformationBytes = 8;

}  // namespace velto::portdriver
