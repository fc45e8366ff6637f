// The simulation's user-mode services. A socket is an endpoint of the
// simulated network at the tool's own address; a wait for readability is a
// receive with a time-out that keeps the datagram in a one-datagram slot
// until the socket takes it, as a real socket keeps it in its queue.
#include "platform/user/sim_services.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/assert.h"

namespace velto::platform::user {

namespace {

// Kernel times count units of 100 ns, and by the NT convention a negative value is relative to
// now: 3000 ms is passed as -30,000,000.
constexpr int64_t k100nsPerMs = 10'000;
// The most that UDP's 16-bit length field can express, so the slot takes a datagram whole and only
// receive_from cuts it.
constexpr size_t kLargestDatagram = 65'535;

int errno_of(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return 0;
    case STATUS_ADDRESS_ALREADY_EXISTS:
      return EADDRINUSE;
    case STATUS_NETWORK_UNREACHABLE:
      return ENETUNREACH;
    case STATUS_INVALID_PARAMETER:
    case STATUS_CANCELLED:
      return EBADF;
    default:
      return EIO;
  }
}

}  // namespace

// One socket, used by one simulated thread at a time.
class SimUdpSocket final : public UdpSocket {
 public:
  explicit SimUdpSocket(SimServices& services)
      : services_(services), kernel_(services.kernel_), slot_(kLargestDatagram) {}
  // address_ is null when neither bind nor a first use opened a port, and then there is nothing to
  // give back.
  ~SimUdpSocket() override {
    if (!address_) return;
    kernel_.close_transport_address(address_);
    kernel_.release_transport_address(address_);
  }

  // A socket gets one port for life: a second bind fails with EINVAL, and so does a bind after a
  // send, wait or receive has already taken an ephemeral port.
  int bind(uint16_t local_port) override {
    if (address_) return EINVAL;
    return errno_of(kernel_.open_endpoint(services_.host_ip_, local_port, &address_));
  }

  // The tool has one address, so that is the only interface there is.
  int set_multicast_interface(uint32_t local_ip) override {
    return local_ip == services_.host_ip_ ? 0 : EADDRNOTAVAIL;
  }

  int send_to(uint32_t ip, uint16_t port, std::span<const uint8_t> bytes) override {
    if (const int error = open_ephemeral()) return error;
    return errno_of(kernel_.send_datagram(address_, ip, port, bytes));
  }

  // An injected failure is used up before the port or the slot is touched, so a datagram already
  // held survives it and the next wait can still report it.
  WaitResult wait_readable(int64_t timeout_ms) override {
    if (services_.faults_.wait_errors > 0) {
      --services_.faults_.wait_errors;
      return WaitResult::kError;
    }
    if (open_ephemeral() != 0) return WaitResult::kError;
    // A held datagram answers at once without a kernel call, which also keeps take_into_slot's
    // assertion true.
    if (slot_full_) return WaitResult::kReadable;
    // Without the clamp a negative time-out would turn positive when negated, and the kernel would
    // read it as an absolute time.
    const NTSTATUS status = take_into_slot(std::max<int64_t>(0, timeout_ms));
    if (status == STATUS_SUCCESS) return WaitResult::kReadable;
    return status == STATUS_TIMEOUT ? WaitResult::kTimeout : WaitResult::kError;
  }

  int receive_from(std::span<uint8_t> buffer, ReceivedFrom& from) override {
    if (services_.faults_.receive_error != 0) return services_.faults_.receive_error;
    if (const int error = open_ephemeral()) return error;
    if (!slot_full_) {
      // With the slot empty this only polls: a zero time-out makes the receive return EAGAIN
      // instead of blocking, as a non-blocking socket would.
      const NTSTATUS status = take_into_slot(0);
      if (status == STATUS_TIMEOUT) return EAGAIN;
      if (status != STATUS_SUCCESS) return errno_of(status);
    }
    // What doesn't fit is lost, because the slot is marked empty below. An empty datagram succeeds
    // with 0 bytes and skips the copy, since an empty buffer's pointer may be null.
    from.bytes = std::min(buffer.size(), slot_datagram_.length);
    if (from.bytes > 0) std::memcpy(buffer.data(), slot_.data(), from.bytes);
    from.source_ip = slot_datagram_.sender_ip;
    from.source_port = slot_datagram_.sender_port;
    slot_full_ = false;
    return 0;
  }

 private:
  // A socket that sends or waits before any bind gets the next free port.
  int open_ephemeral() {
    if (address_) return 0;
    // The counter is wider than a port number: a uint16_t would wrap from 65535 to 0 and the loop
    // would never end.
    for (uint32_t port = SimServices::kFirstEphemeralPort; port <= 0xFFFF; ++port) {
      const NTSTATUS status =
          kernel_.open_endpoint(services_.host_ip_, static_cast<uint16_t>(port), &address_);
      // Only a port conflict moves on to the next port; success, or any other failure, ends the
      // search here.
      if (status != STATUS_ADDRESS_ALREADY_EXISTS) return errno_of(status);
    }
    return EADDRINUSE;
  }

  // Callers must have opened address_ and found the slot empty; a failed or timed-out receive
  // leaves it empty.
  NTSTATUS take_into_slot(int64_t timeout_ms) {
    VELTO_ASSERT(!slot_full_, "the slot holds one datagram at a time");
    const NTSTATUS status =
        kernel_.receive_datagram_until(address_, slot_, &slot_datagram_, -timeout_ms * k100nsPerMs);
    slot_full_ = status == STATUS_SUCCESS;
    return status;
  }

  SimServices& services_;
  sim::SimKernel& kernel_;
  TransportAddress* address_ = nullptr;
  std::vector<uint8_t> slot_;  // the datagram a wait found, until it is taken
  // Sender and length of the datagram in slot_; meaningful only while slot_full_ is set.
  ReceivedDatagram slot_datagram_;
  bool slot_full_ = false;
};

namespace {

// The running thread holds a raw pointer to this object and calls body_ through it, so the
// destructor joins before the members go.
class SimThreadHandle final : public Thread {
 public:
  SimThreadHandle(sim::SimKernel& kernel, std::string name, std::function<void()> body)
      : kernel_(kernel), name_(std::move(name)), body_(std::move(body)) {}
  ~SimThreadHandle() override { join(); }

  NTSTATUS start() { return kernel_.create_system_thread(&run, this, name_.c_str(), &thread_); }

  // Waits without limit. Clearing thread_ makes a repeated call harmless, so an explicit join
  // followed by the destructor closes the thread once.
  void join() override {
    if (!thread_) return;
    (void)kernel_.wait_for_thread(thread_, std::nullopt);
    kernel_.close_thread(thread_);
    thread_ = nullptr;
  }

 private:
  static void run(void* context) { static_cast<SimThreadHandle*>(context)->body_(); }

  sim::SimKernel& kernel_;
  const std::string name_;
  std::function<void()> body_;
  KTHREAD* thread_ = nullptr;  // open until joined
};

}  // namespace

SimServices::SimServices(sim::SimKernel& kernel, Registry& registry, uint32_t host_ip)
    : kernel_(kernel), registry_(registry), host_ip_(host_ip) {}

// Writes *error only on failure. The new socket has no port until bind or its first use.
std::unique_ptr<UdpSocket> SimServices::open_udp_socket(int* error) {
  if (faults_.open_socket_error != 0) {
    if (error) *error = faults_.open_socket_error;
    return nullptr;
  }
  return std::make_unique<SimUdpSocket>(*this);
}

void SimServices::sleep_ms(int64_t ms) {
  (void)kernel_.delay_execution_thread(-std::max<int64_t>(0, ms) * k100nsPerMs);
}

int64_t SimServices::now_ms() {
  return kernel_.query_system_time() / k100nsPerMs;
}

std::unique_ptr<Thread> SimServices::start_thread(std::string_view name,
                                                  std::function<void()> body) {
  auto thread = std::make_unique<SimThreadHandle>(kernel_, std::string(name), std::move(body));
  if (!NT_SUCCESS(thread->start())) return nullptr;
  return thread;
}

// Nothing is run. An injected failure returns before the record is made, so started_processes
// lists successful starts only.
int SimServices::start_process(const std::vector<std::string>& argv) {
  if (faults_.start_process_error != 0) return faults_.start_process_error;
  processes_.push_back(argv);
  return 0;
}

void SimServices::write_error(std::string_view text) {
  error_text_ += text;
}

// Unlike a real exit this returns to its caller, so code after it still runs; keeping the first
// code stops a later call from replacing it.
void SimServices::exit_process(int code) {
  if (!exit_code_) exit_code_ = code;
}

}  // namespace velto::platform::user
