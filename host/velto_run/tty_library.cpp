// libvelto-tty.so's entry points: the C library's terminal calls that a
// program makes, taken over for descriptors of velto ports' pseudo-
// terminals (see terminal_calls.h) and passed on unchanged for every other
// descriptor and every other request. Python's termios and fcntl.ioctl,
// and glibc's termios functions, all come through these: glibc's tcdrain,
// tcflush and tcsendbreak reach the kernel without the exported ioctl, so
// they are taken over one by one.
//
// Only these symbols leave the library (exports.map). errno is the C
// library's on every path that passes a call on, and unchanged on success.
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "host/velto_run/terminal_calls.h"

namespace {

using velto::tty::C;
using velto::tty::Outcome;

// The kernel's records of TCGETS and TCGETS2 (termios2 adds the speeds in
// numbers); glibc's own termios has another layout.
constexpr size_t kKernelControlChars = 19;
struct KernelTermios {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[kKernelControlChars];
};
struct KernelTermios2 {
  KernelTermios base;
  speed_t c_ispeed, c_ospeed;
};
static_assert(sizeof(KernelTermios) == 36 && sizeof(KernelTermios2) == 44);

// termios2's speed "in c_ispeed and c_ospeed", beside the B* constants.
constexpr tcflag_t kSpeedInNumbers = 0010000;

constexpr unsigned long kGetAttributes2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kSetAttributes2 = _IOW('T', 0x2B, KernelTermios2);
constexpr unsigned long kSetAttributesDrain2 = _IOW('T', 0x2C, KernelTermios2);
constexpr unsigned long kSetAttributesFlush2 = _IOW('T', 0x2D, KernelTermios2);

// Ours when the library handles the call; else the C library's, with errno
// as the caller left it. A failure inside the library never reaches the
// program as anything but the C library's own answer.
template <typename Ours, typename Theirs>
int route(Ours ours, Theirs theirs) {
  const int saved = errno;
  try {
    if (const Outcome outcome = ours()) {
      if (*outcome == 0) errno = saved;
      return *outcome;
    }
  } catch (...) {
  }
  errno = saved;
  return theirs();
}

termios from_kernel(const KernelTermios& k) {
  termios t{};
  t.c_iflag = k.c_iflag;
  t.c_oflag = k.c_oflag;
  t.c_cflag = k.c_cflag;  // glibc's speeds are c_cflag's CBAUD bits
  t.c_lflag = k.c_lflag;
  t.c_line = k.c_line;
  std::memcpy(t.c_cc, k.c_cc, kKernelControlChars);
  return t;
}

int action_of(unsigned long request) {
  if (request == TCSETSW || request == kSetAttributesDrain2) return TCSADRAIN;
  if (request == TCSETSF || request == kSetAttributesFlush2) return TCSAFLUSH;
  return TCSANOW;
}

int set_kernel_termios(int fd, unsigned long request, void* arg) {
  auto* k = static_cast<KernelTermios*>(arg);
  return route(
      [&] {
        return velto::tty::SetAttributes(fd, action_of(request), from_kernel(*k), [&](tcflag_t cflag) {
          KernelTermios accepted = *k;
          accepted.c_cflag = cflag;
          return C().ioctl(fd, request, &accepted);
        });
      },
      [&] { return C().ioctl(fd, request, arg); });
}

int set_kernel_termios2(int fd, unsigned long request, void* arg) {
  auto* k = static_cast<KernelTermios2*>(arg);
  return route(
      [&] {
        // With BOTHER the speed is c_ospeed, in bits per second.
        const bool other = (k->base.c_cflag & CBAUD) == kSpeedInNumbers;
        return velto::tty::SetAttributes(
            fd, action_of(request), from_kernel(k->base),
            [&](tcflag_t cflag) {
              KernelTermios2 accepted = *k;
              accepted.base.c_cflag = cflag;
              return C().ioctl(fd, request, &accepted);
            },
            other ? std::optional<uint32_t>(k->c_ospeed) : std::nullopt);
      },
      [&] { return C().ioctl(fd, request, arg); });
}

// After the C library read the pseudo-terminal: the port's data bits and
// parity in place of the terminal's.
int show_line_control(int fd, int result, tcflag_t& cflag) {
  if (result != 0) return result;
  const int saved = errno;
  try {
    velto::tty::ShowLineControl(fd, cflag);
  } catch (...) {
  }
  errno = saved;
  return result;
}

int modem_call(int fd, unsigned long request, void* arg) {
  return route(
      [&]() -> Outcome {
        if (!arg) return std::nullopt;
        if (request == TIOCMGET) return velto::tty::GetModemLines(fd, static_cast<int*>(arg));
        return velto::tty::ChangeModemLines(fd, request, *static_cast<const int*>(arg));
      },
      [&] { return C().ioctl(fd, request, arg); });
}

int break_call(int fd, unsigned long request, void* arg) {
  const auto value = static_cast<long>(reinterpret_cast<intptr_t>(arg));
  return route(
      [&]() -> Outcome {
        switch (request) {
          case TCSBRK:  // 0: a break of the usual length; else wait for the output
            return value == 0 ? velto::tty::SendBreak(fd, std::chrono::milliseconds(0))
                              : velto::tty::Drain(fd);
          case TCSBRKP:  // in tenths of a second
            return velto::tty::SendBreak(fd, std::chrono::milliseconds(value * 100));
          default:
            return velto::tty::SetBreak(fd, request == TIOCSBRK);
        }
      },
      [&] { return C().ioctl(fd, request, arg); });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  switch (request) {
    case TCGETS:
      return show_line_control(fd, C().ioctl(fd, request, arg),
                               static_cast<KernelTermios*>(arg)->c_cflag);
    case kGetAttributes2:
      return show_line_control(fd, C().ioctl(fd, request, arg),
                               static_cast<KernelTermios2*>(arg)->base.c_cflag);
    case TCSETS:
    case TCSETSW:
    case TCSETSF:
      if (!arg) break;
      return set_kernel_termios(fd, request, arg);
    case kSetAttributes2:
    case kSetAttributesDrain2:
    case kSetAttributesFlush2:
      if (!arg) break;
      return set_kernel_termios2(fd, request, arg);
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
      return modem_call(fd, request, arg);
    case TCSBRK:
    case TCSBRKP:
    case TIOCSBRK:
    case TIOCCBRK:
      return break_call(fd, request, arg);
    case TIOCMIWAIT: {
      const auto lines = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg));
      return route([&] { return velto::tty::WaitLineChange(fd, lines); },
                   [&] { return C().ioctl(fd, request, arg); });
    }
    case TIOCGICOUNT:
      if (!arg) break;
      return route(
          [&] { return velto::tty::CountLines(fd, static_cast<velto::tty::LineCounters*>(arg)); },
          [&] { return C().ioctl(fd, request, arg); });
    case TCFLSH: {
      const int queue = static_cast<int>(reinterpret_cast<intptr_t>(arg));
      return route([&] { return velto::tty::Flush(fd, queue); },
                   [&] { return C().ioctl(fd, request, arg); });
    }
    default:
      break;
  }
  return C().ioctl(fd, request, arg);
}

__attribute__((visibility("default"))) int tcsetattr(int fd, int action,
                                                     const struct termios* t) noexcept {
  if (!t) return C().tcsetattr(fd, action, t);
  return route(
      [&] {
        return velto::tty::SetAttributes(fd, action, *t, [&](tcflag_t cflag) {
          termios accepted = *t;
          accepted.c_cflag = cflag;
          return C().tcsetattr(fd, action, &accepted);
        });
      },
      [&] { return C().tcsetattr(fd, action, t); });
}

__attribute__((visibility("default"))) int tcgetattr(int fd, struct termios* t) noexcept {
  const int result = C().tcgetattr(fd, t);
  return t ? show_line_control(fd, result, t->c_cflag) : result;
}

__attribute__((visibility("default"))) int tcsendbreak(int fd, int duration) noexcept {
  // glibc's duration is in milliseconds, rounded up to tenths of a second.
  const auto length = std::chrono::milliseconds(duration <= 0 ? 0 : (duration + 99) / 100 * 100);
  return route([&] { return velto::tty::SendBreak(fd, length); },
               [&] { return C().tcsendbreak(fd, duration); });
}

__attribute__((visibility("default"))) int tcdrain(int fd) {
  return route([&] { return velto::tty::Drain(fd); }, [&] { return C().tcdrain(fd); });
}

__attribute__((visibility("default"))) int tcflush(int fd, int queue) noexcept {
  return route([&] { return velto::tty::Flush(fd, queue); },
               [&] { return C().tcflush(fd, queue); });
}

}  // extern "C"
