"""The demo's bridge serving a board behind a real ser2net (rfc2217://): the board simulator on
socket://, a pseudo-terminal made by socat whose other end is the simulator, and ser2net offering
that pseudo-terminal. A WebSocket client hears of the board, gets frames, and scripts it sends
run on the remote board.

A pseudo-terminal has no DTR or RTS, so the bridge's reset reaches nothing: the simulator prints
its start-up text once, when socat connects to it, and the pseudo-terminal holds it until ser2net
opens the line. One rig serves one connection of the board."""

import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../bridge/gui"))

from harness import Program, wait_until  # noqa: E402
from test_demo_e2e import start_demo, wait_frame  # noqa: E402

BIN = os.environ.get("ZC_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))


def ser2net_path():
    return shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin:/sbin")


def listening_port(pid):
    """The TCP port process `pid` listens on, or None while it listens on none: its sockets'
    inodes looked up among the system's listening sockets."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return None
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # state 0A: listening
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                return int(fields[1].rsplit(":", 1)[1], 16)
    return None


@unittest.skipUnless(ser2net_path(), "ser2net is not installed")
class DemoWithBoardBehindSer2net(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        sim = Program([os.path.join(BIN, "zorvicam-boardsim"), "--port", "0"], env=env)
        self.addCleanup(sim.stop)
        line = sim.out[sim.wait_for_line(r"listening on socket://127\.0\.0\.1:\d+")]
        sim_port = line.rsplit(":", 1)[1]

        pty = os.path.join(tmp.name, "tty")
        socat = Program(["socat", "pty,raw,echo=0,link=" + pty, "tcp:127.0.0.1:" + sim_port])
        self.addCleanup(socat.stop)
        wait_until(lambda: os.path.exists(pty), 20, what="socat's pseudo-terminal")

        # Port 0: ser2net takes a free port as it binds, so no other program can take it between
        # a choice made here and ser2net's start; the port is then read from its socket.
        config = os.path.join(tmp.name, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &board\n"
                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,0\n"
                    "  connector: serialdev,%s,115200n81,local\n" % pty)
        server = Program([ser2net_path(), "-n", "-u", "-c", config])
        self.addCleanup(server.stop)

        def ser2net_port():
            if server.proc.poll() is not None:
                self.fail("ser2net ended: %s" % server.lines("err"))
            return listening_port(server.proc.pid)
        port = wait_until(ser2net_port, 120, interval=0.1, what="ser2net listening")
        self.url = "rfc2217://127.0.0.1:%d" % port
        self.demo, self.client, _ = start_demo(self, "--board", self.url)

    def drain_until_quiet(self, quiet=3, timeout=60):
        """Reads messages until none has come for `quiet` seconds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                self.client.recv(quiet)
            except (asyncio.TimeoutError, TimeoutError):
                return
        self.fail("frames did not stop")

    def test_status_frames_and_scripts_reach_the_remote_board(self):
        client = self.client
        self.demo.send_line("plug")
        # The board's start runs its mode switch and rate change through ser2net.
        self.assertEqual(client.recv_text(60),
                         '{"topic": "serial/status", "msg": "%s"}' % self.url)
        client.send_json({"cmd": "start_camera"})
        frame = wait_frame(client)
        self.assertEqual(frame[:2], b"\xab\xcd")
        self.assertEqual(len(frame), 2 + 320 * 240 * 4)

        # A script without snapshots stops the board's camera: the frames stop.
        client.send_json({"cmd": "run", "code": "print('no camera')\n"})
        self.drain_until_quiet()
        # One that takes snapshots starts it again.
        client.send_json({"cmd": "run", "code": "import sensor\nwhile True:\n"
                                                "    img = sensor.snapshot()\n"})
        self.assertEqual(wait_frame(client)[:2], b"\xab\xcd")
        self.assertFalse(any("ERROR" in l for l in self.demo.lines()), self.demo.lines())


if __name__ == "__main__":
    unittest.main()
