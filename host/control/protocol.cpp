// The control socket's frames: the table of control codes with their record
// sizes, the strict parse of a request body, and the encoders both ends use.
#include "host/control/protocol.h"

#include <algorithm>

#include "portdriver/serial/serial_types.h"

namespace velto::control {

namespace {

using namespace portdriver;
using platform::NTSTATUS;
using platform::STATUS_INVALID_DEVICE_REQUEST;
using platform::STATUS_INVALID_PARAMETER;

// The records' sizes as they travel; SERIAL_QUEUE_SIZE (two 32-bit sizes)
// and SERIAL_XOFF_COUNTER (timeout, counter, character, padded) have no
// struct of their own here.
constexpr uint16_t kQueueSizeBytes = 8;
// Four bytes of timeout, four of counter and one of character make 9, padded to 12. The parser
// compares sizes exactly, so the padding has to be sent too.
constexpr uint16_t kXoffCounterBytes = 12;

// Each row gives the code, its exact input size and its exact output size, then a flag that
// nothing in the parse reads. The sizes are equalities, not upper limits: changing one makes
// requests of the old size fail with STATUS_INVALID_PARAMETER.
constexpr ControlCodeShape kControlCodes[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, 4, 0, false},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, kQueueSizeBytes, 0, false},
    {IOCTL_SERIAL_SET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL), 0, false},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, false},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, false},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, false},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0, true},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS), false},
    {IOCTL_SERIAL_SET_DTR, 0, 0, false},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, false},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, false},
    {IOCTL_SERIAL_SET_RTS, 0, 0, false},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, false},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, false},
    {IOCTL_SERIAL_SET_XON, 0, 0, false},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, false},
    {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, true},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, true},
    {IOCTL_SERIAL_PURGE, 4, 0, true},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, 4, false},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL), false},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS), false},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0, false},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW), false},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0, false},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, false},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS), false},
    {IOCTL_SERIAL_XOFF_COUNTER, kXoffCounterBytes, 0, false},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP), false},
    {IOCTL_SERIAL_GET_DTRRTS, 0, 4, false},
    {IOCTL_SERIAL_LSRMST_INSERT, 1, 0, false},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, 4, false},
    {IOCTL_SERIAL_GET_STATS, 0, sizeof(SERIALPERF_STATS), false},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0, false},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, 4, false},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, 4, 0, false},
};

// Takes the request along with the refusal, so whatever was read before the failure, above all the
// id, is still there for the reply to be matched to its request.
ParsedRequest refuse(Request request, NTSTATUS status, std::string why) {
  return {std::move(request), status, std::move(why)};
}

// Plain ASCII ranges keep the answer independent of the locale. Dots, slashes and backslashes all
// fail, so "../x" is refused at its first character and a name cannot spell a path.
bool valid_com_name(std::span<const uint8_t> name) {
  if (name.empty() || name.size() > kComNameMax) return false;
  return std::all_of(name.begin(), name.end(), [](uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Which kinds name a handle, and which must not.
bool takes_handle(Kind kind) {
  // Written as a list of exceptions, so a newly added kind requires a handle unless it is named
  // here.
  return kind != Kind::kCreate && kind != Kind::kCancel && kind != Kind::kStatus &&
         kind != Kind::kAttachTerminal;
}

// The payload after the header, by kind; the header is already checked.
ParsedRequest parse_payload(Request r, std::span<const uint8_t> payload) {
  // Every kind but DEVICE_CONTROL returns from inside the switch. That one breaks out, and its
  // parse follows below.
  switch (r.kind) {
    case Kind::kCreate:
      if (!valid_com_name(payload))
        return refuse(std::move(r), STATUS_INVALID_PARAMETER,
                      "the COM name is not 1..16 letters and digits");
      r.com_name.assign(payload.begin(), payload.end());
      return {std::move(r)};
    case Kind::kClose:
    case Kind::kFlush:
    case Kind::kStatus:
      if (!payload.empty())
        return refuse(std::move(r), STATUS_INVALID_PARAMETER, "a payload where none belongs");
      return {std::move(r)};
    case Kind::kRead:
      if (payload.size() != 4)
        return refuse(std::move(r), STATUS_INVALID_PARAMETER, "READ takes a 32-bit length");
      r.length = GetU32(payload, 0);
      // Checked here, while the length is only a number: the four bytes 0, 0, 1, 0 ask for 65536
      // and are refused. A length equal to the limit passes.
      if (r.length > kTransferMax)
        return refuse(std::move(r), STATUS_INVALID_PARAMETER,
                      "READ longer than the transfer limit");
      return {std::move(r)};
    case Kind::kWrite:
      if (payload.size() > kTransferMax)
        return refuse(std::move(r), STATUS_INVALID_PARAMETER,
                      "WRITE longer than the transfer limit");
      r.data.assign(payload.begin(), payload.end());
      return {std::move(r)};
    case Kind::kCancel:
      if (payload.size() != 4)
        return refuse(std::move(r), STATUS_INVALID_PARAMETER, "CANCEL takes a 32-bit id");
      r.target = GetU32(payload, 0);
      // ParseRequest accepts no request with id 0, so such a cancel could never name one.
      if (r.target == 0) return refuse(std::move(r), STATUS_INVALID_PARAMETER, "CANCEL of id 0");
      return {std::move(r)};
    case Kind::kLineEvents:
      if (payload.size() != 24)
        return refuse(std::move(r), STATUS_INVALID_PARAMETER,
                      "LINE_EVENTS takes a mask, a wait and four counts");
      // Six 32-bit words make the 24 bytes: mask at 0, wait at 4, then the counts for CTS, DSR,
      // ring and DCD from 8 on. EncodeRequest writes them in this same order, and the two must
      // change together.
      r.line_mask = GetU32(payload, 0);
      r.wait_ms = GetU32(payload, 4);
      r.counts = {GetU32(payload, 8), GetU32(payload, 12), GetU32(payload, 16),
                  GetU32(payload, 20)};
      // One bit outside the known lines refuses the whole request. An empty mask passes, and so
      // does a wait of exactly kDrainWaitMs.
      if ((r.line_mask & ~host::kLineAll) || r.wait_ms > kDrainWaitMs)
        return refuse(std::move(r), STATUS_INVALID_PARAMETER,
                      "LINE_EVENTS with an unknown line or too long a wait");
      return {std::move(r)};
    case Kind::kAttachTerminal:
      if (payload.size() != 8)
        return refuse(std::move(r), STATUS_INVALID_PARAMETER,
                      "ATTACH_TERMINAL takes a 64-bit device number");
      // The low word comes first. The high word is widened before the shift, because shifting a
      // 32-bit value by 32 is undefined; words 4 and 1 give 0x100000004.
      r.device = GetU32(payload, 0) | (static_cast<uint64_t>(GetU32(payload, 4)) << 32);
      return {std::move(r)};
    case Kind::kDeviceControl:
      break;
  }
  // This must come before the reads below and before the subtraction of 8 further down, which is
  // unsigned and would wrap on a shorter payload.
  if (payload.size() < 8)
    return refuse(std::move(r), STATUS_INVALID_PARAMETER,
                  "DEVICE_CONTROL without code and capacity");
  r.code = GetU32(payload, 0);
  r.output_capacity = GetU32(payload, 4);
  const ControlCodeShape* shape = FindControlCode(r.code);
  if (!shape)
    return refuse(std::move(r), STATUS_INVALID_DEVICE_REQUEST, "not a serial control code");
  // SET_BAUD_RATE needs 8 + 4 = 12 payload bytes and a capacity of 0. With a single input byte, 9
  // - 8 = 1 does not equal 4 and the request is refused.
  if (payload.size() - 8 != shape->input_bytes || r.output_capacity != shape->output_bytes)
    return refuse(std::move(r), STATUS_INVALID_PARAMETER,
                  "input or output size does not fit the code's record");
  r.data.assign(payload.begin() + 8, payload.end());
  return {std::move(r)};
}

// Despite the name, this fills in the bytes already reserved at the front, so it runs last, once
// the body is complete. The length leaves itself out: a CLOSE frame of 16 bytes carries 12.
void append_frame_length(std::vector<uint8_t>& frame) {
  const auto body = static_cast<uint32_t>(frame.size() - kFrameLengthBytes);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(body >> (8 * i));
}

}  // namespace

// The result points into the static table, so it stays valid and the caller does not own it. An
// unknown code gives null.
const ControlCodeShape* FindControlCode(uint32_t code) {
  for (const ControlCodeShape& shape : kControlCodes) {
    if (shape.code == code) return &shape;
  }
  return nullptr;
}

std::span<const ControlCodeShape> ControlCodes() {
  return kControlCodes;
}

bool RequestBodyLengthOk(uint32_t length) {
  return length >= kRequestHeaderBytes && length <= kBodyMax;
}

// The length check comes first because the header is then read at fixed offsets. The id is read
// before the other checks, so that their refusals carry it.
ParsedRequest ParseRequest(std::span<const uint8_t> body) {
  Request r;
  if (!RequestBodyLengthOk(static_cast<uint32_t>(body.size())))
    return refuse(std::move(r), STATUS_INVALID_PARAMETER, "body length out of bounds");
  r.id = GetU32(body, 0);
  const uint8_t kind = body[4];
  r.handle = GetU32(body, 8);
  if (r.id == 0) return refuse(std::move(r), STATUS_INVALID_PARAMETER, "request id 0");
  if (body[5] != 0 || body[6] != 0 || body[7] != 0)
    return refuse(std::move(r), STATUS_INVALID_PARAMETER, "reserved bytes not zero");
  // The raw byte is checked before the cast, and the test relies on kinds numbered without gaps. A
  // value in range that parse_payload has no case for would be parsed as DEVICE_CONTROL, so a kind
  // added at the end needs both this bound and a case there.
  if (kind < static_cast<uint8_t>(Kind::kCreate) ||
      kind > static_cast<uint8_t>(Kind::kLineEvents))
    return refuse(std::move(r), STATUS_INVALID_DEVICE_REQUEST, "unknown request kind");
  r.kind = static_cast<Kind>(kind);
  // Only zero is caught here; whether a nonzero handle exists is for the caller to find out.
  if (takes_handle(r.kind) && r.handle == 0)
    return refuse(std::move(r), platform::STATUS_INVALID_HANDLE, "handle 0");
  if (!takes_handle(r.kind) && r.handle != 0)
    return refuse(std::move(r), STATUS_INVALID_PARAMETER, "a handle where none belongs");
  return parse_payload(std::move(r), body.subspan(kRequestHeaderBytes));
}

// Writes what it is given without checking it; limits and sizes are judged by ParseRequest at the
// other end. The zeros at the front hold the place of the length.
std::vector<uint8_t> EncodeRequest(const Request& r) {
  std::vector<uint8_t> frame(kFrameLengthBytes, 0);
  PutU32(frame, r.id);
  frame.insert(frame.end(), {static_cast<uint8_t>(r.kind), 0, 0, 0});
  PutU32(frame, r.handle);
  switch (r.kind) {
    case Kind::kCreate:
      frame.insert(frame.end(), r.com_name.begin(), r.com_name.end());
      break;
    case Kind::kRead:
      PutU32(frame, r.length);
      break;
    case Kind::kCancel:
      PutU32(frame, r.target);
      break;
    case Kind::kAttachTerminal:
      PutU32(frame, static_cast<uint32_t>(r.device));
      PutU32(frame, static_cast<uint32_t>(r.device >> 32));
      break;
    case Kind::kLineEvents:
      for (uint32_t value : {r.line_mask, r.wait_ms, r.counts.cts, r.counts.dsr, r.counts.ring,
                             r.counts.dcd})
        PutU32(frame, value);
      break;
    // The input record follows code and capacity, so the fall through into WRITE appends it the
    // same way. Setting a baud rate makes a body of 12 + 8 + 4 = 24 bytes.
    case Kind::kDeviceControl:
      PutU32(frame, r.code);
      PutU32(frame, r.output_capacity);
      [[fallthrough]];
    case Kind::kWrite:
      frame.insert(frame.end(), r.data.begin(), r.data.end());
      break;
    default:
      break;
  }
  append_frame_length(frame);
  return frame;
}

std::vector<uint8_t> EncodeReply(const Reply& r) {
  std::vector<uint8_t> frame(kFrameLengthBytes, 0);
  frame.reserve(kFrameLengthBytes + kReplyHeaderBytes + r.data.size());
  PutU32(frame, r.id);
  PutU32(frame, platform::status_code(r.status));
  PutU32(frame, r.information);
  PutU32(frame, r.handle);
  PutU32(frame, r.flags);
  frame.insert(frame.end(), r.data.begin(), r.data.end());
  append_frame_length(frame);
  return frame;
}

// Only a body shorter than the header is rejected. One of exactly the header's size gives a reply
// with empty data, and the values themselves are not judged.
std::optional<Reply> ParseReply(std::span<const uint8_t> body) {
  if (body.size() < kReplyHeaderBytes) return std::nullopt;
  Reply r;
  r.id = GetU32(body, 0);
  r.status = platform::make_status(GetU32(body, 4));
  r.information = GetU32(body, 8);
  r.handle = GetU32(body, 12);
  r.flags = GetU32(body, 16);
  r.data.assign(body.begin() + kReplyHeaderBytes, body.end());
  return r;
}

// The four line counts go first, then bytes received and sent. ParseLineEvents reads by the same
// offsets and accepts no other size.
std::vector<uint8_t> EncodeLineEvents(const LineEvents& e) {
  std::vector<uint8_t> out;
  for (uint32_t value : {e.counts.cts, e.counts.dsr, e.counts.ring, e.counts.dcd, e.received,
                         e.sent})
    PutU32(out, value);
  return out;
}

std::optional<LineEvents> ParseLineEvents(std::span<const uint8_t> output) {
  if (output.size() != kLineEventsBytes) return std::nullopt;
  return LineEvents{{GetU32(output, 0), GetU32(output, 4), GetU32(output, 8), GetU32(output, 12)},
                    GetU32(output, 16),
                    GetU32(output, 20)};
}

// Widens character by character without decoding, which is right for ASCII only. Names that passed
// valid_com_name meet that.
std::u16string WideName(std::string_view com_name) {
  return std::u16string(com_name.begin(), com_name.end());
}

// Lowest byte first whatever the host's own byte order: 0x001B0084 goes out as 84 00 1B 00.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// There is no bounds check: the caller must have made sure that offset + 4 bytes exist. Each byte
// is widened to unsigned before the shift, so a top byte of 0x80 or more does not run into the
// sign bit of an int.
uint32_t GetU32(std::span<const uint8_t> in, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[offset + i]) << (8 * i);
  return value;
}

}  // namespace velto::control
