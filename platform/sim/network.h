// The simulated UDP network: endpoints known by IPv4 address and port, and
// links between addresses with latency, loss, duplication, reordering,
// partitions and clogs, all drawn from the seed's network stream. It is plain
// state: the simulation kernel calls it with its runtime lock held, turns
// each planned delivery into a deadline, and wakes receivers when one lands.
//
// By default a link behaves like a LAN: a latency of 100 to 300 us, first in
// first out per direction, and now and then a slower datagram that holds the
// ones behind it back by at most a few milliseconds. The link's 4-bit
// sequence assumes that no datagram is held back behind more than 14 later
// ones, so nothing is reordered unless the reorder fault asks for it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/sim/random.h"

namespace velto::platform::sim {

struct LinkFaults {
  double loss = 0;                    // probability that a datagram is lost
  double duplicate = 0;               // probability that it arrives twice
  double reorder = 0;                 // probability that it falls behind later ones
  double send_failure = 0;            // probability that the sender's transport refuses it
  int64_t latency_min_100ns = 1'000;  // 100 us
  int64_t latency_max_100ns = 3'000;  // 300 us
  double tail_probability = 0.002;  // now and then a slower one, which the later ones queue behind
  int64_t tail_latency_100ns = 20'000;   // 2 ms more
  int64_t reorder_delay_100ns = 20'000;  // how far a reordered datagram falls behind: 2 ms
  // Per send, the chance that the link (both directions) starts a clog of
  // up to clog_max_100ns, or a partition of up to partition_max_100ns.
  double clog = 0;
  int64_t clog_max_100ns = 100'000;  // 10 ms
  double partition = 0;
  int64_t partition_max_100ns = 1'000'000;  // 100 ms
};

// A fault mix for one run, from the seed's faults stream. Each kind of fault
// (loss, duplication, reordering, send failure, tail latency, clogs,
// partitions) is on for about half the seeds, independently, at a rate drawn
// from a short table:
//   loss 1-20 %, duplication 1-10 %, reordering 1-10 % by 0.5-3 ms,
//   send failure 1-5 %, tail 1-5 % of 1-5 ms, clogs 0.2-1 % of sends for up
//   to 20 ms, partitions 0.1-0.5 % of sends for up to 100 ms.
// A clog keeps order and a partition drops, so neither holds one datagram
// back behind later ones; with these bounds a run stays inside the link's
// envelope. beyond_envelope allows tails of 50-300 ms, reordering by up to
// 100 ms and clogs of up to 500 ms, for sweeps that report rather than assert.
LinkFaults swarm_link_faults(Random& random, bool beyond_envelope = false);

struct NetworkCounters {
  uint64_t sent = 0;
  uint64_t send_failures = 0;
  uint64_t delivered = 0;
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t partitioned = 0;  // dropped by a partition, at send or on landing
  uint64_t clogged = 0;      // held back by a clog, then released in order
  uint64_t tail_delayed = 0;
  uint64_t dropped_queue_full = 0;
  uint64_t dropped_no_endpoint = 0;
  uint64_t multicast_copies = 0;  // one per group member a multicast send planned for
};

// 224.0.0.0/4: a datagram to such an address goes to the group's members.
inline bool is_multicast(uint32_t ip) {
  return (ip & 0xF0000000u) == 0xE0000000u;
}

struct Datagram {
  uint32_t source_ip = 0;
  uint16_t source_port = 0;
  std::vector<uint8_t> bytes;
};

struct Endpoint {
  uint64_t id = 0;
  uint32_t ip = 0;  // 0: every address of the host
  uint16_t port = 0;
  bool closed = false;
  std::deque<Datagram> queue;  // bounded by SimNetwork::kQueueLimit
  // Senders that a receive has named; a datagram from anyone else is dropped
  // on landing unless a receive for any sender was ever made.
  std::set<uint32_t> named_senders;
  bool any_sender = false;
  // Multicast groups the endpoint has joined: a datagram to one of them at
  // the endpoint's port lands here too.
  std::set<uint32_t> groups;
  TransportStats stats;
};

class SimNetwork {
 public:
  static constexpr size_t kQueueLimit = 256;

  explicit SimNetwork(uint32_t host_ip) : host_ip_(host_ip) {}

  // Configuration, from the test.
  void set_default_faults(const LinkFaults& faults) { default_faults_ = faults; }
  // Faults of the direction from -> to; an address of 0 stands for the host.
  void set_link_faults(uint32_t from_ip, uint32_t to_ip, const LinkFaults& faults);
  // Drops everything between a and b, both ways, until the virtual time:
  // what is sent meanwhile, and what was in flight and lands meanwhile.
  void partition(uint32_t a_ip, uint32_t b_ip, int64_t until_100ns);
  // Holds everything between a and b, both ways, until the virtual time, and
  // then delivers it in the order it would have landed.
  void clog(uint32_t a_ip, uint32_t b_ip, int64_t until_100ns);
  // Ends partitions and clogs and restores the default LAN. Datagrams that a
  // clog holds are released when that clog was due to end.
  void heal();
  // While false, opening a host transport address fails (the transport has
  // not started yet).
  void set_transport_available(bool available) { transport_available_ = available; }
  bool transport_available() const { return transport_available_; }
  const NetworkCounters& counters() const { return counters_; }
  uint32_t host_ip() const { return host_ip_; }

  // For the kernel, under its runtime lock.
  Endpoint* bind(uint32_t ip, uint16_t port);
  void unbind(Endpoint* endpoint);
  void release(Endpoint* endpoint);
  // Adds the endpoint to a multicast group; false for an address outside
  // 224.0.0.0/4 or a closed endpoint.
  bool join_group(Endpoint* endpoint, uint32_t group_ip);
  // The source address a datagram from this endpoint carries.
  uint32_t source_ip(const Endpoint& endpoint) const {
    return endpoint.ip ? endpoint.ip : host_ip_;
  }
  struct Delivery {
    int64_t due_100ns;
    uint64_t id;
  };
  // Decides the fate of one datagram: none, one or two deliveries. Returns
  // std::nullopt when the sender's transport refuses the send. A datagram
  // to a multicast group is planned once per member bound to to_port, each
  // over the link from the sender to that member, with that link's faults;
  // the transport's refusal is drawn once, from the faults of the link to
  // the group address itself.
  std::optional<std::vector<Delivery>> plan_send(const Endpoint& from, uint32_t to_ip,
                                                 uint16_t to_port, std::span<const uint8_t> bytes,
                                                 int64_t now_100ns, Random& random);
  // What landing a delivery (or releasing a clog) did: the endpoints that
  // queued a datagram, and when a clog wants release_clog called.
  struct Landing {
    std::vector<Endpoint*> endpoints;
    std::optional<std::pair<uint64_t, int64_t>> release;  // (link id, due time)
  };
  Landing deliver(uint64_t delivery_id, int64_t now_100ns);
  Landing release_clog(uint64_t link_id, int64_t now_100ns);

 private:
  struct InFlight {
    uint32_t to_ip;  // for a multicast copy, the member's address
    uint16_t to_port;
    Datagram datagram;
    uint64_t member_id = 0;  // the group member a multicast copy is for; 0: unicast
  };
  // One direction of a link.
  struct Link {
    uint64_t id = 0;
    int64_t last_due_100ns = 0;  // the latest in-order delivery planned
    std::deque<InFlight> held;   // landed during a clog, in order
  };
  using Pair = std::pair<uint32_t, uint32_t>;
  const LinkFaults& faults_for(uint32_t from_ip, uint32_t to_ip) const;
  bool partitioned(uint32_t a_ip, uint32_t b_ip, int64_t now_100ns) const;
  bool clogged(uint32_t a_ip, uint32_t b_ip, int64_t now_100ns) const;
  int64_t draw_due(const LinkFaults& faults, Link& link, int64_t now_100ns, Random& random);
  void draw_link_events(const LinkFaults& faults, uint32_t a_ip, uint32_t b_ip, int64_t now_100ns,
                        Random& random);
  Link& link(uint32_t from_ip, uint32_t to_ip);
  Endpoint* find_endpoint(uint32_t ip, uint16_t port);
  Endpoint* find_member(uint64_t member_id);
  // The part of a send after the transport took it: link events, partition,
  // loss, duplication and latency, over the link from source to link_to_ip.
  void plan_over_link(const Endpoint& from, uint32_t link_to_ip, uint16_t to_port,
                      uint64_t member_id, std::span<const uint8_t> bytes, int64_t now_100ns,
                      Random& random, std::vector<Delivery>& deliveries);
  Endpoint* land(InFlight flight, int64_t now_100ns);

  const uint32_t host_ip_;
  bool transport_available_ = true;
  LinkFaults default_faults_;
  std::map<Pair, LinkFaults> link_faults_;
  std::map<Pair, int64_t> partitions_;                       // (low, high) -> until
  std::map<Pair, int64_t> clogs_;                            // (low, high) -> until
  std::map<Pair, Link> links_;                               // (from, to)
  std::map<uint64_t, Pair> link_ids_;                        // link id -> (from, to)
  std::map<uint64_t, std::unique_ptr<Endpoint>> endpoints_;  // by id
  std::map<uint64_t, InFlight> in_flight_;                   // by delivery id
  uint64_t next_endpoint_id_ = 1;
  uint64_t next_delivery_id_ = 1;
  NetworkCounters counters_;
};

}  // namespace velto::platform::sim
