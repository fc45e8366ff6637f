// What the preload library does for a program's calls on a descriptor of a
// velto port's pseudo-terminal: the termios settings, the modem lines, break,
// flush and drain reach the COM port through velto-host's control socket,
// and the pseudo-terminal gets what it can hold.
//
// Each call returns what the C library would (0, or -1 with errno set), or
// nullopt when the descriptor is not a port's pseudo-terminal, or no daemon
// answers for it: the caller then passes the call on to the C library as
// if the library were not there. Which descriptors are ports' is asked of
// the daemon by the terminal's device number; a terminal it does not know
// is not asked about again for a second.
//
// Thread use: any thread; nothing is kept between calls but the short list
// of terminals that are not ports'.
#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>

namespace velto::tty {

using Outcome = std::optional<int>;

// The C library's own entry points, looked up once.
struct CLibrary {
  int (*ioctl)(int, unsigned long, ...);
  int (*tcsetattr)(int, int, const termios*);
  int (*tcgetattr)(int, termios*);
  int (*tcsendbreak)(int, int);
  int (*tcdrain)(int);
  int (*tcflush)(int, int);
};
const CLibrary& C();

// tcsetattr and TCSETS*: `wanted` is the program's termios (its speeds in
// c_cflag, as the kernel keeps them, or in `baud` for BOTHER); `set_pty`
// sets the pseudo-terminal with the cflag it can hold, as the program's own
// call would, and returns that call's result.
Outcome SetAttributes(int fd, int action, const termios& wanted,
                      const std::function<int(tcflag_t cflag)>& set_pty,
                      std::optional<uint32_t> baud = std::nullopt);
// After tcgetattr or TCGETS read the pseudo-terminal: the data bits and
// parity the port has for the program, in place of the 8N the terminal keeps.
void ShowLineControl(int fd, tcflag_t& cflag);

// TIOCMGET, and TIOCMSET, TIOCMBIS, TIOCMBIC (`request`) with their bits.
Outcome GetModemLines(int fd, int* bits);
Outcome ChangeModemLines(int fd, unsigned long request, int bits);

// A break of `length`, after the output drained (tcsendbreak, TCSBRK,
// TCSBRKP); or the break turned on or off until further notice (TIOCSBRK,
// TIOCCBRK).
Outcome SendBreak(int fd, std::chrono::milliseconds length);
Outcome SetBreak(int fd, bool on);

// TIOCMIWAIT: until one of the lines `lines` names (TIOCM_CTS, TIOCM_DSR,
// TIOCM_CD, TIOCM_RNG) changed; a signal ends it with EINTR.
Outcome WaitLineChange(int fd, unsigned long lines);

// TIOCGICOUNT's record (struct serial_icounter_struct): how often each line
// changed, and the bytes moved; the error counts stay 0, the device link
// has none.
struct LineCounters {
  int cts, dsr, rng, dcd;
  int rx, tx;
  int frame, overrun, parity, brk;
  int buf_overrun;
  int reserved[9];
};
static_assert(sizeof(LineCounters) == 80);
Outcome CountLines(int fd, LineCounters* counters);

// tcflush, TCFLSH: TCIFLUSH, TCOFLUSH or TCIOFLUSH.
Outcome Flush(int fd, int queue);
// tcdrain, TCSBRK with a non-zero argument: until everything the program
// wrote reached the device.
Outcome Drain(int fd);

}  // namespace velto::tty
