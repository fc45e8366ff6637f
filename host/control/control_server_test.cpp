// The control socket on the host kernel, against a port driver of the test's
// own that counts every request it is sent: what is not well formed never
// reaches it, many requests stay outstanding at once and each can be
// cancelled, a connection's end closes its handles, one client's garbage
// leaves the others working, the bounds hold, and an attached handle rides
// on the session a fake broker lends. The suite's name starts with "Host"
// so that the ThreadSanitizer pass runs it.
#include "host/control/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/comm/comm.h"
#include "host/control/protocol.h"
#include "host/control/raw_client_testing.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel/rtl.h"
#include "platform/store/store.h"
#include "portdriver/serial/serial_types.h"
#include "tests/devsim_process.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace portdriver;
using Bytes = std::vector<uint8_t>;
using velto::testing::eventually;

template <typename T>
std::span<const uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

// --- the test's driver --------------------------------------------------------
// "\Device\fake0" linked as COM5: one open at a time (a second open gets
// STATUS_FILES_OPEN, as the port driver answers); a read and
// IOCTL_SERIAL_WAIT_ON_MASK wait (under the cancel spin lock) until a write
// hands them bytes, a cancel or the cleanup; any other control request
// completes at once with its output filled with 0xA5.

struct FakePort {
  LIST_ENTRY waiting;  // under the cancel spin lock
  std::atomic<bool> open{false};
  std::atomic<int> reads{0}, writes{0}, controls{0}, cleanups{0}, closes{0};
  std::atomic<uint32_t> last_code{0};
};

FakePort& fake(DEVICE_OBJECT* device) {
  return *static_cast<FakePort*>(device->DeviceExtension);
}
Kernel& kernel_of(DEVICE_OBJECT* device) {
  return *device->DriverObject->kernel;
}
NTSTATUS complete(DEVICE_OBJECT* device, IRP* irp, NTSTATUS status, uintptr_t information) {
  irp->IoStatus = {status, information};
  kernel_of(device).complete_request(irp, IO_NO_INCREMENT);
  return status;
}

// Context: the cancel spin lock held, released here.
void cancel_waiting(DEVICE_OBJECT* device, IRP* irp) {
  (void)remove_entry_list(irp->ListEntry);
  kernel_of(device).release_cancel_spin_lock(irp->CancelIrql);
  (void)complete(device, irp, STATUS_CANCELLED, 0);
}

IRP* take_waiting(DEVICE_OBJECT* device) {
  Kernel& kernel = kernel_of(device);
  FakePort& f = fake(device);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  IRP* taken = nullptr;
  while (!taken && !is_list_empty(f.waiting)) {
    IRP* irp = irp_from_list_entry(remove_head_list(f.waiting));
    if (irp->CancelRoutine.exchange(nullptr) != nullptr)
      taken = irp;
    else
      initialize_list_head(irp->ListEntry);  // its cancel routine unlinks it
  }
  kernel.release_cancel_spin_lock(irql);
  return taken;
}

NTSTATUS queue_waiting(DEVICE_OBJECT* device, IRP* irp) {
  Kernel& kernel = kernel_of(device);
  const KIRQL irql = kernel.acquire_cancel_spin_lock();
  irp->PendingReturned = true;
  irp->CancelRoutine = cancel_waiting;
  insert_tail_list(fake(device).waiting, irp->ListEntry);
  kernel.release_cancel_spin_lock(irql);
  return STATUS_PENDING;
}

NTSTATUS control(DEVICE_OBJECT* device, IRP* irp) {
  FakePort& f = fake(device);
  const auto& p = irp->Parameters.DeviceIoControl;
  ++f.controls;
  f.last_code = p.IoControlCode;
  if (p.IoControlCode == IOCTL_SERIAL_WAIT_ON_MASK) return queue_waiting(device, irp);
  if (p.OutputBufferLength > 0) std::memset(irp->SystemBuffer, 0xA5, p.OutputBufferLength);
  return complete(device, irp, STATUS_SUCCESS, p.OutputBufferLength);
}

NTSTATUS dispatch(DEVICE_OBJECT* device, IRP* irp) {
  FakePort& f = fake(device);
  switch (irp->MajorFunction) {
    case IRP_MJ::CREATE:
      return complete(device, irp, f.open.exchange(true) ? STATUS_FILES_OPEN : STATUS_SUCCESS, 0);
    case IRP_MJ::READ:
      ++f.reads;
      return queue_waiting(device, irp);
    case IRP_MJ::WRITE: {
      ++f.writes;
      const uint32_t n = irp->Parameters.Write.Length;
      if (IRP* read = take_waiting(device)) {
        const uint32_t copied = std::min(n, read->Parameters.Read.Length);
        std::memcpy(read->SystemBuffer, irp->SystemBuffer, copied);
        (void)complete(device, read, STATUS_SUCCESS, copied);
      }
      return complete(device, irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ::DEVICE_CONTROL:
      return control(device, irp);
    case IRP_MJ::CLEANUP:
      ++f.cleanups;
      while (IRP* waiting = take_waiting(device))
        (void)complete(device, waiting, STATUS_CANCELLED, 0);
      return complete(device, irp, STATUS_SUCCESS, 0);
    case IRP_MJ::CLOSE:
      ++f.closes;
      f.open = false;
      return complete(device, irp, STATUS_SUCCESS, 0);
    default:
      return complete(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

void fake_unload(DRIVER_OBJECT* driver) {
  UNICODE_STRING link;
  init_unicode_string(link, u"\\DosDevices\\COM5");
  (void)driver->kernel->delete_symbolic_link(link);
  driver->kernel->delete_device(driver->DeviceObject);
}

NTSTATUS fake_entry(DRIVER_OBJECT* driver, const UNICODE_STRING*) {
  Kernel& kernel = *driver->kernel;
  UNICODE_STRING name, link;
  init_unicode_string(name, u"\\Device\\fake0");
  init_unicode_string(link, u"\\DosDevices\\COM5");
  DEVICE_OBJECT* device = nullptr;
  const NTSTATUS status = create_device_with_extension<FakePort>(
      kernel, driver, &name, DEVICE_TYPE::FILE_DEVICE_SERIAL_PORT, 0, false, &device);
  if (!NT_SUCCESS(status)) return status;
  initialize_list_head(fake(device).waiting);
  for (IRP_MJ major : {IRP_MJ::CREATE, IRP_MJ::READ, IRP_MJ::WRITE, IRP_MJ::DEVICE_CONTROL,
                       IRP_MJ::CLEANUP, IRP_MJ::CLOSE}) {
    driver->MajorFunction[static_cast<size_t>(major)] = dispatch;
  }
  driver->DriverUnload = fake_unload;
  return kernel.create_symbolic_link(link, name);
}

// Lends the handle the test holds as a pseudo-terminal's session would,
// and records what it is asked beyond that (the connection's thread asks).
class FakeBroker : public SessionBroker {
 public:
  static constexpr uint64_t kTerminal = 0x88'0004;  // COM5's "pseudo-terminal"
  bool with_session(std::u16string_view com_name,
                    const std::function<void(FileHandle*)>& fn) override {
    ++asked;
    if (!session.load() || com_name != u"COM5") return false;
    fn(session.load());
    return true;
  }
  std::optional<std::u16string> port_of_terminal(uint64_t device) override {
    if (device != kTerminal) return std::nullopt;
    return u"COM5";
  }
  NTSTATUS set_line_control(std::u16string_view, const SERIAL_LINE_CONTROL& given) override {
    line = given;
    return held();
  }
  std::optional<SERIAL_LINE_CONTROL> line_control(std::u16string_view) override {
    if (!session.load()) return std::nullopt;
    return line;
  }
  NTSTATUS purge(std::u16string_view, uint32_t flags) override {
    purged = flags;
    return held();
  }
  NTSTATUS drain(std::u16string_view, std::chrono::milliseconds wait) override {
    ++drains;
    drain_wait = wait;
    return held();
  }
  std::optional<LineEvents> line_events(std::u16string_view, uint32_t mask,
                                        const host::LineCounts& since,
                                        std::chrono::milliseconds wait) override {
    if (!session.load()) return std::nullopt;
    line_mask = mask;
    line_since = since;
    line_wait = wait;
    return LineEvents{{1, 2, 3, 4}, 5, 6};
  }
  NTSTATUS held() const { return session.load() ? STATUS_SUCCESS : STATUS_FILE_CLOSED; }

  std::atomic<FileHandle*> session{nullptr};
  std::atomic<int> asked{0};
  std::optional<SERIAL_LINE_CONTROL> line;
  std::optional<uint32_t> purged;
  int drains = 0;
  std::chrono::milliseconds drain_wait{0};
  uint32_t line_mask = 0;
  host::LineCounts line_since;
  std::chrono::milliseconds line_wait{0};
};

// --- the rig --------------------------------------------------------------------

class HostControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = kernel_.load_driver(u"fake", u"", fake_entry, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    dir_ = fs::temp_directory_path() / ("control-server-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    start_server();
  }
  void TearDown() override {
    server_.reset();
    EXPECT_FALSE(fs::exists(dir_ / kSocketName)) << "the socket file outlived the server";
    if (held_) (void)io_.close(held_);
    EXPECT_EQ(io_.open_handles(), 0u);
    EXPECT_EQ(io_.held_requests(), 0u);
    kernel_.unload_driver(driver_);
    fs::remove_all(dir_);
  }
  void start_server() {
    server_ = std::make_unique<ControlServer>(
        io_, dir_ / kSocketName, [this] { return status_text_; }, &broker_);
    ASSERT_EQ(server_->problem(), "");
  }
  FakePort& port() { return fake(driver_->DeviceObject); }
  std::unique_ptr<comm::Port> open_port() {
    auto opened = comm::Port::open("COM5", dir_);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().text);
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  store::Store store_ = store::Store::open(":memory:");
  HostKernel kernel_{store_};
  IoManager io_{kernel_};
  DRIVER_OBJECT* driver_ = nullptr;
  fs::path dir_;
  FakeBroker broker_;
  FileHandle* held_ = nullptr;  // the "pseudo-terminal's session"
  std::string status_text_ = "{\"ports\":[]}";  // set before the server starts
  std::unique_ptr<ControlServer> server_;
};

// The status of a daemon with 256 ports is longer than any other reply; it
// comes whole.
TEST_F(HostControlServer, TheStatusOfManyPortsComesWhole) {
  server_.reset();
  status_text_ = "{\"ports\":[";
  for (int k = 0; k < 256; ++k) status_text_ += (k ? ",\"" : "\"") + std::string(600, 'x') + "\"";
  status_text_ += "]}";
  start_server();
  const auto status = comm::query_status(dir_);
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_EQ(*status, status_text_);
}

Bytes body(uint32_t id, Kind kind, uint32_t handle, const Bytes& payload) {
  Bytes out;
  PutU32(out, id);
  out.insert(out.end(), {static_cast<uint8_t>(kind), 0, 0, 0});
  PutU32(out, handle);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST_F(HostControlServer, RequestsThatAreNotWellFormedGetErrorsAndNeverReachTheDriver) {
  RawClient client(dir_ / kSocketName);
  ASSERT_TRUE(client.connected());
  const uint32_t h = client.open("COM5");
  ASSERT_NE(h, 0u);
  Bytes baud_code;
  PutU32(baud_code, IOCTL_SERIAL_SET_BAUD_RATE);
  PutU32(baud_code, 0);
  struct Case {
    const char* what;
    Bytes body;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"unknown kind", body(10, static_cast<Kind>(77), h, {}), STATUS_INVALID_DEVICE_REQUEST},
      {"unknown handle", body(11, Kind::kRead, h + 1, {4, 0, 0, 0}), STATUS_INVALID_HANDLE},
      {"oversized read", body(12, Kind::kRead, h, {0, 0, 1, 0}), STATUS_INVALID_PARAMETER},
      {"unknown code", body(13, Kind::kDeviceControl, h, {0x84, 0, 0x1B, 0, 0, 0, 0, 0}),
       STATUS_INVALID_DEVICE_REQUEST},
      {"short baud rate",
       body(14, Kind::kDeviceControl, h,
            [&] {
              Bytes b = baud_code;
              b.push_back(1);
              return b;
            }()),
       STATUS_INVALID_PARAMETER},
      {"CREATE of a path", body(15, Kind::kCreate, 0, {'.', '.', '/', 'x'}),
       STATUS_INVALID_PARAMETER},
      {"cancel of nothing", body(16, Kind::kCancel, 0, {99, 0, 0, 0}), STATUS_NOT_FOUND},
      // A pseudo-terminal's bridge keeps line counts, for its program only.
      {"line events on an own handle", body(17, Kind::kLineEvents, h, Bytes(24, 0)),
       STATUS_INVALID_DEVICE_REQUEST},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send_body(c.body)) << c.what;
    const std::optional<Reply> r = client.reply();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->id, GetU32(c.body, 0)) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
  EXPECT_EQ(port().reads + port().writes + port().controls, 0);
  EXPECT_EQ(port().cleanups, 0) << "a refused request ended the handle";

  // A frame length out of bounds: the framing is lost, the connection ends,
  // and with it the handle.
  ASSERT_TRUE(client.send_bytes({0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}));
  const std::optional<Reply> r = client.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0u);
  EXPECT_EQ(client.reply(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return port().closes.load() == 1; }));
  EXPECT_EQ(port().reads + port().writes + port().controls, 0);
}

TEST_F(HostControlServer, ManyRequestsStayOutstandingAndEachCanBeCancelled) {
  auto com = open_port();
  ASSERT_TRUE(com);
  std::vector<comm::Operation> reads;
  for (int i = 0; i < 4; ++i) reads.push_back(com->start_read(8));
  comm::Operation wait = com->start_wait_event();
  ASSERT_TRUE(eventually([&] { return port().reads.load() == 4 && port().controls.load() == 1; }));
  // Control requests still pass while those wait.
  const auto modem = com->modem_status();
  ASSERT_TRUE(modem.ok()) << modem.error().text;
  EXPECT_EQ(*modem, 0xA5A5A5A5u);

  ASSERT_EQ(com->cancel(reads[2]).ok(), true);
  EXPECT_EQ(reads[2].wait()->status, STATUS_CANCELLED);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(com->write(hello).ok());
  const auto first = reads[0].wait();
  EXPECT_EQ(first->status, STATUS_SUCCESS);
  EXPECT_EQ(first->data, hello);
  EXPECT_EQ(reads[1].wait(std::chrono::milliseconds(0)), std::nullopt);
  const auto cancelled = com->cancel(wait);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(wait.wait()->status, STATUS_CANCELLED);
  // A completed request is no longer outstanding: cancelling it finds nothing.
  EXPECT_EQ(*com->cancel(reads[0]), false);
  com.reset();  // its close ends the two reads left
  EXPECT_EQ(reads[1].wait()->status, STATUS_CANCELLED);
  EXPECT_EQ(port().cleanups, 1);
}

// The threads of this process (the server runs in it).
size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"),
                                           fs::directory_iterator()));
}

TEST_F(HostControlServer, OutstandingRequestsAndConnectionsAreBounded) {
  auto com = open_port();
  ASSERT_TRUE(com);
  ASSERT_TRUE(com->modem_status().ok());
  const size_t threads_before = thread_count();
  std::vector<comm::Operation> reads;
  for (uint32_t i = 0; i < kOutstandingMax; ++i) reads.push_back(com->start_read(1));
  ASSERT_TRUE(eventually([&] { return port().reads.load() == static_cast<int>(kOutstandingMax); }));
  // A request the driver holds holds no thread of the server.
  EXPECT_EQ(thread_count(), threads_before);
  const comm::Operation beyond = com->start_read(1);
  const auto refused = beyond.wait(std::chrono::seconds(10));
  ASSERT_TRUE(refused) << "a request beyond the bound was taken";
  EXPECT_EQ(refused->status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(port().reads.load(), static_cast<int>(kOutstandingMax));
  // A cancel is not one more outstanding request; it makes room for one.
  ASSERT_TRUE(*com->cancel(reads[0]));
  EXPECT_EQ(reads[0].wait()->status, STATUS_CANCELLED);

  std::vector<std::unique_ptr<RawClient>> clients;
  while (clients.size() + 1 < kClientsMax) {
    clients.push_back(std::make_unique<RawClient>(dir_ / kSocketName));
  }
  ASSERT_TRUE(eventually([&] { return server_->clients() == kClientsMax; }));
  RawClient one_too_many(dir_ / kSocketName);
  const std::optional<Reply> refusal = one_too_many.reply();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->id, 0u);
  EXPECT_EQ(refusal->status, STATUS_INSUFFICIENT_RESOURCES);
  // The ones served go on.
  EXPECT_TRUE(com->modem_status().ok());
  clients.clear();
  ASSERT_TRUE(eventually([&] { return server_->clients() == 1; }));
  RawClient welcome(dir_ / kSocketName);
  welcome.send(Request{.id = 5, .kind = Kind::kStatus});
  const std::optional<Reply> status = welcome.reply();
  ASSERT_TRUE(status);
  EXPECT_EQ(std::string(status->data.begin(), status->data.end()), "{\"ports\":[]}");
}

TEST_F(HostControlServer, AClientsDisconnectClosesItsHandlesAndEndsItsRequests) {
  {
    RawClient client(dir_ / kSocketName);
    const uint32_t h = client.open("COM5");
    ASSERT_NE(h, 0u);
    client.send(Request{.id = 2, .kind = Kind::kRead, .handle = h, .length = 16});
    client.send(Request{.id = 3,
                        .kind = Kind::kDeviceControl,
                        .handle = h,
                        .code = IOCTL_SERIAL_WAIT_ON_MASK,
                        .output_capacity = 4});
    ASSERT_TRUE(
        eventually([&] { return port().reads.load() == 1 && port().controls.load() == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return port().closes.load() == 1; }));
  EXPECT_EQ(port().cleanups, 1);
  ASSERT_TRUE(eventually([&] { return io_.held_requests() == 0 && server_->clients() == 0; }));
  // The port is free again for the next client.
  auto com = open_port();
  EXPECT_TRUE(com);
}

TEST_F(HostControlServer, GarbageFromOneClientLeavesAnotherWorking) {
  auto com = open_port();
  ASSERT_TRUE(com);
  comm::Operation read = com->start_read(3);
  // Bounded: a few hundred frames of noise, each a fresh connection once
  // the framing breaks.
  uint32_t seed = 12345;
  for (int round = 0; round < 20; ++round) {
    RawClient noise(dir_ / kSocketName);
    for (int frame = 0; frame < 10; ++frame) {
      Bytes bytes;
      for (int i = 0; i < 40; ++i) {
        seed = seed * 1103515245 + 12345;
        bytes.push_back(static_cast<uint8_t>(seed >> 16));
      }
      // A plausible length, so that some frames parse as far as their kind.
      if (frame % 2 == 0) bytes[0] = 36, bytes[1] = bytes[2] = bytes[3] = 0;
      (void)noise.send_bytes(bytes);  // the server may have closed it already
      ASSERT_TRUE(com->modem_status().ok());
    }
  }
  ASSERT_TRUE(com->write(Bytes{'a', 'b', 'c'}).ok());
  EXPECT_EQ(read.wait()->data, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(port().cleanups, 0);
}

TEST_F(HostControlServer, AnAttachedHandleRunsControlRequestsOnTheLentSession) {
  ASSERT_EQ(io_.open(u"COM5", 0, &held_), STATUS_SUCCESS);
  broker_.session = held_;
  auto com = open_port();
  ASSERT_TRUE(com);
  EXPECT_TRUE(com->attached());
  ASSERT_TRUE(com->escape(comm::Escape::kSetDtr).ok());
  EXPECT_EQ(port().last_code.load(), IOCTL_SERIAL_SET_DTR);
  ASSERT_TRUE(com->modem_status().ok());
  const int controls = port().controls.load();

  // What belongs to the session's data path is refused, and not sent.
  std::vector<std::pair<const char*, comm::Status>> refused;
  refused.emplace_back("SET_TIMEOUTS", com->set_timeouts({}));
  refused.emplace_back("SET_WAIT_MASK", com->set_mask(SERIAL_EV_RXCHAR));
  const auto wait = com->wait_event();
  const auto read = com->read(4);
  const auto write = com->write(Bytes{1});
  for (const auto& [what, status] : refused) {
    ASSERT_FALSE(status.ok()) << what;
    EXPECT_EQ(status.error().status, STATUS_ACCESS_DENIED) << what;
  }
  for (const comm::Error* e : {&wait.error(), &read.error(), &write.error()}) {
    EXPECT_EQ(e->status, STATUS_ACCESS_DENIED);
  }
  EXPECT_EQ(port().controls.load(), controls);
  EXPECT_EQ(port().reads + port().writes, 0);

  // What only the holder's bridge can do goes to the broker, not the driver:
  // a purge of what the bridge holds, a drain of the holder's output, and a
  // line control that lasts the hold.
  ASSERT_TRUE(com->purge(SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXCLEAR).ok());
  EXPECT_EQ(broker_.purged, SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXCLEAR);
  ASSERT_TRUE(com->flush().ok());
  EXPECT_EQ(broker_.drains, 1);
  EXPECT_EQ(broker_.drain_wait, std::chrono::milliseconds(kDrainWaitMs));
  const SERIAL_LINE_CONTROL seven_even_two{.StopBits = 2, .Parity = 2, .WordLength = 7};
  ASSERT_TRUE(com->control(IOCTL_SERIAL_SET_LINE_CONTROL, bytes_of(seven_even_two)).ok());
  ASSERT_TRUE(broker_.line.has_value());
  EXPECT_EQ(std::memcmp(&*broker_.line, &seven_even_two, sizeof seven_even_two), 0);
  const auto back = com->control(IOCTL_SERIAL_GET_LINE_CONTROL, {}, sizeof(SERIAL_LINE_CONTROL));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data, Bytes({2, 2, 7}));
  EXPECT_EQ(port().controls.load(), controls);

  // The session ends: the handle is stale.
  broker_.session = nullptr;
  const auto stale = com->modem_status();
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().status, STATUS_FILE_CLOSED);
  com.reset();  // forgets the handle; the session's handle stays open
  EXPECT_EQ(port().cleanups, 0);
  EXPECT_EQ(io_.open_handles(), 1u);
}

// A program that holds a pseudo-terminal finds its port by the terminal's
// device number; the handle rides on the holder's session and opens nothing.
TEST_F(HostControlServer, ATerminalsDeviceNumberAttachesToItsPortWithoutAnOpen) {
  ASSERT_EQ(io_.open(u"COM5", 0, &held_), STATUS_SUCCESS);
  broker_.session = held_;
  RawClient client(dir_ / kSocketName);
  ASSERT_TRUE(client.connected());
  const auto ask = [&](Request request) {
    EXPECT_TRUE(client.send(request));
    return client.reply().value_or(Reply{.status = STATUS_UNSUCCESSFUL});
  };
  const Reply unknown =
      ask({.id = 1, .kind = Kind::kAttachTerminal, .device = FakeBroker::kTerminal + 1});
  EXPECT_EQ(unknown.status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(unknown.handle, 0u);

  const Reply attached = ask({.id = 2, .kind = Kind::kAttachTerminal, .device = FakeBroker::kTerminal});
  ASSERT_EQ(attached.status, STATUS_SUCCESS);
  EXPECT_EQ(attached.flags, kReplyAttached);
  EXPECT_EQ(std::string(attached.data.begin(), attached.data.end()), "COM5");
  const uint32_t h = attached.handle;
  EXPECT_EQ(ask({.id = 3, .kind = Kind::kDeviceControl, .handle = h, .code = IOCTL_SERIAL_SET_RTS})
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(port().last_code.load(), IOCTL_SERIAL_SET_RTS);
  EXPECT_EQ(ask({.id = 4, .kind = Kind::kRead, .handle = h, .length = 1}).status,
            STATUS_ACCESS_DENIED);
  // The line counts are the holder's bridge's: asked with what the client
  // knows, answered with the counts and the bytes moved.
  const Reply lines = ask({.id = 6,
                           .kind = Kind::kLineEvents,
                           .handle = h,
                           .line_mask = host::kLineDcd,
                           .wait_ms = 250,
                           .counts = {0, 0, 0, 7}});
  ASSERT_EQ(lines.status, STATUS_SUCCESS);
  const std::optional<LineEvents> events = ParseLineEvents(lines.data);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->counts, (host::LineCounts{1, 2, 3, 4}));
  EXPECT_EQ(events->received, 5u);
  EXPECT_EQ(events->sent, 6u);
  EXPECT_EQ(broker_.line_mask, host::kLineDcd);
  EXPECT_EQ(broker_.line_since.dcd, 7u);
  EXPECT_EQ(broker_.line_wait, std::chrono::milliseconds(250));
  EXPECT_EQ(io_.open_handles(), 1u);  // the holder's only

  // Attached handles count against the connection's handles.
  for (uint32_t k = 1; k < kHandlesMax; ++k) {
    EXPECT_EQ(ask({.id = 10 + k, .kind = Kind::kAttachTerminal, .device = FakeBroker::kTerminal})
                  .status,
              STATUS_SUCCESS);
  }
  EXPECT_EQ(ask({.id = 9, .kind = Kind::kAttachTerminal, .device = FakeBroker::kTerminal}).status,
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ask({.id = 5, .kind = Kind::kClose, .handle = h}).status, STATUS_SUCCESS);
  EXPECT_EQ(port().cleanups, 0);
}

TEST_F(HostControlServer, AHeldPortWithoutASessionIsRefusedAndStatusNeedsTheDaemon) {
  ASSERT_EQ(io_.open(u"COM5", 0, &held_), STATUS_SUCCESS);
  auto opened = comm::Port::open("COM5", dir_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().status, STATUS_FILES_OPEN);
  EXPECT_GE(broker_.asked.load(), 1);
  auto missing = comm::Port::open("COM42", dir_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_NE(missing.error().text.find("no such port"), std::string::npos) << missing.error().text;

  const auto status = comm::query_status(dir_);
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_EQ(*status, "{\"ports\":[]}");
  server_.reset();
  const auto gone = comm::query_status(dir_);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().text.find("not running"), std::string::npos) << gone.error().text;
}

TEST_F(HostControlServer, TheServersEndClosesWhatItsClientsHold) {
  auto com = open_port();
  ASSERT_TRUE(com);
  comm::Operation read = com->start_read(4);
  ASSERT_TRUE(eventually([&] { return port().reads.load() == 1; }));
  server_.reset();
  EXPECT_EQ(port().cleanups, 1);
  EXPECT_EQ(port().closes, 1);
  EXPECT_EQ(read.wait()->status, STATUS_CONNECTION_DISCONNECTED);
  const auto after = com->modem_status();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().status, STATUS_CONNECTION_DISCONNECTED);
}

}  // namespace
}  // namespace velto::control
