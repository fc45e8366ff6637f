// A program's terminal calls on a velto port, carried to the port.
#include "host/velto_run/terminal_calls.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

#include "host/bridge/termios_map.h"
#include "host/velto_run/known_terminals.h"
#include "host/velto_run/terminal_link.h"
#include "portdriver/serial/serial_types.h"

namespace velto::tty {

namespace {

using namespace portdriver;
using platform::NTSTATUS;

// UNIX 98 pseudo-terminal slaves have these majors.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
// A terminal that a daemon did not answer for is not asked about again for
// this long.
constexpr auto kNotAPortFor = std::chrono::seconds(1);
// A break of unspecified length, as Linux sends it.
constexpr std::chrono::milliseconds kDefaultBreak{250};

// GET_MODEMSTATUS's lines and GET_MODEM_CONTROL's outputs.
constexpr uint32_t kModemCts = 0x10;
constexpr uint32_t kModemDsr = 0x20;
constexpr uint32_t kModemRing = 0x40;
constexpr uint32_t kModemDcd = 0x80;
constexpr uint32_t kControlDtr = 0x1;
constexpr uint32_t kControlRts = 0x2;

template <typename T>
std::span<const uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

template <typename T>
std::optional<T> record_of(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// The port behind a descriptor, when it is a pseudo-terminal slave that a
// daemon knows. A terminal that no daemon knows is remembered as such
// while the daemons stay as they are; one that a daemon did not answer
// for in time, for kNotAPortFor, so that a stopped daemon costs a program
// one wait a second rather than one a call.
std::optional<TerminalLink> link_for(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  const unsigned major = ::major(st.st_rdev);
  if (major < kPtySlaveMajorFirst || major > kPtySlaveMajorLast) return std::nullopt;
  const uint64_t identity = DaemonIdentity();
  if (KnownNotAPort(st.st_rdev, identity)) return std::nullopt;
  bool certain = true;
  std::optional<TerminalLink> link = TerminalLink::attach(st.st_rdev, Sockets(), &certain);
  if (!link) {
    RememberNotAPort(st.st_rdev, identity,
                     certain ? std::nullopt : std::optional<std::chrono::milliseconds>(kNotAPortFor));
  }
  return link;
}

int failed(int error) {
  errno = error;
  return -1;
}

// 0 when the port took the request, or has no session just now (the
// bridge gives the next session the hold's settings); else -1 and errno.
int settled(std::optional<NTSTATUS> status) {
  if (!status) return failed(EIO);  // the daemon went away meanwhile
  if (platform::NT_SUCCESS(*status) || *status == platform::STATUS_FILE_CLOSED) return 0;
  return failed(*status == platform::STATUS_INVALID_PARAMETER ? EINVAL : EIO);
}

// As settled(), but the request needs a session.
int done(std::optional<NTSTATUS> status) {
  if (status && *status == platform::STATUS_FILE_CLOSED) return failed(EIO);
  return settled(status);
}

// The pseudo-terminal first (what the program wrote reaches the bridge),
// then the port, asked again each second until the device has it all.
int drain_port(int fd, TerminalLink& link) {
  if (C().tcdrain(fd) != 0) return -1;
  for (;;) {
    const std::optional<control::Reply> reply =
        link.call(control::Request{.kind = control::Kind::kFlush});
    if (!reply) return failed(EIO);
    if (reply->status != platform::STATUS_TIMEOUT) return settled(reply->status);
  }
}

// Linux drops DTR and RTS at B0 and raises them again at the next speed
// (RTS only without the RTS/CTS handshake).
int hang_up_lines(TerminalLink& link, const termios& before, const termios& wanted) {
  const bool was_zero = cfgetospeed(&before) == B0;
  const bool is_zero = cfgetospeed(&wanted) == B0;
  if (was_zero == is_zero) return 0;
  if (is_zero) {
    if (settled(link.control(IOCTL_SERIAL_CLR_DTR)) != 0) return -1;
    return settled(link.control(IOCTL_SERIAL_CLR_RTS));
  }
  if (settled(link.control(IOCTL_SERIAL_SET_DTR)) != 0) return -1;
  if (wanted.c_cflag & CRTSCTS) return 0;
  return settled(link.control(IOCTL_SERIAL_SET_RTS));
}

// The handshake is sent only when it changes, since setting it raises DTR
// and RTS again, which tcsetattr does not do.
int handflow_to_port(TerminalLink& link, const SERIAL_HANDFLOW& wanted) {
  std::vector<uint8_t> out;
  const std::optional<NTSTATUS> got =
      link.control(IOCTL_SERIAL_GET_HANDFLOW, {}, &out, sizeof(SERIAL_HANDFLOW));
  if (got && *got == platform::STATUS_FILE_CLOSED) return 0;
  const std::optional<SERIAL_HANDFLOW> now = record_of<SERIAL_HANDFLOW>(out);
  if (got && platform::NT_SUCCESS(*got) && now &&
      now->ControlHandShake == wanted.ControlHandShake && now->FlowReplace == wanted.FlowReplace)
    return 0;
  return settled(link.control(IOCTL_SERIAL_SET_HANDFLOW, bytes_of(wanted)));
}

// The line control first: it is what only this library can give the port.
// A speed given in numbers (BOTHER) replaces the constant's.
int settings_to_port(TerminalLink& link, const termios& wanted, const termios* before,
                     std::optional<uint32_t> baud) {
  termios mapped = wanted;
  if (baud) mapped.c_cflag = (mapped.c_cflag & ~CBAUD) | B38400;
  std::optional<host::PortSettings> s = host::SettingsOf(mapped);
  if (!s) return 0;  // a speed without a number: the pseudo-terminal decides
  if (baud) s->baud = *baud;
  if (settled(link.control(IOCTL_SERIAL_SET_LINE_CONTROL, bytes_of(s->line))) != 0) return -1;
  if (s->baud != 0 && settled(link.control(IOCTL_SERIAL_SET_BAUD_RATE, bytes_of(s->baud))) != 0)
    return -1;
  if (before && hang_up_lines(link, *before, wanted) != 0) return -1;
  return handflow_to_port(link, s->handflow);
}

tcflag_t cflag_of(const SERIAL_LINE_CONTROL& line) {
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tcflag_t cflag = line.WordLength >= 5 && line.WordLength <= 8 ? kSizes[line.WordLength - 5] : CS8;
  switch (line.Parity) {
    case 1: return cflag | PARENB | PARODD;
    case 2: return cflag | PARENB;
    case 3: return cflag | PARENB | PARODD | CMSPAR;
    case 4: return cflag | PARENB | CMSPAR;
    default: return cflag;
  }
}

void sleep_for(std::chrono::milliseconds length) {
  timespec left{static_cast<time_t>(length.count() / 1000),
                static_cast<long>(length.count() % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

template <typename T>
T find(const char* name) {
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

const CLibrary& C() {
  static const CLibrary library{
      find<decltype(CLibrary::ioctl)>("ioctl"),
      find<decltype(CLibrary::tcsetattr)>("tcsetattr"),
      find<decltype(CLibrary::tcgetattr)>("tcgetattr"),
      find<decltype(CLibrary::tcsendbreak)>("tcsendbreak"),
      find<decltype(CLibrary::tcdrain)>("tcdrain"),
      find<decltype(CLibrary::tcflush)>("tcflush"),
  };
  return library;
}

Outcome SetAttributes(int fd, int action, const termios& wanted,
                      const std::function<int(tcflag_t cflag)>& set_pty,
                      std::optional<uint32_t> baud) {
  if (action != TCSANOW && action != TCSADRAIN && action != TCSAFLUSH) return std::nullopt;
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return std::nullopt;
  if (action != TCSANOW && drain_port(fd, *link) != 0) return -1;
  termios before{};
  const bool known = C().tcgetattr(fd, &before) == 0;
  if (settings_to_port(*link, wanted, known ? &before : nullptr, baud) != 0) return -1;
  if (action == TCSAFLUSH &&
      settled(link->control(IOCTL_SERIAL_PURGE,
                            bytes_of(SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR))) != 0)
    return -1;
  return set_pty((wanted.c_cflag & ~(CSIZE | PARENB)) | CS8);
}

void ShowLineControl(int fd, tcflag_t& cflag) {
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return;
  std::vector<uint8_t> out;
  const std::optional<NTSTATUS> status =
      link->control(IOCTL_SERIAL_GET_LINE_CONTROL, {}, &out, sizeof(SERIAL_LINE_CONTROL));
  const std::optional<SERIAL_LINE_CONTROL> line = record_of<SERIAL_LINE_CONTROL>(out);
  if (!status || !platform::NT_SUCCESS(*status) || !line) return;
  cflag = (cflag & ~(CSIZE | PARENB | PARODD | CMSPAR)) | cflag_of(*line);
}

// Without a session (the device server is away) every line reads as off,
// as a real line's would with its device gone.
Outcome GetModemLines(int fd, int* bits) {
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return std::nullopt;
  std::vector<uint8_t> out;
  const std::optional<NTSTATUS> status = link->control(IOCTL_SERIAL_GET_MODEMSTATUS, {}, &out, 4);
  if (status && *status == platform::STATUS_FILE_CLOSED) {
    *bits = 0;
    return 0;
  }
  if (done(status) != 0) return -1;
  const uint32_t lines = record_of<uint32_t>(out).value_or(0);
  if (done(link->control(IOCTL_SERIAL_GET_MODEM_CONTROL, {}, &out, 4)) != 0) return -1;
  const uint32_t outputs = record_of<uint32_t>(out).value_or(0);
  int result = 0;
  if (lines & kModemCts) result |= TIOCM_CTS;
  if (lines & kModemDsr) result |= TIOCM_DSR;
  if (lines & kModemRing) result |= TIOCM_RNG;
  if (lines & kModemDcd) result |= TIOCM_CAR;
  if (outputs & kControlDtr) result |= TIOCM_DTR;
  if (outputs & kControlRts) result |= TIOCM_RTS;
  *bits = result;
  return 0;
}

Outcome ChangeModemLines(int fd, unsigned long request, int bits) {
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return std::nullopt;
  struct Line {
    int bit;
    uint32_t raise;
    uint32_t lower;
  };
  for (const Line& line : {Line{TIOCM_DTR, IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR},
                           Line{TIOCM_RTS, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS}}) {
    const bool given = bits & line.bit;
    if (request != TIOCMSET && !given) continue;
    const bool raise = request == TIOCMBIS || (request == TIOCMSET && given);
    if (done(link->control(raise ? line.raise : line.lower)) != 0) return -1;
  }
  return 0;
}

Outcome SendBreak(int fd, std::chrono::milliseconds length) {
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return std::nullopt;
  if (drain_port(fd, *link) != 0) return -1;
  if (done(link->control(IOCTL_SERIAL_SET_BREAK_ON)) != 0) return -1;
  sleep_for(length.count() > 0 ? length : kDefaultBreak);
  return done(link->control(IOCTL_SERIAL_SET_BREAK_OFF));
}

Outcome SetBreak(int fd, bool on) {
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return std::nullopt;
  return done(link->control(on ? IOCTL_SERIAL_SET_BREAK_ON : IOCTL_SERIAL_SET_BREAK_OFF));
}

// The port's side first, then the pseudo-terminal's own buffers.
Outcome Flush(int fd, int queue) {
  uint32_t flags = 0;
  if (queue == TCIFLUSH || queue == TCIOFLUSH) flags |= SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR;
  if (queue == TCOFLUSH || queue == TCIOFLUSH) flags |= SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;
  if (!flags) return std::nullopt;  // the C library says what is wrong with it
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return std::nullopt;
  if (settled(link->control(IOCTL_SERIAL_PURGE, bytes_of(flags))) != 0) return -1;
  return C().tcflush(fd, queue);
}

namespace {

// The port's line counts: at once with mask 0, else once a masked count
// differs from `since` or after up to a second. nullopt and errno set when
// the port has no holder, the daemon went away, or a signal came.
std::optional<control::LineEvents> line_events(TerminalLink& link, uint32_t mask,
                                               const host::LineCounts& since) {
  const std::optional<control::Reply> reply = link.call(
      control::Request{.kind = control::Kind::kLineEvents,
                       .line_mask = mask,
                       .wait_ms = mask ? control::kDrainWaitMs : 0,
                       .counts = since},
      /*interruptible=*/mask != 0);
  if (!reply) {
    errno = link.interrupted() ? EINTR : EIO;
    return std::nullopt;
  }
  std::optional<control::LineEvents> events = control::ParseLineEvents(reply->data);
  if (reply->status != platform::STATUS_SUCCESS || !events) {
    errno = EIO;
    return std::nullopt;
  }
  return events;
}

uint32_t line_mask_of(unsigned long lines) {
  uint32_t mask = 0;
  if (lines & TIOCM_CTS) mask |= host::kLineCts;
  if (lines & TIOCM_DSR) mask |= host::kLineDsr;
  if (lines & TIOCM_RNG) mask |= host::kLineRing;
  if (lines & TIOCM_CD) mask |= host::kLineDcd;
  return mask;
}

bool differs(uint32_t mask, const host::LineCounts& a, const host::LineCounts& b) {
  return ((mask & host::kLineCts) && a.cts != b.cts) || ((mask & host::kLineDsr) && a.dsr != b.dsr) ||
         ((mask & host::kLineRing) && a.ring != b.ring) ||
         ((mask & host::kLineDcd) && a.dcd != b.dcd);
}

}  // namespace

Outcome WaitLineChange(int fd, unsigned long lines) {
  const uint32_t mask = line_mask_of(lines);
  if (!mask) return std::nullopt;  // nothing to wait for: as the C library answers it
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return std::nullopt;
  const std::optional<control::LineEvents> first = line_events(*link, 0, {});
  if (!first) return -1;
  for (;;) {
    const std::optional<control::LineEvents> now = line_events(*link, mask, first->counts);
    if (!now) return -1;
    if (differs(mask, now->counts, first->counts)) return 0;
  }
}

Outcome CountLines(int fd, LineCounters* counters) {
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return std::nullopt;
  const std::optional<control::LineEvents> events = line_events(*link, 0, {});
  if (!events) return -1;
  *counters = LineCounters{};
  counters->cts = static_cast<int>(events->counts.cts);
  counters->dsr = static_cast<int>(events->counts.dsr);
  counters->rng = static_cast<int>(events->counts.ring);
  counters->dcd = static_cast<int>(events->counts.dcd);
  counters->rx = static_cast<int>(events->received);
  counters->tx = static_cast<int>(events->sent);
  return 0;
}

Outcome Drain(int fd) {
  std::optional<TerminalLink> link = link_for(fd);
  if (!link) return std::nullopt;
  return drain_port(fd, *link);
}

}  // namespace velto::tty
