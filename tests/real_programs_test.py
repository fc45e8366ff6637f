"""velto-host as users run it, with real programs on its pseudo-terminals.

Each case starts device server emulators (velto-devsim, loopback serial
ports) on 127.0.0.x, writes a store with velto-reg, and runs velto-host on
it in a run directory of its own. picocom and pyserial then use the ports
as they would any serial port; the emulators' control commands show what
reached the device. Needs root (UDP port 519).

Usage: real_programs_test.py BUILD_DIR [unittest options]
"""

import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

BUILD = None  # the build tree, from the command line

# Every wait is bounded: a broken build fails instead of hanging the suite.
DEADLINE_S = 60


def program(name):
    folder = {"velto-host": "velto_host", "velto-reg": "velto_reg",
              "velto-devsim": "velto_devsim", "velto-com": "velto_com"}[name]
    return os.path.join(BUILD, "host", folder, name)


def eventually(condition, seconds=DEADLINE_S):
    give_up = time.monotonic() + seconds
    while time.monotonic() < give_up:
        if condition():
            return True
        time.sleep(0.02)
    return False


class Emulator:
    """A velto-devsim process with its control commands on a pipe."""

    def __init__(self, address, ports):
        serial = []
        for port in range(1, ports + 1):
            serial += ["--serial", f"{port}=loopback"]
        self.address = address
        self.process = subprocess.Popen(
            [program("velto-devsim"), "--address", address, "--ports", str(ports),
             "--http-port", "0", "--control"] + serial,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def command(self, line):
        """The answer to one control command (the start-up banner is skipped)."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        while True:
            reply = self.process.stdout.readline()
            if not reply:
                raise RuntimeError(f"emulator {self.address} ended")
            if reply.startswith(("ok", "error")):
                return reply.strip()

    def port(self, number):
        """What the host set on a port, as a dict of the `port` reply's fields."""
        reply = self.command(f"port {number}")
        return dict(field.split("=", 1) for field in reply.split()[1:])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=DEADLINE_S)
        self.process.stdin.close()
        self.process.stdout.close()


def read_until(fd, wanted, seconds=DEADLINE_S):
    """What a terminal's master end gives until `wanted` came, or the bound."""
    seen = b""
    give_up = time.monotonic() + seconds
    while wanted not in seen and time.monotonic() < give_up:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            seen += os.read(fd, 4096)
    return seen


def quit_picocom(picocom, master):
    """Ctrl-A Ctrl-X, as a user quits picocom; then its terminal is closed."""
    os.write(master, b"\x01\x18")
    try:
        picocom.wait(timeout=10)
    except subprocess.TimeoutExpired:
        picocom.kill()
        picocom.wait()
    os.close(master)


def listening(address):
    """Whether address:519 is bound, as /proc/net/udp lists it."""
    a, b, c, d = (int(x) for x in address.split("."))
    name = f"{d:02X}{c:02X}{b:02X}{a:02X}:0207"
    with open("/proc/net/udp") as table:
        return any(name in line for line in table)


class Host:
    """A store mapping `ports` ports in turn onto the emulators' ports, and
    velto-host running on it."""

    def __init__(self, workdir, servers, ports):
        self.store = os.path.join(workdir, "store.db")
        self.run_dir = os.path.join(workdir, "run")
        lines = ["Windows Registry Editor Version 5.00", "",
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT]",
                 f'"MaxPort"=dword:{ports:08x}']
        for k in range(ports):
            address, port = servers[k]
            a, b, c, d = (int(x) for x in address.split("."))
            lines.append(f'"StartNum{k + 1}"=dword:{port:08x}')
            lines.append(f'"dAddress{k + 1}"=dword:{a:02x}{b:02x}{c:02x}{d:02x}')
        subprocess.run([program("velto-reg"), "--store", self.store, "import", "-"],
                       input="\n".join(lines) + "\n", text=True, check=True)
        self.log = open(os.path.join(workdir, "host.log"), "w+")
        self.process = subprocess.Popen(
            [program("velto-host"), "--store", self.store, "--run-dir", self.run_dir],
            stdout=self.log, stderr=subprocess.STDOUT)
        last = os.path.join(self.run_dir, f"COM{3 + ports - 1}")
        if not eventually(lambda: os.path.exists(last) or self.process.poll() is not None) \
                or self.process.poll() is not None:
            self.process.kill()
            self.process.wait()
            self.log.seek(0)
            raise RuntimeError("velto-host did not link its ports:\n" + self.log.read()[-3000:])

    def path(self, com):
        return os.path.join(self.run_dir, com)

    def stop(self):
        """SIGTERM, as systemd stops it; its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=DEADLINE_S * 2)
        self.log.seek(0)
        self.output = self.log.read()
        self.log.close()
        return status


class RealProgramsTest(unittest.TestCase):
    def start(self, emulators=1, ports_each=1, ports=1):
        self.workdir = tempfile.mkdtemp(prefix="velto-real-")
        self.emulators = [Emulator(f"127.0.0.{2 + i}", ports_each) for i in range(emulators)]
        for emulator in self.emulators:
            self.assertTrue(eventually(lambda: listening(emulator.address)),
                            f"{emulator.address}:519 not bound")
        servers = [(self.emulators[k // ports_each].address, k % ports_each + 1)
                   for k in range(ports)]
        self.host = Host(self.workdir, servers, ports)

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("UDP port 519 needs root")
        self.host = None
        self.emulators = []

    def tearDown(self):
        if self.host and self.host.process.poll() is None:
            self.host.stop()
        for emulator in self.emulators:
            emulator.stop()
        if hasattr(self, "workdir"):
            shutil.rmtree(self.workdir, ignore_errors=True)

    # --- picocom ------------------------------------------------------------

    def test_picocom_echoes_what_it_types_and_sets_its_baud_rate(self):
        self.start()
        master, slave = pty.openpty()
        picocom = subprocess.Popen(
            ["picocom", "--baud", "19200", "--quiet", "--noreset", self.host.path("COM3")],
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        try:
            self.assertTrue(eventually(lambda: self.emulators[0].port(1).get("open") == "1"))
            self.assertTrue(eventually(lambda: self.emulators[0].port(1).get("baud") == "19200"),
                            self.emulators[0].port(1))
            self.assertEqual(self.emulators[0].port(1)["baud_code"], "0xE")
            os.write(master, b"typed in picocom")
            self.assertIn(b"typed in picocom", read_until(master, b"typed in picocom"))
            self.assertEqual(self.emulators[0].port(1)["bytes_to_serial"], "16")
        finally:
            quit_picocom(picocom, master)
        self.assertTrue(eventually(lambda: self.emulators[0].port(1).get("open") == "0"))

    # --- pyserial -----------------------------------------------------------

    def test_pyserial_echo_and_a_baud_change_reach_the_emulator(self):
        import serial  # Debian's python3-serial
        self.start()
        with serial.Serial(self.host.path("COM3"), 9600, timeout=DEADLINE_S) as port:
            self.assertTrue(eventually(lambda: self.emulators[0].port(1).get("baud") == "9600"))
            port.write(b"hello from pyserial")
            self.assertEqual(port.read(19), b"hello from pyserial")
            settings_before = int(self.emulators[0].port(1)["settings"])
            port.baudrate = 115200
            self.assertTrue(eventually(lambda: self.emulators[0].port(1)["baud"] == "115200"))
            now = self.emulators[0].port(1)
            self.assertEqual(now["baud_code"], "0x5")
            self.assertGreater(int(now["settings"]), settings_before)

    # --- status -------------------------------------------------------------

    def status(self):
        result = subprocess.run([program("velto-host"), "status", "--json",
                                 "--run-dir", self.host.run_dir],
                                capture_output=True, text=True, timeout=DEADLINE_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_status_json_is_valid_and_its_counters_move_with_the_traffic(self):
        import serial
        self.start()
        before = self.status()["ports"][0]
        self.assertEqual(before["com"], "COM3")
        self.assertEqual(before["server"], "127.0.0.2")
        self.assertEqual(before["server_port"], 1)
        self.assertEqual(before["link"], "closed")
        with serial.Serial(self.host.path("COM3"), 9600, timeout=DEADLINE_S) as port:
            port.write(b"x" * 300)
            self.assertEqual(len(port.read(300)), 300)
            after = self.status()["ports"][0]
            self.assertEqual(after["link"], "open")
        self.assertGreater(after["counters"]["sent"], before["counters"]["sent"])
        self.assertGreater(after["counters"]["received"], before["counters"]["received"])
        self.assertGreater(after["ack_rtt_ms"], 0)
        self.assertTrue(after["modem"]["cts"])  # the emulator's default lines
        self.assertEqual(after["pty"]["bytes_to_port"], 300)
        text = subprocess.run([program("velto-host"), "status", "--run-dir", self.host.run_dir],
                              capture_output=True, text=True, timeout=DEADLINE_S)
        self.assertIn("COM3", text.stdout)

    # --- outages ------------------------------------------------------------

    def test_an_emulator_restart_keeps_the_pty_and_loses_or_doubles_nothing(self):
        import serial
        self.start()
        with serial.Serial(self.host.path("COM3"), 9600, timeout=DEADLINE_S) as port:
            port.write(b"before;")
            self.assertEqual(port.read(7), b"before;")
            self.emulators[0].process.kill()
            self.emulators[0].stop()
            written = b"written while the emulator was gone;" * 4
            port.write(written)
            self.assertTrue(eventually(
                lambda: self.status()["ports"][0]["link"] == "reconnecting"))
            self.emulators[0] = Emulator("127.0.0.2", 1)
            self.assertTrue(eventually(
                lambda: self.status()["ports"][0]["link"] == "open"))
            self.assertEqual(port.read(len(written)), written)
            port.write(b"after")
            self.assertEqual(port.read(5), b"after")  # a doubled byte would come first
            self.assertEqual(self.status()["ports"][0]["pty"]["reconnects"], 1)
        # The daemon said what happened, once each, naming the port and server.
        self.host.log.flush()
        with open(self.host.log.name) as log:
            text = log.read()
        self.assertEqual(text.count("velto-host: COM3: device server 127.0.0.2 port 1 went "
                                    "silent; closing the port and opening it again\n"), 1, text)
        self.assertEqual(text.count("velto-host: COM3: device server 127.0.0.2 port 1 answers "
                                    "again; the port is open\n"), 1, text)

    # --- many ports ---------------------------------------------------------

    def test_two_hundred_ports_on_thirteen_emulators_all_echo_and_stop_clean(self):
        self.start(emulators=13, ports_each=16, ports=200)
        ports = {}
        for k in range(200):
            ports[k] = os.open(self.host.path(f"COM{3 + k}"), os.O_RDWR | os.O_NOCTTY)
            attributes = termios.tcgetattr(ports[k])
            attributes[3] &= ~(termios.ECHO | termios.ICANON)
            attributes[1] &= ~termios.OPOST
            termios.tcsetattr(ports[k], termios.TCSANOW, attributes)
        for k, fd in ports.items():
            os.write(fd, f"port {k};".encode())
        for k, fd in ports.items():
            want = f"port {k};".encode()
            got = b""
            give_up = time.monotonic() + DEADLINE_S
            while len(got) < len(want) and time.monotonic() < give_up:
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready:
                    got += os.read(fd, len(want) - len(got))
            self.assertEqual(got, want, f"COM{3 + k}")
        for emulator in self.emulators:
            status = emulator.command("status")
            self.assertNotIn("open=none", status, emulator.address)
        for fd in ports.values():
            os.close(fd)
        self.assertEqual(self.host.stop(), 0, self.host.output)
        # Nothing behind: every port closed towards its emulator, the links gone.
        for emulator in self.emulators:
            self.assertIn("open=none", emulator.command("status"), emulator.address)
        self.assertEqual([name for name in os.listdir(self.host.run_dir)
                          if name != "by-name"] if os.path.exists(self.host.run_dir) else [], [])


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
