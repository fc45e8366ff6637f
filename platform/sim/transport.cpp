// The host's UDP transport on the simulated network. A transport address is
// an endpoint of the network; receives block as simulated waits, so a closed
// address wakes its receivers and virtual time runs on while they wait.
//
// Receivers that name their sender share one endpoint queue: each takes the
// first datagram from its own sender and leaves the rest, so every receiver
// sees its sender's datagrams in the order they landed. A landing wakes all
// of the endpoint's receivers, and each looks for its own.
#include <algorithm>
#include <cstring>

#include "platform/kernel/discipline.h"
#include "platform/sim/sim_kernel.h"
#include "platform/sim/sim_thread.h"

namespace velto::platform::sim {

namespace {

Endpoint* endpoint_of(TransportAddress* address) {
  return reinterpret_cast<Endpoint*>(address);
}

// The first queued datagram that a receive for sender (0: anyone) takes.
std::deque<Datagram>::iterator find_datagram(Endpoint& endpoint, uint32_t sender) {
  return std::find_if(endpoint.queue.begin(), endpoint.queue.end(),
                      [sender](const Datagram& d) { return sender == 0 || d.source_ip == sender; });
}

}  // namespace

NTSTATUS SimKernel::open_endpoint(uint32_t ip, uint16_t port, TransportAddress** address) {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "open_endpoint");
  require_passive_locked(self, "opens a transport endpoint");
  Endpoint* endpoint = network_.bind(ip, port);
  if (!endpoint) return STATUS_ADDRESS_ALREADY_EXISTS;
  // A simulated device server's socket takes datagrams from anyone; only the
  // host's transport address keeps to the senders its receives name.
  endpoint->any_sender = ip != 0;
  *address = reinterpret_cast<TransportAddress*>(endpoint);
  return STATUS_SUCCESS;
}

NTSTATUS SimKernel::join_group(TransportAddress* address, uint32_t group_ip) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "join_group");
  return network_.join_group(endpoint_of(address), group_ip) ? STATUS_SUCCESS
                                                             : STATUS_INVALID_PARAMETER;
}

NTSTATUS SimKernel::open_transport_address(uint16_t local_port, TransportAddress** address) {
  {
    Lock lock(mutex_);
    SimThread* self = enter_locked(lock, "open_transport_address");
    require_passive_locked(self, "opens a transport address");
    if (!network_.transport_available())
      return STATUS_OBJECT_NAME_NOT_FOUND;  // no "\device\udp" yet
  }
  return open_endpoint(0, local_port, address);
}

NTSTATUS SimKernel::send_datagram(TransportAddress* address, uint32_t remote_ip,
                                  uint16_t remote_port, std::span<const uint8_t> data) {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "send_datagram");
  require_can_wait_locked(self, "send_datagram");
  Endpoint* endpoint = endpoint_of(address);
  if (endpoint->closed) return STATUS_INVALID_PARAMETER;
  auto plan =
      network_.plan_send(*endpoint, remote_ip, remote_port, data, now_100ns_, network_random_);
  if (!plan) return STATUS_NETWORK_UNREACHABLE;
  for (const auto& delivery : *plan) {
    push_deadline_locked(delivery.due_100ns, Deadline::Kind::kDelivery, nullptr, delivery.id);
  }
  return STATUS_SUCCESS;
}

NTSTATUS SimKernel::receive_datagram(TransportAddress* address, uint32_t remote_ip, uint16_t,
                                     std::span<uint8_t> buffer, ReceivedDatagram* received) {
  return receive_from_sender(address, remote_ip, buffer, received, std::nullopt);
}

NTSTATUS SimKernel::receive_datagram_until(TransportAddress* address, std::span<uint8_t> buffer,
                                           ReceivedDatagram* received,
                                           std::optional<int64_t> timeout_100ns) {
  return receive_from_sender(address, 0, buffer, received, timeout_100ns);
}

// The receive proper. The sender is registered before the wait, so that
// datagrams from it that land while the receive waits are kept.
NTSTATUS SimKernel::receive_from_sender(TransportAddress* address, uint32_t sender,
                                        std::span<uint8_t> buffer, ReceivedDatagram* received,
                                        std::optional<int64_t> timeout_100ns) {
  Lock lock(mutex_);
  SimThread* self = enter_locked(lock, "receive_datagram");
  Endpoint* endpoint = endpoint_of(address);
  if (timeout_100ns != 0) require_can_wait_locked(self, "receive_datagram");
  if (sender == 0) {
    endpoint->any_sender = true;
  } else {
    endpoint->named_senders.insert(sender);
  }
  std::optional<int64_t> deadline;
  if (timeout_100ns) deadline = absolute_due_locked(*timeout_100ns);
  auto found = find_datagram(*endpoint, sender);
  while (found == endpoint->queue.end()) {
    if (endpoint->closed) return STATUS_CANCELLED;
    if (deadline && now_100ns_ >= *deadline) return STATUS_TIMEOUT;
    (void)block_locked(lock, self, WaitKind::kDatagram, endpoint, "a datagram", deadline);
    found = find_datagram(*endpoint, sender);
  }
  const Datagram& datagram = *found;
  const size_t stored = std::min(buffer.size(), datagram.bytes.size());
  if (stored > 0) std::memcpy(buffer.data(), datagram.bytes.data(), stored);
  received->length = stored;
  received->sender_ip = datagram.source_ip;
  received->sender_port = datagram.source_port;
  received->truncated = stored < datagram.bytes.size();
  if (received->truncated) ++endpoint->stats.truncated;
  endpoint->queue.erase(found);
  return STATUS_SUCCESS;
}

TransportStats SimKernel::transport_stats(TransportAddress* address) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "transport_stats");
  return endpoint_of(address)->stats;
}

void SimKernel::close_transport_address(TransportAddress* address) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "close_transport_address");
  Endpoint* endpoint = endpoint_of(address);
  network_.unbind(endpoint);
  wake_waiters_locked(WaitKind::kDatagram, endpoint, true, STATUS_CANCELLED);
}

void SimKernel::release_transport_address(TransportAddress* address) {
  Lock lock(mutex_);
  (void)enter_locked(lock, "release_transport_address");
  network_.release(endpoint_of(address));
}

}  // namespace velto::platform::sim
