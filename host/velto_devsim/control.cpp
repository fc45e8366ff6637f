// The control commands as a table: name, arguments and handler. A line is
// split into the command word, its numbers and, for the commands that send
// bytes, the rest of the line as text with escapes. Anything a user types
// wrong is answered with "error: ..." and changes nothing.
#include "host/velto_devsim/control.h"

#include <array>
#include <charconv>
#include <string>

#include <fmt/core.h>

namespace velto::devsim {

using deviceserver::DeviceServer;
using deviceserver::SendFaultKind;

const char kControlHelp[] =
    R"(Control commands (--control: one per line on standard input; each answers
one line, "ok ..." or "error: ..."; PORT counts from 1 like --serial):
  drop N                 drop the next N datagrams the emulator sends
  duplicate N            send each of the next N datagrams twice
  delay N MS             hold each of the next N datagrams for MS milliseconds
  drop-received N        ignore the next N datagrams the emulator receives
  silent                 stop answering: ignore everything, send nothing
  answer                 answer again (resends resume)
  link-down PORT         send LINK_DOWN for an open port
  unsequenced PORT TEXT  send TEXT as unsequenced device data (1..508 bytes)
  input PORT TEXT        TEXT arrives on the serial line of an open port
  modem PORT LINES       set the device's lines (CTS 0x10, DSR 0x20, RI 0x40,
                         DCD 0x80) and report them to the host
  status                 the counters, and which ports are open
  port PORT              what the host set on a port: open=0|1, the line
                         settings (baud, baud_code, data, parity N/O/E,
                         stop, flow and mode words), dtr, rts, break (on
                         now), and counts: settings (SETTINGS messages),
                         breaks (BREAK_ONs), bytes_to_serial; lines=0xHH
                         is the modem status as reported to the host
  quit                   stop the emulator
Numbers are decimal or 0x hex. TEXT may use \n \r \t \\ and \xHH.)";

namespace {

// The most numbers any row of kCommands asks for. A command that takes a third number needs this
// raised first, because the parse loop indexes Call::numbers up to the row's count without
// checking it.
constexpr int kNumbersMax = 2;

// What a handler gets to work with. Numbers a command doesn't take stay 0, and text stays empty
// unless the row has text set, so shared code such as send_fault can read both numbers for every
// fault command.
struct Call {
  DeviceServer& server;
  int64_t now_100ns;
  std::array<uint64_t, kNumbersMax> numbers{};
  std::string text;
};

// One row of the table. The parser reads numbers and text to decide how to split the line, while
// arguments only feeds the usage message, so the two must be kept in step by hand. The handler is
// a plain function pointer, so its lambda can't capture and takes everything from Call.
struct Command {
  std::string_view name;
  std::string_view arguments;  // for error messages
  int numbers;                 // how many numbers follow the name
  bool text;                   // the rest of the line is text
  ControlReply (*run)(Call& call);
};

// An empty detail gives the bare "ok" without a trailing space; "3 bytes" gives "ok 3 bytes".
ControlReply ok(std::string detail = {}) {
  return {detail.empty() ? "ok" : "ok " + detail};
}

ControlReply error(std::string message) {
  return {"error: " + message};
}

// Shared by drop, duplicate and delay. Milliseconds become 100 ns units, so "delay 3 5" sets count
// 3 and delay 50,000. The other two leave numbers[1] at 0 and so pass no delay. parse_number caps
// both values at 0xFFFFFFFF, so the count fits its cast and the product stays well inside int64_t.
ControlReply send_fault(Call& call, SendFaultKind kind) {
  call.server.set_send_fault({.kind = kind,
                              .count = static_cast<uint32_t>(call.numbers[0]),
                              .delay_100ns = static_cast<int64_t>(call.numbers[1]) * 10'000});
  return ok();
}

// The 0-based index of a 1-based port number, or -1 past the port count.
int port_index(const Call& call) {
  // The range check is done on the unsigned 64-bit value before narrowing, so a huge number can't
  // wrap into a valid index. With 4 ports, 1 gives 0, 4 gives 3, and both 0 and 5 give -1.
  const uint64_t port = call.numbers[0];
  return port >= 1 && port <= static_cast<uint64_t>(call.server.port_count())
             ? static_cast<int>(port - 1)
             : -1;
}

// A view into call.text, not a copy: it is valid only while the Call lives, which is until the
// handler returns to run_control_command.
std::span<const uint8_t> text_bytes(const Call& call) {
  return {reinterpret_cast<const uint8_t*>(call.text.data()), call.text.size()};
}

// Builds the status reply as space-separated key=value pairs on one line, since a command is
// answered by a single line. Open ports are listed with the numbers users type: indexes 0 and 2
// open give "open=1,3", and no open port gives "open=none".
std::string counters_line(const DeviceServer& server) {
  const auto& c = server.counters();
  std::string open;
  for (int port = 0; port < server.port_count(); ++port) {
    if (!server.port_status(port).open) continue;
    open += (open.empty() ? "" : ",") + std::to_string(port + 1);
  }
  return "received=" + std::to_string(c.received) + " sent=" + std::to_string(c.sent) +
         " resent=" + std::to_string(c.resent) + " duplicates=" + std::to_string(c.duplicates) +
         " dropped_by_script=" + std::to_string(c.dropped_by_script) +
         " duplicated_by_script=" + std::to_string(c.duplicated_by_script) +
         " delayed_by_script=" + std::to_string(c.delayed_by_script) +
         " malformed=" + std::to_string(c.malformed) +
         " input_discarded=" + std::to_string(c.input_discarded) +
         " held_back=" + std::to_string(c.held_back) +
         " silent=" + (server.silent() ? "yes" : "no") + " open=" + (open.empty() ? "none" : open);
}

std::string port_line(const deviceserver::PortStatus& p) {
  std::string line = std::string("open=") + (p.open ? "1" : "0");
  // Before the host has set anything there are no settings to decode, so the fields from baud to
  // mode are left out altogether. A script must look fields up by key, not by position.
  if (p.has_settings) {
    const auto s = deviceserver::decode_settings(p.settings);
    line += fmt::format(" baud={} baud_code=0x{:X} data={} parity={} stop={} flow=0x{:04X} mode=0x{:04X}",
                        s.baud, s.baud_code, s.data_bits, s.parity, s.stop_bits, s.flow_word,
                        s.mode_word);
  }
  line += fmt::format(" dtr={} rts={} break={} settings={} breaks={} bytes_to_serial={} lines=0x{:02X}",
                      (p.modem_status & deviceserver::kModemDtr) ? 1 : 0,
                      (p.modem_status & deviceserver::kModemRts) ? 1 : 0, p.break_on ? 1 : 0,
                      p.counters.settings_messages, p.counters.breaks, p.counters.bytes_to_serial,
                      p.modem_status);
  return line;
}

// Turns numbers[0] into a checked index before calling then, so PORT has to be the first number of
// any command that goes through here. The handlers can use the index without a range check of
// their own; whether the port is open is still theirs to ask.
ControlReply with_port(Call& call, ControlReply (*then)(Call&, int)) {
  const int port = port_index(call);
  if (port < 0) {
    return error("no port " + std::to_string(call.numbers[0]) + " (ports 1.." +
                 std::to_string(call.server.port_count()) + ")");
  }
  return then(call, port);
}

// Rows are name, arguments, count of numbers, text flag and handler, in the order of Command's
// fields. Adding a command means adding a row here and its lines in kControlHelp; the parser needs
// no change unless the command takes more numbers than kNumbersMax.
const Command kCommands[] = {
    {"drop", "N", 1, false, [](Call& c) { return send_fault(c, SendFaultKind::kDrop); }},
    {"duplicate", "N", 1, false, [](Call& c) { return send_fault(c, SendFaultKind::kDuplicate); }},
    {"delay", "N MS", 2, false, [](Call& c) { return send_fault(c, SendFaultKind::kDelay); }},
    {"drop-received", "N", 1, false,
     [](Call& c) {
       c.server.drop_received(static_cast<uint32_t>(c.numbers[0]));
       return ok();
     }},
    {"silent", "", 0, false,
     [](Call& c) {
       c.server.set_silent(true);
       return ok();
     }},
    {"answer", "", 0, false,
     [](Call& c) {
       c.server.set_silent(false);
       return ok();
     }},
    {"link-down", "PORT", 1, false,
     [](Call& c) {
       return with_port(c, [](Call& c, int port) {
         return c.server.send_link_down(port, c.now_100ns) ? ok() : error("the port is not open");
       });
     }},
    {"unsequenced", "PORT TEXT", 1, true,
     [](Call& c) {
       return with_port(c, [](Call& c, int port) {
         return c.server.send_unsequenced(port, text_bytes(c), c.now_100ns)
                    ? ok()
                    : error("the port is not open, or the text is not 1..508 bytes");
       });
     }},
    {"input", "PORT TEXT", 1, true,
     [](Call& c) {
       return with_port(c, [](Call& c, int port) {
         // The reply below carries only a byte count, so a closed port is told apart here with an
         // error of its own.
         if (!c.server.port_status(port).open) return error("the port is not open");
         // The reply reports the count the server returns rather than the length of the text, so a
         // script can compare the two.
         const size_t taken = c.server.serial_input(port, text_bytes(c), c.now_100ns);
         return ok(std::to_string(taken) + " bytes");
       });
     }},
    {"modem", "PORT LINES", 2, false,
     [](Call& c) {
       return with_port(c, [](Call& c, int port) {
         c.server.set_modem_inputs(port, static_cast<uint8_t>(c.numbers[1]), c.now_100ns);
         return ok();
       });
     }},
    {"status", "", 0, false, [](Call& c) { return ok(counters_line(c.server)); }},
    {"port", "PORT", 1, false,
     [](Call& c) {
       return with_port(c, [](Call& c, int port) { return ok(port_line(c.server.port_status(port))); });
     }},
    {"quit", "", 0, false,
     [](Call&) {
       // The only handler that sets quit. The runner prints the reply first and then leaves its
       // loop.
       return ControlReply{"ok", true};
     }},
};

// Cuts the next word off the front of rest and returns it, or an empty view when only spaces are
// left. Only the space separates words; a tab counts as part of one. What remains in rest still
// begins with the space after the word, which the text commands rely on.
std::string_view next_word(std::string_view& rest) {
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  // find gives npos for the last word of a line, and min turns that into the end of the view.
  const size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// Accepts a word only if all of it is a number of at most 32 bits. "0x10" gives 16; "12a", "-1", a
// lone "0x" and the empty word of a missing argument are refused. The 32-bit limit is what lets
// handlers narrow counts to uint32_t without loss.
bool parse_number(std::string_view word, uint64_t* value) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value, base);
  return ec == std::errc() && end == word.data() + word.size() && *value <= 0xFFFFFFFFu;
}

}  // namespace

// Copies plain characters and decodes escapes in a single pass. On false, *bytes holds whatever
// was decoded before the bad escape, so callers must not use it.
bool unescape(std::string_view text, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes->push_back(text[i]);
      continue;
    }
    // Steps onto the character after the backslash; a backslash that ends the text has none and is
    // an error.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'n':
        bytes->push_back('\n');
        break;
      case 'r':
        bytes->push_back('\r');
        break;
      case 't':
        bytes->push_back('\t');
        break;
      case '\\':
        bytes->push_back('\\');
        break;
      case 'x': {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(
            text.data() + i + 1, text.data() + std::min(i + 3, text.size()), value, 16);
        // Exactly two hex digits are required. For \x41 parsing ends at i + 3 and gives 0x41; for
        // \x4 at the end of the text, or \x4g, it stops one short and the escape is refused.
        if (ec != std::errc() || end != text.data() + i + 3) return false;
        bytes->push_back(static_cast<char>(value));
        // Leaves i on the second digit, and the loop's own increment moves past it.
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Finds the row, parses its numbers, then its text, and calls the handler last, so a line that
// fails to parse never reaches the server.
ControlReply run_control_command(DeviceServer& server, std::string_view line, int64_t now_100ns) {
  std::string_view rest = line;
  const std::string_view name = next_word(rest);
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (c.name == name) command = &c;
  }
  if (!command) return error("unknown command '" + std::string(name) + "'");
  const std::string usage = "usage: " + std::string(command->name) +
                            (command->arguments.empty() ? "" : " ") +
                            std::string(command->arguments);
  Call call{server, now_100ns};
  for (int i = 0; i < command->numbers; ++i) {
    // A missing number arrives as an empty word, which parse_number refuses, so too few arguments
    // and malformed ones both get the usage line.
    if (!parse_number(next_word(rest), &call.numbers[i])) return error(usage);
  }
  if (command->text) {
    // Only one space is taken, so further ones belong to the text: "input 1  hi" with two spaces
    // sends " hi".
    if (!rest.empty()) rest.remove_prefix(1);  // the one space before the text
    if (!unescape(rest, &call.text)) return error("bad escape in the text");
  } else if (!next_word(rest).empty()) {
    return error(usage);
  }
  return command->run(call);
}

}  // namespace velto::devsim
