"""The Windows programs on real Windows serial ports: Wine maps COMn to the Unix device that
$WINEPREFIX/dosdevices/comn links to, and a pseudo-terminal made by socat, whose other end is a
simulator's socket, stands in for the board's USB serial adapter. This runs Qt SerialPort's
Windows back end and the programs' Windows code paths end to end.

A pseudo-terminal has no modem-control lines: burnlet warns once that it could not reset the
board and carries on. Each job gets a socat of its own, so the simulated chip sees a new
connection (a board just plugged in) for each; its flash lives as long as the simulator."""

import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../bridge/gui"))

from harness import Program, WsClient, free_port, wait_until  # noqa: E402

BIN = os.environ["ZC_WIN_BIN_DIR"]
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
PREFIX = os.environ["WINEPREFIX"]


def wineserver(*args):
    subprocess.run([WINESERVER] + list(args), env=wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def setUpModule():
    # Windows programs' sockets are made by the wineserver, in its network namespace: the test
    # runs in the namespace of the wineserver that scripts/wine-env starts (source it in the same
    # namespace as ctest), or with none up, when this starts one.
    # Up before the first Windows program: a wineserver that a program starts for itself
    # inherits that program's output pipes and keeps them open after the program is gone. One
    # started here ends by itself a minute after the last program; one already up stays as it is.
    wineserver("-p60")
    # The first Windows program also starts Wine's services (services.exe, winedevice.exe,
    # plugplay.exe, rpcss.exe, ...), which inherit its standard error and hold it open for as
    # long as the wineserver lives: a reader waiting for the end of that program's output
    # would wait for them. Started here, they hold nothing of ours.
    subprocess.run([WINE, "wineboot"], env=wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def exe(name):
    return [WINE, os.path.join(BIN, name + ".exe")]


def wine_env(**extra):
    env = dict(os.environ, WINEDEBUG="-all", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.update(extra)
    return env


class ComPort:
    """COMn joined to a TCP port on loopback for as long as it lives."""

    def __init__(self, test, n, tcp_port):
        self.name = "COM%d" % n
        link = os.path.join(PREFIX, "dosdevices", "com%d" % n)
        if os.path.lexists(link):
            os.remove(link)
        self.socat = Program(["socat", "pty,raw,echo=0,link=" + link,
                              "tcp:127.0.0.1:%d" % tcp_port])
        test.addCleanup(self.stop)
        self.link = link
        wait_until(lambda: os.path.exists(link), 20, what="socat's pseudo-terminal")

    def stop(self):
        self.socat.stop()
        if os.path.lexists(self.link):
            os.remove(self.link)


def run(argv, timeout=300):
    """Runs a Windows program to its end; its output (standard error after standard output)
    goes through a file, so that no other process holding a pipe can keep the reader waiting."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(argv, env=wine_env(), stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
        try:
            status = p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise
        out.seek(0)
        # Text-mode output of a Windows program ends its lines in \r\n.
        return status, out.read().decode("utf-8", "replace").replace("\r\n", "\n")


class BurnletThroughComPort(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.sim = Program(exe("k210sim") + ["--port", "0", "--flash-timing", "none"],
                           env=wine_env())
        self.addCleanup(self.sim.stop)
        line = self.sim.out[self.sim.wait_for_line(r"listening on socket://127\.0\.0\.1:\d+",
                                                   timeout=60)]
        self.sim_port = int(line.rsplit(":", 1)[1])

    def job(self, *args, n=5, given=None):
        port = ComPort(self, n, self.sim_port)
        status, out = run(exe("burnlet") + ["-n", "-p", given or port.name] + list(args))
        port.stop()
        return status, out

    def test_ports_in_any_case_and_above_com9_reach_their_device(self):
        # Only COMn's own link exists, so a job that gets through went to its device. Windows
        # takes COM10 and above only as \\.\COM10, which Qt makes of names that begin with
        # "COM" in capitals; a name in lower case is the same port.
        for given, n in [("com5", 5), ("COM12", 12), ("com12", 12), (r"\\.\COM12", 12)]:
            with self.subTest(port=given):
                status, out = self.job("--info", n=n, given=given)
                self.assertEqual(status, 0, out)
                self.assertIn("COM Port Selected Manually:  " + given, out)
                self.assertIn("Flash size: 16 MiB", out)

    def test_write_verify_and_read_back_through_com5(self):
        image = os.urandom(300 * 1024 + 123)
        fw = os.path.join(self.dir, "fw.bin")
        with open(fw, "wb") as f:
            f.write(image)
        # On Windows the file is named as Windows writes it.
        wfw = "Z:" + fw.replace("/", "\\")

        status, out = self.job("-b", "1500000", wfw)
        self.assertEqual(status, 0, out)
        self.assertIn("Rebooting...", out)

        status, out = self.job("--verify", wfw)
        self.assertEqual(status, 0, out)

        # What the flash holds: flag, length, the image and the SHA-256 of those three.
        framed = b"\x00" + len(image).to_bytes(4, "little") + image
        framed += hashlib.sha256(framed).digest()
        back = os.path.join(self.dir, "back.bin")
        status, out = self.job("--read", "Z:" + back.replace("/", "\\"), "--size",
                               str(len(framed)))
        self.assertEqual(status, 0, out)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), framed)


class BridgeThroughComPort(unittest.TestCase):
    def test_frames_stream_from_a_board_on_com8(self):
        sim = Program(exe("zorvicam-boardsim") + ["--port", "0"],
                      env=wine_env(QT_QPA_PLATFORM="offscreen"))
        self.addCleanup(sim.stop)
        line = sim.out[sim.wait_for_line(r"listening on socket://127\.0\.0\.1:\d+", timeout=60)]
        com = ComPort(self, 8, int(line.rsplit(":", 1)[1]))

        ws_port = free_port()
        # The demo is the real bridge with the board named: here the COM port.
        bridge = Program(exe("zorvicam-demo") + ["--ws-port", str(ws_port), "--board", com.name],
                         env=wine_env(QT_QPA_PLATFORM="offscreen"), stdin=subprocess.PIPE)
        self.addCleanup(bridge.stop)
        bridge.wait_for_line(r".*ws://localhost:%d/stream.*" % ws_port, timeout=60)

        def attempt():
            try:
                return WsClient("ws://127.0.0.1:%d/stream" % ws_port, timeout=2)
            except Exception:
                return None
        client = wait_until(attempt, 60, interval=0.5, what="the bridge's WebSocket endpoint")
        self.addCleanup(client.close)
        wait_until(lambda: client.recv_text(30) == '{"topic": "serial/status", "msg": "COM8"}',
                   90, interval=0, what="the board on COM8")
        client.send_json({"cmd": "start_camera"})

        def frame():
            msg = client.recv(30)
            return msg if isinstance(msg, bytes) else None
        data = wait_until(frame, 60, interval=0, what="a frame through COM8")
        self.assertEqual(data[:2], b"\xab\xcd")
        self.assertEqual((len(data) - 2) % 4, 0)


if __name__ == "__main__":
    unittest.main()
