// The device server core as the host sees it, byte for byte: open and close
// replies, host data taken exactly once, device data one message at a time
// with its resends and sequence wrap, modem lines, the discovery reply, the
// script's faults, and input it must ignore.
#include "deviceserver/device_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace velto::deviceserver {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr Peer kHost{0x7F000001, 519};
constexpr int64_t kMs = 10'000;
constexpr uint8_t kLinesUp = kModemCts | kModemDsr | kModemDcd;

using Bytes = std::vector<uint8_t>;

Bytes message(MessageType type, uint8_t port, uint16_t length, uint8_t seq, const Bytes& payload) {
  return encode_message({.type = type, .port = port, .length = length, .seq = seq}, payload);
}

Bytes host_data(uint8_t port, uint8_t seq, const std::string& text) {
  return message(MessageType::kData, port, static_cast<uint16_t>(kHeaderBytes + text.size()), seq,
                 Bytes(text.begin(), text.end()));
}

Bytes header_only(MessageType type, uint8_t port, uint16_t length = 4, uint8_t seq = 0) {
  return message(type, port, length, seq, {});
}

std::vector<Bytes> drain(DeviceServer& server, Peer expected_to = kHost) {
  std::vector<Bytes> out;
  Outbound datagram;
  while (server.pop_outbound(datagram)) {
    EXPECT_EQ(datagram.to, expected_to);
    out.emplace_back(datagram.datagram().begin(), datagram.datagram().end());
  }
  return out;
}

Header header_of(const Bytes& datagram) {
  return decode_header(datagram).value();
}

Bytes settings_payload() {
  Bytes settings(kSettingsBytes);
  std::iota(settings.begin(), settings.end(), uint8_t{0x30});
  return settings;
}

// Opens the port and returns what the server answered.
std::vector<Bytes> open_port(DeviceServer& server, uint8_t port, int64_t now = 0) {
  server.receive(kHost, message(MessageType::kOpen, port, 22, 1, settings_payload()), now);
  return drain(server);
}

TEST(DeviceServerOpen, ReplyHasLengthThreeAndTheStartingSeqThenTheLinesUp) {
  struct Case {
    uint8_t port;
    uint8_t initial_seq;
  };
  for (const Case c : {Case{0, 1}, Case{3, 7}, Case{1, 15}}) {
    DeviceServer server({.ports = 4, .initial_device_seq = c.initial_seq});
    const auto out = open_port(server, c.port);
    const uint16_t word = static_cast<uint16_t>(kOpenReplyLength | (c.initial_seq << 12));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_THAT(out[0], ElementsAre(1, c.port, word & 0xFF, word >> 8));
    EXPECT_THAT(out[1], ElementsAre(14, c.port, kLinesUp, 0x00));
    const PortStatus status = server.port_status(c.port);
    EXPECT_TRUE(status.open);
    EXPECT_TRUE(status.has_settings);
    EXPECT_THAT(status.settings, ElementsAreArray(settings_payload()));
  }
}

TEST(DeviceServerOpen, CloseIsAnsweredWithTypeTwoAndEndsTheSession) {
  DeviceServer server({.ports = 2});
  open_port(server, 1);
  server.receive(kHost, header_only(MessageType::kClose, 1), 0);
  EXPECT_THAT(drain(server), ElementsAre(ElementsAre(2, 1, 4, 0)));
  EXPECT_FALSE(server.port_status(1).open);
  // A closed port takes no data and no serial input.
  server.receive(kHost, host_data(1, 2, "x"), 0);
  EXPECT_EQ(server.serial_input(1, Bytes{1, 2}, 0), 0u);
  EXPECT_THAT(drain(server), IsEmpty());
  EXPECT_EQ(server.counters().not_open, 1u);
  EXPECT_EQ(server.counters().input_discarded, 2u);
}

// The host's side of device data, as the port driver keeps it: an open reply
// sets the last sequence it has, the successor is taken and acknowledged, a
// repeat is acknowledged again, and after more than five others the next one
// is taken whatever its sequence. It records every new device message's
// sequence, so that a test sees one go backwards.
struct HostModel {
  uint8_t rx_seq = 0;
  int bad_seqs = 0;
  Bytes accepted;
  std::vector<uint8_t> new_seqs;  // of each device message seen for the first time

  // Takes what the server sent and answers it as the host would.
  void take(DeviceServer& server, int64_t now) {
    std::vector<uint8_t> acks;
    for (const Bytes& d : drain(server)) {
      const Header h = header_of(d);
      if (h.type == MessageType::kOpen) rx_seq = h.seq;
      if (h.type != MessageType::kSeqData) continue;
      if (new_seqs.empty() || h.seq != new_seqs.back()) new_seqs.push_back(h.seq);
      if (h.seq == (bad_seqs > 5 ? h.seq : next_seq(rx_seq))) {
        accepted.insert(accepted.end(), d.begin() + kHeaderBytes, d.end());
        rx_seq = h.seq;
        bad_seqs = 0;
        acks.push_back(h.seq);
      } else if (h.seq == rx_seq) {
        acks.push_back(h.seq);
      } else {
        ++bad_seqs;
      }
    }
    for (uint8_t seq : acks)
      server.receive(kHost, header_only(MessageType::kHostAck, 0, 4, seq), now);
  }
};

// Serial input streams to the host while OPENs arrive again from the same
// host: duplicated at once, delivered late after data flowed, twice in a
// row, or after the message in flight was lost. Every byte arrives once and
// in order, and the device's sequence only ever moves on.
TEST(DeviceServerOpen, RepeatedOpenFromTheSameHostLosesNothing) {
  struct Case {
    const char* name;
    uint8_t initial_seq;
    std::vector<int> opens_at;  // rounds that see another OPEN (a round may repeat)
    bool ack_before_open;       // the host takes the round's data before the OPEN
    bool lose_before_open;      // what the device sent in the round is lost
  };
  const std::vector<Case> cases = {
      {"duplicated, message in flight", 1, {0, 3, 7}, false, false},
      {"late, after data flowed", 1, {5}, true, false},
      {"in flight across the wrap", 14, {1, 2}, false, false},
      {"twice in a row", 3, {4, 4}, false, false},
      {"message in flight lost", 1, {2, 6}, false, true},
      {"message in flight lost, at the wrap", 13, {1}, false, true},
  };
  for (const Case& c : cases) {
    DeviceServer server({.ports = 1, .initial_device_seq = c.initial_seq});
    HostModel host;
    server.receive(kHost, message(MessageType::kOpen, 0, 22, 1, settings_payload()), 0);
    host.take(server, 0);
    Bytes input;
    int64_t now = 0;
    for (int round = 0; round < 10; ++round) {
      Bytes chunk(300 + 100 * round);
      std::iota(chunk.begin(), chunk.end(), static_cast<uint8_t>(round * 7));
      input.insert(input.end(), chunk.begin(), chunk.end());
      ASSERT_EQ(server.serial_input(0, chunk, now), chunk.size());
      if (c.ack_before_open) host.take(server, now);
      for (int at : c.opens_at) {
        if (at != round) continue;
        if (c.lose_before_open) drain(server);
        server.receive(kHost, message(MessageType::kOpen, 0, 22, 1, {}), now);
      }
      host.take(server, now);
    }
    for (int resend = 0; resend < 100 && server.port_status(0).in_flight; ++resend) {
      now += kResendInterval100ns;
      server.tick(now);
      host.take(server, now);
    }
    EXPECT_EQ(host.accepted, input) << c.name;
    for (size_t i = 1; i < host.new_seqs.size(); ++i) {
      EXPECT_EQ(host.new_seqs[i], next_seq(host.new_seqs[i - 1])) << c.name << " message " << i;
    }
  }
}

TEST(DeviceServerOpen, RepeatedOpenKeepsTheSessionTakesTheSettingsAndAnswersAgain) {
  DeviceServer server({.ports = 1});
  server.set_backing(0, std::make_unique<SinkBacking>());
  open_port(server, 0);
  server.receive(kHost, host_data(0, 2, "hi"), 0);
  server.receive(kHost, message(MessageType::kModemControl, 0, kRaiseDtr, 0, {}), 0);
  server.serial_input(0, Bytes{'a'}, 0);  // in flight with seq 2
  drain(server);
  Bytes settings(kSettingsBytes, 0x5A);
  server.receive(kHost, message(MessageType::kOpen, 0, 22, 1, settings), 0);
  // The reply carries the sequence before the one in flight; the lines as they are.
  EXPECT_THAT(drain(server),
              ElementsAre(ElementsAre(1, 0, 3, 0x10), ElementsAre(14, 0, kLinesUp | kModemDtr, 0)));
  const PortStatus status = server.port_status(0);
  EXPECT_THAT(status.settings, ElementsAreArray(settings));
  EXPECT_TRUE(status.in_flight);
  EXPECT_EQ(status.device_seq, 2);
  EXPECT_EQ(status.last_host_seq, 2);
  // The host's data of before the repeated open is still a repeat.
  server.receive(kHost, host_data(0, 2, "hi"), 0);
  EXPECT_EQ(server.port_status(0).counters.host_messages, 1u);
  EXPECT_EQ(server.counters().duplicates, 1u);
}

// A close ends the session, and so does an open from another host: either
// way the next open starts afresh, with the waiting input gone.
TEST(DeviceServerOpen, OpenAfterCloseOrFromAnotherHostStartsANewSession) {
  constexpr Peer kOtherHost{0x7F000002, 519};
  struct Case {
    const char* name;
    bool close_first;
    Peer reopener;
  };
  for (const Case c :
       {Case{"close, then open", true, kHost}, Case{"open from another host", false, kOtherHost}}) {
    DeviceServer server({.ports = 1, .initial_device_seq = 4});
    open_port(server, 0);
    server.serial_input(0, Bytes(600, 'x'), 0);  // one message in flight, 92 bytes waiting
    server.receive(kHost, header_only(MessageType::kHostAck, 0, 4, 5), 0);
    drain(server);
    if (c.close_first) server.receive(kHost, header_only(MessageType::kClose, 0), 0);
    drain(server);
    server.receive(c.reopener, message(MessageType::kOpen, 0, 22, 1, settings_payload()), 0);
    EXPECT_THAT(drain(server, c.reopener),
                ElementsAre(ElementsAre(1, 0, 3, 0x40), ElementsAre(14, 0, kLinesUp, 0)))
        << c.name;
    const PortStatus status = server.port_status(0);
    EXPECT_EQ(status.host, c.reopener) << c.name;
    EXPECT_FALSE(status.in_flight) << c.name;
    EXPECT_EQ(status.pending_bytes, 0u) << c.name;
    EXPECT_EQ(status.device_seq, 4) << c.name;
  }
}

TEST(DeviceServerHostData, RepeatIsAckedAgainButDeliveredOnce) {
  DeviceServer server({.ports = 1});
  server.set_backing(0, std::make_unique<SinkBacking>());
  open_port(server, 0);
  // seq 2, then a repeat of 2 (our ack was lost), then 3.
  const std::vector<std::pair<uint8_t, std::string>> sent = {{2, "hi"}, {2, "hi"}, {3, "yo!"}};
  for (const auto& [seq, text] : sent) {
    server.receive(kHost, host_data(0, seq, text), 0);
    EXPECT_THAT(drain(server), ElementsAre(ElementsAre(4, 0, 4, seq << 4))) << int(seq);
  }
  const PortStatus status = server.port_status(0);
  EXPECT_EQ(status.counters.host_messages, 2u);
  EXPECT_EQ(status.counters.bytes_to_serial, 5u);
  EXPECT_EQ(server.counters().duplicates, 1u);
}

// A copy of an older message that the network held back arrives after its
// successor: it is answered with the last sequence taken and not delivered.
TEST(DeviceServerHostData, AnOlderMessageArrivingLateIsNotDeliveredAgain) {
  DeviceServer server({.ports = 1});
  server.set_backing(0, std::make_unique<SinkBacking>());
  open_port(server, 0);
  for (uint8_t seq : {2, 3, 2}) server.receive(kHost, host_data(0, seq, "ab"), 0);
  EXPECT_THAT(drain(server), ElementsAre(ElementsAre(4, 0, 4, 0x20), ElementsAre(4, 0, 4, 0x30),
                                         ElementsAre(4, 0, 4, 0x30)));
  EXPECT_EQ(server.port_status(0).counters.host_messages, 2u);
  EXPECT_EQ(server.counters().stale_host_data, 1u);
}

// An OPEN from the holder that has sent data since its last OPEN, and comes
// long after it, is a new session: the host closed in between and the CLOSE
// never arrived. Without data since, however late, it is a retry whose
// earlier tries were lost, and the session goes on.
TEST(DeviceServerOpen, RetriesWithoutTrafficKeepTheSessionHoweverFarApart) {
  DeviceServer server({.ports = 1, .initial_device_seq = 4});
  open_port(server, 0);
  server.serial_input(0, Bytes(600, 'x'), 0);
  drain(server);
  for (int retry = 1; retry <= 5; ++retry) {
    server.receive(kHost, message(MessageType::kOpen, 0, 22, 1, settings_payload()),
                   retry * 8 * kRepeatOpenWindow100ns);
  }
  const PortStatus status = server.port_status(0);
  EXPECT_TRUE(status.in_flight);
  EXPECT_EQ(status.pending_bytes, 600u - kDeviceDataMax);
  EXPECT_EQ(status.device_seq, 5);
}

// An OPEN from the holder long after its last one is a new session: the host
// closed in between and the CLOSE never arrived.
TEST(DeviceServerOpen, AnOpenLongAfterTheLastFromTheSameHostStartsANewSession) {
  DeviceServer server({.ports = 1, .initial_device_seq = 4});
  server.set_backing(0, std::make_unique<SinkBacking>());
  open_port(server, 0);
  server.receive(kHost, host_data(0, 2, "hi"), 0);
  server.serial_input(0, Bytes(600, 'x'), 0);
  drain(server);
  server.receive(kHost, message(MessageType::kOpen, 0, 22, 1, settings_payload()),
                 kRepeatOpenWindow100ns);
  const PortStatus status = server.port_status(0);
  EXPECT_FALSE(status.in_flight);
  EXPECT_EQ(status.pending_bytes, 0u);
  EXPECT_EQ(status.last_host_seq, 0);
  EXPECT_EQ(status.device_seq, 4);
}

TEST(DeviceServerHostData, LoopbackEchoesAfterTheAck) {
  DeviceServer server({.ports = 1});
  open_port(server, 0);
  server.receive(kHost, host_data(0, 2, "hi"), 0);
  EXPECT_THAT(drain(server),
              ElementsAre(ElementsAre(4, 0, 4, 0x20), ElementsAre(10, 0, 6, 0x20, 'h', 'i')));
}

TEST(DeviceServerHostData, MalformedIsDroppedAndCounted) {
  const std::vector<Bytes> bad = {
      Bytes{0, 0, 5},                                       // shorter than a header
      host_data(0, 0, "x"),                                 // no sequence
      message(MessageType::kData, 0, 4, 2, {}),             // no payload
      message(MessageType::kData, 0, 9, 2, Bytes{1, 2}),    // longer than the datagram
      host_data(0, 2, std::string(kHostDataMax + 1, 'a')),  // more than 128 bytes
  };
  DeviceServer server({.ports = 1});
  open_port(server, 0);
  for (const Bytes& datagram : bad) server.receive(kHost, datagram, 0);
  EXPECT_THAT(drain(server), IsEmpty());
  EXPECT_EQ(server.counters().malformed, bad.size());
  EXPECT_EQ(server.port_status(0).last_host_seq, 0);
}

TEST(DeviceServerHostData, AckRequestIsAnsweredWithTheLastHostSeq) {
  DeviceServer server({.ports = 1});
  server.set_backing(0, std::make_unique<SinkBacking>());
  open_port(server, 0);
  server.receive(kHost, header_only(MessageType::kAckRequest, 0), 0);
  EXPECT_THAT(drain(server), ElementsAre(ElementsAre(4, 0, 4, 0x00)));  // nothing yet
  server.receive(kHost, host_data(0, 9, "z"), 0);
  drain(server);
  server.receive(kHost, header_only(MessageType::kAckRequest, 0), 0);
  EXPECT_THAT(drain(server), ElementsAre(ElementsAre(4, 0, 4, 0x90)));
}

TEST(DeviceServerDeviceData, OneInFlightResentEvery200msUntilHostAckWithItsSeq) {
  DeviceServer server({.ports = 1});
  open_port(server, 0);
  EXPECT_EQ(server.serial_input(0, Bytes{'a'}, 0), 1u);
  EXPECT_EQ(server.serial_input(0, Bytes{'b'}, 0), 1u);  // waits behind 'a'
  EXPECT_THAT(drain(server), ElementsAre(ElementsAre(10, 0, 5, 0x20, 'a')));
  EXPECT_EQ(server.next_deadline_100ns(), 200 * kMs);

  server.tick(199 * kMs);
  EXPECT_THAT(drain(server), IsEmpty());
  for (int64_t at : {200, 400, 600}) {
    server.tick(at * kMs);
    EXPECT_THAT(drain(server), ElementsAre(ElementsAre(10, 0, 5, 0x20, 'a'))) << at;
  }
  // An acknowledgement of another sequence does not release it.
  server.receive(kHost, header_only(MessageType::kHostAck, 0, 4, 3), 650 * kMs);
  EXPECT_THAT(drain(server), IsEmpty());
  server.receive(kHost, header_only(MessageType::kHostAck, 0, 4, 2), 650 * kMs);
  EXPECT_THAT(drain(server), ElementsAre(ElementsAre(10, 0, 5, 0x30, 'b')));
  EXPECT_EQ(server.next_deadline_100ns(), 850 * kMs);
  EXPECT_EQ(server.counters().resent, 3u);
  EXPECT_EQ(server.counters().stale_acks, 1u);
}

TEST(DeviceServerDeviceData, SequenceRunsFromTheStartingSeqAndWrapsFrom15To1) {
  DeviceServer server({.ports = 1, .initial_device_seq = 13});
  open_port(server, 0);
  std::vector<uint8_t> seqs;
  for (int i = 0; i < 4; ++i) {
    server.serial_input(0, Bytes{'x'}, 0);
    const auto out = drain(server);
    ASSERT_EQ(out.size(), 1u);
    seqs.push_back(header_of(out[0]).seq);
    server.receive(kHost, header_only(MessageType::kHostAck, 0, 4, seqs.back()), 0);
  }
  EXPECT_THAT(seqs, ElementsAre(14, 15, 1, 2));
}

TEST(DeviceServerDeviceData, InputIsSplitInto508ByteMessages) {
  DeviceServer server({.ports = 1});
  open_port(server, 0);
  Bytes input(1200);
  std::iota(input.begin(), input.end(), uint8_t{0});
  EXPECT_EQ(server.serial_input(0, input, 0), input.size());
  Bytes arrived;
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    const auto out = drain(server);
    ASSERT_EQ(out.size(), 1u);
    const Header header = header_of(out[0]);
    EXPECT_EQ(header.length, out[0].size());
    sizes.push_back(out[0].size());
    arrived.insert(arrived.end(), out[0].begin() + kHeaderBytes, out[0].end());
    server.receive(kHost, header_only(MessageType::kHostAck, 0, 4, header.seq), 0);
  }
  EXPECT_THAT(sizes, ElementsAre(512, 512, 4 + 1200 - 2 * 508));
  EXPECT_EQ(arrived, input);
}

// Each change of the host's lines is reported at once, in the status that
// echoes them; a command that changes nothing is not.
TEST(DeviceServerModem, ControlIsReflectedInTheReportedStatus) {
  struct Case {
    std::vector<uint16_t> commands;
    std::vector<uint8_t> reports;  // the outputs of each report
    uint8_t outputs;
  };
  const std::vector<Case> cases = {
      {{kRaiseDtr}, {kModemDtr}, kModemDtr},
      {{kRaiseRts}, {kModemRts}, kModemRts},
      {{kRaiseDtr, kRaiseRts, kLowerDtr}, {kModemDtr, kModemDtr | kModemRts, kModemRts}, kModemRts},
      {{kRaiseRts, kLowerRts}, {kModemRts, 0}, 0},
      {{kSetBoth | kModemDtr | kModemRts}, {kModemDtr | kModemRts}, kModemDtr | kModemRts},
      {{kRaiseDtr, kSetBoth | kModemRts}, {kModemDtr, kModemRts}, kModemRts},
      {{kRaiseDtr, kRaiseDtr, kLowerRts}, {kModemDtr}, kModemDtr},
  };
  for (const Case& c : cases) {
    DeviceServer server({.ports = 1});
    open_port(server, 0);
    for (uint16_t command : c.commands) {
      server.receive(kHost, message(MessageType::kModemControl, 0, command, 0, Bytes(14)), 0);
    }
    std::vector<Bytes> reports;
    for (uint8_t outputs : c.reports) reports.push_back(Bytes{14, 0, static_cast<uint8_t>(kLinesUp | outputs), 0});
    EXPECT_THAT(drain(server), ElementsAreArray(reports)) << "outputs " << int(c.outputs);
    server.set_modem_inputs(0, kModemCts | kModemRi, 0);
    EXPECT_THAT(drain(server), ElementsAre(ElementsAre(14, 0, kModemCts | kModemRi | c.outputs, 0)))
        << "outputs " << int(c.outputs);
  }
}

TEST(DeviceServerDiscovery, ReplyCarriesAddressNameAndPortFlags) {
  struct Case {
    std::string name;
    int ports;
    std::string name_field;  // the 20 bytes as they must appear
  };
  const std::vector<Case> cases = {
      {"bench", 3, std::string("bench") + std::string(15, '\0')},
      {"exactly-twenty-chars", 16, "exactly-twenty-chars"},
      {"a-name-longer-than-twenty", 1, "a-name-longer-than-t"},
  };
  const Peer querier{0xC6336401, 40000};
  for (const Case& c : cases) {
    DeviceServer server({.ports = c.ports, .name = c.name});
    server.receive_discovery(querier, Bytes{1}, 0xC0000205, 0);
    const auto out = drain(server, querier);
    ASSERT_EQ(out.size(), 1u);
    const Bytes& reply = out[0];
    ASSERT_EQ(reply.size(), 41u);
    EXPECT_THAT(Bytes(reply.begin(), reply.begin() + 5), ElementsAre(2, 192, 0, 2, 5));
    EXPECT_EQ(std::string(reply.begin() + 5, reply.begin() + 25), c.name_field);
    for (int slot = 0; slot < 16; ++slot) {
      EXPECT_EQ(reply[25 + slot], slot < c.ports ? 1 : 0) << c.name << " slot " << slot;
    }
  }
  DeviceServer server({.ports = 1});
  server.receive_discovery(querier, Bytes{2}, 0, 0);
  server.receive_discovery(querier, Bytes{1, 1}, 0, 0);
  EXPECT_THAT(drain(server, querier), IsEmpty());
  EXPECT_EQ(server.counters().malformed, 2u);
}

TEST(DeviceServerScript, DropAndDuplicateApplyToTheNextSends) {
  struct Case {
    SendFaultKind kind;
    size_t expected_sends;  // of three acks, with the fault on the first two
  };
  for (const Case c : {Case{SendFaultKind::kDrop, 1}, Case{SendFaultKind::kDuplicate, 5}}) {
    DeviceServer server({.ports = 1});
    server.set_backing(0, std::make_unique<SinkBacking>());
    open_port(server, 0);
    server.set_send_fault({.kind = c.kind, .count = 2});
    for (uint8_t seq : {2, 3, 4}) server.receive(kHost, host_data(0, seq, "d"), 0);
    EXPECT_EQ(drain(server).size(), c.expected_sends);
    // Every message was still delivered: the faults are on what is sent.
    EXPECT_EQ(server.port_status(0).counters.host_messages, 3u);
  }
}

TEST(DeviceServerScript, DelayHoldsTheNextSendsUntilDue) {
  DeviceServer server({.ports = 1});
  open_port(server, 0);
  server.set_send_fault({.kind = SendFaultKind::kDelay, .count = 1, .delay_100ns = 50 * kMs});
  server.receive(kHost, header_only(MessageType::kAckRequest, 0), 10 * kMs);
  EXPECT_THAT(drain(server), IsEmpty());
  EXPECT_EQ(server.next_deadline_100ns(), 60 * kMs);
  server.tick(59 * kMs);
  EXPECT_THAT(drain(server), IsEmpty());
  server.tick(60 * kMs);
  EXPECT_THAT(drain(server), ElementsAre(ElementsAre(4, 0, 4, 0)));
  EXPECT_EQ(server.counters().delayed_by_script, 1u);
}

TEST(DeviceServerScript, SilentIgnoresAndSendsNothingUntilItAnswersAgain) {
  DeviceServer server({.ports = 1});
  open_port(server, 0);
  server.serial_input(0, Bytes{'q'}, 0);
  drain(server);
  server.set_silent(true);
  server.receive(kHost, header_only(MessageType::kAckRequest, 0), 0);
  server.tick(200 * kMs);  // the resend is withheld too
  EXPECT_THAT(drain(server), IsEmpty());
  server.set_silent(false);
  server.tick(400 * kMs);
  EXPECT_THAT(drain(server), ElementsAre(ElementsAre(10, 0, 5, 0x20, 'q')));
  EXPECT_EQ(server.counters().ignored_silent, 1u);
  EXPECT_EQ(server.counters().withheld_silent, 1u);
}

TEST(DeviceServerScript, DroppedReceivesAreNotAnswered) {
  DeviceServer server({.ports = 1});
  server.drop_received(1);
  server.receive(kHost, message(MessageType::kOpen, 0, 22, 1, settings_payload()), 0);
  EXPECT_THAT(drain(server), IsEmpty());
  EXPECT_EQ(open_port(server, 0).size(), 2u);
  EXPECT_EQ(server.counters().dropped_by_script, 1u);
}

TEST(DeviceServerScript, LinkDownAndUnsequencedDataGoToTheHostOfAnOpenPort) {
  DeviceServer server({.ports = 2});
  EXPECT_FALSE(server.send_link_down(1, 0));
  open_port(server, 1);
  EXPECT_TRUE(server.send_link_down(1, 0));
  EXPECT_TRUE(server.send_unsequenced(1, Bytes{'o', 'k'}, 0));
  EXPECT_FALSE(server.send_unsequenced(1, Bytes(kDeviceDataMax + 1), 0));
  EXPECT_THAT(drain(server),
              ElementsAre(ElementsAre(5, 1, 4, 0), ElementsAre(0, 1, 6, 0, 'o', 'k')));
}

TEST(DeviceServerInput, UnknownPortIndexIsIgnored) {
  DeviceServer server({.ports = 2});
  for (uint8_t port : {2, 15, 255}) {
    server.receive(kHost, message(MessageType::kOpen, port, 22, 1, settings_payload()), 0);
    server.receive(kHost, host_data(port, 2, "x"), 0);
  }
  EXPECT_THAT(drain(server), IsEmpty());
  EXPECT_EQ(server.counters().unknown_port, 6u);
}

struct WakeCount {
  int calls = 0;
  static void hook(void* context) { ++static_cast<WakeCount*>(context)->calls; }
};

TEST(DeviceServerRunner, WakesOnlyWhenACallLeavesOutputOrMovesTheDeadline) {
  DeviceServer server({.ports = 1});
  WakeCount wakes;
  server.set_wake_hook(&WakeCount::hook, &wakes);
  open_port(server, 0);
  EXPECT_EQ(wakes.calls, 1);
  server.tick(0);  // nothing due
  EXPECT_EQ(wakes.calls, 1);
  server.serial_input(0, Bytes{'a'}, 0);  // loopback input: one datagram, one wake
  EXPECT_EQ(wakes.calls, 2);
}

}  // namespace
}  // namespace velto::deviceserver

namespace velto::deviceserver {
namespace {

// A loopback port whose input queue has no room for the chunk holds it back
// unacknowledged, as flow control would; the host's resend goes through once
// the queue drained.
TEST(DeviceServerFlow, ALoopbackWithoutRoomHoldsHostDataBack) {
  DeviceServer server({.ports = 1, .pending_bytes_max = 8});
  server.set_backing(0, std::make_unique<LoopbackBacking>());
  open_port(server, 0);
  server.receive(kHost, host_data(0, 2, "12345"), 0);
  auto out = drain(server);
  ASSERT_EQ(out.size(), 2u);  // the acknowledgement, then the echo in flight
  const uint8_t echo_seq = header_of(out[1]).seq;
  server.receive(kHost, host_data(0, 3, "678"), 0);  // waits behind the echo: 5 of room left
  EXPECT_EQ(drain(server).size(), 1u);
  server.receive(kHost, host_data(0, 4, "9ABCDE"), 0);
  EXPECT_THAT(drain(server), IsEmpty());
  EXPECT_EQ(server.counters().held_back, 1u);
  EXPECT_EQ(server.port_status(0).counters.bytes_to_serial, 8u);
  // The host acknowledges the echo, the waiting bytes go out, and the
  // host's resend is taken.
  server.receive(kHost, header_only(MessageType::kHostAck, 0, 4, echo_seq), 0);
  (void)drain(server);
  server.receive(kHost, host_data(0, 4, "9ABCDE"), 0);
  out = drain(server);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(header_of(out[0]).type, MessageType::kDeviceAck);
  EXPECT_EQ(header_of(out[0]).seq, 4);
  EXPECT_EQ(server.port_status(0).counters.bytes_to_serial, 14u);
}

}  // namespace
}  // namespace velto::deviceserver
