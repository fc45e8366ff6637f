// The host kernel's UDP transport over IPv4 sockets. An address is a socket
// bound to the kernel's bind address and a local port, plus an eventfd that
// turns readable for good when the address is closed: close() does not wake a
// thread blocked in recvfrom on Linux, so the reader waits in poll() on both
// descriptors instead. Several threads may send and receive on one address at
// once.
//
// Receives are demultiplexed by sender. Each receive names a sender (or 0 for
// any) and so registers a queue for it. One receive at a time reads the
// socket, as leader: a datagram from its own sender ends its call, one from
// another registered sender goes to that sender's queue and wakes its
// receive, and one from an address nobody named is dropped and counted. When
// the reader leaves with its datagram, it hands the socket to a waiting
// receive. So one sender's datagrams reach its receiver in arrival order,
// however many threads receive on the address.
//
// The socket is bound with SO_REUSEADDR, so that a host bound to every
// address (or to 127.0.0.1) and an emulated device server bound to, say,
// 127.0.0.2 can both use the same port on one machine. Within one kernel a
// port is opened at most once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/host/host_kernel.h"
#include "platform/host/host_objects.h"
#include "platform/host/socket_address.h"

namespace velto::platform {

namespace {

using host::socket_address;

// A send interrupted by a signal is retried this many times, then reported.
constexpr int kSendAttempts = 8;

// The reader's buffer holds any IPv4 UDP datagram whole (65,507 bytes of
// payload at most), so a receive with a larger buffer never loses bytes to a
// smaller intermediate copy.
constexpr size_t kReadBufferBytes = 65'536;

// Senders one address may know. The link names one per device server; a
// receive past the bound is refused rather than growing without limit.
constexpr size_t kMaxSenders = 4'096;

NTSTATUS status_from_errno(int error) {
  switch (error) {
    case EADDRINUSE:
      return STATUS_ADDRESS_ALREADY_EXISTS;
    case ECONNREFUSED:
      return STATUS_CONNECTION_REFUSED;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return STATUS_NETWORK_UNREACHABLE;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
      return STATUS_INSUFFICIENT_RESOURCES;
    case EINVAL:
    case EMSGSIZE:
    case EADDRNOTAVAIL:
      return STATUS_INVALID_PARAMETER;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;  // a port below 1024 without the privilege for it
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Errors a read sees that concern some other datagram (an ICMP report for an
// earlier send, a readiness that went away, a signal): the read goes on.
bool receive_goes_on_after(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED ||
         error == EHOSTUNREACH || error == ENETUNREACH;
}

std::string dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

// Returns 0 with *socket_fd set, or the errno of the step that failed.
int open_bound_socket(uint32_t bind_ip, uint16_t local_port, int* socket_fd) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  const sockaddr_in local = socket_address(bind_ip, local_port);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  // Each datagram's arrival time, for round trips that leave out how long
  // it waited for the receiving thread; without it they count that wait.
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  *socket_fd = fd;
  return 0;
}

// Counts a send or receive under way, so that release can check that none is.
class CallInProgress {
 public:
  explicit CallInProgress(TransportAddress& address) : address_(address) {
    address_.calls_in_progress.fetch_add(1, std::memory_order_relaxed);
  }
  ~CallInProgress() { address_.calls_in_progress.fetch_sub(1, std::memory_order_release); }
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;

 private:
  TransportAddress& address_;
};

// Locks: the address's mutex held. The queue of ip, made on first use; null
// past kMaxSenders.
SenderQueue* register_sender_locked(TransportAddress& address, uint32_t ip) {
  auto found = address.senders.find(ip);
  if (found != address.senders.end()) return found->second.get();
  if (address.senders.size() == kMaxSenders) return nullptr;
  SenderQueue* queue =
      address.senders.emplace(ip, std::make_unique<SenderQueue>()).first->second.get();
  queue->ip = ip;
  if (ip == 0) address.any_sender = queue;
  return queue;
}

// Locks: the address's mutex held. The queue a datagram from ip belongs to:
// its own sender's, else the any-sender queue, else none.
SenderQueue* queue_for_locked(TransportAddress& address, uint32_t ip) {
  auto found = address.senders.find(ip);
  if (found != address.senders.end()) return found->second.get();
  return address.any_sender;
}

// Locks: the address's mutex held. Stores a datagram of sent_length bytes
// (bytes holds what was read of it) for the caller, cut to its buffer.
void deliver_locked(TransportAddress& address, std::span<const uint8_t> bytes, size_t sent_length,
                    uint32_t sender_ip, uint16_t sender_port, int64_t arrived_100ns,
                    std::span<uint8_t> buffer, ReceivedDatagram* received) {
  const size_t stored = std::min(bytes.size(), buffer.size());
  if (stored > 0) std::memcpy(buffer.data(), bytes.data(), stored);
  received->length = stored;
  received->sender_ip = sender_ip;
  received->sender_port = sender_port;
  received->arrived_100ns = arrived_100ns;
  received->truncated = sent_length > stored;
  if (received->truncated) ++address.stats.truncated;
}

// Locks: the address's mutex held. Blocks: never. Hands the socket to one
// receive waiting on some queue; it will find the reader gone and read, or,
// if it was woken for a datagram meanwhile, pass the socket on in turn.
void hand_over_reading_locked(TransportAddress& address) {
  for (auto& [ip, queue] : address.senders) {
    if (queue->waiting == 0) continue;
    queue->ready.notify_one();
    return;
  }
}

}  // namespace

TransportAddress::~TransportAddress() {
  if (socket_fd >= 0) ::close(socket_fd);
  if (wake_fd >= 0) ::close(wake_fd);
}

NTSTATUS HostKernel::open_transport_address(uint16_t local_port, TransportAddress** address) {
  // Context: passive. Locks: takes transport_mutex_. Blocks: never.
  *address = nullptr;
  check_passive_only("opens a transport address");
  int error = 0;
  {
    std::lock_guard guard(transport_mutex_);
    for (const auto& other : transport_addresses_) {
      // SO_REUSEADDR would let a second socket share the port; one kernel
      // opening its own port twice is refused as the system would.
      if (local_port != 0 && other->local_port == local_port) return STATUS_ADDRESS_ALREADY_EXISTS;
    }
    auto opened = std::make_unique<TransportAddress>();
    opened->local_port = local_port;
    opened->read_buffer.resize(kReadBufferBytes);
    error = open_bound_socket(options_.bind_ip, local_port, &opened->socket_fd);
    if (error == 0) opened->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (error == 0 && opened->wake_fd < 0) error = errno;
    if (error == 0) {
      transport_addresses_.push_back(std::move(opened));
      *address = transport_addresses_.back().get();
      return STATUS_SUCCESS;
    }
  }
  // The operator needs the reason (a port in use, a privileged port, a bind
  // address that is not local), which a status alone does not carry.
  debug_print("host kernel: cannot open UDP " + dotted(options_.bind_ip) + ":" +
              std::to_string(local_port) + ": " + std::system_category().message(error));
  return status_from_errno(error);
}

NTSTATUS HostKernel::send_datagram(TransportAddress* address, uint32_t remote_ip,
                                   uint16_t remote_port, std::span<const uint8_t> data) {
  // Context: any level. Locks: none. Blocks: at passive level only while the
  // socket's send buffer is full; at dispatch level a full buffer drops the
  // datagram with STATUS_INSUFFICIENT_RESOURCES instead.
  CallInProgress call(*address);
  if (address->closed.load(std::memory_order_acquire)) return STATUS_CANCELLED;
  const sockaddr_in remote = socket_address(remote_ip, remote_port);
  int flags = MSG_NOSIGNAL;
  if (current_irql() >= KIRQL::DISPATCH_LEVEL) flags |= MSG_DONTWAIT;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    const ssize_t sent = ::sendto(address->socket_fd, data.data(), data.size(), flags,
                                  reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    if (sent >= 0) {
      return static_cast<size_t>(sent) == data.size() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (errno != EINTR) return status_from_errno(errno);
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS HostKernel::receive_datagram(TransportAddress* address, uint32_t remote_ip,
                                      uint16_t /*remote_port*/, std::span<uint8_t> buffer,
                                      ReceivedDatagram* received) {
  // Context: passive. Locks: takes the address's mutex. Blocks: until a
  // datagram from remote_ip (any sender for 0) arrives or the address is
  // closed.
  check_may_wait("receive_datagram", std::nullopt);
  CallInProgress call(*address);
  *received = ReceivedDatagram{};
  std::unique_lock lock(address->mutex);
  SenderQueue* queue = register_sender_locked(*address, remote_ip);
  if (queue == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = receive_routed_locked(lock, *address, *queue, buffer, received);
  // Whoever leaves while nobody reads passes the socket on. A receive that
  // was woken for a datagram of its own may also have been the one a reader
  // handed the socket to; passing it on here keeps that hand-over from
  // being lost.
  if (!address->reading) hand_over_reading_locked(*address);
  return status;
}

NTSTATUS HostKernel::receive_routed_locked(std::unique_lock<std::mutex>& lock,
                                           TransportAddress& address, SenderQueue& queue,
                                           std::span<uint8_t> buffer, ReceivedDatagram* received) {
  // Context: passive. Locks: the address's mutex held through `lock`,
  // dropped while reading the socket or waiting. Blocks: as receive_datagram.
  // The loop turns only when something happened: a datagram was read or
  // queued, the reader stepped down, or the address closed.
  for (;;) {
    if (address.closed.load(std::memory_order_acquire)) return STATUS_CANCELLED;
    if (queue.count > 0) {
      QueuedDatagram& oldest = queue.ring[queue.head];
      deliver_locked(address, oldest.bytes, oldest.sent_length, oldest.sender_ip,
                     oldest.sender_port, oldest.arrived_100ns, buffer, received);
      queue.head = (queue.head + 1) % kSenderQueueDepth;
      --queue.count;
      return STATUS_SUCCESS;
    }
    if (address.reading) {
      ++queue.waiting;
      queue.ready.wait(lock);
      --queue.waiting;
      continue;
    }
    address.reading = true;
    lock.unlock();
    const SocketRead read = read_socket(address);
    lock.lock();
    address.reading = false;
    if (read.status != STATUS_SUCCESS) return read.status;
    if (route_locked(address, read, queue, buffer, received)) return STATUS_SUCCESS;
  }
}

bool HostKernel::route_locked(TransportAddress& address, const SocketRead& read, SenderQueue& own,
                              std::span<uint8_t> buffer, ReceivedDatagram* received) {
  // Context: passive, the reader just stepped down. Locks: the address's
  // mutex held. Blocks: never. True when the datagram was the reader's own
  // and is now in its buffer. The reader's queue was empty when it began to
  // read, and only the reader fills queues, so its own datagram is also the
  // oldest one for it.
  const std::span<const uint8_t> bytes(address.read_buffer.data(),
                                       std::min(read.sent_length, address.read_buffer.size()));
  SenderQueue* target = queue_for_locked(address, read.sender_ip);
  if (target == &own) {
    if (own.count != 0) fail("a reader's own queue filled while it read");
    deliver_locked(address, bytes, read.sent_length, read.sender_ip, read.sender_port,
                   read.arrived_100ns, buffer, received);
    return true;
  }
  if (target == nullptr) {
    ++address.stats.dropped_unknown_sender;
    return false;
  }
  if (target->count == kSenderQueueDepth) {
    ++address.stats.dropped_queue_full;
    return false;
  }
  QueuedDatagram& slot = target->ring[(target->head + target->count) % kSenderQueueDepth];
  slot.bytes.assign(bytes.begin(), bytes.end());
  slot.sent_length = read.sent_length;
  slot.sender_ip = read.sender_ip;
  slot.sender_port = read.sender_port;
  slot.arrived_100ns = read.arrived_100ns;
  ++target->count;
  target->ready.notify_one();
  return false;
}

HostKernel::SocketRead HostKernel::read_socket(TransportAddress& address) {
  // Context: passive, as the address's only reader. Locks: none (the read
  // buffer is the reader's). Blocks: until a datagram arrives or the address
  // is closed; the loop turns only when a descriptor changed or a signal came.
  SocketRead read;
  for (;;) {
    // A datagram already waiting is taken at once: the poll is only for an
    // empty socket, and for the close that ends the wait.
    if (address.closed.load(std::memory_order_acquire)) {
      read.status = STATUS_CANCELLED;
      return read;
    }
    if (take_datagram(address, read)) return read;
    pollfd fds[2] = {{address.socket_fd, POLLIN, 0}, {address.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read.status = status_from_errno(errno);
      return read;
    }
    if (fds[1].revents != 0) {
      read.status = STATUS_CANCELLED;
      return read;
    }
    if ((fds[0].revents & POLLNVAL) != 0) fail("receive_datagram on a released transport address");
  }
}

bool HostKernel::take_datagram(TransportAddress& address, SocketRead& read) {
  // Context: passive, as the address's only reader. Locks: none. Blocks:
  // never. True with a datagram, or with a status for an error that ends
  // the receive; false when the socket is empty (or an error a receive
  // outlives, such as a refusal reported for an earlier send).
  sockaddr_in sender{};
  iovec data{address.read_buffer.data(), address.read_buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_TRUNC: the result is the datagram's length as sent, even when that
  // is more than the buffer took.
  const ssize_t got = ::recvmsg(address.socket_fd, &message, MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0) {
    if (receive_goes_on_after(errno)) return false;
    read.status = status_from_errno(errno);
    return true;
  }
  read.sent_length = static_cast<size_t>(got);
  read.sender_ip = ntohl(sender.sin_addr.s_addr);
  read.sender_port = ntohs(sender.sin_port);
  read.arrived_100ns = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    read.arrived_100ns = arrival_on_our_clock(stamp);
  }
  return true;
}

int64_t HostKernel::arrival_on_our_clock(const timespec& stamp) {
  // The stamp is on the wall clock; how long ago it was is the same on
  // ours. A stamp from the future (the wall clock was set back) or from
  // long ago (set forward) says nothing: the datagram arrived "now".
  constexpr int64_t kLongAgo100ns = 10'000'000;  // 1 s
  timespec wall{};
  (void)::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t ago_100ns =
      (wall.tv_sec - stamp.tv_sec) * 10'000'000 + (wall.tv_nsec - stamp.tv_nsec) / 100;
  const int64_t now = query_system_time();
  if (ago_100ns < 0 || ago_100ns > kLongAgo100ns) return now;
  return now - ago_100ns;
}

void HostKernel::close_transport_address(TransportAddress* address) {
  // Context: any level. Locks: takes the address's mutex. Blocks: never.
  // Closing twice is harmless. The eventfd wakes the reader out of poll();
  // the notifications, made under the mutex after `closed` is set, reach
  // every receive waiting on a queue, which checks `closed` under the same
  // mutex before it waits.
  if (address->closed.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  // Cannot fail: the counter is far from its limit and the descriptor is ours.
  if (::write(address->wake_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    fail("close_transport_address could not wake the receivers");
  }
  std::lock_guard guard(address->mutex);
  for (auto& [ip, queue] : address->senders) queue->ready.notify_all();
}

void HostKernel::release_transport_address(TransportAddress* address) {
  // Context: passive. Locks: takes transport_mutex_. Blocks: never.
  if (!address->closed.load(std::memory_order_acquire)) {
    fail("release_transport_address of an address that is still open");
  }
  if (address->calls_in_progress.load(std::memory_order_acquire) != 0) {
    fail("release_transport_address while a send or receive is still under way");
  }
  std::lock_guard guard(transport_mutex_);
  auto it = std::find_if(transport_addresses_.begin(), transport_addresses_.end(),
                         [address](const auto& open) { return open.get() == address; });
  if (it == transport_addresses_.end()) fail("release_transport_address of an unknown address");
  transport_addresses_.erase(it);
}

size_t HostKernel::open_transport_addresses() {
  std::lock_guard guard(transport_mutex_);
  return transport_addresses_.size();
}

void HostKernel::close_all_transport_addresses() {
  // Context: passive, from the destructor. Locks: takes transport_mutex_.
  // Blocks: never. Every thread has ended, so no call is under way.
  std::lock_guard guard(transport_mutex_);
  transport_addresses_.clear();
}

TransportStats HostKernel::transport_stats(TransportAddress* address) {
  // Context: any level. Locks: takes the address's mutex. Blocks: never.
  std::lock_guard guard(address->mutex);
  return address->stats;
}

size_t HostKernel::named_senders(TransportAddress* address) {
  std::lock_guard guard(address->mutex);
  return address->senders.size();
}

}  // namespace velto::platform
