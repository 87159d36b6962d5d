"""The demo program end to end: against a board simulator in another process, reached over
socket://, a WebSocket client hears of the board when it comes, goes and comes back, and frames
flow; with the board built into the demo, each frame-buffer format reaches the client as
pictures of the right kind."""

import os
import socket
import subprocess
import unittest

from harness import Program, WsClient, free_port, wait_until

BIN = os.environ.get("ZC_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))


def wait_frame(client, timeout=60):
    """The next binary message."""
    return wait_until(lambda: _binary(client), timeout, interval=0, what="a frame")


def _binary(client):
    msg = client.recv(30)
    return msg if isinstance(msg, bytes) else None


def connect(test, demo, ws_port):
    def attempt():
        try:
            return WsClient("ws://127.0.0.1:%d/stream" % ws_port, timeout=2)
        except Exception:
            return None
    client = wait_until(attempt, 30, interval=0.2, what="the demo's WebSocket endpoint")
    test.addCleanup(client.close)
    demo.wait_for_line("got connection stream")
    return client


GONE = '{"topic": "serial/status", "msg": false}'


def start_demo(test, *args):
    ws_port = free_port()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    # The board starts out unplugged so that the client is there when it comes in.
    demo = Program([os.path.join(BIN, "zorvicam-demo"), "--ws-port", str(ws_port),
                    "--unplugged", *args], env=env, stdin=subprocess.PIPE)
    test.addCleanup(demo.stop)
    demo.wait_for_line(r".*ws://localhost:%d/stream.*" % ws_port)
    client = connect(test, demo, ws_port)
    # A new client is told the board's state first: none yet.
    test.assertEqual(client.recv_text(15), GONE)
    return demo, client, ws_port


class DemoWithExternalBoard(unittest.TestCase):
    def setUp(self):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        board_port = free_port()
        self.sim = Program([os.path.join(BIN, "zorvicam-boardsim"), "--port", str(board_port)],
                           env=env)
        self.addCleanup(self.sim.stop)
        line = self.sim.out[self.sim.wait_for_line(r"listening on socket://127\.0\.0\.1:\d+")]
        self.url = line.split("listening on ", 1)[1]

        self.demo, self.client, self.ws_port = start_demo(self, "--board", self.url)

    def test_plug_unplug_plug_reaches_the_client(self):
        client = self.client
        expected_port = '{"topic": "serial/status", "msg": "%s"}' % self.url
        gone = '{"topic": "serial/status", "msg": false}'

        self.demo.send_line("plug")
        # Connecting includes the board's reset and start-up, a few seconds on the real clock.
        self.assertEqual(client.recv_text(60), expected_port)
        self.demo.wait_for_line(r"\[ZorviServer\] >SerialConnector< selected comport :  ?"
                                + self.url.replace(".", r"\."))

        self.demo.send_line("unplug")
        self.assertEqual(client.recv_text(30), gone)
        self.demo.wait_for_line("Disconnect Serial Port")

        self.demo.send_line("plug")
        self.assertEqual(client.recv_text(60), expected_port)

        # A client that comes while the board is there hears of it first thing, before anything
        # it asks for; it becomes the stream client.
        late = connect(self, self.demo, self.ws_port)
        late.send_json({"cmd": "ping"})
        self.assertEqual(late.recv_text(15), expected_port)
        self.assertEqual(late.recv_text(15), '{"topic": "server/ping", "msg": "pong"}')
        client = late

        # The link works end to end: frames come once the camera is on.
        client.send_json({"cmd": "start_camera"})
        frame = wait_frame(client)
        self.assertEqual(frame[:2], b"\xab\xcd")
        self.assertEqual(len(frame), 2 + 320 * 240 * 4)


class DemoFrameFormats(unittest.TestCase):
    """The built-in board hands out its frame buffer as gray, RGB565 or JPEG; the top quarter of
    its picture is colour bars (six coloured, one white, one black)."""

    def test_each_format_reaches_the_client_as_pictures_of_its_kind(self):
        for fmt, coloured in (("gray", False), ("rgb565", True), ("jpeg", True)):
            with self.subTest(format=fmt):
                demo, client, _ = start_demo(self, "--format", fmt)
                demo.send_line("plug")
                self.assertEqual(client.recv_text(60),
                                 '{"topic": "serial/status", "msg": "/dev/ttyZC0"}')
                client.send_json({"cmd": "start_camera"})
                frame = wait_frame(client)
                self.assertEqual(len(frame), 2 + 320 * 240 * 4)
                pixels = [frame[i:i + 4] for i in range(2, len(frame), 4)]
                self.assertTrue(all(p[3] == 255 for p in pixels))
                bars = pixels[:60 * 320]
                tinted = sum(1 for p in bars if max(p[:3]) - min(p[:3]) > 40) / len(bars)
                if coloured:
                    self.assertGreater(tinted, 0.6)
                else:
                    self.assertTrue(all(p[0] == p[1] == p[2] for p in pixels))
                    self.assertGreater(len({p[0] for p in bars}), 6, "gray levels of the bars")
                demo.stop()


class DemoOptions(unittest.TestCase):
    def test_mistakes_are_refused_before_anything_starts(self):
        cases = [
            (["--format", "png"], "unknown format png"),
            (["--board", "http://127.0.0.1:80"],
             "--board takes socket://HOST:PORT, rfc2217://HOST:PORT or a serial port, "
             "not http://127.0.0.1:80"),
            (["--ws-port", "0"], "bad WebSocket port 0"),
            (["--ws-port", "65536"], "bad WebSocket port 65536"),
            (["--nope"], "Unknown option 'nope'."),
            (["extra"], "unexpected argument extra"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                # No display and no port are needed to be told off.
                env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY",
                                                                          "QT_QPA_PLATFORM")}
                out = subprocess.run([os.path.join(BIN, "zorvicam-demo"), *args], env=env,
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(out.returncode, 2)
                self.assertEqual(out.stderr.splitlines()[0], "zorvicam-demo: " + message)
                self.assertEqual(out.stdout, "")

    def test_a_taken_port_ends_the_demo_without_claiming_to_serve(self):
        # The banner says the bridge serves: it comes only once the bridge listens, so a page
        # opened at once finds it, and a port another program holds gets no such claim.
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        out = subprocess.run([os.path.join(BIN, "zorvicam-demo"), "--ws-port", str(port),
                              "--unplugged"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 1)
        self.assertIn("cannot listen on port %d" % port, out.stderr)
        self.assertNotIn("the bridge serves", out.stdout)


if __name__ == "__main__":
    unittest.main()
