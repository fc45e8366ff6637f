// Builds the status from the driver's port records and the bridges, and
// renders it as a table.
#include "host/velto_host/status.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/store_layout.h"
#include "portdriver/serial/serial_types.h"

namespace velto::host {

namespace {

using nlohmann::json;
using portdriver::LinkCounters;

// Turns the driver's live port records into JSON and that JSON into a table. StatusJson visits the
// ports that exist, and port_of gathers each one's mapping, link state, counters and modem lines,
// adding a "pty" object only if the port has a bridge. StatusText takes the text back, parses it
// and formats a row per port through port_row and lines_text. The two halves share nothing but the
// key names, so a key renamed in one has to be renamed in the other.
uint64_t get(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// The link as the application sees it; a bridge that lost its server and
// is reopening the port says so first.
std::string link_state(uint16_t port_state, const PortBridge* bridge) {
  if (bridge && bridge->state() == BridgeState::kReconnecting) return "reconnecting";
  // LINK_OPEN is tested first, so a port with both bits set reads "open"; PORT_OPEN alone means
  // the port is held without a link and reads "down".
  if (port_state & portdriver::LINK_OPEN) return "open";
  if (port_state & portdriver::PORT_OPEN) return "down";
  return "closed";
}

// port_row adds up whatever stands under "dropped", so a reason added there also enters the
// table's DROPPED column.
json counters_of(const LinkCounters& c) {
  return {
      {"sent", get(c.sent)},
      {"received", get(c.received)},
      {"resent", get(c.resent)},
      {"opens_unmapped", get(c.opens_unmapped)},
      {"opens_unanswered", get(c.opens_unanswered)},
      {"send_retries", get(c.send_retries)},
      {"out_of_order", get(c.out_of_order)},
      {"repeats", get(c.repeats)},
      {"dropped",
       {{"short", get(c.dropped_short)},
        {"closed", get(c.dropped_closed)},
        {"ring_full", get(c.dropped_ring_full)},
        {"unsequenced", get(c.unsequenced_dropped)},
        {"late_copies", get(c.late_copies)},
        {"queue_full", get(c.queue_full)},
        {"stale_acks", get(c.stale_acks)},
        {"stale_open_replies", get(c.stale_open_replies)},
        {"stale_close_replies", get(c.stale_close_replies)},
        {"abandoned_chunks", get(c.abandoned_chunks)}}},
  };
}

// The lines as the device reports them, with the host's DTR and RTS that
// it echoes in the same byte.
json modem_of(uint32_t status) {
  // A status of 0x46 gives ri, rts and dtr from bits 0x40, 0x04 and 0x02, and raw 70; bits above
  // the low byte do not reach raw.
  return {{"cts", (status & portdriver::SERIAL_MSR_CTS) != 0},
          {"dsr", (status & portdriver::SERIAL_MSR_DSR) != 0},
          {"ri", (status & 0x40) != 0},
          {"dcd", (status & portdriver::SERIAL_MSR_DCD) != 0},
          {"dtr", (status & 0x02) != 0},
          {"rts", (status & 0x04) != 0},
          {"raw", status & 0xFF}};
}

// Requires ds.Ports[k] to be non-null, which StatusJson checks before the call. The round trip is
// kept in units of 100 ns, so 25,000 becomes 2.5 ms.
json port_of(const portdriver::DriverState& ds, int32_t k, const PtyPorts& ptys) {
  const std::string com = fmt::format("COM{}", ds.FirstComNumber + k);
  const PortBridge* bridge = ptys.bridge(com);
  const LinkCounters& stats = ds.LinkStats[k];
  const uint16_t state = ds.Ports[k]->PortState.load(std::memory_order_relaxed);
  json port = {
      {"com", com},
      {"server", layout::dotted_address(ds.ServerIp[k].load())},
      {"server_port", ds.RemotePort[k].load() + 1},
      {"link", link_state(state, bridge)},
      {"counters", counters_of(stats)},
      {"ack_rtt_ms", static_cast<double>(stats.ack_rtt_avg_100ns.load()) / 10'000.0},
      {"ack_rtt_samples", get(stats.ack_rtt_samples)},
      {"modem", modem_of(ds.Ports[k]->ModemStatus.load(std::memory_order_relaxed))},
  };
  // A port whose pseudo-terminal could not be made is still reported, only without this key.
  if (bridge) {
    port["pty"] = {{"path", bridge->pty().link().string()},
                   {"bridge", BridgeStateName(bridge->state())},
                   {"bytes_to_port", bridge->bytes_to_port()},
                   {"bytes_from_port", bridge->bytes_from_port()},
                   {"reconnects", bridge->reconnects()},
                   {"failure", bridge->failure()}};
  }
  return port;
}

std::string lines_text(const json& modem) {
  std::string text;
  for (const char* line : {"cts", "dsr", "ri", "dcd", "dtr", "rts"}) {
    if (!modem.value(line, false)) continue;
    if (!text.empty()) text += ' ';
    // Upper-cases by offset, which holds for the letters a to z used in these names; cts and rts
    // together give "CTS RTS".
    for (const char* c = line; *c; ++c) text += static_cast<char>(*c - 'a' + 'A');
  }
  return text.empty() ? "-" : text;
}

std::string port_row(const json& port) {
  // at() throws when the key is absent, and StatusText catches that; the plain columns use value()
  // and fall back to "?" or 0 instead.
  const json& c = port.at("counters");
  uint64_t dropped = 0;
  for (const auto& [reason, count] : c.at("dropped").items()) dropped += count.get<uint64_t>();
  return fmt::format("{:<7}{:<22}{:<13}{:>9}{:>9}{:>8}{:>9}{:>6}{:>10.2f}  {}", port.value("com", "?"),
                     fmt::format("{}:{}", port.value("server", "?"), port.value("server_port", 0)),
                     port.value("link", "?"), c.value("sent", 0u), c.value("received", 0u),
                     c.value("resent", 0u), dropped, c.value("out_of_order", 0u),
                     port.value("ack_rtt_ms", 0.0), lines_text(port.at("modem")));
}

}  // namespace

std::string StatusJson(const portdriver::DriverState& ds, const PtyPorts& ptys) {
  json ports = json::array();
  for (int32_t k = 0; k < ds.PortCount; ++k) {
    if (ds.Ports[k]) ports.push_back(port_of(ds, k, ptys));
  }
  return json{{"ports", std::move(ports)}}.dump();
}

std::string StatusText(const std::string& text) {
  // With exceptions switched off, bad text yields a discarded value, which the next check turns
  // into the message.
  const json status = json::parse(text, nullptr, false);
  if (status.is_discarded() || !status.contains("ports") || !status["ports"].is_array()) {
    return "velto-host: the daemon's status is not readable\n";
  }
  std::string out = fmt::format("{:<7}{:<22}{:<13}{:>9}{:>9}{:>8}{:>9}{:>6}{:>10}  {}\n", "PORT",
                                "SERVER", "LINK", "SENT", "RECV", "RESENT", "DROPPED", "OOO",
                                "RTT ms", "LINES");
  // Well-formed JSON can still have missing keys or wrong types further down. The rows built so
  // far are then dropped, and the message alone is returned.
  try {
    for (const json& port : status["ports"]) {
      out += port_row(port) + "\n";
      // Why a held port is not open, under its row.
      const std::string failure =
          port.contains("pty") ? port["pty"].value("failure", std::string()) : std::string();
      // Indented by seven spaces, the width of the PORT column, so that it lines up under SERVER.
      if (!failure.empty()) out += "       " + failure + "\n";
    }
  } catch (const json::exception&) {
    return "velto-host: the daemon's status is not readable\n";
  }
  return out;
}

}  // namespace velto::host
