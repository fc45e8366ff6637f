// One control connection: reading and checking its frames, starting their
// requests through the I/O manager, collecting them, and ending every handle
// at the connection's end.
#include "host/control/client_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/common/wake.h"
#include "platform/host/thread_name.h"
#include "portdriver/serial/serial_types.h"

namespace velto::control {

namespace {

using platform::FileHandle;
using platform::IO_STATUS_BLOCK;
using platform::IoRequest;
using platform::IRP_MJ;
using platform::NT_SUCCESS;
using platform::NTSTATUS;
using platform::RequestParameters;

using host::wait_ready;

IRP_MJ major_of(Kind kind) {
  switch (kind) {
    case Kind::kRead:
      return IRP_MJ::READ;
    case Kind::kWrite:
      return IRP_MJ::WRITE;
    case Kind::kFlush:
      return IRP_MJ::FLUSH_BUFFERS;
    default:
      return IRP_MJ::DEVICE_CONTROL;
  }
}

// "COM3" as the reply carries it: the names are ASCII letters and digits.
std::vector<uint8_t> bytes_of_name(std::u16string_view name) {
  std::vector<uint8_t> out;
  for (const char16_t c : name) out.push_back(static_cast<uint8_t>(c));
  return out;
}

}  // namespace

ClientSession::ClientSession(const ServerContext& context, int fd)
    : context_(context), fd_(fd), replier_([this] {
        platform::NameThisThread("control reply");
        replier_loop();
      }) {}

ClientSession::~ClientSession() {
  stop_replier();
  ::close(fd_);
}

// Answers the requests that completion notices hand over, in their order.
void ClientSession::replier_loop() {
  std::unique_lock lock(done_mutex_);
  for (;;) {
    done_wake_.wait(lock, [this] { return replier_stop_ || !done_.empty(); });
    if (done_.empty()) return;
    const uint32_t id = done_.front();
    done_.pop_front();
    lock.unlock();
    IoRequest* io_request = nullptr;
    uint32_t handle_id = 0;
    {
      std::lock_guard guard(mutex_);
      const Outstanding& entry = outstanding_.at(id);
      io_request = entry.io;
      handle_id = entry.handle_id;
    }
    finish(id, handle_id, io_request);
    lock.lock();
  }
}

// Ends the replier once it answered everything handed to it.
void ClientSession::stop_replier() {
  if (!replier_.joinable()) return;
  {
    std::lock_guard guard(done_mutex_);
    replier_stop_ = true;
  }
  done_wake_.notify_one();
  replier_.join();
}

// Context: the thread that completed the request (a DPC of the driver, or
// the connection's thread inside start()), with no driver lock held. It
// neither blocks nor touches the request: it only hands the id over, and
// only once start() has returned; before that, start() answers it itself.
void ClientSession::request_done(void* outstanding, const IoRequest&) {
  auto& entry = *static_cast<Outstanding*>(outstanding);
  if (!(entry.phase.fetch_or(kCompleted, std::memory_order_acq_rel) & kStarted)) return;
  ClientSession& session = *entry.session;
  {
    std::lock_guard guard(session.done_mutex_);
    session.done_.push_back(entry.id);
  }
  session.done_wake_.notify_one();
}

bool ClientSession::read_exact(uint8_t* data, size_t size) {
  while (size > 0) {
    if (!wait_ready(fd_, POLLIN, context_.stop)) return false;
    const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Context: any of the connection's threads. Locks: takes write_mutex_.
// A peer that does not read holds the writer until the server ends or the
// connection's end shuts the socket down.
void ClientSession::send_reply(const Reply& reply) {
  const std::vector<uint8_t> frame = EncodeReply(reply);
  std::lock_guard guard(write_mutex_);
  size_t sent = 0;
  while (sent < frame.size() && !broken_.load()) {
    const ssize_t n =
        ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(fd_, POLLOUT, context_.stop)) broken_ = true;
    } else {
      broken_ = true;
    }
  }
}

void ClientSession::refuse(const Request& request, NTSTATUS status) {
  send_reply(Reply{.id = request.id, .status = status});
}

void ClientSession::run() {
  std::vector<uint8_t> body;
  for (;;) {
    uint8_t length_bytes[kFrameLengthBytes];
    if (!read_exact(length_bytes, sizeof length_bytes)) break;
    const uint32_t length = GetU32(length_bytes, 0);
    if (!RequestBodyLengthOk(length)) {
      // The framing is lost: nothing after this can be trusted to start a frame.
      send_reply(Reply{.id = 0, .status = platform::STATUS_INVALID_PARAMETER});
      break;
    }
    body.resize(length);
    if (!read_exact(body.data(), body.size())) break;
    const ParsedRequest parsed = ParseRequest(body);
    if (!parsed.ok()) {
      refuse(parsed.request, parsed.refusal);
      continue;
    }
    serve(parsed.request);
  }
  end_all();
}

void ClientSession::serve(const Request& request) {
  bool id_in_use = false;
  {
    std::lock_guard guard(mutex_);
    id_in_use = outstanding_.contains(request.id);
  }
  // The id would name two requests at once.
  if (id_in_use) return refuse(request, platform::STATUS_INVALID_PARAMETER);
  switch (request.kind) {
    case Kind::kStatus:
      return status(request);
    case Kind::kCancel:
      return cancel(request);
    case Kind::kCreate:
      return create(request);
    case Kind::kAttachTerminal:
      return attach_terminal(request);
    default:
      return serve_on_handle(request);
  }
}

void ClientSession::serve_on_handle(const Request& request) {
  std::unique_lock lock(mutex_);
  const auto it = handles_.find(request.handle);
  if (it == handles_.end() || it->second.closing) {
    lock.unlock();
    return refuse(request, platform::STATUS_INVALID_HANDLE);
  }
  Handle& handle = it->second;
  if (request.kind == Kind::kClose) return close(request, it->first, handle, lock);
  if (handle.attached) {
    const std::u16string com = handle.com;
    lock.unlock();
    return serve_attached(request, com);
  }
  // Line counts are kept by a pseudo-terminal's bridge, for its program.
  if (request.kind == Kind::kLineEvents) {
    lock.unlock();
    return refuse(request, platform::STATUS_INVALID_DEVICE_REQUEST);
  }
  if (outstanding_.size() >= kOutstandingMax) {
    lock.unlock();
    return refuse(request, platform::STATUS_INSUFFICIENT_RESOURCES);
  }
  outstanding_.try_emplace(request.id);
  ++handle.unanswered;
  FileHandle* file = handle.file;
  const uint32_t handle_id = it->first;
  lock.unlock();
  start(request, handle_id, file);
}

// Context: the connection's thread; mutex_ is not held. Starts the request in
// the order its frame came, so that a write before a read reaches the driver
// first; one the driver completed before start() returned is answered here,
// any other by the replier once its notice came.
void ClientSession::start(const Request& request, uint32_t handle_id, FileHandle* file) {
  const bool read = request.kind == Kind::kRead;
  const uint32_t length = read ? request.length : static_cast<uint32_t>(request.data.size());
  const uint32_t capacity = read ? request.length : request.output_capacity;
  Outstanding* entry = nullptr;
  {
    std::lock_guard guard(mutex_);
    entry = &outstanding_.at(request.id);
    entry->session = this;
    entry->id = request.id;
    entry->handle_id = handle_id;
  }
  IoRequest* io_request = context_.io.start(
      file, major_of(request.kind),
      RequestParameters{.length = length, .control_code = request.code}, request.data, capacity,
      {&ClientSession::request_done, entry});
  {
    std::lock_guard guard(mutex_);
    entry->io = io_request;
  }
  // Set after io: a notice that sees kStarted hands over a complete entry.
  if (entry->phase.fetch_or(kStarted, std::memory_order_acq_rel) & kCompleted)
    finish(request.id, handle_id, io_request);
}

// The request leaves outstanding_ before it is released, under mutex_, so
// that a cancel never names a released request; and before its reply, so
// that the client may use its id again as soon as it has the reply. Its
// handle counts it as unanswered until the reply is sent.
void ClientSession::finish(uint32_t id, uint32_t handle_id, IoRequest* io_request) {
  IO_STATUS_BLOCK io_status;
  std::vector<uint8_t> output;
  const NTSTATUS status = context_.io.wait(io_request, std::nullopt, &io_status, &output);
  {
    std::lock_guard guard(mutex_);
    outstanding_.erase(id);
  }
  context_.io.release(io_request);
  send_reply(Reply{.id = id,
                   .status = status,
                   .information = static_cast<uint32_t>(io_status.Information),
                   .data = std::move(output)});
  std::lock_guard guard(mutex_);
  --handles_.at(handle_id).unanswered;
  answered_.notify_all();
}

void ClientSession::create(const Request& request) {
  bool room = false;
  {
    std::lock_guard guard(mutex_);
    room = outstanding_.size() < kOutstandingMax && handles_.size() + creating_ < kHandlesMax;
    if (room) {
      outstanding_.try_emplace(request.id);
      ++creating_;
    }
  }
  if (!room) return refuse(request, platform::STATUS_INSUFFICIENT_RESOURCES);
  const uint32_t id = request.id;
  std::u16string com = WideName(request.com_name);
  pool_.submit([this, id, com = std::move(com)] {
    FileHandle* file = nullptr;
    const NTSTATUS status = context_.io.open(com, 0, &file);
    // A second open of a held port is refused with STATUS_FILES_OPEN; the
    // holder may be a pseudo-terminal's session that lends its handle.
    const bool attached = status == platform::STATUS_FILES_OPEN && context_.broker &&
                          context_.broker->with_session(com, [](FileHandle*) {});
    create_done(id, file, attached ? platform::STATUS_SUCCESS : status, com, attached);
  });
}

// Context: a pool thread, with the open done.
void ClientSession::create_done(uint32_t id, FileHandle* file, NTSTATUS status, std::u16string com,
                                bool attached) {
  std::unique_lock lock(mutex_);
  --creating_;
  outstanding_.erase(id);
  const bool opened = NT_SUCCESS(status);
  if (opened && ending_) {
    // The connection ended while the handshake ran: nobody will close it.
    lock.unlock();
    if (file) (void)context_.io.close(file);
    return;
  }
  uint32_t handle_id = 0;
  if (opened) {
    handle_id = next_handle_++;
    handles_.emplace(handle_id, Handle{.file = file, .com = std::move(com), .attached = attached});
  }
  lock.unlock();
  send_reply(Reply{
      .id = id, .status = status, .handle = handle_id, .flags = attached ? kReplyAttached : 0u});
}

// Locks: mutex_ held through `lock`, released here. An attached handle owns
// nothing, and is forgotten at once; an open one is closed on a pool
// thread, since the close's handshake may take seconds.
void ClientSession::close(const Request& request, uint32_t handle_id, Handle& handle,
                          std::unique_lock<std::mutex>& lock) {
  if (handle.attached) {
    handles_.erase(handle_id);
    lock.unlock();
    return send_reply(Reply{.id = request.id});
  }
  if (outstanding_.size() >= kOutstandingMax) {
    lock.unlock();
    return refuse(request, platform::STATUS_INSUFFICIENT_RESOURCES);
  }
  handle.closing = true;
  outstanding_.try_emplace(request.id);
  FileHandle* file = handle.file;
  lock.unlock();
  const uint32_t id = request.id;
  // The close's reply comes after the replies of every request the close
  // ended, so that a client that has it has every completion of the handle.
  pool_.submit([this, id, handle_id, file] {
    const NTSTATUS status = context_.io.close(file);
    {
      std::unique_lock lock(mutex_);
      answered_.wait(lock, [&] { return handles_.at(handle_id).unanswered == 0; });
      handles_.erase(handle_id);
      outstanding_.erase(id);
    }
    send_reply(Reply{.id = id, .status = status});
  });
}

// Context: the connection's thread. The data path belongs to the program
// that holds the pseudo-terminal; of it, an attached handle may only wait
// for that program's output to drain and purge what the bridge holds, and
// its line control is the bridge's, which every session keeps (and is read
// from there). Each is answered in frame order, the drain within
// kDrainWaitMs.
void ClientSession::serve_attached(const Request& request, const std::u16string& com) {
  using namespace portdriver;
  const auto answer = [&](NTSTATUS status) { send_reply(Reply{.id = request.id, .status = status}); };
  if (request.kind == Kind::kFlush)
    return answer(context_.broker->drain(com, std::chrono::milliseconds(kDrainWaitMs)));
  if (request.kind == Kind::kLineEvents) {
    const std::optional<LineEvents> events = context_.broker->line_events(
        com, request.line_mask, request.counts, std::chrono::milliseconds(request.wait_ms));
    if (!events) return refuse(request, platform::STATUS_FILE_CLOSED);
    return send_reply(
        Reply{.id = request.id, .information = kLineEventsBytes, .data = EncodeLineEvents(*events)});
  }
  if (request.kind != Kind::kDeviceControl)
    return refuse(request, platform::STATUS_ACCESS_DENIED);
  if (request.code == IOCTL_SERIAL_PURGE)
    return answer(context_.broker->purge(com, GetU32(request.data, 0)));
  if (request.code == IOCTL_SERIAL_SET_LINE_CONTROL) {
    SERIAL_LINE_CONTROL line;
    static_assert(sizeof line == 3);
    std::memcpy(&line, request.data.data(), sizeof line);
    return answer(context_.broker->set_line_control(com, line));
  }
  if (request.code == IOCTL_SERIAL_GET_LINE_CONTROL) {
    const std::optional<SERIAL_LINE_CONTROL> line = context_.broker->line_control(com);
    if (!line) return refuse(request, platform::STATUS_FILE_CLOSED);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&*line);
    return send_reply(Reply{.id = request.id,
                            .information = sizeof *line,
                            .data = std::vector<uint8_t>(bytes, bytes + sizeof *line)});
  }
  if (FindControlCode(request.code)->data_path)
    return refuse(request, platform::STATUS_ACCESS_DENIED);
  run_attached(request, com);
}

// An attached handle to the port whose pseudo-terminal the client's
// program holds, found by the terminal's device number; nothing is opened.
void ClientSession::attach_terminal(const Request& request) {
  const std::optional<std::u16string> com =
      context_.broker ? context_.broker->port_of_terminal(request.device) : std::nullopt;
  if (!com) return refuse(request, platform::STATUS_OBJECT_NAME_NOT_FOUND);
  uint32_t handle_id = 0;
  {
    std::lock_guard guard(mutex_);
    if (handles_.size() + creating_ < kHandlesMax) {
      handle_id = next_handle_++;
      handles_.emplace(handle_id, Handle{.com = *com, .attached = true});
    }
  }
  if (handle_id == 0) return refuse(request, platform::STATUS_INSUFFICIENT_RESOURCES);
  send_reply(Reply{.id = request.id,
                   .handle = handle_id,
                   .flags = kReplyAttached,
                   .data = bytes_of_name(*com)});
}

// Context: the connection's thread. Runs on the holder's handle, in frame
// order; the broker's session may end at any time, and then the handle is
// stale (STATUS_FILE_CLOSED: open the port again).
void ClientSession::run_attached(const Request& request, const std::u16string& com) {
  NTSTATUS status = platform::STATUS_FILE_CLOSED;
  IO_STATUS_BLOCK io_status;
  std::vector<uint8_t> output;
  const bool held = context_.broker->with_session(com, [&](FileHandle* file) {
    status =
        context_.io.call(file, IRP_MJ::DEVICE_CONTROL,
                         RequestParameters{.length = static_cast<uint32_t>(request.data.size()),
                                           .control_code = request.code},
                         request.data, request.output_capacity, &io_status, &output);
  });
  if (!held) return refuse(request, platform::STATUS_FILE_CLOSED);
  send_reply(Reply{.id = request.id,
                   .status = status,
                   .information = static_cast<uint32_t>(io_status.Information),
                   .data = std::move(output)});
}

// Information is 1 when the driver's cancel routine ran; STATUS_NOT_FOUND
// when the id names no request that is still outstanding.
void ClientSession::cancel(const Request& request) {
  NTSTATUS status = platform::STATUS_NOT_FOUND;
  bool cancelled = false;
  {
    std::lock_guard guard(mutex_);
    const auto it = outstanding_.find(request.target);
    if (it != outstanding_.end()) {
      status = platform::STATUS_SUCCESS;
      if (it->second.io) cancelled = context_.io.cancel(it->second.io);
    }
  }
  send_reply(Reply{.id = request.id, .status = status, .information = cancelled ? 1u : 0u});
}

void ClientSession::status(const Request& request) {
  std::string text = context_.status_json ? context_.status_json() : std::string("{}");
  NTSTATUS status = platform::STATUS_SUCCESS;
  if (text.size() > kStatusBodyMax - kReplyHeaderBytes) {
    text.resize(kStatusBodyMax - kReplyHeaderBytes);
    status = platform::STATUS_BUFFER_OVERFLOW;
  }
  send_reply(Reply{.id = request.id,
                   .status = status,
                   .information = static_cast<uint32_t>(text.size()),
                   .data = std::vector<uint8_t>(text.begin(), text.end())});
}

// The connection's end is its handles' cleanup and close. Shutting the
// socket down first frees a thread that waits to send to a peer that no
// longer reads; the closes end every pending request, whose notices hand
// them to the replier, so every request is answered and the join ends.
void ClientSession::end_all() {
  ::shutdown(fd_, SHUT_RDWR);
  std::vector<FileHandle*> open;
  {
    std::lock_guard guard(mutex_);
    ending_ = true;
    for (auto& [id, handle] : handles_) {
      if (handle.attached || handle.closing) continue;
      handle.closing = true;
      open.push_back(handle.file);
    }
  }
  for (FileHandle* file : open) (void)context_.io.close(file);
  pool_.join();
  {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return outstanding_.empty(); });
  }
  stop_replier();
  std::lock_guard guard(mutex_);
  handles_.clear();
}

}  // namespace velto::control
