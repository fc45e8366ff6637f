// The floor of any UDP stop-and-wait design: a client sends one request
// datagram (a 4-byte header and its payload) and waits for a short
// acknowledgement before it sends the next, as the device link does with
// one chunk in flight per port. `serve` answers every request with an
// acknowledgement that carries the request's sequence; `send` moves payload
// until a byte count or a time limit is reached, whichever comes first, and
// prints one JSON line with the payload it moved, the wall-clock time and
// its own CPU time. scripts/bench reads the server's CPU time from /proc, so
// that both ends of the exchange are counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeaderBytes = 4;
constexpr size_t kDatagramMax = 4096;
constexpr uint8_t kTypeData = 1;
constexpr uint8_t kTypeAck = 2;
// A request whose acknowledgement has not come within this time is sent
// again; on loopback that only happens when the machine is very busy.
constexpr int kResendAfterMs = 200;
// A request sent this many times without an answer ends the run: the
// server is gone, and waiting longer measures nothing.
constexpr int kSendsPerRequestMax = 25;

using Clock = std::chrono::steady_clock;

struct ServeOptions {
  std::string bind_address = "127.0.0.1";
  int port = 5190;
  int ack_bytes = 4;
  int idle_exit_s = 60;
};

struct SendOptions {
  std::string to_address = "127.0.0.1";
  int port = 5190;
  int request_bytes = 132;
  int ack_bytes = 4;
  int64_t bytes_max = 16 << 20;
  double seconds_max = 3.0;
};

// What one `send` run moved and what it cost the client.
struct SendResult {
  int64_t payload_bytes = 0;
  int64_t requests = 0;
  int64_t resends = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  bool server_lost = false;
};

std::optional<sockaddr_in> parse_address(const std::string& text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

// The header as the device link lays it out: type, port index, and a
// 16-bit word holding a 12-bit length and a 4-bit sequence.
void write_header(uint8_t* out, uint8_t type, size_t payload_bytes, unsigned sequence) {
  const uint16_t word = static_cast<uint16_t>((payload_bytes & 0x0FFF) | ((sequence & 0xF) << 12));
  out[0] = type;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(word >> 8);
  out[3] = static_cast<uint8_t>(word & 0xFF);
}

unsigned header_sequence(const uint8_t* in) { return (in[2] >> 4) & 0xF; }

double cpu_seconds_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "udp_stop_and_wait: %s\n", message.c_str());
  return 1;
}

// Answers every data request with an acknowledgement of the same sequence
// until no request has come for idle_exit_s (or a signal ends it).
int serve(const ServeOptions& options) {
  const auto address = parse_address(options.bind_address, options.port);
  if (!address) return fail("--bind: not an IPv4 address: " + options.bind_address);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail("cannot bind " + options.bind_address + ": " + std::strerror(errno));
  }
  std::printf("ready %s:%d\n", options.bind_address.c_str(), options.port);
  std::fflush(stdout);
  std::array<uint8_t, kDatagramMax> request{};
  std::array<uint8_t, kDatagramMax> ack{};
  const size_t ack_bytes = static_cast<size_t>(options.ack_bytes);
  for (;;) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, options.idle_exit_s * 1000);
    if (polled == 0) return 0;
    if (polled < 0 && errno == EINTR) continue;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t n = ::recvfrom(fd, request.data(), request.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n < static_cast<ssize_t>(kHeaderBytes) || request[0] != kTypeData) continue;
    write_header(ack.data(), kTypeAck, ack_bytes - kHeaderBytes, header_sequence(request.data()));
    (void)::sendto(fd, ack.data(), ack_bytes, 0, reinterpret_cast<const sockaddr*>(&peer),
                   peer_length);
  }
}

// Waits for the acknowledgement of `sequence`, skipping stale ones; false
// when none came within the resend time.
bool await_ack(int fd, unsigned sequence) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(kResendAfterMs);
  std::array<uint8_t, kDatagramMax> ack{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, ack.data(), ack.size(), 0);
    if (n >= static_cast<ssize_t>(kHeaderBytes) && ack[0] == kTypeAck &&
        header_sequence(ack.data()) == sequence) {
      return true;
    }
  }
}

// Sends one request until it is acknowledged; false when the server never
// answered.
bool exchange(int fd, std::vector<uint8_t>& request, unsigned sequence, SendResult& result) {
  write_header(request.data(), kTypeData, request.size() - kHeaderBytes, sequence);
  for (int send = 0; send < kSendsPerRequestMax; ++send) {
    if (send > 0) ++result.resends;
    if (::send(fd, request.data(), request.size(), 0) < 0 && errno != EINTR &&
        errno != ENOBUFS && errno != ECONNREFUSED) {
      return false;
    }
    if (await_ack(fd, sequence)) return true;
  }
  return false;
}

SendResult run_sender(int fd, const SendOptions& options) {
  std::vector<uint8_t> request(static_cast<size_t>(options.request_bytes));
  for (size_t i = kHeaderBytes; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i);
  const size_t payload_bytes = request.size() - kHeaderBytes;
  SendResult result;
  const double cpu_start = cpu_seconds_now();
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(options.seconds_max);
  unsigned sequence = 0;
  // Bounded twice: by the byte count and by the time limit, the clock being
  // read every 64 requests so that reading it costs nothing measurable.
  while (result.payload_bytes < options.bytes_max) {
    if ((result.requests & 63) == 0 && Clock::now() >= deadline) break;
    if (!exchange(fd, request, sequence, result)) {
      result.server_lost = true;
      break;
    }
    sequence = (sequence + 1) & 0xF;
    ++result.requests;
    result.payload_bytes += static_cast<int64_t>(payload_bytes);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = cpu_seconds_now() - cpu_start;
  return result;
}

int send(const SendOptions& options) {
  const auto address = parse_address(options.to_address, options.port);
  if (!address) return fail("--to: not an IPv4 address: " + options.to_address);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail("cannot reach " + options.to_address + ": " + std::strerror(errno));
  }
  const SendResult result = run_sender(fd, options);
  std::printf(
      "{\"request_bytes\": %d, \"ack_bytes\": %d, \"payload_bytes\": %lld, \"requests\": %lld, "
      "\"resends\": %lld, \"seconds\": %.6f, \"cpu_seconds\": %.6f, \"server_lost\": %s}\n",
      options.request_bytes, options.ack_bytes, static_cast<long long>(result.payload_bytes),
      static_cast<long long>(result.requests), static_cast<long long>(result.resends),
      result.seconds, result.cpu_seconds, result.server_lost ? "true" : "false");
  return result.server_lost ? 1 : 0;
}

void add_serve_options(CLI::App& command, ServeOptions& options) {
  command.add_option("--bind", options.bind_address, "IPv4 address to answer on")
      ->capture_default_str();
  command.add_option("--port", options.port, "UDP port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  command.add_option("--ack-bytes", options.ack_bytes, "size of an acknowledgement datagram")
      ->check(CLI::Range(static_cast<int>(kHeaderBytes), static_cast<int>(kDatagramMax)))
      ->capture_default_str();
  command.add_option("--idle-exit-s", options.idle_exit_s, "exit after this long without requests")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
}

void add_send_options(CLI::App& command, SendOptions& options) {
  command.add_option("--to", options.to_address, "IPv4 address of the server")
      ->capture_default_str();
  command.add_option("--port", options.port, "UDP port of the server")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  command.add_option("--request-bytes", options.request_bytes, "size of a request datagram")
      ->check(CLI::Range(static_cast<int>(kHeaderBytes) + 1, static_cast<int>(kDatagramMax)))
      ->capture_default_str();
  command.add_option("--ack-bytes", options.ack_bytes, "size the server's acknowledgements have")
      ->check(CLI::Range(static_cast<int>(kHeaderBytes), static_cast<int>(kDatagramMax)))
      ->capture_default_str();
  command.add_option("--bytes", options.bytes_max, "stop after this much payload")
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40))
      ->capture_default_str();
  command.add_option("--seconds", options.seconds_max, "stop after this long")
      ->check(CLI::Range(0.01, 3600.0))
      ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"UDP stop-and-wait on loopback: one request in flight, each acknowledged"};
  app.require_subcommand(1);
  ServeOptions serve_options;
  SendOptions send_options;
  auto* serve_command = app.add_subcommand("serve", "acknowledge every request");
  add_serve_options(*serve_command, serve_options);
  auto* send_command = app.add_subcommand("send", "send requests one at a time; print JSON");
  add_send_options(*send_command, send_options);
  CLI11_PARSE(app, argc, argv);
  if (serve_command->parsed()) return serve(serve_options);
  return send(send_options);
}
