// Inputs for the inbound checker that look like device traffic: mostly
// well-formed datagrams (sequenced data in order, repeats, gaps, unsequenced
// data, open and close replies, acknowledgement requests, modem status) to
// mapped, shadowed, closed and unknown ports, with lies in the Length field,
// short datagrams and stray bytes mixed in, while the read engine drains the
// rings at a pace drawn per input. The property test runs them; the fuzz
// target mixes them into its mutations, since a ring fills only after
// thousands of bytes in sequence, which blind mutation seldom builds.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sim/random.h"
#include "portdriver/link/inbound_checker.h"

namespace velto::portdriver::inbound_check {

using platform::sim::Random;

using platform::sim::Random;
// Where a generated datagram claims to come from: a sender index (into
// kSenders) and a port byte. Mapped ports, the shadowed one, a port without
// a record, an unmapped port byte and a stranger.
struct Target {
  uint8_t sender;
  uint8_t port_byte;
};
inline constexpr Target kTargets[] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 255},
                                      {1, 3}, {0, 7}, {2, 0}, {3, 1}};
inline constexpr size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

// The pace of one run, drawn once per input, so that some runs fill rings
// and queues and others keep them nearly empty.
struct Pace {
  double read_chance;
  double drain_chance;
  double time_chance;  // time passes, and held acknowledgements go
  double lie_chance;
  size_t payload_max;
};

class InputGenerator {
 public:
  explicit InputGenerator(uint64_t seed) : random_(seed) {
    pace_ = {.read_chance = 0.3 * static_cast<double>(random_.below(3)) / 2,
             .drain_chance = 0.1 * static_cast<double>(random_.below(3)) / 2,
             .time_chance = 0.04 * static_cast<double>(random_.below(3)) / 2,
             .lie_chance = random_.chance(0.5) ? 0.0 : 0.05,
             .payload_max = random_.chance(0.5) ? kMaxReceivedDatagram - kHeaderBytes : 40};
    for (uint8_t& seq : seqs_) seq = 1;  // where an open leaves the host
  }

  std::vector<uint8_t> input() {
    std::vector<uint8_t> out;
    // A few long runs, so that queues can fill between two drains.
    const int64_t ops = random_.chance(0.05) ? 600 : random_.between(1, 150);
    for (int64_t i = 0; i < ops; ++i) add_op(out);
    return out;
  }

 private:
  void add_op(std::vector<uint8_t>& out) {
    if (random_.chance(pace_.read_chance)) {
      out.insert(out.end(), {10, byte(kPorts), byte(256), byte(20)});
    } else if (random_.chance(pace_.drain_chance)) {
      out.push_back(14);
    } else if (random_.chance(pace_.time_chance)) {
      out.insert(out.end(), {15, byte(30)});
    } else if (random_.chance(0.01)) {
      out.insert(out.end(), {13, byte(kPorts)});
    } else {
      add_datagram(out);
    }
  }

  uint8_t byte(uint64_t bound) { return static_cast<uint8_t>(random_.below(bound)); }

  // Mostly the next sequence of the target, sometimes a repeat or any.
  uint8_t sequence(size_t target) {
    const uint64_t r = random_.below(100);
    if (r < 85) seqs_[target] = seqs_[target] >= 15 ? 1 : seqs_[target] + 1;
    if (r >= 93) return byte(16);
    return seqs_[target];
  }

  uint8_t message_type() {
    constexpr uint8_t kTypes[] = {LINK_MSG_SEQ_DATA,    LINK_MSG_DATA,        LINK_MSG_OPEN,
                                  LINK_MSG_CLOSE,       LINK_MSG_DEVICE_ACK,  LINK_MSG_LINK_DOWN,
                                  LINK_MSG_ACK_REQUEST, LINK_MSG_MODEM_STATUS};
    constexpr uint8_t kWeights[] = {55, 15, 4, 1, 5, 1, 6, 5};  // and 8 for any byte
    uint64_t r = random_.below(100);
    for (size_t i = 0; i < sizeof kTypes; ++i) {
      if (r < kWeights[i]) return kTypes[i];
      r -= kWeights[i];
    }
    return byte(256);
  }

  void add_datagram(std::vector<uint8_t>& out) {
    // Most traffic goes to the three targets that match an open port.
    constexpr size_t kBusy[] = {0, 1, 3};
    const size_t target =
        random_.chance(0.8) ? kBusy[random_.below(3)] : random_.below(kTargetCount);
    const uint8_t type = message_type();
    std::vector<uint8_t> payload(random_.below(pace_.payload_max + 1));
    for (uint8_t& b : payload) b = byte(256);
    uint16_t length = static_cast<uint16_t>(kHeaderBytes + payload.size());
    if (type == LINK_MSG_OPEN && random_.chance(0.9)) length = kOpenReplyLength;
    if (type == LINK_MSG_MODEM_STATUS || random_.chance(pace_.lie_chance))
      length = static_cast<uint16_t>(random_.below(0x1000));
    const uint8_t seq = type == LINK_MSG_SEQ_DATA ? sequence(target) : byte(16);
    std::vector<uint8_t> d = {type, kTargets[target].port_byte, static_cast<uint8_t>(length & 0xFF),
                              static_cast<uint8_t>((length >> 8) | (seq << 4))};
    d.insert(d.end(), payload.begin(), payload.end());
    if (random_.chance(0.02)) d.resize(random_.below(kHeaderBytes));
    out.insert(out.end(), {byte(10), kTargets[target].sender, static_cast<uint8_t>(d.size() & 0xFF),
                           static_cast<uint8_t>(d.size() >> 8)});
    out.insert(out.end(), d.begin(), d.end());
  }

  Random random_;
  Pace pace_{};
  uint8_t seqs_[kTargetCount]{};
};

}  // namespace velto::portdriver::inbound_check
