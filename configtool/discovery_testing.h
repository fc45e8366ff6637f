// A device server that a test plays on the simulated network, for the tests
// of discovery and of the window's search: a member of the discovery group
// at its own address that takes the query and answers as the test says.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "configtool/discovery.h"
#include "platform/sim/sim_kernel.h"
#include "platform/sim/testing.h"

namespace velto::configtool {

using Bytes = std::vector<uint8_t>;

// An answer: byte 0, four unused bytes, the name in 20 bytes, port flags.
inline Bytes answer(const std::string& name, Bytes flags = {}, uint8_t first = kDiscoveryAnswer) {
  Bytes a(41, 0);
  a[0] = first;
  for (size_t i = 0; i < name.size() && i < 20; ++i) a[5 + i] = static_cast<uint8_t>(name[i]);
  for (size_t i = 0; i < flags.size() && i < 16; ++i) a[25 + i] = flags[i];
  return a;
}

// A device server that the test plays: a member of the discovery group at
// its own address, which takes the query and answers as the test says.
class ScriptedServer {
 public:
  ScriptedServer(platform::sim::SimKernel& kernel, uint32_t ip) : kernel_(kernel) {
    EXPECT_EQ(kernel_.open_endpoint(ip, kDiscoveryServerPort, &endpoint_),
              platform::STATUS_SUCCESS);
    EXPECT_EQ(kernel_.join_group(endpoint_, kDiscoveryGroup), platform::STATUS_SUCCESS);
  }
  ~ScriptedServer() {
    kernel_.close_transport_address(endpoint_);
    kernel_.release_transport_address(endpoint_);
  }
  // The next query within a second; false when none came.
  bool take_query() {
    uint8_t buffer[16];
    platform::ReceivedDatagram d;
    if (kernel_.receive_datagram_until(endpoint_, buffer, &d, platform::relative_ms(1000)) !=
        platform::STATUS_SUCCESS)
      return false;
    EXPECT_EQ(d.length, 1u);
    EXPECT_EQ(buffer[0], kDiscoveryQuery);
    querier_ip_ = d.sender_ip;
    querier_port_ = d.sender_port;
    return true;
  }
  void send(const Bytes& bytes, std::optional<uint16_t> to_port = std::nullopt) {
    EXPECT_EQ(kernel_.send_datagram(endpoint_, querier_ip_, to_port.value_or(querier_port_), bytes),
              platform::STATUS_SUCCESS);
  }
  void sleep_ms(int64_t ms) { (void)kernel_.delay_execution_thread(platform::relative_ms(ms)); }
  uint16_t querier_port() const { return querier_port_; }

 private:
  platform::sim::SimKernel& kernel_;
  platform::TransportAddress* endpoint_ = nullptr;
  uint32_t querier_ip_ = 0;
  uint16_t querier_port_ = 0;
};

}  // namespace velto::configtool
