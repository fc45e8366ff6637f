// The simulated network's state: endpoints, link faults, partitions, clogs
// and datagrams in flight. Every random draw comes from the caller's network
// (or faults) stream, in a fixed order per send, so a seed replays the same
// losses and delays.
#include "platform/sim/network.h"

#include <algorithm>

namespace velto::platform::sim {

namespace {

std::pair<uint32_t, uint32_t> ordered(uint32_t a, uint32_t b) {
  return {std::min(a, b), std::max(a, b)};
}

template <typename T, size_t N>
T pick(Random& random, const T (&table)[N]) {
  return table[random.below(N)];
}

}  // namespace

// Each draw happens whether or not its fault is on, so that switching one
// fault on does not shift the rates of the others.
LinkFaults swarm_link_faults(Random& random, bool beyond_envelope) {
  constexpr double kLoss[] = {0.01, 0.05, 0.10, 0.20};
  constexpr double kDuplicate[] = {0.01, 0.05, 0.10};
  constexpr double kReorder[] = {0.01, 0.05, 0.10};
  constexpr double kSendFailure[] = {0.01, 0.05};
  constexpr double kTail[] = {0.01, 0.05};
  constexpr double kClog[] = {0.002, 0.01};
  constexpr double kPartition[] = {0.001, 0.005};
  LinkFaults f;
  const auto on = [&random] { return random.chance(0.5); };
  const bool loss = on(), duplicate = on(), reorder = on(), send_failure = on(), tail = on(),
             clog = on(), partition = on();
  const double loss_rate = pick(random, kLoss), duplicate_rate = pick(random, kDuplicate),
               reorder_rate = pick(random, kReorder), failure_rate = pick(random, kSendFailure),
               tail_rate = pick(random, kTail), clog_rate = pick(random, kClog),
               partition_rate = pick(random, kPartition);
  f.loss = loss ? loss_rate : 0;
  f.duplicate = duplicate ? duplicate_rate : 0;
  f.reorder = reorder ? reorder_rate : 0;
  f.send_failure = send_failure ? failure_rate : 0;
  f.tail_probability = tail ? tail_rate : 0;
  f.clog = clog ? clog_rate : 0;
  f.partition = partition ? partition_rate : 0;
  f.reorder_delay_100ns =
      beyond_envelope ? random.between(5'000, 1'000'000) : random.between(5'000, 30'000);
  f.tail_latency_100ns =
      beyond_envelope ? random.between(500'000, 3'000'000) : random.between(10'000, 50'000);
  f.clog_max_100ns = beyond_envelope ? 5'000'000 : 200'000;
  f.partition_max_100ns = 1'000'000;
  return f;
}

void SimNetwork::set_link_faults(uint32_t from_ip, uint32_t to_ip, const LinkFaults& faults) {
  link_faults_[{from_ip ? from_ip : host_ip_, to_ip ? to_ip : host_ip_}] = faults;
}

void SimNetwork::partition(uint32_t a_ip, uint32_t b_ip, int64_t until_100ns) {
  partitions_[ordered(a_ip ? a_ip : host_ip_, b_ip ? b_ip : host_ip_)] = until_100ns;
}

void SimNetwork::clog(uint32_t a_ip, uint32_t b_ip, int64_t until_100ns) {
  clogs_[ordered(a_ip ? a_ip : host_ip_, b_ip ? b_ip : host_ip_)] = until_100ns;
}

void SimNetwork::heal() {
  partitions_.clear();
  clogs_.clear();
  link_faults_.clear();
  default_faults_ = LinkFaults{};
}

const LinkFaults& SimNetwork::faults_for(uint32_t from_ip, uint32_t to_ip) const {
  auto it = link_faults_.find({from_ip, to_ip});
  return it == link_faults_.end() ? default_faults_ : it->second;
}

bool SimNetwork::partitioned(uint32_t a_ip, uint32_t b_ip, int64_t now_100ns) const {
  auto it = partitions_.find(ordered(a_ip, b_ip));
  return it != partitions_.end() && now_100ns < it->second;
}

bool SimNetwork::clogged(uint32_t a_ip, uint32_t b_ip, int64_t now_100ns) const {
  auto it = clogs_.find(ordered(a_ip, b_ip));
  return it != clogs_.end() && now_100ns < it->second;
}

SimNetwork::Link& SimNetwork::link(uint32_t from_ip, uint32_t to_ip) {
  auto [it, fresh] = links_.try_emplace({from_ip, to_ip});
  if (fresh) {
    it->second.id = link_ids_.size() + 1;
    link_ids_.emplace(it->second.id, it->first);
  }
  return it->second;
}

// In order on the link unless the reorder fault picks this datagram: then
// it falls behind, and the datagrams after it do not wait for it.
int64_t SimNetwork::draw_due(const LinkFaults& faults, Link& link, int64_t now_100ns,
                             Random& random) {
  int64_t latency = random.between(faults.latency_min_100ns,
                                   std::max(faults.latency_min_100ns, faults.latency_max_100ns));
  if (random.chance(faults.tail_probability)) {
    ++counters_.tail_delayed;
    latency += faults.tail_latency_100ns;
  }
  if (random.chance(faults.reorder)) {
    ++counters_.reordered;
    return now_100ns + latency + faults.reorder_delay_100ns;
  }
  link.last_due_100ns = std::max(now_100ns + latency, link.last_due_100ns);
  return link.last_due_100ns;
}

// Clogs and partitions that a swarm's fault mix starts now and then.
void SimNetwork::draw_link_events(const LinkFaults& faults, uint32_t a_ip, uint32_t b_ip,
                                  int64_t now_100ns, Random& random) {
  if (random.chance(faults.partition)) {
    partition(a_ip, b_ip,
              now_100ns + random.between(1, std::max<int64_t>(1, faults.partition_max_100ns)));
  }
  if (random.chance(faults.clog)) {
    clog(a_ip, b_ip, now_100ns + random.between(1, std::max<int64_t>(1, faults.clog_max_100ns)));
  }
}

Endpoint* SimNetwork::bind(uint32_t ip, uint16_t port) {
  for (const auto& [id, e] : endpoints_) {
    if (!e->closed && e->ip == ip && e->port == port) return nullptr;
  }
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->id = next_endpoint_id_++;
  endpoint->ip = ip;
  endpoint->port = port;
  Endpoint* raw = endpoint.get();
  endpoints_.emplace(raw->id, std::move(endpoint));
  return raw;
}

void SimNetwork::unbind(Endpoint* endpoint) {
  endpoint->closed = true;
  endpoint->queue.clear();
}

void SimNetwork::release(Endpoint* endpoint) {
  endpoints_.erase(endpoint->id);
}

Endpoint* SimNetwork::find_endpoint(uint32_t ip, uint16_t port) {
  Endpoint* wildcard = nullptr;
  for (const auto& [id, e] : endpoints_) {
    if (e->closed || e->port != port) continue;
    if (e->ip == ip) return e.get();
    if (e->ip == 0 && ip == host_ip_) wildcard = e.get();
  }
  return wildcard;
}

bool SimNetwork::join_group(Endpoint* endpoint, uint32_t group_ip) {
  if (!is_multicast(group_ip) || endpoint->closed) return false;
  endpoint->groups.insert(group_ip);
  return true;
}

// A member that closed while its copy was in flight gets nothing.
Endpoint* SimNetwork::find_member(uint64_t member_id) {
  auto it = endpoints_.find(member_id);
  return it == endpoints_.end() || it->second->closed ? nullptr : it->second.get();
}

// The unicast path draws, in this order: the send failure, the link events,
// the loss, the duplication and each copy's latency. Seeded runs depend on
// that order, so a multicast send draws the same sequence per member and
// nothing more.
std::optional<std::vector<SimNetwork::Delivery>> SimNetwork::plan_send(
    const Endpoint& from, uint32_t to_ip, uint16_t to_port, std::span<const uint8_t> bytes,
    int64_t now_100ns, Random& random) {
  const uint32_t source = source_ip(from);
  if (random.chance(faults_for(source, to_ip).send_failure)) {
    ++counters_.send_failures;
    return std::nullopt;
  }
  ++counters_.sent;
  std::vector<Delivery> deliveries;
  if (!is_multicast(to_ip)) {
    plan_over_link(from, to_ip, to_port, 0, bytes, now_100ns, random, deliveries);
    return deliveries;
  }
  // Members in the order they were bound (endpoint ids), so a seed replays
  // the same draws.
  std::vector<std::pair<uint64_t, uint32_t>> members;
  for (const auto& [id, e] : endpoints_) {
    if (!e->closed && e->port == to_port && e->groups.count(to_ip)) {
      members.emplace_back(id, source_ip(*e));
    }
  }
  if (members.empty()) ++counters_.dropped_no_endpoint;
  for (const auto& [id, member_ip] : members) {
    ++counters_.multicast_copies;
    plan_over_link(from, member_ip, to_port, id, bytes, now_100ns, random, deliveries);
  }
  return deliveries;
}

void SimNetwork::plan_over_link(const Endpoint& from, uint32_t link_to_ip, uint16_t to_port,
                                uint64_t member_id, std::span<const uint8_t> bytes,
                                int64_t now_100ns, Random& random,
                                std::vector<Delivery>& deliveries) {
  const uint32_t source = source_ip(from);
  const LinkFaults& faults = faults_for(source, link_to_ip);
  draw_link_events(faults, source, link_to_ip, now_100ns, random);
  if (partitioned(source, link_to_ip, now_100ns)) {
    ++counters_.partitioned;
    return;
  }
  if (random.chance(faults.loss)) {
    ++counters_.lost;
    return;
  }
  const int copies = random.chance(faults.duplicate) ? 2 : 1;
  if (copies == 2) ++counters_.duplicated;
  Link& on = link(source, link_to_ip);
  for (int copy = 0; copy < copies; ++copy) {
    const uint64_t id = next_delivery_id_++;
    Datagram datagram{source, from.port, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    in_flight_.emplace(id, InFlight{link_to_ip, to_port, std::move(datagram), member_id});
    deliveries.push_back({draw_due(faults, on, now_100ns, random), id});
  }
}

// A datagram that lands on a clogged link, or behind datagrams that a clog
// still holds, joins the held ones, so a clog never reorders.
SimNetwork::Landing SimNetwork::deliver(uint64_t delivery_id, int64_t now_100ns) {
  Landing landing;
  auto it = in_flight_.find(delivery_id);
  if (it == in_flight_.end()) return landing;
  InFlight flight = std::move(it->second);
  in_flight_.erase(it);
  const uint32_t source = flight.datagram.source_ip;
  const uint32_t to = flight.to_ip;
  Link& on = link(source, to);
  if (clogged(source, to, now_100ns) || !on.held.empty()) {
    ++counters_.clogged;
    on.held.push_back(std::move(flight));
    if (on.held.size() == 1) {
      auto clog = clogs_.find(ordered(source, to));
      const int64_t until = clog == clogs_.end() ? now_100ns : clog->second;
      landing.release = {on.id, std::max(now_100ns, until)};
    }
    return landing;
  }
  if (Endpoint* endpoint = land(std::move(flight), now_100ns))
    landing.endpoints.push_back(endpoint);
  return landing;
}

SimNetwork::Landing SimNetwork::release_clog(uint64_t link_id, int64_t now_100ns) {
  Landing landing;
  const auto [from, to] = link_ids_.at(link_id);
  Link& on = link(from, to);
  if (clogged(from, to, now_100ns)) {
    landing.release = {link_id, clogs_.at(ordered(from, to))};  // the clog was extended
    return landing;
  }
  while (!on.held.empty()) {
    InFlight flight = std::move(on.held.front());
    on.held.pop_front();
    if (Endpoint* endpoint = land(std::move(flight), now_100ns)) {
      landing.endpoints.push_back(endpoint);
    }
  }
  return landing;
}

// A partition is checked again on landing: what was in flight when it began
// is lost with it. A sender that no receive has named is dropped here too.
Endpoint* SimNetwork::land(InFlight flight, int64_t now_100ns) {
  if (partitioned(flight.datagram.source_ip, flight.to_ip, now_100ns)) {
    ++counters_.partitioned;
    return nullptr;
  }
  Endpoint* endpoint = flight.member_id ? find_member(flight.member_id)
                                        : find_endpoint(flight.to_ip, flight.to_port);
  if (!endpoint) {
    ++counters_.dropped_no_endpoint;
    return nullptr;
  }
  if (!endpoint->any_sender && !endpoint->named_senders.count(flight.datagram.source_ip)) {
    ++endpoint->stats.dropped_unknown_sender;
    return nullptr;
  }
  if (endpoint->queue.size() >= kQueueLimit) {
    ++counters_.dropped_queue_full;
    ++endpoint->stats.dropped_queue_full;
    return nullptr;
  }
  ++counters_.delivered;
  endpoint->queue.push_back(std::move(flight.datagram));
  return endpoint;
}

}  // namespace velto::platform::sim
