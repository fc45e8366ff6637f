// The client library of the control socket: a COM port of velto-host for a
// Linux program, with the communication calls a Windows serial program
// knows. Open by COM name, read and write under SERIAL_TIMEOUTS, the comm
// state (baud rate, data bits, parity, stop bits, flow control), DTR, RTS
// and break, comm events, purge, the modem status and the comm status.
//
// Errors are values: every call returns a Result holding what it asked for
// or an Error (the NTSTATUS and a sentence). Nothing is thrown across the
// library's surface. Every call may be made from any thread; the async
// forms leave several requests outstanding on one port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/control/protocol.h"
#include "platform/kernel/ntstatus.h"
#include "portdriver/serial/serial_types.h"

namespace velto::comm {

class Connection;

struct Error {
  platform::NTSTATUS status = platform::STATUS_UNSUCCESSFUL;
  std::string text;  // a sentence for a user: what was asked and why it failed
};

// What a call asked for, or why it failed.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: a value is a result
  Result(Error error) : value_(std::move(error)) {}  // NOLINT: so is an error
  bool ok() const { return std::holds_alternative<T>(value_); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<T>(value_); }
  T&& value() && { return std::get<T>(std::move(value_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<Error>(value_); }

 private:
  std::variant<T, Error> value_;
};

struct Done {};  // a call that returns nothing but success
using Status = Result<Done>;

// "STATUS_CANCELLED (0xC0000120)" with a few words on what it means.
std::string StatusText(platform::NTSTATUS status);

enum class Parity : uint8_t { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };
enum class StopBits : uint8_t { kOne = 0, kOneAndHalf = 1, kTwo = 2 };
enum class Flow : uint8_t { kNone, kRtsCts, kXonXoff };

// The comm state, as a DCB holds it.
struct CommState {
  uint32_t baud = 9600;
  uint8_t byte_size = 8;  // 5..8
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
  Flow flow = Flow::kNone;

  bool operator==(const CommState&) const = default;
};

// EscapeCommFunction's functions.
enum class Escape : uint8_t { kSetDtr, kClrDtr, kSetRts, kClrRts, kSetBreak, kClrBreak };

// GetCommModemStatus's bits.
inline constexpr uint32_t MS_CTS_ON = 0x10;
inline constexpr uint32_t MS_DSR_ON = 0x20;
inline constexpr uint32_t MS_RING_ON = 0x40;
inline constexpr uint32_t MS_RLSD_ON = 0x80;

// ClearCommError's answer: the errors and the queues, and the port's counters.
struct CommStatus {
  portdriver::SERIAL_STATUS status;
  portdriver::SERIALPERF_STATS stats;
};

// A completed request, as GetOverlappedResult reports it.
struct Completion {
  platform::NTSTATUS status = platform::STATUS_SUCCESS;
  uint32_t information = 0;
  std::vector<uint8_t> data;
};

// One request in flight, as an OVERLAPPED stands for it.
class Operation {
 public:
  Operation() = default;
  uint32_t id() const { return id_; }
  bool valid() const { return future_.valid(); }
  // The completion once it came; nullopt while the request is still
  // outstanding after `timeout` (none: wait for it).
  std::optional<Completion> wait(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

 private:
  friend class Port;
  Operation(uint32_t id, std::shared_future<control::Reply> future)
      : id_(id), future_(std::move(future)) {}
  uint32_t id_ = 0;
  std::shared_future<control::Reply> future_;
};

// The run directory's control socket: <run-dir>/control; the run directory
// is velto-host's default when none is given.
Result<std::filesystem::path> ControlSocketPath(
    const std::optional<std::filesystem::path>& run_dir = std::nullopt);

// The daemon's status (JSON); an Error that says so when it does not answer.
Result<std::string> query_status(const std::filesystem::path& run_dir);

class Port {
 public:
  // CreateFile("COM3"): connects to the daemon and opens the port.
  static Result<std::unique_ptr<Port>> open(
      std::string_view com_name,
      const std::optional<std::filesystem::path>& run_dir = std::nullopt);
  // CloseHandle, and the connection's end.
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  const std::string& name() const { return name_; }
  // Whether a pseudo-terminal's application holds the port and this handle
  // rides on its session: control requests only, no data, events, timeouts
  // or purge.
  bool attached() const { return attached_; }

  // ReadFile and WriteFile: the bytes moved, which may be fewer than asked
  // when a timeout ended the request.
  Result<std::vector<uint8_t>> read(uint32_t length);
  Result<uint32_t> write(std::span<const uint8_t> bytes);
  Status flush();

  Status set_timeouts(const portdriver::SERIAL_TIMEOUTS& timeouts);
  Result<portdriver::SERIAL_TIMEOUTS> get_timeouts();
  Status set_state(const CommState& state);
  Result<CommState> get_state();
  Status escape(Escape function);
  Status set_mask(uint32_t mask);
  Result<uint32_t> get_mask();
  // WaitCommEvent: the events that ended the wait.
  Result<uint32_t> wait_event();
  Status purge(uint32_t flags);
  Result<uint32_t> modem_status();
  // GET_MODEM_CONTROL: DTR 0x1 and RTS 0x2 as the port reports them.
  Result<uint32_t> modem_control();
  Result<CommStatus> comm_status();
  Status transmit_char(uint8_t c);

  // Async forms: each returns at once with the request outstanding.
  Operation start_read(uint32_t length);
  Operation start_write(std::span<const uint8_t> bytes);
  Operation start_wait_event();
  Operation start_control(uint32_t code, std::span<const uint8_t> input, uint32_t output_capacity);
  // CancelIoEx for one operation: true when the driver cancelled it.
  Result<bool> cancel(const Operation& operation);

  // Any IOCTL_SERIAL_* request, synchronously.
  Result<Completion> control(uint32_t code, std::span<const uint8_t> input = {},
                             uint32_t output_capacity = 0);

 private:
  Port(std::unique_ptr<Connection> connection, std::string name, uint32_t handle, bool attached);
  Operation start(control::Request request);
  // The completion, or an Error naming `what` when its status is a failure.
  Result<Completion> finish(const Operation& operation, std::string_view what);
  template <typename T>
  Result<T> get_record(uint32_t code, std::string_view what);
  template <typename T>
  Status set_record(uint32_t code, const T& record, std::string_view what);

  std::unique_ptr<Connection> connection_;
  const std::string name_;
  const uint32_t handle_;
  const bool attached_;
};

}  // namespace velto::comm
