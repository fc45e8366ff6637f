// The control socket's wire protocol, shared by the server in velto-host and
// the client library: how a Linux program's CreateFile, ReadFile, WriteFile,
// FlushFileBuffers, DeviceIoControl and CancelIo travel to the I/O manager
// and how their completions come back.
//
// Every message is a frame: a 32-bit little-endian body length, then the
// body. A request body is
//   u32 request id (not 0; the client's own, unique among its outstanding
//       requests), u8 kind, 3 zero bytes, u32 handle (0 for CREATE, CANCEL,
//       STATUS and ATTACH_TERMINAL), then by kind:
//   CREATE          the COM name, 1..16 ASCII letters and digits ("COM3")
//   CLOSE, FLUSH    nothing
//   READ            u32 length (at most kTransferMax)
//   WRITE           the bytes (at most kTransferMax)
//   DEVICE_CONTROL  u32 IOCTL_SERIAL_* code, u32 output capacity, the input;
//                   input and output must have the sizes of the code's records
//   CANCEL          u32 id of the outstanding request to cancel
//   STATUS          nothing
//   ATTACH_TERMINAL u32 low and u32 high half of a pseudo-terminal's device
//                   number (st_rdev of the program's descriptor): an
//                   attached handle to the port whose pseudo-terminal it is,
//                   without an open; the reply's output is the COM name,
//                   STATUS_OBJECT_NAME_NOT_FOUND when it is no port's
//   LINE_EVENTS     on an attached handle: u32 mask (host::kLine*), u32 wait
//                   in ms (at most kDrainWaitMs), then the four counts the
//                   client knows (CTS, DSR, ring, DCD changes); answered
//                   once a masked count differs from the client's, or after
//                   the wait (with mask 0 at once), with the four counts
//                   and the low 32 bits of the bytes received and sent
// A reply body is u32 request id, u32 NTSTATUS, u32 Information, u32 handle
// (CREATE: the new handle), u32 flags (kReplyAttached), then the output (the
// bytes read, a control request's output record, the status text). Replies
// come in the order requests complete, not the order they were sent.
//
// On an attached handle (the port's pseudo-terminal is held by a program),
// FLUSH waits up to kDrainWaitMs until everything that program wrote reached
// the device (STATUS_TIMEOUT: not yet, ask again), IOCTL_SERIAL_PURGE
// discards what waits in the pseudo-terminal's bridge, and
// IOCTL_SERIAL_SET_LINE_CONTROL stays the port's in every session from then
// on (GET_LINE_CONTROL reads it, also between sessions).
//
// A request that is not well formed gets a reply with an error status and
// never reaches the driver. A frame whose length is out of bounds breaks the
// framing itself: the server answers with request id 0 and closes the
// connection. Request id 0 is the server's word about the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/line_counts.h"
#include "platform/kernel/ntstatus.h"

namespace velto::control {

inline constexpr std::string_view kSocketName = "control";  // <run-dir>/control

inline constexpr uint32_t kFrameLengthBytes = 4;
inline constexpr uint32_t kRequestHeaderBytes = 12;
inline constexpr uint32_t kReplyHeaderBytes = 20;
// The most bytes one READ or WRITE moves: four of the port's receive rings.
inline constexpr uint32_t kTransferMax = 16 * 1024;
// The largest request body, and reply body but for the status.
inline constexpr uint32_t kBodyMax = 64 * 1024;
// The largest status reply: the status of 256 ports is some 100 KiB of
// text. A longer text is cut to fit and answered STATUS_BUFFER_OVERFLOW.
inline constexpr uint32_t kStatusBodyMax = 1024 * 1024;
inline constexpr uint32_t kComNameMax = 16;
// Per connection: requests the server has taken and not yet answered, and
// open handles; beyond them a request is refused with
// STATUS_INSUFFICIENT_RESOURCES.
inline constexpr uint32_t kOutstandingMax = 32;
inline constexpr uint32_t kHandlesMax = 8;
// Connections served at once; a further one is told so and closed.
inline constexpr uint32_t kClientsMax = 16;

enum class Kind : uint8_t {
  kCreate = 1,
  kClose = 2,
  kRead = 3,
  kWrite = 4,
  kFlush = 5,
  kDeviceControl = 6,
  kCancel = 7,
  kStatus = 8,
  kAttachTerminal = 9,
  kLineEvents = 10,
};

// The longest an attached FLUSH or LINE_EVENTS waits before it answers.
inline constexpr uint32_t kDrainWaitMs = 1000;

// LINE_EVENTS' answer.
struct LineEvents {
  host::LineCounts counts;
  uint32_t received = 0;  // bytes from the device, low 32 bits
  uint32_t sent = 0;      // bytes to the device, low 32 bits
};
inline constexpr uint32_t kLineEventsBytes = 24;
std::vector<uint8_t> EncodeLineEvents(const LineEvents& events);
std::optional<LineEvents> ParseLineEvents(std::span<const uint8_t> output);

// Reply flags.
inline constexpr uint32_t kReplyAttached = 0x1;  // CREATE: the handle is attached

struct Request {
  uint32_t id = 0;
  Kind kind = Kind::kStatus;
  uint32_t handle = 0;
  uint32_t length = 0;           // READ
  uint32_t code = 0;             // DEVICE_CONTROL
  uint32_t output_capacity = 0;  // DEVICE_CONTROL
  uint32_t target = 0;           // CANCEL: the request to cancel
  uint64_t device = 0;           // ATTACH_TERMINAL: the pseudo-terminal's device number
  uint32_t line_mask = 0;        // LINE_EVENTS: which counts to wait for
  uint32_t wait_ms = 0;          // LINE_EVENTS: how long at most
  host::LineCounts counts;       // LINE_EVENTS: what the client knows
  std::string com_name;          // CREATE
  std::vector<uint8_t> data;     // WRITE: the bytes; DEVICE_CONTROL: the input

  bool operator==(const Request&) const = default;
};

struct Reply {
  uint32_t id = 0;
  platform::NTSTATUS status = platform::STATUS_SUCCESS;
  uint32_t information = 0;
  uint32_t handle = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> data;

  bool operator==(const Reply&) const = default;
};

// The sizes of a control code's input and output records, and whether the
// code belongs to the data path of whoever holds the port (the pseudo-
// terminal's bridge): an attached handle refuses those.
struct ControlCodeShape {
  uint32_t code;
  uint16_t input_bytes;
  uint16_t output_bytes;
  bool data_path;
};

// The shape of an IOCTL_SERIAL_* code; nullptr for any other code.
const ControlCodeShape* FindControlCode(uint32_t code);
// Every IOCTL_SERIAL_* code the socket carries.
std::span<const ControlCodeShape> ControlCodes();

// What parsing a request body found: the request, or the refusal to send
// back (with the id, when the body was long enough to hold one).
struct ParsedRequest {
  Request request;
  platform::NTSTATUS refusal = platform::STATUS_SUCCESS;
  std::string why;  // for the server's log and the tests

  bool ok() const { return refusal == platform::STATUS_SUCCESS; }
};

// Checks a body whose length is within [kRequestHeaderBytes, kBodyMax]; the
// caller has already dealt with a frame length outside it.
ParsedRequest ParseRequest(std::span<const uint8_t> body);
// Whether a frame length announces a request body the server takes.
bool RequestBodyLengthOk(uint32_t length);

// Whole frames, length prefix included.
std::vector<uint8_t> EncodeRequest(const Request& request);
std::vector<uint8_t> EncodeReply(const Reply& reply);
// A reply body; nullopt when it is shorter than its header.
std::optional<Reply> ParseReply(std::span<const uint8_t> body);

// "COM3" as the I/O manager names it.
std::u16string WideName(std::string_view com_name);

// Little-endian fields, for the frames and the records inside them.
void PutU32(std::vector<uint8_t>& out, uint32_t value);
uint32_t GetU32(std::span<const uint8_t> in, size_t offset);

}  // namespace velto::control
