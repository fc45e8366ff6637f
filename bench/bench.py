"""The benchmark harness behind scripts/bench.

It measures what a program sees of velto-host (throughput one way and the
other, the 1-byte echo, the time from open to the first echo, many busy
ports at once, the memory and idle cost of 256 ports) beside the floors
any such product stands on (UDP stop-and-wait on loopback, a pty whose
daemon echoes) and two comparison anchors (socat over UDP, socat to
ser2net over TCP). Cases run interleaved, one of each per round, so that
a busy machine disturbs them alike; every figure is reported as the median
of its rounds with the smallest and largest, in a Markdown table, in JSON
and in two plots.

It runs inside a network namespace that scripts/bench makes, as root
(velto-host's device link uses UDP port 519). Every process it starts is
in a session of its own and is stopped at the end, also after a failure or
a signal; every wait has a deadline.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tty
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
MB = 1e6  # throughput is in decimal megabytes, as network figures are

# Where the processes of a run listen. The product's emulators take
# 127.0.0.2 and up, one address each, as a site has one per device server.
SMALL_RIG_ADDRESS = "127.0.0.2"
LARGE_RIG_FIRST = 3  # 127.0.0.3 .. 127.0.0.18
LARGE_RIG_SERVERS = 16
PORTS_PER_SERVER = 16
RAW_UDP_ADDRESS = "127.0.0.100"
RAW_UDP_PORT = 5190
SOCAT_UDP_ADDRESS = "127.0.0.101"
SOCAT_UDP_PORT = 5301
SER2NET_TCP_PORT = 5302

# Bounds on waiting: a start-up, a single answer, and a transfer that has
# stopped moving (the product resends for 5 s before it reconnects).
START_TIMEOUT_S = 120
ANSWER_TIMEOUT_S = 10
STALL_TIMEOUT_S = 20
TRANSFER_CAP_S = 600
# socat over UDP has no acknowledgement: once nothing has come for this
# long, what is missing is lost.
LOSSY_STALL_S = 3
WARM_UP_ECHOES = 10


class CaseFailed(Exception):
    """A case could not be measured (a process did not start, a wait ran out)."""


class DataError(CaseFailed):
    """Bytes were lost, changed, doubled or reordered on their way."""


class Interrupted(Exception):
    """SIGINT or SIGTERM: the run stops, what was measured is still written."""


@dataclass
class Sizes:
    raw_bytes: int
    raw_seconds: float
    echo_count: int
    transfer_bytes: int
    fanout_bytes: int
    fanout_counts: tuple
    idle_seconds: float
    opens: int


FULL = Sizes(raw_bytes=64 << 20, raw_seconds=3.0, echo_count=1000, transfer_bytes=1 << 20,
             fanout_bytes=64 << 10, fanout_counts=(1, 16, 64, 256), idle_seconds=10.0, opens=3)
QUICK = Sizes(raw_bytes=8 << 20, raw_seconds=0.5, echo_count=200, transfer_bytes=64 << 10,
              fanout_bytes=8 << 10, fanout_counts=(1, 16, 64, 256), idle_seconds=2.0, opens=1)


# --- processes ---------------------------------------------------------------

class Children:
    """Every process the run starts, each in a session (and process group) of
    its own, so that the terminal's Ctrl-C reaches only this driver, which
    stops them in the right order: velto-host before its emulators, since
    a port closing towards a server that is gone waits out the whole close
    handshake."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.running = []

    def start(self, name, argv, stdin=None, stdout=None):
        log = open(os.path.join(self.log_dir, name + ".log"), "ab")
        process = subprocess.Popen(argv, stdin=stdin,
                                   stdout=stdout if stdout is not None else log,
                                   stderr=log, start_new_session=True)
        log.close()
        process.bench_name = name
        self.running.append(process)
        return process

    def stop(self, process, timeout_s=ANSWER_TIMEOUT_S):
        """SIGTERM, then SIGKILL to the whole group when it does not end in time."""
        if process.poll() is None:
            _signal_group(process, signal.SIGTERM)
            try:
                process.wait(timeout=timeout_s)
            except subprocess.TimeoutExpired:
                _signal_group(process, signal.SIGKILL)
                process.wait(timeout=ANSWER_TIMEOUT_S)
        # Its group may hold helpers that outlived it.
        _signal_group(process, signal.SIGKILL)
        for stream in (process.stdin, process.stdout):
            if stream:
                stream.close()
        if process in self.running:
            self.running.remove(process)
        return process.returncode

    def stop_all(self):
        for process in list(reversed(self.running)):
            try:
                self.stop(process)
            except Exception as error:  # keep stopping the others
                print(f"bench: cannot stop {process.bench_name}: {error}", file=sys.stderr)


def _signal_group(process, signal_number):
    try:
        os.killpg(process.pid, signal_number)
    except (ProcessLookupError, PermissionError):
        pass


def cpu_seconds(pid):
    """utime + stime of a process, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def run_seconds(pid):
    """The time a process's threads ran, from the scheduler's own account
    (/proc/<pid>/task/*/schedstat, in ns): exact where utime + stime come in
    10 ms ticks, too coarse to tell 0.4 % from 1 % of a core over 10 s.
    Threads that ended are not counted: for a window without thread churn."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def cpu_of(processes):
    return sum(cpu_seconds(p.pid) for p in processes)


def proc_status(pid):
    """VmRSS in MiB and the thread count, from /proc/<pid>/status."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            values[name] = value.strip()
    return int(values["VmRSS"].split()[0]) / 1024, int(values["Threads"])


def eventually(condition, timeout_s, what):
    give_up = time.monotonic() + timeout_s
    while time.monotonic() < give_up:
        if condition():
            return
        time.sleep(0.01)
    raise CaseFailed(f"{what}: not within {timeout_s:g} s")


def udp_bound(address, port):
    return _bound("/proc/net/udp", address, port, None)


def tcp_listening(address, port):
    return _bound("/proc/net/tcp", address, port, "0A")


def _bound(table, address, port, state):
    a, b, c, d = (int(x) for x in address.split("."))
    wanted = f"{d:02X}{c:02X}{b:02X}{a:02X}:{port:04X}"
    with open(table) as rows:
        for row in rows:
            columns = row.split()
            if len(columns) > 3 and columns[1] == wanted and state in (None, columns[3]):
                return True
    return False


class LineReader:
    """Lines from a pipe, each wait bounded (a file object's readline is not)."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.pending = b""

    def readline(self, timeout_s=ANSWER_TIMEOUT_S):
        give_up = time.monotonic() + timeout_s
        while b"\n" not in self.pending:
            left = give_up - time.monotonic()
            if left <= 0:
                raise CaseFailed(f"no answer within {timeout_s:g} s")
            ready = selectors.DefaultSelector()
            ready.register(self.fd, selectors.EVENT_READ)
            events = ready.select(left)
            ready.close()
            if not events:
                continue
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise CaseFailed("the process ended")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode(errors="replace")


# --- the application's side of a pseudo-terminal --------------------------------

def open_raw(path, blocking=True):
    """A terminal opened as a serial program opens it: raw, no controlling tty."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    os.set_blocking(fd, blocking)
    return fd


def read_exact(fd, count, timeout_s):
    got = b""
    give_up = time.monotonic() + timeout_s
    with selectors.DefaultSelector() as ready:
        ready.register(fd, selectors.EVENT_READ)
        while len(got) < count:
            left = give_up - time.monotonic()
            if left <= 0 or not ready.select(left):
                raise DataError(f"{len(got)} of {count} bytes came within {timeout_s:g} s")
            try:
                got += os.read(fd, count - len(got))
            except BlockingIOError:
                pass
    return got


def echo_round_trips(fd, count, timeout_s=ANSWER_TIMEOUT_S):
    """Round trips of one byte, each sent once the previous one came back, in µs."""
    samples = []
    for i in range(count):
        byte = bytes([i & 0xFF])
        start = time.perf_counter_ns()
        os.write(fd, byte)
        got = read_exact(fd, 1, timeout_s)
        samples.append((time.perf_counter_ns() - start) / 1000)
        if got != byte:
            raise DataError(f"echo {i}: sent {byte.hex()}, got {got.hex()}")
    return samples


def assert_nothing_more(fds, wait_s=0.2):
    """After a transfer checked byte for byte, a byte more is a doubled one."""
    with selectors.DefaultSelector() as ready:
        for fd in fds:
            ready.register(fd, selectors.EVENT_READ)
        events = ready.select(wait_s)
        if events:
            extra = os.read(events[0][0].fd, 4096)
            raise DataError(f"{len(extra)} bytes came after the transfer was complete")


def pattern(seed, length):
    return random.Random(seed).randbytes(length)


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


@dataclass
class Stream:
    """One transfer: `payload` written to write_fd must come back on read_fd."""
    write_fd: int
    read_fd: int
    payload: bytes
    name: str = ""  # which port, in a failure's message
    written: int = 0
    received: bytearray = field(default_factory=bytearray)
    first_bad: int = -1
    last_at: float = 0.0  # when the latest bytes came
    done_at: float = 0.0  # when the last byte came; 0 while some are missing


def run_streams(streams, stall_s, cap_s):
    """Moves every stream at once from one selector loop, checking each byte
    as it comes. Returns the start time; each stream's done_at is when its
    last byte came (0 when it did not). Ends when all are done, when nothing
    moved for stall_s, or at cap_s."""
    for stream in streams:
        os.set_blocking(stream.write_fd, False)
        os.set_blocking(stream.read_fd, False)
    selector = selectors.DefaultSelector()
    interest = {}
    for stream in streams:
        interest.setdefault(stream.write_fd, [None, None])[0] = stream
        interest.setdefault(stream.read_fd, [None, None])[1] = stream
    for fd, (writer, reader) in interest.items():
        events = (selectors.EVENT_WRITE if writer else 0) | (selectors.EVENT_READ if reader else 0)
        selector.register(fd, events)
    start = time.perf_counter()
    give_up = start + cap_s
    last_progress = start
    open_streams = len(streams)
    try:
        while open_streams and time.perf_counter() < give_up:
            if time.perf_counter() - last_progress > stall_s:
                break
            for key, mask in selector.select(0.5):
                writer, reader = interest[key.fd]
                if mask & selectors.EVENT_WRITE and _write_some(writer):
                    last_progress = time.perf_counter()
                    if writer.written == len(writer.payload):
                        _drop_interest(selector, interest, key.fd, 0)
                if mask & selectors.EVENT_READ and _read_some(reader):
                    last_progress = time.perf_counter()
                    if len(reader.received) >= len(reader.payload):
                        reader.done_at = last_progress
                        open_streams -= 1
                        _drop_interest(selector, interest, key.fd, 1)
    finally:
        selector.close()
    return start


def _write_some(stream):
    try:
        n = os.write(stream.write_fd, stream.payload[stream.written:stream.written + 4096])
    except BlockingIOError:
        return False
    stream.written += n
    return n > 0


def _read_some(stream):
    try:
        chunk = os.read(stream.read_fd, 65536)
    except BlockingIOError:
        return False
    if not chunk:
        return False
    at = len(stream.received)
    stream.received += chunk
    stream.last_at = time.perf_counter()
    if stream.first_bad < 0 and stream.payload[at:at + len(chunk)] != chunk:
        for i, byte in enumerate(chunk):
            if at + i >= len(stream.payload) or stream.payload[at + i] != byte:
                stream.first_bad = at + i
                break
    return True


def describe_difference(payload, received, first_bad):
    """What came instead at the first wrong byte: the payload is random, so
    a run of 16 bytes found elsewhere in it says whether bytes were doubled
    (found earlier) or lost (found later)."""
    window = bytes(received[first_bad:first_bad + 16])
    if len(window) < 8:
        return f"{len(window)} bytes that differ"
    found = payload.find(window)
    if found < 0:
        return "bytes that are not the payload's"
    if found < first_bad:
        return f"a repeat of the payload from byte {found} ({first_bad - found} bytes doubled)"
    return f"the payload from byte {found} ({found - first_bad} bytes lost)"


def _drop_interest(selector, interest, fd, role):
    interest[fd][role] = None
    writer, reader = interest[fd]
    events = (selectors.EVENT_WRITE if writer else 0) | (selectors.EVENT_READ if reader else 0)
    if events:
        selector.modify(fd, events)
    else:
        selector.unregister(fd)


def check_streams(streams, what):
    """Every stream complete and exact, or a DataError that says how not."""
    for i, stream in enumerate(streams):
        name = f"{what}, {stream.name or f'#{i + 1}'}" if len(streams) > 1 else what
        if stream.first_bad >= 0:
            raise DataError(f"{name}: from byte {stream.first_bad} on, "
                            f"{describe_difference(stream.payload, stream.received, stream.first_bad)}"
                            f" ({len(stream.received)} of {len(stream.payload)} bytes came)")
        if len(stream.received) != len(stream.payload):
            raise DataError(f"{name}: {len(stream.received)} of {len(stream.payload)} bytes came "
                            f"({stream.written} written)")


# --- the product ---------------------------------------------------------------

class Emulator:
    """A velto-devsim process with its control commands on a pipe."""

    def __init__(self, children, program, address, backings):
        argv = [program, "--address", address, "--ports", str(len(backings)),
                "--http-port", "0", "--control"]
        for number, kind in enumerate(backings, 1):
            argv += ["--serial", f"{number}={kind}"]
        self.address = address
        self.process = children.start(f"velto-devsim-{address}", argv,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = LineReader(self.process.stdout)
        self.pty_paths = {}
        while True:  # the banner: each port's backing, then the control line
            line = self.lines.readline(START_TIMEOUT_S)
            found = re.match(r"port (\d+): (/dev/\S+)", line)
            if found:
                self.pty_paths[int(found.group(1))] = found.group(2)
            if line.startswith("control:"):
                break
        eventually(lambda: udp_bound(address, 519), START_TIMEOUT_S, f"{address}:519 bound")

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        while True:
            reply = self.lines.readline()
            if reply.startswith(("ok", "error")):
                return reply

    def port(self, number):
        """What the host set on a port, as the `port` reply's fields."""
        reply = self.command(f"port {number}")
        return dict(item.split("=", 1) for item in reply.split()[1:] if "=" in item)

    def wait_port_open(self, number, is_open):
        want = "1" if is_open else "0"
        eventually(lambda: self.port(number).get("open") == want, START_TIMEOUT_S,
                   f"{self.address} port {number} {'open' if is_open else 'closed'}")


class ProductRig:
    """Emulators, a store mapping ports onto them, and velto-host on it.

    `small`: one emulator on 127.0.0.2 whose ports are a sink, a pty and a
    loopback, for the one-port cases. `large`: 16 emulators of 16 loopback
    ports each, MaxPort 256. One velto-host runs per network namespace, so
    the driver switches between them by stopping one and starting the other.
    """

    def __init__(self, kind, run, children):
        self.kind = kind
        self.children = children
        self.work = tempfile.mkdtemp(prefix=f"rig-{kind}-", dir=run.temp_dir)
        self.run_dir = os.path.join(self.work, "run")
        self.app_fds = []
        self.emulators = []
        self.host = None
        self.device_fd = None
        self.used = False
        self.open_ports = {}  # (emulator index, port) -> fd, for the large rig
        self.mapping = [(e, p) for e in range(1 if kind == "small" else LARGE_RIG_SERVERS)
                        for p in range(1, (3 if kind == "small" else PORTS_PER_SERVER) + 1)]

    def start(self, run):
        """The emulators, the store and velto-host with every port linked.
        On failure the caller stops what was started."""
        if self.kind == "small":
            self.emulators.append(Emulator(self.children, run.program("velto-devsim"),
                                           SMALL_RIG_ADDRESS, ["sink", "pty", "loopback"]))
        else:
            for i in range(LARGE_RIG_SERVERS):
                self.emulators.append(Emulator(self.children, run.program("velto-devsim"),
                                               f"127.0.0.{LARGE_RIG_FIRST + i}",
                                               ["loopback"] * PORTS_PER_SERVER))
        self._write_store(run)
        self._start_host(run)

    def _write_store(self, run):
        self.store = os.path.join(self.work, "store.db")
        lines = ["Windows Registry Editor Version 5.00", "",
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT]",
                 f'"MaxPort"=dword:{len(self.mapping):08x}']
        for n, (e, port) in enumerate(self.mapping, 1):
            a, b, c, d = (int(x) for x in self.emulators[e].address.split("."))
            lines.append(f'"StartNum{n}"=dword:{port:08x}')
            lines.append(f'"dAddress{n}"=dword:{a:02x}{b:02x}{c:02x}{d:02x}')
        subprocess.run([run.program("velto-reg"), "--store", self.store, "import", "-"],
                       input="\n".join(lines) + "\n", text=True, check=True,
                       timeout=ANSWER_TIMEOUT_S, capture_output=True)

    def _start_host(self, run):
        if _unix_socket_held("@velto-host"):
            raise CaseFailed("another velto-host runs in this network namespace")
        started = time.perf_counter()
        self.host = self.children.start(
            f"velto-host-{self.kind}",
            [run.program("velto-host"), "--store", self.store, "--run-dir", self.run_dir])
        by_name = os.path.join(self.run_dir, "by-name")

        def linked():
            if self.host.poll() is not None:
                raise CaseFailed(f"velto-host ended with status {self.host.returncode} "
                                 f"(see logs/velto-host-{self.kind}.log)")
            return os.path.isdir(by_name) and len(os.listdir(by_name)) >= len(self.mapping)
        eventually(linked, START_TIMEOUT_S, f"velto-host linking {len(self.mapping)} ports")
        self.start_seconds = time.perf_counter() - started

    def com_path(self, emulator_index, port):
        """The port's pty, found by where it goes rather than by its COM name."""
        address = self.emulators[emulator_index].address
        return os.path.join(self.run_dir, "by-name", f"{address}-{port}")

    def cpu(self, emulator_indexes=None):
        """velto-host's CPU seconds and those of the emulators named (all by default)."""
        emulators = self.emulators if emulator_indexes is None else \
            [self.emulators[i] for i in emulator_indexes]
        return cpu_seconds(self.host.pid) + cpu_of(e.process for e in emulators)

    def open_port(self, emulator_index, port, blocking=True):
        fd = open_raw(self.com_path(emulator_index, port), blocking)
        self.app_fds.append(fd)
        return fd

    def close_port(self, fd, emulator_index, port):
        self.app_fds.remove(fd)
        os.close(fd)
        self.emulators[emulator_index].wait_port_open(port, False)

    def stop(self):
        """velto-host first, with every port already closed by its program,
        then the emulators; velto-host's exit status."""
        for fd in self.app_fds:
            os.close(fd)
        self.app_fds = []
        if self.device_fd is not None:
            os.close(self.device_fd)
            self.device_fd = None
        try:
            # Closing ports towards live emulators is quick; a minute is
            # ample even for 256 of them.
            return self.children.stop(self.host, timeout_s=60) if self.host else None
        finally:
            for emulator in self.emulators:
                self.children.stop(emulator.process)
            shutil.rmtree(self.work, ignore_errors=True)


def _unix_socket_held(name):
    with open("/proc/net/unix") as table:
        return any(line.rstrip().endswith(" " + name) for line in table)


# --- the run -------------------------------------------------------------------

class Run:
    """What every case needs: programs, sizes, the product rig in use, results."""

    def __init__(self, args):
        self.args = args
        self.sizes = QUICK if args.quick else FULL
        self.out = args.out
        self.log_dir = os.path.join(self.out, "logs")
        os.makedirs(self.log_dir, exist_ok=True)
        self.temp_dir = tempfile.mkdtemp(prefix="velto-bench-")
        self.children = Children(self.log_dir)
        self.rig = None
        self.figures = {}  # id -> {"label", "unit", "case", "samples": {round: value}}
        self.latency_us = {}  # case -> every 1-byte echo round trip of the run
        self.failures = []
        self.round = 0

    def program(self, name):
        folder = {"velto-host": "host/velto_host", "velto-reg": "host/velto_reg",
                  "velto-devsim": "host/velto_devsim"}.get(name)
        if folder:
            return os.path.join(self.args.build, folder, name)
        return os.path.join(self.args.helpers or os.path.join(self.args.build, "bench"), name)

    def use_rig(self, kind, fresh=False):
        """The product rig of that kind, started if another (or none) runs."""
        if self.rig and (self.rig.kind != kind or (fresh and self.rig.used)):
            self.stop_rig()
        if self.rig is None:
            rig = ProductRig(kind, self, self.children)
            try:
                rig.start(self)
            except BaseException:
                rig.stop()
                raise
            self.rig = rig
        self.rig.used = True
        return self.rig

    def stop_rig(self):
        if self.rig is None:
            return
        rig, self.rig = self.rig, None
        status = rig.stop()
        if status not in (0, None):
            raise CaseFailed(f"velto-host exited with status {status} when stopped")

    def record(self, case, figure_id, label, unit, value):
        figure = self.figures.setdefault(figure_id, {"label": label, "unit": unit,
                                                     "case": case, "samples": {}})
        figure["samples"][self.round] = value

    def note(self, text):
        print(f"  {text}", flush=True)


# --- the cases -----------------------------------------------------------------

def case_udp(run, request_bytes):
    """UDP stop-and-wait on loopback: payload MB/s and both processes' CPU per MB."""
    name = f"udp-{request_bytes}"
    server = run.children.start(
        f"{name}-server",
        [run.program("udp_stop_and_wait"), "serve", "--bind", RAW_UDP_ADDRESS,
         "--port", str(RAW_UDP_PORT), "--ack-bytes", "4", "--idle-exit-s", "120"],
        stdout=subprocess.PIPE)
    try:
        LineReader(server.stdout).readline(START_TIMEOUT_S)  # "ready"
        server_cpu = cpu_seconds(server.pid)
        client = subprocess.run(
            [run.program("udp_stop_and_wait"), "send", "--to", RAW_UDP_ADDRESS,
             "--port", str(RAW_UDP_PORT), "--request-bytes", str(request_bytes),
             "--ack-bytes", "4", "--bytes", str(run.sizes.raw_bytes),
             "--seconds", str(run.sizes.raw_seconds)],
            capture_output=True, text=True, timeout=run.sizes.raw_seconds + 60)
        server_cpu = cpu_seconds(server.pid) - server_cpu
    finally:
        run.children.stop(server)
    if client.returncode != 0:
        raise CaseFailed(f"udp_stop_and_wait send: {client.stderr.strip() or client.returncode}")
    result = json.loads(client.stdout)
    megabytes = result["payload_bytes"] / MB
    label = f"raw UDP {request_bytes}/4"
    run.record(name, f"{name}.mbps", f"{label}: payload throughput", "MB/s",
               megabytes / result["seconds"])
    run.record(name, f"{name}.cpu_per_mb", f"{label}: CPU of both ends per MB", "CPU s/MB",
               (result["cpu_seconds"] + server_cpu) / megabytes)
    run.note(f"{label}: {megabytes / result['seconds']:.1f} MB/s, "
                     f"{(result['cpu_seconds'] + server_cpu) / megabytes:.4f} CPU s/MB, "
                     f"{result['resends']} resends")


def start_pty_echo(run, name):
    """The trivial echo daemon; its slave's path."""
    process = run.children.start(name, [run.program("pty_echo"), "--seconds", "7200"],
                                 stdout=subprocess.PIPE)
    return process, LineReader(process.stdout).readline(START_TIMEOUT_S).strip()


def record_latency(run, case, label, samples):
    run.latency_us.setdefault(case, []).extend(samples)
    p50, p99 = percentile(samples, 0.50), percentile(samples, 0.99)
    run.record(case, f"{case}.p50", f"{label}: 1-byte echo p50", "µs", p50)
    run.record(case, f"{case}.p99", f"{label}: 1-byte echo p99", "µs", p99)
    return p50, p99


def case_pty_echo(run):
    """A pty whose daemon echoes: the floor of any pty-based product."""
    daemon, slave = start_pty_echo(run, "pty-echo")
    try:
        fd = open_raw(slave)
        try:
            echo_round_trips(fd, WARM_UP_ECHOES)
            p50, p99 = record_latency(run, "pty-echo", "pty echo daemon",
                                      echo_round_trips(fd, run.sizes.echo_count))
        finally:
            os.close(fd)
    finally:
        run.children.stop(daemon)
    run.note(f"pty echo daemon: p50 {p50:.0f} µs, p99 {p99:.0f} µs")


def record_transfer(run, case, label, nbytes, seconds, cpu):
    megabytes = nbytes / MB
    run.record(case, f"{case}.mbps", f"{label}: throughput", "MB/s", megabytes / seconds)
    run.record(case, f"{case}.cpu_per_mb", f"{label}: CPU of velto-host + velto-devsim per MB",
               "CPU s/MB", cpu / megabytes)
    run.note(f"{label}: {megabytes / seconds:.3f} MB/s, {cpu / megabytes:.3f} CPU s/MB "
                     f"({nbytes} bytes in {seconds:.2f} s)")


def case_product_host_to_device(run):
    """Bytes written to COMn until the emulator's sink has counted them all."""
    rig = run.use_rig("small")
    emulator = rig.emulators[0]
    emulator.wait_port_open(1, False)
    fd = rig.open_port(0, 1, blocking=False)
    try:
        emulator.wait_port_open(1, True)
        before = int(emulator.port(1)["bytes_to_serial"])
        want = before + run.sizes.transfer_bytes
        payload = pattern(run.round, run.sizes.transfer_bytes)
        cpu = rig.cpu()
        start = time.perf_counter()
        _write_all_bounded(fd, payload)
        delivered = _await_count(lambda: int(emulator.port(1)["bytes_to_serial"]), want)
        seconds = time.perf_counter() - start
        cpu = rig.cpu() - cpu
        time.sleep(0.2)
        after = int(emulator.port(1)["bytes_to_serial"])
        if delivered != want or after != want:
            raise DataError(f"the sink counted {after - before} bytes of "
                            f"{run.sizes.transfer_bytes}")
    finally:
        rig.close_port(fd, 0, 1)
    record_transfer(run, "product-h2d", "velto host→device", run.sizes.transfer_bytes, seconds, cpu)


def _write_all_bounded(fd, payload):
    written = 0
    last_progress = time.monotonic()
    with selectors.DefaultSelector() as ready:
        ready.register(fd, selectors.EVENT_WRITE)
        while written < len(payload):
            if time.monotonic() - last_progress > STALL_TIMEOUT_S:
                raise DataError(f"the port took {written} of {len(payload)} bytes, "
                                f"then nothing for {STALL_TIMEOUT_S} s")
            if not ready.select(0.5):
                continue
            try:
                written += os.write(fd, payload[written:written + 4096])
                last_progress = time.monotonic()
            except BlockingIOError:
                pass


def _await_count(read_count, want):
    """Polls a byte count until it reaches `want` or stops moving."""
    count = read_count()
    last_change = time.monotonic()
    while count < want and time.monotonic() - last_change < STALL_TIMEOUT_S:
        time.sleep(0.005)
        now = read_count()
        if now != count:
            count, last_change = now, time.monotonic()
    return count


def case_product_device_to_host(run):
    """A known pattern written into the emulator's device-side pty, read from COMn."""
    rig = run.use_rig("small")
    emulator = rig.emulators[0]
    if rig.device_fd is None:
        rig.device_fd = open_raw(emulator.pty_paths[2], blocking=False)
    emulator.wait_port_open(2, False)
    fd = rig.open_port(0, 2, blocking=False)
    try:
        emulator.wait_port_open(2, True)
        stream = Stream(rig.device_fd, fd, pattern(1000 + run.round, run.sizes.transfer_bytes))
        seconds, cpu = _timed_stream(rig, stream, fd, "device→host")
    finally:
        rig.close_port(fd, 0, 2)
    record_transfer(run, "product-d2h", "velto device→host", run.sizes.transfer_bytes,
                    seconds, cpu)


def _timed_stream(rig, stream, fd, what):
    """Runs one stream to its end, checks it byte for byte and that nothing
    more comes; its seconds and the rig's CPU seconds meanwhile."""
    cpu = rig.cpu()
    start = run_streams([stream], STALL_TIMEOUT_S, TRANSFER_CAP_S)
    cpu = rig.cpu() - cpu
    check_streams([stream], what)
    assert_nothing_more([fd])
    return stream.done_at - start, cpu


def case_product_echo(run):
    """1-byte echo through the emulator's loopback, then a 1 MiB echo."""
    rig = run.use_rig("small")
    emulator = rig.emulators[0]
    emulator.wait_port_open(3, False)
    fd = rig.open_port(0, 3)
    try:
        echo_round_trips(fd, WARM_UP_ECHOES, START_TIMEOUT_S)
        p50, p99 = record_latency(run, "product-echo", "velto",
                                  echo_round_trips(fd, run.sizes.echo_count))
        run.note(f"velto 1-byte echo: p50 {p50:.0f} µs, p99 {p99:.0f} µs")
        stream = Stream(fd, fd, pattern(2000 + run.round, run.sizes.transfer_bytes))
        seconds, cpu = _timed_stream(rig, stream, fd, "echo")
    finally:
        rig.close_port(fd, 0, 3)
    record_transfer(run, "product-echo", "velto echo", run.sizes.transfer_bytes, seconds, cpu)


def case_product_open(run):
    """From open() of COMn to the first echoed byte of a 1-byte write."""
    rig = run.use_rig("small")
    emulator = rig.emulators[0]
    samples = []
    for _ in range(run.sizes.opens):
        emulator.wait_port_open(3, False)
        start = time.perf_counter()
        fd = rig.open_port(0, 3)
        try:
            os.write(fd, b"o")
            if read_exact(fd, 1, START_TIMEOUT_S) != b"o":
                raise DataError("the first echo was not the byte written")
            samples.append((time.perf_counter() - start) * 1000)
        finally:
            rig.close_port(fd, 0, 3)
    run.record("product-open", "product-open.ms", "velto open to first echo", "ms",
               statistics.median(samples))
    run.note("velto open to first echo: " + ", ".join(f"{s:.1f}" for s in samples) + " ms")


def open_all_ports(run, rig):
    """Every port of the large rig held open, each shown to echo one byte."""
    if len(rig.open_ports) == len(rig.mapping):
        return None
    started = time.perf_counter()
    for e, port in rig.mapping:
        rig.open_ports[(e, port)] = rig.open_port(e, port, blocking=False)
    for fd in rig.open_ports.values():
        os.write(fd, b"i")
    for (e, port), fd in rig.open_ports.items():
        if read_exact(fd, 1, START_TIMEOUT_S) != b"i":
            raise DataError(f"{rig.emulators[e].address} port {port}: the first echo differs")
    return time.perf_counter() - started


def case_product_256(run):
    """256 configured ports: velto-host's memory and threads, then its CPU
    while all 256 are held open and idle."""
    rig = run.use_rig("large", fresh=True)
    run.record("product-256", "product-256.start_s", "velto-host start, 256 ports linked", "s",
               rig.start_seconds)
    time.sleep(1.0)  # the start-up's last messages settle
    rss, threads = proc_status(rig.host.pid)
    run.record("product-256", "product-256.rss_mib", "velto-host RSS, 256 ports", "MiB", rss)
    run.record("product-256", "product-256.threads", "velto-host threads, 256 ports", "", threads)
    opened_s = open_all_ports(run, rig)  # a fresh rig: none is open yet
    run.record("product-256", "product-256.open_all_s", "open 256 ports, each echoing a byte",
               "s", opened_s)
    time.sleep(1.0)
    cpu = cpu_seconds(rig.host.pid)
    ran = run_seconds(rig.host.pid)
    start = time.perf_counter()
    time.sleep(run.sizes.idle_seconds)
    elapsed = time.perf_counter() - start
    share = (run_seconds(rig.host.pid) - ran) / elapsed * 100
    share_ticks = (cpu_seconds(rig.host.pid) - cpu) / elapsed * 100
    rss_open, threads_open = proc_status(rig.host.pid)
    run.record("product-256", "product-256.idle_cpu_pct",
               f"velto-host CPU, 256 ports open and idle {run.sizes.idle_seconds:g} s",
               "% of a core", share)
    run.record("product-256", "product-256.idle_cpu_ticks_pct",
               f"the same in 10 ms ticks (utime + stime)", "% of a core", share_ticks)
    run.record("product-256", "product-256.rss_open_mib", "velto-host RSS, 256 ports open",
               "MiB", rss_open)
    run.record("product-256", "product-256.threads_open", "velto-host threads, 256 ports open",
               "", threads_open)
    run.note(f"256 ports: start {rig.start_seconds:.1f} s, RSS {rss:.1f} MiB, "
                     f"{threads} threads; open {opened_s:.1f} s; idle {share:.2f} % of a core, "
                     f"RSS {rss_open:.1f} MiB, {threads_open} threads")


def case_product_fanout(run):
    """1, 16, 64 and 256 ports echoing a fixed amount each at once."""
    rig = run.use_rig("large")
    open_all_ports(run, rig)
    for count in run.sizes.fanout_counts:
        # Round robin over the emulators, so that busy ports are spread over
        # device servers as a site's would be.
        chosen = [(i % LARGE_RIG_SERVERS, i // LARGE_RIG_SERVERS + 1) for i in range(count)]
        streams = [Stream(rig.open_ports[key], rig.open_ports[key],
                          pattern(10000 * count + 16 * key[0] + key[1] + run.round,
                                  run.sizes.fanout_bytes),
                          name=f"{rig.emulators[key[0]].address} port {key[1]}")
                   for key in chosen]
        used = sorted({e for e, _ in chosen})
        cpu = rig.cpu(used)
        start = run_streams(streams, STALL_TIMEOUT_S, TRANSFER_CAP_S)
        cpu = rig.cpu(used) - cpu
        check_streams(streams, f"{count} busy ports")
        assert_nothing_more([s.read_fd for s in streams])
        record_fanout(run, count, streams, start, cpu)


def record_fanout(run, count, streams, start, cpu):
    total = sum(len(s.payload) for s in streams)
    seconds = max(s.done_at for s in streams) - start
    per_port = [len(s.payload) / MB / (s.done_at - start) for s in streams]
    mean = statistics.mean(per_port)
    case = "product-fanout"
    prefix = f"{case}.{count}"
    label = f"velto {count} busy port{'s' if count > 1 else ''}"
    run.record(case, f"{prefix}.mbps", f"{label}: aggregate echo throughput", "MB/s",
               total / MB / seconds)
    run.record(case, f"{prefix}.port_min_mbps", f"{label}: slowest port", "MB/s", min(per_port))
    run.record(case, f"{prefix}.port_mean_mbps", f"{label}: mean port", "MB/s", mean)
    run.record(case, f"{prefix}.fairness", f"{label}: slowest port ÷ mean", "", min(per_port) / mean)
    run.record(case, f"{prefix}.cpu_per_mb", f"{label}: CPU of velto-host + velto-devsim per MB",
               "CPU s/MB", cpu / (total / MB))
    run.note(f"{label}: {total / MB / seconds:.3f} MB/s aggregate, ports "
                     f"{min(per_port):.4f}..{max(per_port):.4f} MB/s, "
                     f"{cpu / (total / MB):.3f} CPU s/MB")


def anchor_echo(run, case, label, slave_path):
    """The anchors' 1-byte echo and 1 MiB echo through a pty they made.
    Data they lose is reported, not failed: socat over UDP has no
    acknowledgement."""
    fd = open_raw(slave_path)
    try:
        echo_round_trips(fd, WARM_UP_ECHOES, START_TIMEOUT_S)
        p50, p99 = record_latency(run, case, label, echo_round_trips(fd, run.sizes.echo_count))
        stream = Stream(fd, fd, pattern(3000 + run.round, run.sizes.transfer_bytes))
        start = run_streams([stream], LOSSY_STALL_S, TRANSFER_CAP_S)
    finally:
        os.close(fd)
    received = len(stream.received)
    end = stream.done_at or stream.last_at or time.perf_counter()
    lost = len(stream.payload) - received
    changed = stream.first_bad >= 0
    run.record(case, f"{case}.mbps", f"{label}: echo throughput (bytes that came back)", "MB/s",
               received / MB / (end - start))
    run.record(case, f"{case}.lost_bytes", f"{label}: bytes lost of the echo", "bytes", lost)
    run.note(f"{label}: p50 {p50:.0f} µs, p99 {p99:.0f} µs; echo "
                     f"{received / MB / (end - start):.3f} MB/s, lost {lost} bytes"
                     + (f", changed from byte {stream.first_bad}" if changed else ""))


def case_socat_udp(run):
    """socat pty ↔ UDP ↔ socat ↔ the slave of a pty whose daemon echoes."""
    daemon, device = start_pty_echo(run, "socat-udp-echo")
    link = os.path.join(run.temp_dir, "socat-udp-pty")
    started = []
    try:
        started.append(run.children.start("socat-udp-far", [
            "socat", f"UDP-LISTEN:{SOCAT_UDP_PORT},bind={SOCAT_UDP_ADDRESS},reuseaddr",
            f"OPEN:{device},raw,echo=0"]))
        eventually(lambda: udp_bound(SOCAT_UDP_ADDRESS, SOCAT_UDP_PORT), START_TIMEOUT_S,
                   "socat UDP-LISTEN bound")
        started.append(run.children.start("socat-udp-near", [
            "socat", f"PTY,raw,echo=0,link={link}",
            f"UDP:{SOCAT_UDP_ADDRESS}:{SOCAT_UDP_PORT}"]))
        eventually(lambda: os.path.exists(link), START_TIMEOUT_S, "socat's pty")
        anchor_echo(run, "socat-udp", "socat over UDP", link)
    finally:
        for process in reversed(started):
            run.children.stop(process)
        run.children.stop(daemon)


def case_ser2net(run):
    """socat pty ↔ TCP ↔ ser2net ↔ the slave of a pty whose daemon echoes."""
    daemon, device = start_pty_echo(run, "ser2net-echo")
    config = os.path.join(run.temp_dir, "ser2net.yaml")
    link = os.path.join(run.temp_dir, "ser2net-pty")
    # Its character delay is off: by default ser2net holds what the device
    # sends for at least 1 ms to fill bigger TCP segments, and the anchor is
    # its transport, not that batching.
    with open(config, "w") as text:
        text.write(f"connection: &bench\n"
                   f"  accepter: tcp,127.0.0.1,{SER2NET_TCP_PORT}\n"
                   f"  connector: serialdev,{device},115200n81,local\n"
                   f"  options:\n"
                   f"    kickolduser: true\n"
                   f"    chardelay: false\n")
    started = []
    try:
        started.append(run.children.start("ser2net", ["ser2net", "-n", "-u", "-c", config]))
        eventually(lambda: tcp_listening("127.0.0.1", SER2NET_TCP_PORT), START_TIMEOUT_S,
                   "ser2net listening")
        started.append(run.children.start("ser2net-socat", [
            "socat", f"PTY,raw,echo=0,link={link}", f"TCP:127.0.0.1:{SER2NET_TCP_PORT}"]))
        eventually(lambda: os.path.exists(link), START_TIMEOUT_S, "socat's pty")
        anchor_echo(run, "ser2net", "socat to ser2net over TCP", link)
    finally:
        for process in reversed(started):
            run.children.stop(process)
        run.children.stop(daemon)


# Each case: its function and whether it is the product's (a product case
# that loses or changes data makes the run's exit status non-zero).
CASES = {
    "udp-132": (lambda run: case_udp(run, 132), False),
    "udp-512": (lambda run: case_udp(run, 512), False),
    "pty-echo": (case_pty_echo, False),
    "product-h2d": (case_product_host_to_device, True),
    "product-d2h": (case_product_device_to_host, True),
    "product-echo": (case_product_echo, True),
    "product-open": (case_product_open, True),
    "product-256": (case_product_256, True),
    "product-fanout": (case_product_fanout, True),
    "socat-udp": (case_socat_udp, False),
    "ser2net": (case_ser2net, False),
}

CASE_HELP = {
    "udp-132": "raw UDP stop-and-wait, 132-byte requests (128 payload), 4-byte acks",
    "udp-512": "raw UDP stop-and-wait, 512-byte requests (508 payload), 4-byte acks",
    "pty-echo": "1-byte echo through a pty whose trivial daemon echoes",
    "product-h2d": "velto host→device: COMn into an emulator sink",
    "product-d2h": "velto device→host: the emulator's pty into COMn, byte-exact",
    "product-echo": "velto 1-byte echo (p50, p99) and 1 MiB echo through a loopback port",
    "product-open": "velto open() of COMn to the first echoed byte",
    "product-256": "velto-host with 256 ports: RSS, threads, CPU with all open and idle",
    "product-fanout": "velto 1, 16, 64, 256 ports echoing at once: aggregate, fairness, CPU",
    "socat-udp": "socat pty over UDP to socat and a pty echo daemon",
    "ser2net": "socat pty over TCP to ser2net and a pty echo daemon",
}


def run_case(run, name):
    function, is_product = CASES[name]
    if not is_product:
        run.stop_rig()  # an idle product rig would only disturb an anchor's figures
    try:
        function(run)
    except (Interrupted, KeyboardInterrupt):
        raise
    except Exception as error:  # recorded, and the run goes on
        kind = "data" if isinstance(error, DataError) else "error"
        message = str(error) or type(error).__name__
        run.failures.append({"case": name, "round": run.round, "kind": kind,
                             "product": is_product, "message": message})
        print(f"  FAILED {name} ({'data' if kind == 'data' else 'error'}): {message}", flush=True)
        if is_product and kind == "data" and run.rig:
            save_state(run, f"{name}-round{run.round}")
        if is_product:  # a rig in an unknown state is started afresh
            try:
                run.stop_rig()
            except Exception as stop_error:
                run.failures.append({"case": name, "round": run.round, "kind": "error",
                                     "product": True, "message": f"stopping: {stop_error}"})


def save_state(run, tag):
    """What velto-host and the emulators say about their ports just after a
    loss, kept in the logs folder for whoever looks into it."""
    path = os.path.join(run.log_dir, f"state-{tag}.txt")
    with open(path, "w") as out:
        try:
            result = subprocess.run([run.program("velto-host"), "status", "--json",
                                     "--run-dir", run.rig.run_dir],
                                    capture_output=True, text=True, timeout=ANSWER_TIMEOUT_S)
            out.write(f"velto-host status --json (exit {result.returncode}):\n"
                      f"{result.stdout}{result.stderr}\n")
            for emulator in run.rig.emulators:
                out.write(f"{emulator.address}: {emulator.command('status')}\n")
        except (CaseFailed, OSError, subprocess.TimeoutExpired) as error:
            out.write(f"cannot ask: {error}\n")
    print(f"  state after the loss: {path}", flush=True)


# --- reporting -----------------------------------------------------------------

# The ratios the team checks, each figure ÷ figure, taken round by round.
RATIOS = [
    ("ratio.cpu_h2d", "velto CPU per MB ÷ raw CPU per MB (host→device ÷ 132/4)",
     "product-h2d.cpu_per_mb", "udp-132.cpu_per_mb"),
    ("ratio.cpu_d2h", "velto CPU per MB ÷ raw CPU per MB (device→host ÷ 512/4)",
     "product-d2h.cpu_per_mb", "udp-512.cpu_per_mb"),
    ("ratio.h2d", "velto host→device MB/s ÷ raw 132/4 MB/s",
     "product-h2d.mbps", "udp-132.mbps"),
    ("ratio.d2h", "velto device→host MB/s ÷ raw 512/4 MB/s",
     "product-d2h.mbps", "udp-512.mbps"),
    ("ratio.p50_socat", "velto echo p50 ÷ socat-UDP p50", "product-echo.p50", "socat-udp.p50"),
    ("ratio.p99_socat", "velto echo p99 ÷ socat-UDP p99", "product-echo.p99", "socat-udp.p99"),
    ("ratio.p50_pty", "velto echo p50 ÷ pty echo daemon p50", "product-echo.p50", "pty-echo.p50"),
    ("ratio.fanout64", "64-port aggregate ÷ 1-port", "product-fanout.64.mbps",
     "product-fanout.1.mbps"),
    ("ratio.fanout256", "256-port aggregate ÷ 1-port", "product-fanout.256.mbps",
     "product-fanout.1.mbps"),
]

# Figures shown again beside the ratios, as the team checks them.
CHECKED = ["product-fanout.256.fairness", "product-fanout.64.fairness", "product-open.ms",
           "product-256.rss_mib", "product-256.idle_cpu_pct"]


def summarize(samples):
    values = [v for v in samples.values() if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


def ratio_figures(run):
    ratios = {}
    for ratio_id, label, top, bottom in RATIOS:
        if top not in run.figures or bottom not in run.figures:
            continue
        a, b = run.figures[top]["samples"], run.figures[bottom]["samples"]
        samples = {r: a[r] / b[r] for r in a if r in b and b[r]}
        if samples:
            ratios[ratio_id] = {"label": label, "unit": "×", "samples": samples}
    return ratios


def fmt(value):
    if value is None:
        return "–"
    magnitude = abs(value)
    if magnitude >= 1000:
        return f"{value:,.0f}"
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    if magnitude >= 1:
        return f"{value:.2f}"
    if magnitude == 0:
        return "0"
    return f"{value:.3g}"


def table_row(figure):
    summary = summarize(figure["samples"])
    if summary is None:
        return f"| {figure['label']} | – | – | {figure['unit']} | 0 |"
    return (f"| {figure['label']} | {fmt(summary['median'])} | {fmt(summary['min'])} – "
            f"{fmt(summary['max'])} | {figure['unit']} | {summary['n']} |")


def markdown(run, ratios, meta):
    header = ["| figure | median | min – max | unit | rounds |", "|---|---:|---:|---|---:|"]
    load = meta["load_average"]
    done = f"{meta['rounds_done']} round(s)"
    if meta.get("interrupted"):
        done = f"{meta['rounds_done']} complete round(s), interrupted in round {run.round}"
    lines = [f"# velto benchmark, {meta['started']}", "",
             f"{done}{' (quick sizes)' if run.args.quick else ''}, "
             f"cases interleaved; {meta['machine']}; load average {load['start']:.1f} at the "
             f"start, {load['end']:.1f} at the end. MB = 10^6 bytes; CPU s/MB counts both ends "
             "(for velto: velto-host and the emulators in use).", "",
             "## Checked figures", ""] + header
    lines += [table_row(ratios[r]) for r, *_ in RATIOS if r in ratios]
    lines += [table_row(run.figures[f]) for f in CHECKED if f in run.figures]
    lines += ["", "## All figures", ""] + header
    for case in CASES:
        lines += [table_row(f) for f in run.figures.values() if f["case"] == case]
    if run.failures:
        lines += ["", "## Failures", "", "| case | round | kind | message |", "|---|---:|---|---|"]
        lines += [f"| {f['case']} | {f['round']} | {f['kind']} | {f['message']} |"
                  for f in run.failures]
    return "\n".join(lines) + "\n"


def plot(run, out):
    """Throughput and CPU per MB against busy ports; the latency histogram."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return ["matplotlib is not installed (python3-matplotlib): no plots"]
    made = []
    counts = [c for c in run.sizes.fanout_counts if f"product-fanout.{c}.mbps" in run.figures]
    if counts:
        figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
        for axis, suffix, title in ((left, "mbps", "aggregate echo throughput (MB/s)"),
                                    (right, "cpu_per_mb", "CPU s per MB (host + emulators)")):
            stats = [summarize(run.figures[f"product-fanout.{c}.{suffix}"]["samples"])
                     for c in counts]
            x = [c for c, s in zip(counts, stats) if s]
            stats = [s for s in stats if s]
            medians = [s["median"] for s in stats]
            errors = [[m - s["min"] for m, s in zip(medians, stats)],
                      [s["max"] - m for m, s in zip(medians, stats)]]
            axis.errorbar(x, medians, yerr=errors, marker="o", capsize=4)
            axis.set_xscale("log", base=2)
            axis.set_xticks(x, [str(c) for c in x])
            axis.set_xlabel("busy ports")
            axis.set_title(title)
            axis.grid(True, alpha=0.3)
        figure.suptitle("velto: ports echoing at once (median, min–max over rounds)")
        figure.tight_layout()
        figure.savefig(os.path.join(out, "throughput.png"), dpi=110)
        plt.close(figure)
        made.append("throughput.png")
    if run.latency_us:
        made.append(plot_latency(plt, run, out))
    return made


def plot_latency(plt, run, out):
    import math
    labels = {"pty-echo": "pty echo daemon", "product-echo": "velto",
              "socat-udp": "socat over UDP", "ser2net": "socat to ser2net (TCP)"}
    everything = [v for samples in run.latency_us.values() for v in samples if v > 0]
    low, high = math.log10(min(everything)), math.log10(max(everything))
    bins = [10 ** (low + (high - low) * i / 80) for i in range(81)]
    figure, axis = plt.subplots(figsize=(10, 4.5))
    for case, samples in run.latency_us.items():
        name = labels.get(case, case)
        axis.hist(samples, bins=bins, histtype="step", linewidth=1.5,
                  label=f"{name}: p50 {percentile(samples, .5):.0f} µs, "
                        f"p99 {percentile(samples, .99):.0f} µs")
    axis.set_xscale("log")
    axis.set_xlabel("1-byte echo round trip (µs)")
    axis.set_ylabel("round trips")
    axis.set_title("1-byte echo, every round trip of the run")
    axis.legend()
    axis.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(os.path.join(out, "latency.png"), dpi=110)
    plt.close(figure)
    return "latency.png"


def tool_version(argv):
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=ANSWER_TIMEOUT_S)
    except (OSError, subprocess.TimeoutExpired):
        return "not found"
    text = (result.stdout + result.stderr).strip().splitlines()
    return next((line for line in text if "version" in line), text[0] if text else "?")


def write_report(run, meta):
    meta["load_average"]["end"] = os.getloadavg()[0]
    ratios = ratio_figures(run)
    meta["plots"] = plot(run, run.out)
    report = markdown(run, ratios, meta)
    with open(os.path.join(run.out, "results.md"), "w") as text:
        text.write(report)
    document = dict(meta)
    document["figures"] = {k: dict(v, **(summarize(v["samples"]) or {}))
                           for k, v in run.figures.items()}
    document["ratios"] = {k: dict(v, **(summarize(v["samples"]) or {})) for k, v in ratios.items()}
    document["latency_us"] = run.latency_us
    document["failures"] = run.failures
    with open(os.path.join(run.out, "results.json"), "w") as text:
        json.dump(document, text, indent=1, ensure_ascii=False)
    return report


# --- main ----------------------------------------------------------------------

DESCRIPTION = """\
Measures velto-host as programs see it (throughput each way, the 1-byte echo,
open to first echo, many busy ports, the memory and idle cost of 256 ports)
beside raw UDP stop-and-wait, a pty echo daemon, socat over UDP and socat to
ser2net over TCP. Cases run interleaved, one of each per round; each figure
is the median over the rounds with its smallest and largest value.

scripts/bench installs socat, ser2net and python3-matplotlib, builds the
programs (build/default), makes the network namespace velto-bench-<pid>
(everything runs on its loopback), runs this as root (through sudo when
needed) and deletes the namespace afterwards, also after Ctrl-C."""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/bench",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=DESCRIPTION + "\n\nCases (run in this order each round):\n" +
        "\n".join(f"  {name:15} {text}" for name, text in CASE_HELP.items()),
        epilog="Writes results.md, results.json, throughput.png, latency.png and the processes' "
               "logs to the output folder. Exit status: 0 all measured; 1 a velto case lost, "
               "changed or doubled data; 2 bad usage; 3 a case could not be measured; 130 "
               "interrupted.")
    parser.add_argument("--rounds", type=int, default=None, metavar="N",
                        help="rounds of every case (default 5, 1 with --quick)")
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run: 1 round, 64 KiB transfers, 200 echoes, 8 KiB a busy "
                             "port, 2 s idle")
    parser.add_argument("--cases", default=",".join(CASES), metavar="LIST",
                        help="comma-separated cases to run (default: all)")
    parser.add_argument("--out", metavar="DIR",
                        help="output folder (default build/bench/<date-time>)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"), metavar="DIR",
                        help="build tree with velto-host, velto-devsim, velto-reg and, under "
                             "bench/, the helpers (default build/default)")
    parser.add_argument("--helpers", metavar="DIR",
                        help="folder of udp_stop_and_wait and pty_echo (default BUILD/bench)")
    parser.add_argument("--no-build", action="store_true",
                        help="scripts/bench: install no packages and build nothing; use the "
                             "programs already built")
    parser.add_argument("--netns", metavar="NAME", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    unknown = [c for c in args.cases if c not in CASES]
    if unknown or not args.cases:
        parser.error(f"--cases: unknown {', '.join(unknown) or '(none given)'}; "
                     f"known: {', '.join(CASES)}")
    args.cases = [c for c in CASES if c in args.cases]  # interleaved in the fixed order
    if args.rounds is None:
        args.rounds = 1 if args.quick else 5
    if not 1 <= args.rounds <= 100:
        parser.error("--rounds: 1 to 100")
    if args.out is None:
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        args.out = os.path.join(ROOT, "build", "bench", stamp)
    return args


def check_environment(run):
    if os.geteuid() != 0:
        sys.exit("bench: needs root (velto-host's device link uses UDP port 519); run scripts/bench")
    # The namespace scripts/bench made, and no other: the run's datagrams and
    # its velto-host must not meet the machine's own.
    made = f"/run/netns/{run.args.netns}" if run.args.netns else None
    if not made or not os.path.exists(made) or \
            os.stat(made).st_ino != os.stat("/proc/self/ns/net").st_ino:
        sys.exit("bench: runs only in the network namespace scripts/bench makes; "
                 "run scripts/bench")
    names = ["velto-host", "velto-devsim", "velto-reg", "udp_stop_and_wait", "pty_echo"]
    missing = [run.program(n) for n in names if not os.access(run.program(n), os.X_OK)]
    for tool in ("socat", "ser2net"):
        if shutil.which(tool) is None:
            missing.append(tool)
    if missing:
        sys.exit("bench: missing: " + ", ".join(missing))


def on_signal(signal_number, _frame):
    """The first SIGINT or SIGTERM ends the run; any more (a terminal's Ctrl-C
    reaches both scripts/bench and this driver, and the script passes its
    own on) must not break off the stopping of what is running."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Interrupted(signal.Signals(signal_number).name)


def main(argv):
    args = parse_arguments(argv)
    run = Run(args)
    check_environment(run)
    meta = {"started": datetime.datetime.now().isoformat(timespec="seconds"),
            "rounds": args.rounds, "rounds_done": 0, "quick": args.quick, "cases": args.cases,
            "netns": args.netns, "sizes": run.sizes.__dict__,
            "machine": f"{os.cpu_count()} cores, Linux {platform.release()}",
            "load_average": {"start": os.getloadavg()[0]},
            "versions": {"socat": tool_version(["socat", "-V"]),
                         "ser2net": tool_version(["ser2net", "-v"])}}
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    status = 0
    print(f"bench: {args.rounds} round(s) of {', '.join(args.cases)}; writing to {args.out}",
          flush=True)
    try:
        for run.round in range(1, args.rounds + 1):
            print(f"round {run.round}/{args.rounds}", flush=True)
            for name in args.cases:
                run_case(run, name)
            stop_rig_recorded(run)
            meta["rounds_done"] = run.round
    except Interrupted as why:
        print(f"bench: interrupted ({why}); stopping", file=sys.stderr, flush=True)
        meta["interrupted"] = True
        status = 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if run.rig:
            try:
                run.rig.stop()
            except Exception as error:
                print(f"bench: stopping velto-host: {error}", file=sys.stderr)
        run.children.stop_all()
        shutil.rmtree(run.temp_dir, ignore_errors=True)
    report = write_report(run, meta)
    give_to_invoking_user(run.out)
    print()
    print(report)
    print(f"bench: results in {run.out}")
    if status:
        return status
    if any(f["kind"] == "data" and f["product"] for f in run.failures):
        return 1
    return 3 if run.failures else 0


def give_to_invoking_user(out):
    """Results written as root for a user who ran scripts/bench through sudo
    are that user's, and so is build/bench when this run made it."""
    uid, gid = os.environ.get("SUDO_UID"), os.environ.get("SUDO_GID")
    if not uid or not gid:
        return
    names = []
    for folder, _, files in os.walk(out):
        names += [folder] + [os.path.join(folder, f) for f in files]
    if os.path.dirname(os.path.abspath(out)) == os.path.join(ROOT, "build", "bench"):
        names.append(os.path.join(ROOT, "build", "bench"))
    for name in names:
        os.chown(name, int(uid), int(gid))


def stop_rig_recorded(run):
    """The round's last velto-host stopped; a bad exit is a failure of the round."""
    try:
        run.stop_rig()
    except CaseFailed as error:
        run.failures.append({"case": "velto-host", "round": run.round, "kind": "error",
                             "product": True, "message": str(error)})
        print(f"  FAILED velto-host: {error}", flush=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
