// velto-com's subcommands on an open port, and the settings options.
#include "host/velto_com/commands.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace velto::com {

namespace {

using comm::Escape;
using comm::Flow;
using comm::Parity;
using comm::StopBits;

// Messages go to stderr because RunRecv writes the port's bytes to stdout. Returning the exit code
// lets a caller report and leave in one statement.
int failed(const comm::Error& error) {
  fmt::print(stderr, "velto-com: {}\n", error.text);
  return kExitFailed;
}

// Callers pass masked bits such as m & comm::MS_CTS_ON; any nonzero result converts to true.
const char* on_off(bool on) {
  return on ? "on" : "off";
}

// The value is a plain byte so that one lookup() and one names() serve parity, stop bits and flow
// alike; ApplySettings casts it back to the enum concerned.
struct Named {
  std::string_view name;
  uint8_t value;
};

// The numbers are cast straight to Parity and StopBits, so they must stay equal to those enums'
// values. For stop bits the number is not the count: "1.5" is 1 and "2" is 2.
constexpr Named kParities[] = {{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
constexpr Named kStops[] = {{"1", 0}, {"1.5", 1}, {"2", 2}};
constexpr Named kFlows[] = {{"none", static_cast<uint8_t>(Flow::kNone)},
                            {"rtscts", static_cast<uint8_t>(Flow::kRtsCts)},
                            {"xonxoff", static_cast<uint8_t>(Flow::kXonXoff)}};

// The match is exact, case included, so "Even" finds nothing and gives nullopt.
template <size_t N>
std::optional<uint8_t> lookup(const Named (&table)[N], const std::string& name) {
  for (const Named& n : table) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

template <size_t N>
std::string names(const Named (&table)[N]) {
  std::string out;
  // Only the first name goes without a separator, which for kStops gives "1|1.5|2", the form the
  // error texts show.
  for (const Named& n : table) out += (out.empty() ? "" : "|") + std::string(n.name);
  return out;
}

// Sets read timeouts for a read that ends after `total_ms` with what came.
comm::Status read_for(comm::Port& port, uint32_t total_ms) {
  // With interval and multiplier 0, neither a gap between bytes nor the requested length changes
  // the limit. The constant is kept at 1 or more because in COMMTIMEOUTS three zeros mean no
  // timeout at all, and the read could then wait without end.
  return port.set_timeouts({.ReadIntervalTimeout = 0,
                            .ReadTotalTimeoutMultiplier = 0,
                            .ReadTotalTimeoutConstant = std::max<uint32_t>(total_ms, 1)});
}

}  // namespace

// Works on its own copy of the state: options not given keep the port's present values, and a
// refusal returns a message in place of the half-changed copy.
std::variant<comm::CommState, std::string> ApplySettings(comm::CommState state,
                                                         const SettingsText& text) {
  if (text.baud) {
    if (*text.baud == 0) return "--baud: the rate must be above 0";
    state.baud = *text.baud;
  }
  if (text.data) {
    // The range is checked before the cast to 8 bits, where 264 would turn into 8.
    if (*text.data < 5 || *text.data > 8) return "--data: 5, 6, 7 or 8 data bits";
    state.byte_size = static_cast<uint8_t>(*text.data);
  }
  if (text.parity) {
    const auto parity = lookup(kParities, *text.parity);
    if (!parity) return fmt::format("--parity: '{}' is not {}", *text.parity, names(kParities));
    state.parity = static_cast<Parity>(*parity);
  }
  if (text.stop) {
    const auto stop = lookup(kStops, *text.stop);
    if (!stop) return fmt::format("--stop: '{}' is not {}", *text.stop, names(kStops));
    state.stop_bits = static_cast<StopBits>(*stop);
  }
  if (text.flow) {
    const auto flow = lookup(kFlows, *text.flow);
    if (!flow) return fmt::format("--flow: '{}' is not {}", *text.flow, names(kFlows));
    state.flow = static_cast<Flow>(*flow);
  }
  // The port refuses these two; say why rather than pass on its refusal.
  if (state.stop_bits == StopBits::kOneAndHalf && state.byte_size != 5)
    return "--stop 1.5 goes only with 5 data bits";
  // Both combination checks look at the resulting state, not at the options, and so must follow
  // all the assignments. A port now at 2 stop bits is refused --data 5 alone, but accepts it
  // together with --stop 1.5.
  if (state.stop_bits == StopBits::kTwo && state.byte_size == 5)
    return "--stop 2 does not go with 5 data bits (use 1.5)";
  return state;
}

// 9600 baud with 8 data bits, no parity, 1 stop bit and no flow control reads "9600 8N1 flow
// none". The tables are indexed by the enums' values, so their order must follow those.
std::string DescribeState(const comm::CommState& s) {
  constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};
  constexpr const char* kStopText[] = {"1", "1.5", "2"};
  constexpr const char* kFlowText[] = {"none", "rtscts", "xonxoff"};
  const auto parity = static_cast<size_t>(s.parity);
  const auto stop = static_cast<size_t>(s.stop_bits);
  return fmt::format("{} {}{}{} flow {}", s.baud, s.byte_size,
                     parity < 5 ? kParityLetters[parity] : '?', stop < 3 ? kStopText[stop] : "?",
                     kFlowText[static_cast<size_t>(s.flow)]);
}

// The raw value is printed too, so bits other than the four named ones remain visible.
std::string DescribeModem(uint32_t m) {
  return fmt::format("CTS {}  DSR {}  RI {}  DCD {}  (0x{:02X})", on_off(m & comm::MS_CTS_ON),
                     on_off(m & comm::MS_DSR_ON), on_off(m & comm::MS_RING_ON),
                     on_off(m & comm::MS_RLSD_ON), m);
}

namespace {

// The port's entry in a status reply; null when it has none.
nlohmann::json port_entry(const std::string& status, const std::string& com) {
  // With exceptions turned off, text that is not JSON yields a discarded value, which becomes the
  // same null as a status without ports.
  const nlohmann::json parsed = nlohmann::json::parse(status, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("ports")) return nullptr;
  for (const nlohmann::json& port : parsed["ports"]) {
    if (port.value("com", "") == com) return port;
  }
  return nullptr;
}

// A missing port or counter counts as 0, so a port that first appears in the later status with a
// count of 1 still shows as a change.
uint64_t counter(const nlohmann::json& port, const char* name) {
  if (!port.is_object() || !port.contains("counters")) return 0;
  return port["counters"].value(name, uint64_t{0});
}

}  // namespace

// Finds the cause by comparing the port's counters from before and after the refused open: if
// opens_unanswered went from 4 to 5, the device server did not answer. When neither counter moved,
// the remaining answer is that another program holds the port.
std::string RefusedOpenCause(const std::string& com, const std::string& status_before,
                             const std::string& status_after) {
  const nlohmann::json before = port_entry(status_before, com);
  const nlohmann::json after = port_entry(status_after, com);
  if (counter(after, "opens_unmapped") != counter(before, "opens_unmapped"))
    return "no device server is mapped to " + com;
  if (counter(after, "opens_unanswered") != counter(before, "opens_unanswered")) {
    return fmt::format("its device server {} port {} did not answer", after.value("server", "?"),
                       after.value("server_port", 0));
  }
  return com + " is held by another program";
}

// All four queries come before the first print, so a failing one leaves only its error and no
// partial report on stdout.
int RunStatus(comm::Port& port) {
  const auto state = port.get_state();
  if (!state) return failed(state.error());
  const auto modem = port.modem_status();
  if (!modem) return failed(modem.error());
  const auto lines = port.modem_control();
  if (!lines) return failed(lines.error());
  const auto status = port.comm_status();
  if (!status) return failed(status.error());
  fmt::print("{}  {}{}\n", port.name(), DescribeState(*state),
             port.attached() ? "  (held by a pseudo-terminal's application)" : "");
  fmt::print("modem lines: {}\n", DescribeModem(*modem));
  // Bit 0 is DTR and bit 1 is RTS: a value of 0x2 prints "DTR off  RTS on".
  fmt::print("DTR {}  RTS {}\n", on_off(*lines & 0x1), on_off(*lines & 0x2));
  const auto& s = status->status;
  fmt::print("comm status: errors 0x{:X}  hold reasons 0x{:X}  in queue {}  out queue {}\n",
             s.Errors, s.HoldReasons, s.AmountInInQueue, s.AmountInOutQueue);
  const auto& c = status->stats;
  fmt::print("counters: received {}  transmitted {}  buffer overruns {}\n", c.ReceivedCount,
             c.TransmittedCount, c.BufferOverrunErrorCount);
  return kExitOk;
}

int RunModem(comm::Port& port) {
  const auto modem = port.modem_status();
  if (!modem) return failed(modem.error());
  fmt::print("{}\n", DescribeModem(*modem));
  return kExitOk;
}

int RunBreak(comm::Port& port, uint32_t ms) {
  // If the break cannot be set, the function leaves here, without the wait and with nothing to
  // clear.
  if (auto on = port.escape(Escape::kSetBreak); !on) return failed(on.error());
  // This process times the break. sleep_for waits at least ms, so the break may last somewhat
  // longer, but the clear is not sent early.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (auto off = port.escape(Escape::kClrBreak); !off) return failed(off.error());
  return kExitOk;
}

int RunLine(comm::Port& port, bool dtr, bool on) {
  // dtr chooses the line and on chooses set or clear: dtr false with on true gives kSetRts.
  const Escape function =
      dtr ? (on ? Escape::kSetDtr : Escape::kClrDtr) : (on ? Escape::kSetRts : Escape::kClrRts);
  if (auto done = port.escape(function); !done) return failed(done.error());
  return kExitOk;
}

// A write that the device does not take ends after about twice the time
// its bytes need on the line, plus ten seconds.
int RunSend(comm::Port& port, const std::string& bytes) {
  const auto state = port.get_state();
  if (!state) return failed(state.error());
  // 22'000 / baud is twice the milliseconds that 11 bits take on the line, and the 1 makes up for
  // integer division. At 9600 baud this is 1 + 2 = 3 ms, so 1000 bytes get 3 + 10 seconds; at
  // 115200 the quotient is 0 and 1 ms remains. The max() prevents a division by zero.
  const uint32_t ms_per_byte = 1 + 22'000 / std::max<uint32_t>(state->baud, 1);
  if (auto set = port.set_timeouts(
          {.WriteTotalTimeoutMultiplier = ms_per_byte, .WriteTotalTimeoutConstant = 10'000});
      !set) {
    return failed(set.error());
  }
  const auto written =
      port.write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!written) return failed(written.error());
  // A write that ran out of time can succeed with a smaller count, so the count has to be compared
  // as well for the exit code to tell.
  if (*written < bytes.size()) {
    fmt::print(stderr, "velto-com: sent {} of {} bytes; the device took no more in time\n",
               *written, bytes.size());
    return kExitFailed;
  }
  return kExitOk;
}

// Bytes go to stdout as they come, until `count` came or the time is up.
int RunRecv(comm::Port& port, std::optional<uint32_t> count, uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all the reads together, on a clock that changes to the system time do not
  // move.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  uint64_t received = 0;
  // Without a count only the deadline or an error ends the loop. A count of 0 ends it before any
  // read, with success.
  while (!count || received < *count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // Set anew for each read, since only the remaining time may be spent: with 5000 ms in all and
    // 1200 gone, the next read gets 3800.
    if (auto set = read_for(port, static_cast<uint32_t>(left)); !set) return failed(set.error());
    const uint64_t want = count ? *count - received : control::kTransferMax;
    // One READ moves at most kTransferMax bytes, so a count of 40000 takes at least three reads:
    // 16384, 16384 and 7232.
    const auto got =
        port.read(static_cast<uint32_t>(std::min<uint64_t>(want, control::kTransferMax)));
    if (!got) return failed(got.error());
    if (got->empty()) continue;  // the time ran out with nothing; the loop ends it
    std::fwrite(got->data(), 1, got->size(), stdout);
    // Flushed after each read so that a program on the other end of a pipe gets these bytes before
    // the next wait.
    std::fflush(stdout);
    received += got->size();
  }
  // Falling short is a failure only when a count was asked for; the bytes that did come are
  // already on stdout.
  if (count && received < *count) {
    fmt::print(stderr, "velto-com: {} of {} bytes came within {} ms\n", received, *count,
               timeout_ms);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace velto::com
