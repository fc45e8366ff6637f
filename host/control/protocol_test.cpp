// The control socket's frames: every kind survives its encoding, and every
// body that is not well formed is refused with the status a client can act
// on (the server sends nothing it refused to the driver; its own test shows
// that).
#include "host/control/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portdriver/serial/serial_types.h"

namespace velto::control {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::NTSTATUS;
using platform::STATUS_INVALID_DEVICE_REQUEST;
using platform::STATUS_INVALID_HANDLE;
using platform::STATUS_INVALID_PARAMETER;
using platform::STATUS_SUCCESS;
using namespace portdriver;

// A request body: id, kind byte, three reserved bytes, handle, payload.
Bytes body(uint32_t id, uint8_t kind, uint32_t handle, const Bytes& payload = {},
           uint8_t reserved = 0) {
  // The header comes to 4 + 4 + 4 = 12 bytes, which is kRequestHeaderBytes, so a call without
  // payload gives the shortest body the parser accepts.
  Bytes out;
  PutU32(out, id);
  // The kind is a raw byte rather than a Kind so that a case can send values the enum lacks, such
  // as 0, 11 or 255. Only the first of the three reserved bytes can be set.
  out.insert(out.end(), {kind, reserved, 0, 0});
  PutU32(out, handle);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Builds a payload of consecutive little-endian fields: u32s({1, 0}) is eight bytes, a 1 followed
// by seven zeros.
Bytes u32s(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) PutU32(out, v);
  return out;
}

// No terminator is added. A literal passed here would end at an embedded NUL, so the case for a
// name with a NUL lists its characters one by one instead.
Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Takes its argument by value and appends zero bytes to the copy. The cases use it to put an input
// record of a chosen wrong size behind the code and capacity fields.
Bytes plus(Bytes a, size_t zeros) {
  a.resize(a.size() + zeros, 0);
  return a;
}

constexpr auto kCreate = static_cast<uint8_t>(Kind::kCreate);
constexpr auto kClose = static_cast<uint8_t>(Kind::kClose);
constexpr auto kRead = static_cast<uint8_t>(Kind::kRead);
constexpr auto kWrite = static_cast<uint8_t>(Kind::kWrite);
constexpr auto kControl = static_cast<uint8_t>(Kind::kDeviceControl);
constexpr auto kCancel = static_cast<uint8_t>(Kind::kCancel);
constexpr auto kStatus = static_cast<uint8_t>(Kind::kStatus);
constexpr auto kAttach = static_cast<uint8_t>(Kind::kAttachTerminal);
constexpr auto kLines = static_cast<uint8_t>(Kind::kLineEvents);

// Request's defaulted comparison covers every field, so a field that a kind does not carry must
// also come back at its default value.
TEST(ControlProtocol, EveryKindSurvivesItsEncoding) {
  // Values sit on the accepted limits (kTransferMax, kDrainWaitMs, the highest id) or differ field
  // by field so that a swap shows. The device number travels as low half 0x00880004 and high half
  // 0x00000123, and the four line counts are 1 to 4.
  const Request requests[] = {
      {.id = 1, .kind = Kind::kCreate, .com_name = "COM3"},
      {.id = 2, .kind = Kind::kClose, .handle = 7},
      {.id = 3, .kind = Kind::kRead, .handle = 7, .length = kTransferMax},
      {.id = 4, .kind = Kind::kWrite, .handle = 7, .data = Bytes(kTransferMax, 0x55)},
      {.id = 5, .kind = Kind::kFlush, .handle = 7},
      {.id = 6,
       .kind = Kind::kDeviceControl,
       .handle = 7,
       .code = IOCTL_SERIAL_SET_LINE_CONTROL,
       .data = {0, 2, 7}},
      {.id = 7,
       .kind = Kind::kDeviceControl,
       .handle = 7,
       .code = IOCTL_SERIAL_GET_COMMSTATUS,
       .output_capacity = sizeof(SERIAL_STATUS)},
      {.id = 8, .kind = Kind::kCancel, .target = 3},
      {.id = 0xFFFFFFFF, .kind = Kind::kStatus},
      {.id = 9, .kind = Kind::kAttachTerminal, .device = 0x0000'0123'0088'0004},
      {.id = 10,
       .kind = Kind::kLineEvents,
       .handle = 7,
       .line_mask = host::kLineDcd | host::kLineCts,
       .wait_ms = kDrainWaitMs,
       .counts = {1, 2, 3, 4}},
  };
  for (const Request& r : requests) {
    const Bytes frame = EncodeRequest(r);
    // The prefix counts the body without itself: a CLOSE frame is 16 bytes and announces 12. A
    // wrong prefix ends the whole test, since the parse below relies on the same split.
    ASSERT_EQ(GetU32(frame, 0), frame.size() - kFrameLengthBytes) << r.id;
    // ParseRequest takes a body, so the length prefix is cut off first, as a receiver would do
    // after reading it.
    const ParsedRequest parsed = ParseRequest(std::span(frame).subspan(kFrameLengthBytes));
    EXPECT_TRUE(parsed.ok()) << r.id << ": " << parsed.why;
    EXPECT_EQ(parsed.request, r) << r.id;
  }
}

TEST(ControlProtocol, BodiesThatAreNotWellFormedAreRefused) {
  struct Case {
    const char* what;
    Bytes body;
    NTSTATUS refusal;
  };
  // An unknown kind or control code expects STATUS_INVALID_DEVICE_REQUEST, a missing handle on
  // CLOSE expects STATUS_INVALID_HANDLE, and the other cases expect STATUS_INVALID_PARAMETER.
  // Limits are probed one step beyond: a 17-character name against kComNameMax of 16, kTransferMax
  // + 1, kDrainWaitMs + 1. Kind 11 is the first value after kLineEvents, so a new Kind with that
  // value means moving this case.
  const Case cases[] = {
      {"request id 0", body(0, kStatus, 0), STATUS_INVALID_PARAMETER},
      {"reserved byte set", body(1, kStatus, 0, {}, 1), STATUS_INVALID_PARAMETER},
      {"kind 0", body(1, 0, 0), STATUS_INVALID_DEVICE_REQUEST},
      {"kind past LINE_EVENTS", body(1, 11, 0), STATUS_INVALID_DEVICE_REQUEST},
      {"kind 255", body(1, 255, 5), STATUS_INVALID_DEVICE_REQUEST},
      {"CREATE with a handle", body(1, kCreate, 3, text("COM3")), STATUS_INVALID_PARAMETER},
      {"CREATE without a name", body(1, kCreate, 0), STATUS_INVALID_PARAMETER},
      {"CREATE of a device path", body(1, kCreate, 0, text("\\Device\\vcserial0")),
       STATUS_INVALID_PARAMETER},
      {"CREATE of a name with a slash", body(1, kCreate, 0, text("../COM3")),
       STATUS_INVALID_PARAMETER},
      {"CREATE name of 17", body(1, kCreate, 0, text("COM12345678901234")),
       STATUS_INVALID_PARAMETER},
      {"CREATE name with a NUL", body(1, kCreate, 0, {'C', 'O', 'M', 0, '3'}),
       STATUS_INVALID_PARAMETER},
      {"CLOSE without a handle", body(1, kClose, 0), STATUS_INVALID_HANDLE},
      {"CLOSE with a payload", body(1, kClose, 2, {1}), STATUS_INVALID_PARAMETER},
      {"READ without a length", body(1, kRead, 2), STATUS_INVALID_PARAMETER},
      {"READ with a short length", body(1, kRead, 2, {1, 0, 0}), STATUS_INVALID_PARAMETER},
      {"READ past the transfer limit", body(1, kRead, 2, u32s({kTransferMax + 1})),
       STATUS_INVALID_PARAMETER},
      {"WRITE past the transfer limit", body(1, kWrite, 2, Bytes(kTransferMax + 1, 'x')),
       STATUS_INVALID_PARAMETER},
      {"CANCEL of id 0", body(1, kCancel, 0, u32s({0})), STATUS_INVALID_PARAMETER},
      {"CANCEL with a short id", body(1, kCancel, 0, {1, 0}), STATUS_INVALID_PARAMETER},
      {"STATUS with a handle", body(1, kStatus, 4), STATUS_INVALID_PARAMETER},
      {"STATUS with a payload", body(1, kStatus, 0, {0}), STATUS_INVALID_PARAMETER},
      {"ATTACH_TERMINAL with a handle", body(1, kAttach, 2, u32s({1, 0})),
       STATUS_INVALID_PARAMETER},
      {"ATTACH_TERMINAL with half a device", body(1, kAttach, 0, u32s({1})),
       STATUS_INVALID_PARAMETER},
      {"LINE_EVENTS without counts", body(1, kLines, 2, u32s({1, 0})), STATUS_INVALID_PARAMETER},
      {"LINE_EVENTS of an unknown line", body(1, kLines, 2, u32s({0x10, 0, 0, 0, 0, 0})),
       STATUS_INVALID_PARAMETER},
      {"LINE_EVENTS waiting too long",
       body(1, kLines, 2, u32s({1, kDrainWaitMs + 1, 0, 0, 0, 0})), STATUS_INVALID_PARAMETER},
      {"DEVICE_CONTROL without a capacity", body(1, kControl, 2, u32s({IOCTL_SERIAL_SET_DTR})),
       STATUS_INVALID_PARAMETER},
      {"DEVICE_CONTROL of no serial code", body(1, kControl, 2, u32s({0x00220000, 0})),
       STATUS_INVALID_DEVICE_REQUEST},
      {"DEVICE_CONTROL of a code between serial codes", body(1, kControl, 2, u32s({0x1B0084, 0})),
       STATUS_INVALID_DEVICE_REQUEST},
      {"SET_BAUD_RATE with 2 bytes", body(1, kControl, 2, {4, 0, 0x1B, 0, 0, 0, 0, 0, 0x80, 0x25}),
       STATUS_INVALID_PARAMETER},
      {"SET_BAUD_RATE with 8 bytes",
       body(1, kControl, 2, plus(u32s({IOCTL_SERIAL_SET_BAUD_RATE, 0}), 8)),
       STATUS_INVALID_PARAMETER},
      {"GET_MODEMSTATUS asking for 4 KiB",
       body(1, kControl, 2, u32s({IOCTL_SERIAL_GET_MODEMSTATUS, 4096})), STATUS_INVALID_PARAMETER},
      {"GET_BAUD_RATE asking for nothing",
       body(1, kControl, 2, u32s({IOCTL_SERIAL_GET_BAUD_RATE, 0})), STATUS_INVALID_PARAMETER},
      {"SET_DTR with input", body(1, kControl, 2, plus(u32s({IOCTL_SERIAL_SET_DTR, 0}), 1)),
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    const ParsedRequest parsed = ParseRequest(c.body);
    // EXPECT rather than ASSERT lets the loop go on, so one run lists each failing case by its
    // description.
    EXPECT_EQ(parsed.refusal, c.refusal) << c.what;
    EXPECT_FALSE(parsed.why.empty()) << c.what;
  }
}

// The id leads the body, ahead of what is wrong in both: a kind that does not exist, and a READ
// with nine payload bytes instead of four. A client needs it to match the refusal to its
// outstanding request.
TEST(ControlProtocol, RefusalCarriesTheIdItCouldRead) {
  EXPECT_EQ(ParseRequest(body(77, 42, 0)).request.id, 77u);
  EXPECT_EQ(ParseRequest(body(78, kRead, 1, Bytes(9, 0))).request.id, 78u);
}

TEST(ControlProtocol, FrameLengthsOutsideTheBoundsBreakTheFraming) {
  // Both bounds are inclusive: 11 is refused and 12 accepted, 65536 accepted and 65537 refused.
  for (const auto& [length, ok] : {std::pair{0u, false}, std::pair{kRequestHeaderBytes - 1, false},
                                   std::pair{kRequestHeaderBytes, true}, std::pair{kBodyMax, true},
                                   std::pair{kBodyMax + 1, false}, std::pair{0xFFFFFFFFu, false}}) {
    EXPECT_EQ(RequestBodyLengthOk(length), ok) << length;
  }
  // A body handed over with a length out of bounds is refused, not read past.
  EXPECT_FALSE(ParseRequest(Bytes(kRequestHeaderBytes - 1, 1)).ok());
}

TEST(ControlProtocol, RepliesSurviveTheirEncodingAndShortOnesAreNotReplies) {
  // Each numeric field has a value of its own, so two fields exchanged in encoding or parsing
  // would fail the comparison. The frame is 4 + 20 + 3 = 27 bytes and its prefix says 23.
  const Reply reply{.id = 9,
                    .status = platform::STATUS_TIMEOUT,
                    .information = 3,
                    .handle = 2,
                    .flags = kReplyAttached,
                    .data = {'a', 'b', 'c'}};
  const Bytes frame = EncodeReply(reply);
  ASSERT_EQ(GetU32(frame, 0), frame.size() - kFrameLengthBytes);
  // An empty optional never equals a Reply, so this check also fails when the body is not parsed
  // at all.
  EXPECT_EQ(ParseReply(std::span(frame).subspan(kFrameLengthBytes)), reply);
  // 19 bytes, one short of the reply header.
  EXPECT_EQ(ParseReply(Bytes(kReplyHeaderBytes - 1, 0)), std::nullopt);
}

}  // namespace
}  // namespace velto::control
