// Result codes of every kernel operation and driver routine. They are values,
// not exceptions: NTSTATUS is [[nodiscard]], so a caller either handles a
// result or says in the code that it ignores it.
#pragma once

#include <cstdint>

namespace velto::platform {

// Defines the status type that kernel calls and driver routines return, the conversions to and
// from its raw 32-bit number, the success test and the named codes. The test looks at the top bit
// alone, so codes starting 0x0 or 0x4 pass and those starting 0x8 or 0xC do not. As a scoped enum,
// a status does not turn into a number or a bool by itself, so callers go through NT_SUCCESS or
// compare with a named code.
enum class [[nodiscard]] NTSTATUS : uint32_t{};

// The enum has a fixed underlying type, so every 32-bit value is valid here, including codes that
// have no name below.
constexpr NTSTATUS make_status(uint32_t v) {
  return static_cast<NTSTATUS>(v);
}
constexpr uint32_t status_code(NTSTATUS s) {
  return static_cast<uint32_t>(s);
}
// Success and informational codes have the top bit clear.
constexpr bool NT_SUCCESS(NTSTATUS s) {
  // The cast turns the top bit into the sign: 0x00000103 becomes 259 and passes, while 0xC0000001
  // becomes -1073741823 and does not.
  return static_cast<int32_t>(status_code(s)) >= 0;
}

// Zero, so a value-initialised NTSTATUS already reads as success.
inline constexpr NTSTATUS STATUS_SUCCESS = make_status(0x00000000);
// Passes NT_SUCCESS, so a caller that must tell a timeout from a finished wait has to compare with
// this code.
inline constexpr NTSTATUS STATUS_TIMEOUT = make_status(0x00000102);
// Also passes NT_SUCCESS, although the request is not finished and its final status is still to
// come.
inline constexpr NTSTATUS STATUS_PENDING = make_status(0x00000103);
// A warning rather than an error, but its top bit is set, so NT_SUCCESS is false for it.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = make_status(0x80000005);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = make_status(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = make_status(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = make_status(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = make_status(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = make_status(0xC0000010);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = make_status(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = make_status(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = make_status(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = make_status(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = make_status(0xC0000035);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = make_status(0xC000009A);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = make_status(0xC0000103);
inline constexpr NTSTATUS STATUS_FILES_OPEN = make_status(0xC0000107);
inline constexpr NTSTATUS STATUS_CANCELLED = make_status(0xC0000120);
inline constexpr NTSTATUS STATUS_FILE_CLOSED = make_status(0xC0000128);
inline constexpr NTSTATUS STATUS_SERIAL_NO_DEVICE_INITED = make_status(0xC0000150);
inline constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = make_status(0xC0000182);
inline constexpr NTSTATUS STATUS_ADDRESS_ALREADY_EXISTS = make_status(0xC000020A);
inline constexpr NTSTATUS STATUS_CONNECTION_DISCONNECTED = make_status(0xC000020C);
inline constexpr NTSTATUS STATUS_NOT_FOUND = make_status(0xC0000225);
inline constexpr NTSTATUS STATUS_CONNECTION_REFUSED = make_status(0xC0000236);
inline constexpr NTSTATUS STATUS_NETWORK_UNREACHABLE = make_status(0xC000023C);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = make_status(0xC0000056);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = make_status(0xC000000E);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = make_status(0xC000009D);
// Plug and Play, power and WMI.
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = make_status(0x40000000);  // informational
// A completion routine returns this to take the request back. It is a signal and not a failure,
// yet NT_SUCCESS is false for it.
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = make_status(0xC0000016);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = make_status(0xC00000BB);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = make_status(0xC0000184);
inline constexpr NTSTATUS STATUS_WMI_GUID_NOT_FOUND = make_status(0xC0000295);
inline constexpr NTSTATUS STATUS_WMI_READ_ONLY = make_status(0xC00002C6);

}  // namespace velto::platform
