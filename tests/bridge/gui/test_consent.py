"""The tray's question about web origins in the real bridge under an X server with a real
system tray: nothing but a click answers it, it leaves the keyboard focus where it was, and a
flood of origins cannot keep a new one from being asked.

Each answer button is a window of its own named after what it does ("Allow https://…"), so the
test finds it with xwininfo and clicks its middle with xdotool, as a user would.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Program, XSession, port_is_free, wait_until

BIN = os.environ.get("ZC_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
BRIDGE = os.path.join(BIN, "zorvicam-bridge")
APP = "zorvicam-bridge"
PORT = 9988


def listening(port=PORT):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class OriginQuestion(unittest.TestCase):
    def setUp(self):
        self.assertTrue(port_is_free(PORT), "port %d is taken; these tests need it free" % PORT)
        self.session = XSession(tray=True, accessibility=False)
        self.addCleanup(self.session.close)
        self.config = tempfile.mkdtemp(prefix="zc-consent-config-")
        self.addCleanup(shutil.rmtree, self.config, True)
        self.bridge = Program([BRIDGE], env=dict(self.session.env, XDG_CONFIG_HOME=self.config))
        self.addCleanup(self.bridge.stop)
        self.panel = wait_until(lambda: self.session.find_windows(name="panel"), 20,
                                what="the tray")[0]
        wait_until(lambda: self.session.find_windows(klass=APP, inside="panel"), 20,
                   what="the tray icon")
        wait_until(listening, 20, what="the bridge to listen on %d" % PORT)

    def handshake(self, origin):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=40)
        self.addCleanup(s.close)
        s.sendall(("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (PORT, origin)).encode())
        return s

    def status(self, s, timeout=15):
        s.settimeout(timeout)
        return s.recv(12).decode()

    def unanswered(self, s, seconds):
        """True when nothing at all comes back on `s` within `seconds`."""
        s.settimeout(seconds)
        try:
            s.recv(1)
            return False
        except socket.timeout:
            return True

    def button(self, name):
        return self.session.button(name)

    def click(self, name):
        self.session.click(name)

    def focus(self):
        out = subprocess.run(["xdotool", "getwindowfocus"], env=self.session.env,
                             capture_output=True, text=True, check=True).stdout.strip()
        return int(out)

    def question_window(self):
        windows = [w for w in self.session.find_windows(name="NimBrel", klass=APP)
                   if self.session.viewable(w["id"]) and not self.session.is_popup(w["id"])]
        return windows[0] if windows else None

    def test_keys_answer_nothing_and_the_focus_stays(self):
        panel = int(self.panel["id"], 16)
        self.session.xdotool("windowfocus", "--sync", self.panel["id"])
        self.assertEqual(self.focus(), panel)
        pending = self.handshake("https://page.example")
        self.button("Allow https://page.example")
        window = wait_until(self.question_window, 15, what="the question's window")
        time.sleep(0.5)
        self.assertEqual(self.focus(), panel, "the question took the focus")

        # Even with the focus forced into the window, after the buttons are armed, no key
        # answers: not the old accelerators, not Return, Space or Escape.
        time.sleep(1.2)
        for key in ("a", "w", "d", "Return", "space", "Escape", "alt+a", "alt+w", "alt+d",
                    "Tab", "Return"):
            self.session.xdotool("windowfocus", "--sync", window["id"], "key", key)
        self.assertTrue(self.unanswered(pending, 2), "a key answered the question")
        self.assertTrue(self.session.viewable(window["id"]))
        self.assertNotIn("got connection stream", self.bridge.lines())

        self.click("Allow https://page.example")
        self.assertEqual(self.status(pending), "HTTP/1.1 101")
        self.bridge.wait_for_line("got connection stream")

    def test_a_flood_of_origins_cannot_keep_a_new_one_from_being_asked(self):
        first = self.handshake("https://blocks.example")
        self.button("Allow https://blocks.example")
        # Twelve origins at once, three pages each: more questions than the bridge used to
        # allow open and more connections than it holds.
        for n in range(12):
            for _ in range(3):
                self.handshake("http://127.0.0.%d:8000" % (n + 2))
        late = self.handshake("https://late.example")
        self.button("Allow https://late.example")
        self.click("Allow https://late.example")
        self.assertEqual(self.status(late), "HTTP/1.1 101")
        # The first page's question is still there; its handshake may have been closed to make
        # room, and the page's next attempt is let through once allowed.
        self.click("Allow https://blocks.example")
        wait_until(lambda: not self.session.find_windows(name="Allow https://blocks.example"),
                   15, what="the answered question to go")
        again = self.handshake("https://blocks.example")
        self.assertEqual(self.status(again), "HTTP/1.1 101")
        # "Deny all" answers the rest at once: the flood's last origin, whose pages were not
        # closed to make room, is refused and stays refused.
        self.button("Allow http://127.0.0.13:8000")
        self.click("Deny all")
        wait_until(lambda: self.question_window() is None, 15, what="the window to close")
        refused = self.handshake("http://127.0.0.13:8000")
        self.assertEqual(self.status(refused), "HTTP/1.1 403")
        del first


if __name__ == "__main__":
    unittest.main()
