"""Unmodified programs through velto-run: parity, data bits, modem lines,
break, drain and flush reach the emulator, as on a real serial line.

Each case starts an emulator (velto-devsim, loopback serial port) on
127.0.0.2 and velto-host in a run directory of its own, all in a network
namespace of this test's own (the script runs itself again under
`unshare --net`). Programs run as a user runs them: `velto-run picocom`,
`velto-run stty`, and a pyserial program (serial_agent.py) that the test
drives command by command, checking what the emulator recorded and what
the program was told at each step. Needs root (UDP port 519, namespaces).

Usage: terminal_library_test.py BUILD_DIR [unittest options]
"""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_programs_test as real  # noqa: E402  the emulator, the store and velto-host

AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial_agent.py")
DEADLINE_S = real.DEADLINE_S
eventually = real.eventually


def velto_run():
    return os.path.join(real.BUILD, "host", "velto_run", "velto-run")


class Agent:
    """serial_agent.py on a port, under velto-run unless told otherwise."""

    def __init__(self, run_dir, path, preload=True):
        command = [sys.executable, AGENT, path]
        if preload:
            command = [velto_run(), "--run-dir", run_dir] + command
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def answer(self, timeout=DEADLINE_S):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError("the agent did not answer")
        reply = self.process.stdout.readline()
        if not reply:
            raise RuntimeError("the agent ended")
        return json.loads(reply)

    def ask(self, line, timeout=DEADLINE_S):
        self.send(line)
        return self.answer(timeout)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.send("quit")
                self.process.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


class TerminalLibraryTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("UDP port 519 and network namespaces need root")
        self.host = None
        self.emulators = []
        self.agents = []
        self.start()

    def start(self):
        import tempfile
        self.workdir = tempfile.mkdtemp(prefix="velto-tty-")
        self.emulators = [real.Emulator("127.0.0.2", 1)]
        self.assertTrue(eventually(lambda: real.listening("127.0.0.2")))
        self.host = real.Host(self.workdir, [("127.0.0.2", 1)], 1)
        self.com3 = self.host.path("COM3")

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        if self.host and self.host.process.poll() is None:
            self.host.process.send_signal(signal.SIGCONT)
            self.host.stop()
        for emulator in self.emulators:
            emulator.stop()
        if hasattr(self, "workdir") and not os.environ.get("VELTO_KEEP"):
            import shutil
            shutil.rmtree(self.workdir, ignore_errors=True)

    def agent(self, preload=True):
        agent = Agent(self.host.run_dir, self.com3, preload)
        self.agents.append(agent)
        return agent

    def device(self):
        return self.emulators[0].port(1)

    def device_shows(self, **fields):
        """Whether the emulator comes to show each field as given."""
        return eventually(lambda: all(self.device().get(k) == v for k, v in fields.items()))

    # --- settings -------------------------------------------------------------

    def test_picocom_opens_at_seven_data_bits_even_parity_and_echoes(self):
        master, slave = pty.openpty()
        picocom = subprocess.Popen(
            [velto_run(), "picocom", "-q", "--noreset", "-d", "7", "-p", "e", "-b", "9600",
             self.com3],
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        try:
            self.assertTrue(self.device_shows(open="1", data="7", parity="E", baud="9600"),
                            self.device())
            os.write(master, b"seven bits")
            self.assertIn(b"seven bits", real.read_until(master, b"seven bits"))
        finally:
            real.quit_picocom(picocom, master)

    def test_stty_sets_what_a_pseudo_terminal_cannot_hold_and_reads_it_back(self):
        set_ = subprocess.run([velto_run(), "stty", "-F", self.com3, "cs7", "parenb", "parodd",
                               "4800"], capture_output=True, text=True, timeout=DEADLINE_S)
        self.assertEqual(set_.returncode, 0, set_.stderr)  # stty reads back what it set
        self.assertTrue(self.device_shows(data="7", parity="O", baud="4800"), self.device())
        # The port keeps it, as a serial port keeps its termios; a program
        # without the library sees the pseudo-terminal's own 8N.
        shown = subprocess.run([velto_run(), "stty", "-F", self.com3, "-a"], capture_output=True,
                               text=True, timeout=DEADLINE_S).stdout
        self.assertIn(" cs7 ", shown)
        self.assertIn("parenb parodd ", shown)
        plain = subprocess.run(["stty", "-F", self.com3, "-a"], capture_output=True, text=True,
                               timeout=DEADLINE_S).stdout
        self.assertIn(" cs8 ", plain)
        self.assertTrue(self.device_shows(data="7", parity="O"), self.device())

    def test_pyserial_settings_reach_the_port_and_read_back(self):
        agent = self.agent()
        self.assertEqual(agent.ask("open E 7"), {})
        self.assertTrue(self.device_shows(open="1", data="7", parity="E", baud="9600"),
                        self.device())
        cflag = agent.ask("cflag")["cflag"]
        self.assertEqual(cflag & (termios.CSIZE | termios.PARENB | termios.PARODD),
                         termios.CS7 | termios.PARENB)
        self.assertEqual(agent.ask("parity O"), {})
        self.assertEqual(self.device()["parity"], "O")  # set when tcsetattr returned
        # The echo still works at the new settings.
        self.assertEqual(agent.ask("write_text odd parity"), {"written": 10})
        self.assertEqual(agent.ask("read 10"), {"read": "odd parity"})

    # --- modem lines and break ----------------------------------------------------

    def test_pyserial_drives_dtr_rts_and_break_and_reads_the_devices_lines(self):
        agent = self.agent()
        self.assertEqual(agent.ask("open"), {})
        self.assertEqual(agent.ask("lines"), {"cts": True, "dsr": True, "cd": True, "ri": False})
        for line, value in (("rts", "0"), ("dtr", "1"), ("rts", "1"), ("dtr", "0")):
            self.assertEqual(agent.ask(f"{line} {value}"), {})
            self.assertEqual(self.device()[line], value, line)  # done when the call returned
        self.emulators[0].command("modem 1 0xD0")  # CTS, RI and DCD; DSR off
        self.assertTrue(eventually(lambda: agent.ask("lines") ==
                                   {"cts": True, "dsr": False, "cd": True, "ri": True}))
        breaks = int(self.device()["breaks"])
        self.assertEqual(agent.ask("break 0.25"), {})
        self.assertEqual(int(self.device()["breaks"]), breaks + 1)
        self.assertEqual(self.device()["break"], "0")
        self.assertEqual(agent.ask("break_on"), {})
        self.assertEqual(self.device()["break"], "1")
        self.assertEqual(agent.ask("break_off"), {})
        self.assertEqual(self.device()["break"], "0")

    def test_a_lost_device_shows_as_dcd_and_dsr_off_until_it_is_back(self):
        agent = self.agent()
        self.assertEqual(agent.ask("open E 7"), {})
        on = {"cts": True, "dsr": True, "cd": True, "ri": False}
        off = {"cts": False, "dsr": False, "cd": False, "ri": False}
        self.assertEqual(agent.ask("lines"), on)
        # Each change is counted once the port's status pass saw it (every
        # 30 ms: a change that lasts less raises no event); the next change
        # waits for that.
        def counted(dcd):
            return eventually(lambda: agent.ask("icount")["dcd"] == dcd)
        # The server reports its serial link down, then its lines again.
        self.emulators[0].command("link-down 1")
        self.assertTrue(eventually(lambda: agent.ask("lines") == off))
        self.assertTrue(counted(1))
        self.emulators[0].command("modem 1 0xB0")
        self.assertTrue(eventually(lambda: agent.ask("lines") == on))
        self.assertTrue(counted(2))
        # The server goes away altogether, and comes back.
        self.emulators[0].process.kill()
        self.emulators[0].stop()
        self.assertTrue(eventually(lambda: agent.ask("lines") == off))
        self.assertTrue(counted(3))
        self.emulators[0] = real.Emulator("127.0.0.2", 1)
        self.assertTrue(eventually(lambda: agent.ask("lines") == on))
        self.assertTrue(counted(4))
        counts = agent.ask("icount")
        self.assertEqual([counts[k] for k in ("cts", "dsr", "rng", "dcd")], [4, 4, 0, 4])
        # The new session has the program's settings, data bits and parity too.
        self.assertTrue(self.device_shows(open="1", data="7", parity="E", baud="9600"),
                        self.device())

    def test_a_wait_for_the_lines_ends_at_their_change_and_counts_it(self):
        agent = self.agent()
        self.assertEqual(agent.ask("open"), {})
        before = agent.ask("icount")
        self.assertEqual([before[k] for k in ("cts", "dsr", "rng", "dcd")], [0, 0, 0, 0])
        agent.send("wait_lines cd")
        ready, _, _ = select.select([agent.process.stdout], [], [], 1.5)
        self.assertFalse(ready, "TIOCMIWAIT returned before any line changed")
        self.emulators[0].command("modem 1 0x30")  # DCD drops
        self.assertIn("waited", agent.answer())
        self.assertFalse(agent.ask("lines")["cd"])
        after = agent.ask("icount")
        self.assertEqual([after[k] for k in ("cts", "dsr", "rng", "dcd")], [0, 0, 0, 1])

    # --- drain and flush -------------------------------------------------------

    def test_a_drain_returns_once_the_device_has_every_byte(self):
        agent = self.agent()
        self.assertEqual(agent.ask("open"), {})
        # Acknowledgements come late: 3000 bytes take the device a while.
        self.emulators[0].command("delay 40 25")
        self.assertEqual(agent.ask("write 3000"), {"written": 3000})
        self.assertEqual(agent.ask("drain"), {})
        self.assertEqual(self.device()["bytes_to_serial"], "3000")
        self.assertEqual(len(agent.ask("read 3000")["read"]), 3000)

    def test_an_output_flush_drops_what_the_device_has_not_taken(self):
        agent = self.agent()
        self.assertEqual(agent.ask("open"), {})
        self.emulators[0].command("silent")
        self.assertEqual(agent.ask("write 5000"), {"written": 5000})
        time.sleep(0.3)  # the bridge takes what it can and waits for the silent device
        self.assertEqual(agent.ask("flush_output"), {})
        self.emulators[0].command("answer")
        self.assertEqual(agent.ask("write_text END"), {"written": 3})
        self.assertEqual(agent.ask("drain"), {})
        # What the device got: the chunk that was in flight (the link goes
        # on sending it), then what came after the flush.
        got = int(self.device()["bytes_to_serial"])
        self.assertLessEqual(got, 128 + 3)
        echo = agent.ask(f"read {got}")["read"]
        self.assertEqual(echo, "x" * (got - 3) + "END")

    # --- everything else is the C library's --------------------------------------

    def test_files_sockets_and_other_terminals_behave_as_without_the_library(self):
        plain = self.agent(preload=False).ask("probe")
        preloaded = self.agent().ask("probe")
        self.assertEqual(preloaded, plain)
        self.assertEqual(plain["file read"], "written")
        self.assertIn("errno", plain["pty tcsetattr 7E"])  # a plain terminal refuses parity

    def test_no_descriptor_stays_behind_and_a_stopped_daemon_is_not_waited_for(self):
        agent = self.agent()
        self.assertEqual(agent.ask("open"), {})
        # A terminal of the program's own that is no port is asked about once.
        self.assertEqual(agent.ask("other_terminal 1"), {})
        fds = agent.ask("fds")["fds"]
        for _ in range(20):
            self.assertTrue(agent.ask("lines")["cd"])
            self.assertIn("cflag", agent.ask("cflag"))
        self.assertEqual(agent.ask("fds")["fds"], fds)
        # A daemon that does not answer: the call gives its usual error (a
        # pseudo-terminal has no modem lines) after the library's own wait.
        self.host.process.send_signal(signal.SIGSTOP)
        try:
            started = time.monotonic()
            self.assertEqual(agent.ask("other_terminal 3", timeout=30), {})
            # Asked again, the stopped daemon would hold each of the six
            # calls for the library's 5 s.
            self.assertLess(time.monotonic() - started, 5)
            started = time.monotonic()
            answer = agent.ask("lines", timeout=30)
            self.assertLess(time.monotonic() - started, 30)
            self.assertEqual(answer.get("errno"), 25, answer)  # ENOTTY
            self.assertEqual(agent.ask("fds")["fds"], fds)
        finally:
            self.host.process.send_signal(signal.SIGCONT)
        self.assertTrue(eventually(lambda: agent.ask("lines").get("cd") is True))


def in_own_network():
    """Runs this script again in a network namespace of its own, with its
    loopback up, once: one velto-host per namespace."""
    if os.environ.get("VELTO_TTY_TEST_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, VELTO_TTY_TEST_NETNS="1")
    os.execvpe("unshare", ["unshare", "--net", sys.executable] + sys.argv, env)


if __name__ == "__main__":
    if os.geteuid() == 0:
        in_own_network()
    real.BUILD = sys.argv.pop(1)
    unittest.main()
