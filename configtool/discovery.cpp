// The discovery run: socket, bind, query, then waits and receives until the
// network has been quiet for 3 seconds. The quiet time is measured afresh
// for every wait, so each datagram that arrives, an answer or not, restarts
// it. The wait is cut into slices so that stop() can end a run soon without
// changing when a quiet network ends it.
#include "configtool/discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velto::configtool {

using platform::user::ReceivedFrom;
using platform::user::UdpSocket;
using platform::user::WaitResult;

namespace {

// A storm of datagrams would keep one run going for ever; this many in one
// run end it, far above what 64 servers answer.
constexpr int kDatagramsPerRunMax = 10'000;
// Every pass of a wait takes one slice of the quiet time or counts one
// error, and each error starts the quiet time again.
constexpr int kWaitPassesMax =
    (kDiscoveryWaitErrorsMax + 1) * (kDiscoveryQuietMs / kDiscoveryWaitSliceMs + 2);

}  // namespace

Discovery::Discovery(platform::user::UserServices& services, std::optional<uint32_t> interface_ip)
    : services_(services), interface_ip_(interface_ip) {}

Discovery::~Discovery() {
  stop();
}

void Discovery::start(std::function<void()> on_record) {
  stop();
  table_.ServerTableCount.store(0, std::memory_order_release);
  table_.records.fill(ServerRecord{});
  on_record_ = std::move(on_record);
  running_.store(true, std::memory_order_release);
  thread_ = services_.start_thread("discovery", [this] { DiscoveryThread(); });
  if (!thread_) running_.store(false, std::memory_order_release);
}

void Discovery::stop() {
  stop_.store(true, std::memory_order_release);
  wait();
  stop_.store(false, std::memory_order_release);
}

void Discovery::wait() {
  if (!thread_) return;
  thread_->join();
  thread_.reset();
}

// Context: the discovery thread. The socket is closed before the run is
// marked as ended, so a new run finds port 23456 free again.
void Discovery::DiscoveryThread() {
  int error = 0;
  std::unique_ptr<UdpSocket> socket = services_.open_udp_socket(&error);
  if (!socket) {
    services_.write_error("echo_srv: can't use WinSock DLL\n");
    services_.exit_process(1);
  } else {
    // A held port (an earlier run's, say) is no reason to give up: the query
    // then leaves from another port, and only the answers to 23456 are lost.
    (void)socket->bind(kDiscoveryLocalPort);
    if (send_query(*socket)) {
      for (int taken = 0; taken < kDatagramsPerRunMax && wait_for_datagram(*socket); ++taken) {
        if (take_datagram(*socket) == Collect::kEnd) break;
      }
    }
    socket.reset();
  }
  running_.store(false, std::memory_order_release);
}

bool Discovery::send_query(UdpSocket& socket) {
  if (interface_ip_) {
    if (const int error = socket.set_multicast_interface(*interface_ip_)) {
      services_.report_error("setsockopt IP_MULTICAST_IF", error);
      services_.exit_process(1);
      return false;
    }
  }
  const uint8_t query[] = {kDiscoveryQuery};
  if (const int error = socket.send_to(kDiscoveryGroup, kDiscoveryServerPort, query)) {
    services_.report_error("sendto", error);
    services_.exit_process(1);
    return false;
  }
  return true;
}

// True when a datagram waits; false when the network stayed quiet for the
// whole quiet time, when stop() asked, or when waiting keeps failing.
bool Discovery::wait_for_datagram(UdpSocket& socket) {
  int64_t quiet_until = services_.now_ms() + kDiscoveryQuietMs;
  int errors = 0;
  for (int pass = 0; pass < kWaitPassesMax; ++pass) {
    if (stop_.load(std::memory_order_acquire)) return false;
    const int64_t left = quiet_until - services_.now_ms();
    if (left <= 0) return false;
    switch (socket.wait_readable(std::min(left, kDiscoveryWaitSliceMs))) {
      case WaitResult::kReadable:
        return true;
      case WaitResult::kTimeout:
        break;
      case WaitResult::kError:
        // A failed wait is waited out again, with a fresh quiet time.
        if (++errors >= kDiscoveryWaitErrorsMax) {
          services_.write_error("discovery: waiting for answers keeps failing; search ended\n");
          return false;
        }
        quiet_until = services_.now_ms() + kDiscoveryQuietMs;
        break;
    }
  }
  return false;
}

Discovery::Collect Discovery::take_datagram(UdpSocket& socket) {
  uint8_t answer[kAnswerBytesRead];
  ReceivedFrom from;
  if (const int error = socket.receive_from(answer, from)) {
    // Readiness that vanished (a datagram dropped for its checksum, say) is
    // no failure: wait again.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return Collect::kGoOn;
    services_.report_error("recvfrom..", error);
    services_.exit_process(1);
    return Collect::kEnd;
  }
  if (from.bytes == 0 || answer[0] != kDiscoveryAnswer) return Collect::kGoOn;
  if (table_.ServerTableCount.load(std::memory_order_relaxed) >=
      static_cast<int>(kServerTableSize)) {
    return Collect::kGoOn;
  }
  store_answer(answer, std::min(from.bytes, sizeof answer), from.source_ip);
  return Collect::kGoOn;
}

// Only this thread raises the count, so the record at the count is free to
// fill; the release store makes it whole before a reader can see it.
void Discovery::store_answer(const uint8_t* answer, size_t bytes, uint32_t source_ip) {
  const int index = table_.ServerTableCount.load(std::memory_order_relaxed);
  ServerRecord& record = table_.records[static_cast<size_t>(index)];
  record = ServerRecord{};
  std::snprintf(record.address, sizeof record.address, "%u.%u.%u.%u", source_ip >> 24,
                (source_ip >> 16) & 0xFF, (source_ip >> 8) & 0xFF, source_ip & 0xFF);
  std::memcpy(record.answer, answer, std::min(bytes, kAnswerBytesKept));
  table_.ServerTableCount.store(index + 1, std::memory_order_release);
  if (on_record_) on_record_();
}

}  // namespace velto::configtool
