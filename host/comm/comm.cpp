// The communication calls over the control socket: each is one or a few
// requests on the port's handle, with the records in their wire layout.
#include "host/comm/comm.h"

#include <fmt/core.h>

#include <cstring>

#include "host/comm/connection.h"
#include "host/control/run_dir.h"

namespace velto::comm {

namespace {

using control::Kind;
using control::Request;
using platform::NTSTATUS;
using namespace portdriver;

// Handshake bits that SetCommState writes, beside those serial_types.h names.
constexpr uint32_t kDtrControl = 0x01;    // DTR raised while open
constexpr uint32_t kCtsHandshake = 0x08;  // output waits for CTS
// with_flow only clears this bit and flow_of does not look at it, so a port whose only handshake
// is DSR reads back as Flow::kNone.
constexpr uint32_t kDsrHandshake = 0x10;  // output waits for DSR
constexpr uint32_t kAutoTransmit = 0x01;  // output obeys XON/XOFF
constexpr uint32_t kRtsControl = 0x40;    // RTS raised while open
constexpr uint8_t kXon = 0x11, kXoff = 0x13;

// One row of the table that StatusText searches. `meaning` ends up in Error::text, so it is worded
// for a user.
struct StatusName {
  NTSTATUS status;
  const char* name;
  const char* meaning;
};

// Searched from the top, and the first match wins. A status without a row still prints, as bare
// hex, so a new row changes wording and nothing else.
constexpr StatusName kStatusNames[] = {
    {platform::STATUS_SUCCESS, "STATUS_SUCCESS", "done"},
    {platform::STATUS_TIMEOUT, "STATUS_TIMEOUT", "the timeout ended the request"},
    {platform::STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW", "the answer was cut short"},
    {platform::STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE", "the handle is not open"},
    {platform::STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER",
     "a parameter is not valid for the port now"},
    {platform::STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST",
     "not a request for a serial port"},
    {platform::STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED",
     "the application that holds the port's pseudo-terminal owns its data, events, timeouts "
     "and purge"},
    {platform::STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL", "the buffer is too small"},
    {platform::STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND", "no such port"},
    {platform::STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES",
     "too many requests, handles or connections at once"},
    {platform::STATUS_FILES_OPEN, "STATUS_FILES_OPEN",
     "the port is held by another program, or its device server did not answer the open"},
    {platform::STATUS_CANCELLED, "STATUS_CANCELLED", "the request was cancelled"},
    {platform::STATUS_FILE_CLOSED, "STATUS_FILE_CLOSED",
     "the pseudo-terminal's application closed the port; open it again"},
    {platform::STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED", "the port does not do that"},
    {platform::STATUS_NOT_FOUND, "STATUS_NOT_FOUND", "no such request is outstanding"},
    {platform::STATUS_CONNECTION_DISCONNECTED, "STATUS_CONNECTION_DISCONNECTED",
     "the connection to velto-host ended"},
    {platform::STATUS_CONNECTION_REFUSED, "STATUS_CONNECTION_REFUSED", "velto-host is not running"},
};

// Views the value's own memory without copying, so the value must outlive the span, and T must be
// a plain record whose layout in memory is the wire layout. start_control copies the bytes into
// its request before it returns, so a caller's local lives long enough.
template <typename T>
std::span<const uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

// Accepts an answer of another size: a short one leaves the remaining bytes zero, a longer one is
// cut at sizeof(T). For a uint32_t on a little-endian host, the two bytes 34 12 give 0x1234.
template <typename T>
T record_from(const Completion& done) {
  T value{};
  std::memcpy(&value, done.data.data(), std::min(sizeof value, done.data.size()));
  return value;
}

// The text reads from the outside in. finish passes "COM3: read" as `what`, so a cancelled read
// becomes "COM3: read: STATUS_CANCELLED (0xC0000120): the request was cancelled".
Error error_of(std::string_view what, const Completion& done) {
  // A broken connection carries its reason as the reply's data.
  std::string why = done.status == platform::STATUS_CONNECTION_DISCONNECTED && !done.data.empty()
                        ? std::string(done.data.begin(), done.data.end())
                        : StatusText(done.status);
  return Error{done.status, fmt::format("{}: {}", what, why)};
}

// The switch has no default, so a compiler can warn about an enumerator that lacks a code. The 0
// after it is reached only by a value outside the enumerators.
uint32_t escape_code(Escape function) {
  switch (function) {
    case Escape::kSetDtr:
      return IOCTL_SERIAL_SET_DTR;
    case Escape::kClrDtr:
      return IOCTL_SERIAL_CLR_DTR;
    case Escape::kSetRts:
      return IOCTL_SERIAL_SET_RTS;
    case Escape::kClrRts:
      return IOCTL_SERIAL_CLR_RTS;
    case Escape::kSetBreak:
      return IOCTL_SERIAL_SET_BREAK_ON;
    case Escape::kClrBreak:
      return IOCTL_SERIAL_SET_BREAK_OFF;
  }
  return 0;
}

// The handshake of a flow control, keeping what SetCommState does not set
// (the XON/XOFF limits, the other handshake bits).
SERIAL_HANDFLOW with_flow(SERIAL_HANDFLOW h, Flow flow) {
  // The old choice is cleared first because the bits below are ORed in. An RTS handshake left from
  // an earlier kRtsCts would otherwise mix with the plain RTS bit that kNone sets.
  h.ControlHandShake &= ~(SERIAL_DTR_MASK | kCtsHandshake | kDsrHandshake);
  h.FlowReplace &= ~(SERIAL_RTS_MASK | kAutoTransmit | SERIAL_AUTO_RECEIVE);
  // DTR goes to plain control whatever the flow, so a DTR handshake configured earlier does not
  // survive a set_state.
  h.ControlHandShake |= kDtrControl;
  switch (flow) {
    case Flow::kNone:
      h.FlowReplace |= kRtsControl;
      break;
    // Both directions are needed: CTS holds back this side's output, and the RTS handshake lets
    // the driver hold back the peer. With the DTR bit from above, ControlHandShake gains 0x01 |
    // 0x08 = 0x09.
    case Flow::kRtsCts:
      h.ControlHandShake |= kCtsHandshake;
      h.FlowReplace |= SERIAL_RTS_HANDSHAKE;
      break;
    // RTS stays raised because no hardware handshake drives it here. XON/XOFF is turned on for
    // output and input together.
    case Flow::kXonXoff:
      h.FlowReplace |= kRtsControl | kAutoTransmit | SERIAL_AUTO_RECEIVE;
      break;
  }
  return h;
}

// Reduces the handshake bits to one of three flows, and the order of the tests decides mixed
// cases: hardware comes first, so a port with both kinds reports kRtsCts. One half of a handshake
// is enough to match. Writing the result back through with_flow can therefore change a port that
// was configured in another way.
Flow flow_of(const SERIAL_HANDFLOW& h) {
  if ((h.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE ||
      (h.ControlHandShake & kCtsHandshake)) {
    return Flow::kRtsCts;
  }
  if (h.FlowReplace & (kAutoTransmit | SERIAL_AUTO_RECEIVE)) return Flow::kXonXoff;
  return Flow::kNone;
}

}  // namespace

std::string StatusText(NTSTATUS status) {
  for (const StatusName& s : kStatusNames) {
    if (s.status == status) {
      return fmt::format("{} (0x{:08X}): {}", s.name, platform::status_code(status), s.meaning);
    }
  }
  return fmt::format("status 0x{:08X}", platform::status_code(status));
}

// The future is shared and the reply is copied out, so wait may be called again, also on a copy of
// the Operation, and gives the same completion. A timeout of 0 ms polls. The Operation must be
// valid(), which a default-constructed one is not.
std::optional<Completion> Operation::wait(std::optional<std::chrono::milliseconds> timeout) const {
  if (timeout && future_.wait_for(*timeout) != std::future_status::ready) return std::nullopt;
  const control::Reply& reply = future_.get();
  return Completion{reply.status, reply.information, reply.data};
}

// A given directory wins over the default. Whether a socket exists at the path is not checked
// here; that shows when Connection::connect tries it.
Result<std::filesystem::path> ControlSocketPath(
    const std::optional<std::filesystem::path>& run_dir) {
  if (run_dir) return *run_dir / control::kSocketName;
  if (const auto fallback = host::DefaultRunDir()) return *fallback / control::kSocketName;
  return Error{platform::STATUS_CONNECTION_REFUSED,
               "no run directory: XDG_RUNTIME_DIR is not set; give the run directory"};
}

// Uses a connection of its own that ends with this call, and sends no port handle, so the caller
// needs no open Port.
Result<std::string> query_status(const std::filesystem::path& run_dir) {
  auto connection = Connection::connect(run_dir / control::kSocketName);
  if (auto* why = std::get_if<std::string>(&connection)) {
    return Error{platform::STATUS_CONNECTION_REFUSED, *why};
  }
  Request request{.kind = Kind::kStatus};
  // The reply is copied, since get() returns a reference into state that may go away with the
  // temporary future at the end of this statement.
  const control::Reply reply =
      std::get<std::unique_ptr<Connection>>(connection)->send(request).get();
  const Completion done{reply.status, reply.information, reply.data};
  if (!platform::NT_SUCCESS(reply.status)) return error_of("status", done);
  return std::string(reply.data.begin(), reply.data.end());
}

// Each Port owns a connection of its own and holds one handle on it. When the create request is
// refused, the connection is closed as the unique_ptr goes out of scope.
Result<std::unique_ptr<Port>> Port::open(std::string_view com_name,
                                         const std::optional<std::filesystem::path>& run_dir) {
  const Result<std::filesystem::path> socket = ControlSocketPath(run_dir);
  if (!socket) return socket.error();
  auto connected = Connection::connect(*socket);
  if (auto* why = std::get_if<std::string>(&connected)) {
    return Error{platform::STATUS_CONNECTION_REFUSED, *why};
  }
  auto connection = std::move(std::get<std::unique_ptr<Connection>>(connected));
  Request request{.kind = Kind::kCreate, .com_name = std::string(com_name)};
  const control::Reply reply = connection->send(request).get();
  if (!platform::NT_SUCCESS(reply.status)) {
    return error_of(fmt::format("open {}", com_name),
                    Completion{reply.status, reply.information, reply.data});
  }
  // Learned once from the reply to the create request and constant for the Port's life.
  const bool attached = (reply.flags & control::kReplyAttached) != 0;
  return std::unique_ptr<Port>(
      new Port(std::move(connection), std::string(com_name), reply.handle, attached));
}

Port::Port(std::unique_ptr<Connection> connection, std::string name, uint32_t handle, bool attached)
    : connection_(std::move(connection)),
      name_(std::move(name)),
      handle_(handle),
      attached_(attached) {}

// Waits for the answer to the close before connection_ is destroyed. On a broken connection send
// returns a reply that is already there, so this does not hang. Operations still outstanding
// afterwards are completed with STATUS_CONNECTION_DISCONNECTED when the connection goes.
Port::~Port() {
  Request request{.kind = Kind::kClose, .handle = handle_};
  (void)connection_->send(request).get();
}

// send writes the fresh id into `request`, so the Operation must be built after it. cancel later
// names the request by that id.
Operation Port::start(Request request) {
  request.handle = handle_;
  std::shared_future<control::Reply> reply = connection_->send(request);
  return Operation(request.id, std::move(reply));
}

// wait without a timeout returns a value, so the dereference holds. NT_SUCCESS lets STATUS_TIMEOUT
// through, which read and write rely on, but a warning such as STATUS_BUFFER_OVERFLOW becomes an
// Error and its partial data is dropped.
Result<Completion> Port::finish(const Operation& operation, std::string_view what) {
  Completion done = *operation.wait();
  if (!platform::NT_SUCCESS(done.status)) return error_of(fmt::format("{}: {}", name_, what), done);
  return done;
}

Operation Port::start_read(uint32_t length) {
  return start(Request{.kind = Kind::kRead, .length = length});
}

// The bytes are copied into the request, so the caller may reuse its buffer once this returns.
// Unlike write, it sends the span as one request and does not split it at control::kTransferMax.
Operation Port::start_write(std::span<const uint8_t> bytes) {
  return start(Request{.kind = Kind::kWrite, .data = {bytes.begin(), bytes.end()}});
}

// The 4 bytes are room for the uint32_t event mask that wait_event takes from the completion.
Operation Port::start_wait_event() {
  return start_control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
}

Operation Port::start_control(uint32_t code, std::span<const uint8_t> input,
                              uint32_t output_capacity) {
  return start(Request{.kind = Kind::kDeviceControl,
                       .code = code,
                       .output_capacity = output_capacity,
                       .data = {input.begin(), input.end()}});
}

// Ids are counted per connection, so the operation must come from this Port; an id from another
// Port could name an unrelated request. Cancelling does not complete the operation's own future:
// its own reply does that, or the end of the connection.
Result<bool> Port::cancel(const Operation& operation) {
  Request request{.kind = Kind::kCancel, .target = operation.id()};
  const control::Reply reply = connection_->send(request).get();
  if (reply.status == platform::STATUS_NOT_FOUND) return false;  // it had completed
  if (!platform::NT_SUCCESS(reply.status)) {
    return error_of(fmt::format("{}: cancel", name_), Completion{reply.status, 0, reply.data});
  }
  return reply.information != 0;
}

// The caller gives no name for the request, so an error carries the control code itself.
Result<Completion> Port::control(uint32_t code, std::span<const uint8_t> input,
                                 uint32_t output_capacity) {
  return finish(start_control(code, input, output_capacity),
                fmt::format("control code 0x{:06X}", code));
}

// Asks for exactly sizeof(T) bytes. As record_from zero-fills a short answer, a getter cannot tell
// a field that was left out from one that is zero.
template <typename T>
Result<T> Port::get_record(uint32_t code, std::string_view what) {
  const Result<Completion> done = finish(start_control(code, {}, sizeof(T)), what);
  if (!done) return done.error();
  return record_from<T>(*done);
}

// T is deduced from the argument and fixes the length sent: a uint32_t mask goes out as 4 bytes,
// the uint8_t of transmit_char as 1. Changing a caller's type changes the wire format.
template <typename T>
Status Port::set_record(uint32_t code, const T& record, std::string_view what) {
  const Result<Completion> done = finish(start_control(code, bytes_of(record), 0), what);
  if (!done) return done.error();
  return Done{};
}

Result<std::vector<uint8_t>> Port::read(uint32_t length) {
  // A read that a timeout ended is a success (STATUS_TIMEOUT) with what came.
  Result<Completion> done = finish(start_read(length), "read");
  if (!done) return done.error();
  // Moving the Result selects its rvalue value(), so the bytes are moved out and not copied. They
  // may be empty when a timeout ended the read.
  return std::move(done).value().data;
}

// Sends one chunk at a time and waits for each, so writes from other threads can fall between
// chunks. If kTransferMax were 4096, 10000 bytes would go as 4096, 4096 and 1808; should the
// second chunk move only 1000, the loop stops and returns 5096. An empty span sends nothing and
// returns 0.
Result<uint32_t> Port::write(std::span<const uint8_t> bytes) {
  uint32_t written = 0;
  while (!bytes.empty()) {
    const size_t chunk = std::min<size_t>(bytes.size(), control::kTransferMax);
    const Result<Completion> done = finish(start_write(bytes.first(chunk)), "write");
    if (!done) return done.error();
    written += done->information;
    if (done->information < chunk) break;  // the write's timeout ended it
    bytes = bytes.subspan(chunk);
  }
  return written;
}

Status Port::flush() {
  const Result<Completion> done = finish(start(Request{.kind = Kind::kFlush}), "flush");
  if (!done) return done.error();
  return Done{};
}

Status Port::set_timeouts(const SERIAL_TIMEOUTS& timeouts) {
  return set_record(IOCTL_SERIAL_SET_TIMEOUTS, timeouts, "set timeouts");
}

Result<SERIAL_TIMEOUTS> Port::get_timeouts() {
  return get_record<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS, "get timeouts");
}

// SetCommState: the rate, then the line, then the handshake, each refused
// by the driver on its own; a refusal stops the rest.
Status Port::set_state(const CommState& state) {
  // Steps done before a refusal stay in effect: when the line control is refused, the new baud
  // rate is already set.
  if (Status s = set_record(IOCTL_SERIAL_SET_BAUD_RATE, state.baud, "set baud rate"); !s) return s;
  // The initialisers follow the record's order of stop bits, parity, word length, and the
  // enumerators are the wire values. Seven data bits, even parity and one stop bit give {0, 2, 7}.
  const SERIAL_LINE_CONTROL line{static_cast<uint8_t>(state.stop_bits),
                                 static_cast<uint8_t>(state.parity), state.byte_size};
  if (Status s = set_record(IOCTL_SERIAL_SET_LINE_CONTROL, line, "set line control"); !s) return s;
  // The handshake record is written back whole, so the current one is read first to keep the
  // fields with_flow leaves alone.
  const Result<SERIAL_HANDFLOW> handflow =
      get_record<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW, "get handflow");
  if (!handflow) return handflow.error();
  if (state.flow == Flow::kXonXoff) {
    const Result<SERIAL_CHARS> chars =
        get_record<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS, "get chars");
    if (!chars) return chars.error();
    // The characters are set before the handshake turns XON/XOFF on, so that flow control does not
    // start with zero for both. A pair with either character already set is kept.
    if (chars->XonChar == 0 && chars->XoffChar == 0) {
      SERIAL_CHARS with_xon = *chars;
      with_xon.XonChar = kXon;
      with_xon.XoffChar = kXoff;
      if (Status s = set_record(IOCTL_SERIAL_SET_CHARS, with_xon, "set chars"); !s) return s;
    }
  }
  return set_record(IOCTL_SERIAL_SET_HANDFLOW, with_flow(*handflow, state.flow), "set handflow");
}

// Three separate requests and so no snapshot: a set_state from another thread can fall between
// them. Parity and stop bits are cast as they come from the port.
Result<CommState> Port::get_state() {
  const Result<uint32_t> baud = get_record<uint32_t>(IOCTL_SERIAL_GET_BAUD_RATE, "get baud rate");
  if (!baud) return baud.error();
  const Result<SERIAL_LINE_CONTROL> line =
      get_record<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL, "get line control");
  if (!line) return line.error();
  const Result<SERIAL_HANDFLOW> handflow =
      get_record<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW, "get handflow");
  if (!handflow) return handflow.error();
  return CommState{.baud = *baud,
                   .byte_size = line->WordLength,
                   .parity = static_cast<Parity>(line->Parity),
                   .stop_bits = static_cast<StopBits>(line->StopBits),
                   .flow = flow_of(*handflow)};
}

// The control code alone says what to do, so the request has no input and expects no output.
Status Port::escape(Escape function) {
  const Result<Completion> done =
      finish(start_control(escape_code(function), {}, 0), "escape function");
  if (!done) return done.error();
  return Done{};
}

// This mask selects the events that a wait reports, so set it before wait_event.
Status Port::set_mask(uint32_t mask) {
  return set_record(IOCTL_SERIAL_SET_WAIT_MASK, mask, "set wait mask");
}

Result<uint32_t> Port::get_mask() {
  return get_record<uint32_t>(IOCTL_SERIAL_GET_WAIT_MASK, "get wait mask");
}

// Blocks without a limit and hands out no Operation for cancel to name. Use start_wait_event where
// the wait must be bounded or cancelled.
Result<uint32_t> Port::wait_event() {
  const Result<Completion> done = finish(start_wait_event(), "wait for events");
  if (!done) return done.error();
  return record_from<uint32_t>(*done);
}

Status Port::purge(uint32_t flags) {
  return set_record(IOCTL_SERIAL_PURGE, flags, "purge");
}

// Test the result with the MS_ bits of comm.h: 0x30 means that CTS and DSR are both on.
Result<uint32_t> Port::modem_status() {
  return get_record<uint32_t>(IOCTL_SERIAL_GET_MODEMSTATUS, "get modem status");
}

Result<uint32_t> Port::modem_control() {
  return get_record<uint32_t>(IOCTL_SERIAL_GET_MODEM_CONTROL, "get modem control");
}

// Two requests, one after the other, so the counters may be slightly newer than the status. A
// failure of either fails the call.
Result<CommStatus> Port::comm_status() {
  const Result<SERIAL_STATUS> status =
      get_record<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS, "get comm status");
  if (!status) return status.error();
  const Result<SERIALPERF_STATS> stats =
      get_record<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS, "get stats");
  if (!stats) return stats.error();
  return CommStatus{*status, *stats};
}

Status Port::transmit_char(uint8_t c) {
  return set_record(IOCTL_SERIAL_IMMEDIATE_CHAR, c, "transmit char");
}

}  // namespace velto::comm
