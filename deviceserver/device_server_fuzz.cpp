// libFuzzer target for the device server emulator's core: each input picks
// the server's options and then a run of operations (link datagrams from two
// hosts and duplicates of them, discovery queries, serial input, ticks, the script's faults and
// calls, and the runner taking datagrams out), each datagram in its own heap
// block of exactly its size. After every operation it checks what the core
// promises: every datagram it leaves is at most 512 bytes and well formed
// (a header whose type the device sends, a port it has, a Length that is the
// size for data, a sequence for sequenced data; a discovery reply of its
// fixed size), host data reaches the backing at most once per call and only
// with the successor of the last sequence taken (any, for a session's
// first), and the counters agree with what went in and out. A broken promise aborts with a message.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "deviceserver/device_server.h"

namespace velto::deviceserver {
namespace {

constexpr Peer kHosts[2] = {{0xC0000201, 519}, {0xC0000202, 519}};
constexpr Peer kQuerier{0xC6336409, 40000};

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "device server property broken: %s\n", what.c_str());
  std::abort();
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) : input_(input) {}
  bool done() const { return at_ >= input_.size(); }
  uint8_t byte() { return done() ? 0 : input_[at_++]; }
  uint16_t word() {
    const uint8_t lo = byte();
    return static_cast<uint16_t>(lo | (byte() << 8));
  }
  // An exact-size heap copy of the next n bytes (fewer at the end).
  std::unique_ptr<uint8_t[]> bytes(size_t n, size_t& got) {
    got = std::min(n, input_.size() - std::min(at_, input_.size()));
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(got, 1)]);
    for (size_t i = 0; i < got; ++i) copy[i] = input_[at_ + i];
    at_ += got;
    return copy;
  }

 private:
  std::span<const uint8_t> input_;
  size_t at_ = 0;
};

// A backing that records every delivery, and echoes it when asked to, so
// that the loopback's way back into the core is fuzzed too.
class RecordingBacking final : public PortBacking {
 public:
  explicit RecordingBacking(bool echo) : echo_(echo) {}
  std::string_view kind() const override { return echo_ ? "loopback" : "sink"; }
  void write_serial(std::span<const uint8_t> bytes, SerialReturn& line) override {
    ++deliveries;
    last.assign(bytes.begin(), bytes.end());
    if (echo_) line.serial_input(bytes);
  }
  uint64_t deliveries = 0;
  std::vector<uint8_t> last;

 private:
  const bool echo_;
};

class Harness {
 public:
  explicit Harness(Reader& in) : in_(in), options_(options(in)), server_(options_) {
    for (int p = 0; p < server_.port_count(); ++p) {
      auto backing = std::make_unique<RecordingBacking>(p % 2 == 0);
      backings_.push_back(backing.get());
      server_.set_backing(p, std::move(backing));
    }
  }

  void run() {
    while (!in_.done()) {
      step(in_.byte() % 13);
      check_state();
    }
    take_out(SIZE_MAX);
  }

 private:
  static DeviceServerOptions options(Reader& in) {
    const uint8_t a = in.byte();
    const uint8_t b = in.byte();
    return {.ports = 1 + a % kPortsMax,
            .initial_device_seq = static_cast<uint8_t>(1 + b % 15),
            .resend_interval_100ns = 1 + (a >> 4) * 500'000,
            .pending_bytes_max = size_t{64} << (b >> 6)};
  }

  int port() { return in_.byte() % server_.port_count(); }

  void step(uint8_t op) {
    now_ += in_.byte() * 10'000;  // up to 255 ms between operations
    switch (op) {
      case 0:
      case 1:
      case 2:
      case 3:
        return link_datagram();
      case 4:
        return discovery();
      case 5:
        return serial();
      case 6:
        return server_.tick(now_);
      case 7:
        return take_out(in_.byte() % 8);
      case 8:
        return fault();
      case 9:
        server_.set_silent(in_.byte() % 4 == 0);
        return;
      case 10:
        return script_call();
      case 11:
        return deliver(last_from_, last_datagram_);  // the network's duplicate
      default:
        return take_out(SIZE_MAX);
    }
  }

  void link_datagram() {
    const Peer from = kHosts[in_.byte() % 2];
    size_t size = 0;
    const auto bytes = in_.bytes(in_.word() % (kDatagramMax + 8), size);
    last_from_ = from;
    last_datagram_.assign(bytes.get(), bytes.get() + size);
    deliver(from, last_datagram_);
  }

  void deliver(const Peer& from, const std::vector<uint8_t>& datagram) {
    const size_t size = datagram.size();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(size, 1)]);
    std::copy(datagram.begin(), datagram.end(), copy.get());
    const std::span<const uint8_t> d(copy.get(), size);
    const auto header = decode_header(d);
    const bool host_data =
        header && header->type == MessageType::kData && header->port < server_.port_count();
    const int p = host_data ? header->port : 0;
    const PortStatus before = server_.port_status(p);
    ++received_;
    server_.receive(from, d, now_);
    check_delivery(d, host_data, p, before);
  }

  // Host data reaches the backing once at most, and only when it is well
  // formed, for an open port, and its sequence follows the last one taken;
  // no other port's backing sees anything.
  void check_delivery(std::span<const uint8_t> d, bool host_data, int p, const PortStatus& before) {
    for (int k = 0; k < server_.port_count(); ++k) {
      if (!(host_data && k == p) && backings_[k]->deliveries != delivered_[k])
        broken("a delivery without host data for the port");
    }
    if (!host_data) return;
    const RecordingBacking& backing = *backings_[p];
    const uint64_t delta = backing.deliveries - delivered_[p];
    delivered_[p] = backing.deliveries;
    if (delta == 0) return;
    if (delta > 1) broken("one message delivered more than once");
    const Header h = *decode_header(d);
    if (!before.open) broken("host data delivered to a closed port");
    if (h.seq == before.last_host_seq) broken("a repeated sequence delivered again");
    if (before.last_host_seq != 0 && h.seq != next_seq(before.last_host_seq))
      broken("host data delivered out of sequence");
    if (!is_valid_seq(h.seq) || h.length <= kHeaderBytes || h.length > d.size() ||
        h.length > kHeaderBytes + kHostDataMax)
      broken("malformed host data delivered");
    if (backing.last != std::vector<uint8_t>(d.begin() + kHeaderBytes, d.begin() + h.length))
      broken("the delivered bytes are not the message's payload");
    if (server_.port_status(p).last_host_seq != h.seq) broken("last_host_seq not advanced");
  }

  void discovery() {
    size_t size = 0;
    const auto bytes = in_.bytes(in_.byte() % 4, size);
    ++received_;
    server_.receive_discovery(kQuerier, {bytes.get(), size}, 0xC000020A, now_);
  }

  void serial() {
    const int p = port();
    size_t size = 0;
    const auto bytes = in_.bytes(in_.word() % 2048, size);
    const size_t room = server_.serial_input_room(p);
    const size_t taken = server_.serial_input(p, {bytes.get(), size}, now_);
    if (taken > size || taken > room)
      broken("serial input took more than it was given or had room for");
  }

  void fault() {
    const SendFaultKind kinds[] = {SendFaultKind::kNone, SendFaultKind::kDrop,
                                   SendFaultKind::kDuplicate, SendFaultKind::kDelay};
    const uint8_t k = in_.byte();
    if (k & 0x80) return server_.drop_received(k % 4);
    server_.set_send_fault({.kind = kinds[k % 4],
                            .count = in_.byte() % 16u,
                            .delay_100ns = int64_t{in_.byte()} * 20'000});
  }

  void script_call() {
    const int p = port();
    switch (in_.byte() % 3) {
      case 0:
        (void)server_.send_link_down(p, now_);
        return;
      case 1: {
        size_t size = 0;
        const auto bytes = in_.bytes(in_.word() % (kDeviceDataMax + 4), size);
        (void)server_.send_unsequenced(p, {bytes.get(), size}, now_);
        return;
      }
      default:
        server_.set_modem_inputs(p, in_.byte(), now_);
        return;
    }
  }

  void take_out(size_t count) {
    Outbound out;
    for (size_t i = 0; i < count && server_.pop_outbound(out); ++i) {
      ++popped_;
      check_outbound(out);
    }
  }

  void check_outbound(const Outbound& out) {
    const auto d = out.datagram();
    if (d.size() > kDatagramMax) broken("a datagram longer than 512 bytes");
    if (out.to == kQuerier) {
      if (d.size() != kDiscoveryReplyBytes || d[0] != kDiscoveryReply)
        broken("a bad discovery reply");
      return;
    }
    if (!(out.to == kHosts[0] || out.to == kHosts[1])) broken("a datagram to nobody who spoke");
    const auto h = decode_header(d);
    if (!h) broken("a datagram shorter than a header");
    if (h->port >= server_.port_count()) broken("a datagram for a port the server lacks");
    switch (h->type) {
      case MessageType::kSeqData:
        if (!is_valid_seq(h->seq)) broken("sequenced data without a sequence");
        [[fallthrough]];
      case MessageType::kData:
        if (h->length != d.size() || d.size() <= kHeaderBytes)
          broken("data whose Length is not its size");
        return;
      case MessageType::kOpen:
        if (h->length != kOpenReplyLength || !is_valid_seq(h->seq)) broken("a bad open reply");
        return;
      case MessageType::kClose:
      case MessageType::kDeviceAck:
      case MessageType::kLinkDown:
      case MessageType::kModemStatus:
        if (d.size() != kHeaderBytes) broken("a header-only message with bytes after it");
        return;
      default:
        broken("a message type the device does not send");
    }
  }

  void check_state() {
    const ServerCounters& c = server_.counters();
    if (c.received != received_) broken("counters.received is not the datagrams given");
    if (c.sent != popped_ + server_.outbox_size())
      broken("counters.sent is not what left the outbox");
    bool in_flight = false;
    for (int p = 0; p < server_.port_count(); ++p) {
      const PortStatus s = server_.port_status(p);
      if (s.in_flight && !s.open) broken("a message in flight on a closed port");
      if (s.pending_bytes > options_.pending_bytes_max) broken("more input held than the bound");
      if (s.counters.host_messages != backings_[p]->deliveries)
        broken("counters.host_messages is not the deliveries");
      in_flight |= s.in_flight;
    }
    if (in_flight && !server_.next_deadline_100ns())
      broken("a message in flight with no resend deadline");
  }

  Reader& in_;
  const DeviceServerOptions options_;
  DeviceServer server_;
  std::vector<RecordingBacking*> backings_;
  Peer last_from_ = kHosts[0];
  std::vector<uint8_t> last_datagram_;  // the last link datagram, for duplicates
  uint64_t delivered_[kPortsMax]{};
  uint64_t received_ = 0;
  uint64_t popped_ = 0;
  int64_t now_ = 0;
};

}  // namespace
}  // namespace velto::deviceserver

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto::deviceserver::Reader in({data, size});
  velto::deviceserver::Harness harness(in);
  harness.run();
  return 0;
}
