"""A serial program that a test drives line by line: it does what each
command on stdin says with pyserial, termios and fcntl, as a user's program
would, and answers one JSON line on stdout. Run under velto-run it shows
what the preload library does for a program; run without, what the C
library does.

Usage: serial_agent.py PORT_PATH

Commands: open [PARITY BYTESIZE], parity P, rts 0|1, dtr 0|1, lines,
break SECONDS, break_on, break_off, cflag, write N, write_text TEXT,
read N, drain, flush_output, flush_input, wait_lines NAME..., icount, fds,
probe, other_terminal N (N settings round trips on a terminal of its own
that is no port), close, quit. An error answers {"errno": N}.
"""

import errno
import fcntl
import json
import os
import socket
import struct
import sys
import tempfile
import termios
import time

import serial  # Debian's python3-serial

TIOCMIWAIT = 0x545C
TIOCGICOUNT = 0x545D


def plain(value):
    """The value in JSON's terms: bytes (termios' control characters) as hex."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def result_of(call):
    """The call's value, or its errno: what a program sees of it."""
    try:
        return {"value": plain(call())}
    except OSError as e:
        return {"errno": e.errno}
    except termios.error as e:
        return {"errno": e.args[0]}


def probe():
    """Every terminal call the library takes over, on descriptors that are
    not a port's: a file, a socket, /dev/null and another pseudo-terminal."""
    results = {}
    with tempfile.TemporaryFile() as f, socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        master, slave = os.openpty()
        null = os.open("/dev/null", os.O_RDWR)
        try:
            for name, fd in (("file", f.fileno()), ("socket", s.fileno()), ("null", null),
                             ("pty", slave)):
                results[name + " tcgetattr"] = result_of(lambda: termios.tcgetattr(fd))
                if "value" in results[name + " tcgetattr"]:
                    attrs = termios.tcgetattr(fd)
                    attrs[2] = (attrs[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB
                    results[name + " tcsetattr 7E"] = result_of(
                        lambda: termios.tcsetattr(fd, termios.TCSANOW, attrs))
                    results[name + " after"] = result_of(lambda: termios.tcgetattr(fd))
                results[name + " TIOCMGET"] = result_of(
                    lambda: fcntl.ioctl(fd, termios.TIOCMGET, b"\0\0\0\0").hex())
                results[name + " TIOCMBIS"] = result_of(
                    lambda: fcntl.ioctl(fd, termios.TIOCMBIS, struct.pack("I", termios.TIOCM_DTR)).hex())
                results[name + " FIONREAD"] = result_of(
                    lambda: fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0").hex())
                results[name + " tcflush"] = result_of(lambda: termios.tcflush(fd, termios.TCIOFLUSH))
                results[name + " tcdrain"] = result_of(lambda: termios.tcdrain(fd))
                results[name + " tcsendbreak"] = result_of(lambda: termios.tcsendbreak(fd, 0))
                results[name + " TIOCGICOUNT"] = result_of(
                    lambda: fcntl.ioctl(fd, TIOCGICOUNT, bytes(80)).hex())
            os.write(f.fileno(), b"written")
            os.lseek(f.fileno(), 0, os.SEEK_SET)
            results["file read"] = os.read(f.fileno(), 100).decode()
        finally:
            for fd in (master, slave, null):
                os.close(fd)
    return results


def main():
    path = sys.argv[1]
    port = None
    other = None  # a terminal pair of the agent's own, kept once made
    names = {"cts": termios.TIOCM_CTS, "dsr": termios.TIOCM_DSR, "cd": termios.TIOCM_CD,
             "ri": termios.TIOCM_RI}
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, args = words[0], words[1:]
        try:
            if command == "open":
                parity, size = (args + ["N", "8"])[:2] if args else ("N", "8")
                port = serial.Serial(path, 9600, parity=parity, bytesize=int(size), timeout=10)
                answer = {}
            elif command == "parity":
                port.parity = args[0]
                answer = {}
            elif command in ("rts", "dtr"):
                setattr(port, command, args[0] == "1")
                answer = {}
            elif command == "lines":
                answer = {"cts": port.cts, "dsr": port.dsr, "cd": port.cd, "ri": port.ri}
            elif command == "break":
                port.send_break(float(args[0]))
                answer = {}
            elif command in ("break_on", "break_off"):
                port.break_condition = command == "break_on"
                answer = {}
            elif command == "cflag":
                answer = {"cflag": termios.tcgetattr(port.fd)[2]}
            elif command == "write":
                answer = {"written": port.write(b"x" * int(args[0]))}
            elif command == "write_text":
                answer = {"written": port.write(" ".join(args).encode())}
            elif command == "read":
                answer = {"read": port.read(int(args[0])).decode("latin-1")}
            elif command == "drain":
                port.flush()  # tcdrain
                answer = {}
            elif command == "flush_output":
                port.reset_output_buffer()  # tcflush(TCOFLUSH)
                answer = {}
            elif command == "flush_input":
                port.reset_input_buffer()  # tcflush(TCIFLUSH)
                answer = {}
            elif command == "wait_lines":
                mask = 0
                for name in args:
                    mask |= names[name]
                start = time.monotonic()
                fcntl.ioctl(port.fd, TIOCMIWAIT, mask)
                answer = {"waited": time.monotonic() - start}
            elif command == "icount":
                counts = struct.unpack("20i", fcntl.ioctl(port.fd, TIOCGICOUNT, bytes(80)))
                answer = dict(zip(["cts", "dsr", "rng", "dcd", "rx", "tx"], counts[:6]))
            elif command == "fds":
                answer = {"fds": sorted(os.listdir("/proc/self/fd"))}
            elif command == "probe":
                answer = probe()
            elif command == "other_terminal":
                if other is None:
                    other = os.openpty()
                for _ in range(int(args[0])):
                    termios.tcsetattr(other[1], termios.TCSANOW, termios.tcgetattr(other[1]))
                answer = {}
            elif command == "close":
                port.close()
                answer = {}
            elif command == "quit":
                return
            else:
                answer = {"error": "unknown command " + command}
        except (OSError, serial.SerialException) as e:
            answer = {"errno": getattr(e, "errno", None) or errno.EIO, "text": str(e)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
