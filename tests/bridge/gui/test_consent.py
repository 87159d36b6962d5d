"""The tray's question about web origins in the real bridge under an X server with a real
system tray: nothing but a click answers it, it leaves the keyboard focus where it was, a row
that moves under the pointer answers nothing, and a flood of origins cannot keep a page that
retries from being asked.

Each answer button is a window of its own named after what it does ("Allow https://…"), so the
test finds it with xwininfo and clicks its middle with xdotool, as a user would.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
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

    def ask(self, origin, within=20):
        """A handshake of `origin` left waiting for the user's answer, as a page that retries
        after a refusal would make it: tried again every half second while the bridge turns it
        away because other origins are asking."""
        end = time.monotonic() + within
        while True:
            s = self.handshake(origin)
            s.settimeout(1)
            try:
                head = s.recv(12).decode()
            except socket.timeout:
                return s  # no answer: the question is up
            self.assertEqual(head, "HTTP/1.1 403")
            s.close()
            self.assertLess(time.monotonic(), end, "%s was never asked" % origin)
            time.sleep(0.5)

    def allow_buttons(self):
        return [w for w in self.session.find_windows()
                if w["name"].startswith("Allow ") and self.session.viewable(w["id"])]

    def test_a_row_that_moves_under_the_pointer_answers_nothing(self):
        # Three questions, the middle one the page the user means; the first one's time runs
        # out (30 s after it was asked) while the pointer rests on the middle one's Allow.
        first = self.ask("https://e0.evil.test")
        time.sleep(8)  # so that the aimed-at question still has time after the first one's end
        aimed = self.ask("https://blocks.example")
        below = self.ask("https://e1.evil.test")
        self.button("Allow https://e1.evil.test")
        b = self.button("Allow https://blocks.example")
        self.session.xdotool("mousemove", str(b["x"] + b["width"] // 2),
                             str(b["y"] + b["height"] // 2))
        wait_until(lambda: not self.session.find_windows(name="Allow https://e0.evil.test"), 40,
                   interval=0.02, what="the first question to run out")
        # The rows have moved up or are about to: the click lands on the row now below the
        # pointer, or on the one it was aimed at; it must not answer the one that moved there.
        self.session.xdotool("click", "1")
        self.assertTrue(self.unanswered(below, 1), "the click answered a row that moved there")
        # The aimed-at question is answered, by that click or by one that waited for its row to
        # stand still.
        if self.unanswered(aimed, 0.5):
            self.click("Allow https://blocks.example")
        self.assertEqual(self.status(aimed), "HTTP/1.1 101")
        self.assertTrue(self.unanswered(below, 0.5))
        self.assertEqual(self.status(first, 5), "HTTP/1.1 403")

    def test_a_flood_of_origins_leaves_a_retrying_page_its_question(self):
        # 40 new origins a second, each asking once, for as long as the test runs.
        stop = threading.Event()
        refused = [0]

        def flood(first):
            n = first
            while not stop.is_set():
                n += 5
                try:
                    s = self.handshake("http://e%d.evil.test" % n)
                    s.settimeout(5)
                    if s.recv(12) == b"HTTP/1.1 403":
                        refused[0] += 1
                    s.close()
                except OSError:
                    pass
                time.sleep(0.1)
        flooders = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(5)]
        for t in flooders:
            t.start()
            self.addCleanup(t.join, 10)
        self.addCleanup(stop.set)
        flood_start = time.monotonic()
        time.sleep(1)
        most = [0]

        def rows():
            most[0] = max(most[0], len(self.allow_buttons()))
            return most[0]
        started = time.monotonic()
        page = self.ask("https://blocks.example")
        self.button("Allow https://blocks.example")
        self.assertLess(time.monotonic() - started, 5, "the page waited too long for its row")
        self.click("Allow https://blocks.example")
        self.assertEqual(self.status(page), "HTTP/1.1 101")
        # "Deny all" answers what is left while the flood goes on, and the window goes.
        rows()
        self.click("Deny all")
        wait_until(lambda: self.question_window() is None, 15, what="the window to close")
        for _ in range(20):
            rows()
            time.sleep(0.1)
        stop.set()
        for t in flooders:
            t.join(10)
        rate = refused[0] / (time.monotonic() - flood_start)
        print("flood: %d origins refused, %.1f a second; at most %d rows" % (refused[0], rate,
                                                                           most[0]))
        self.assertLessEqual(most[0], 8)
        self.assertGreater(rate, 20)
        crowded = [l for l in self.bridge.lines()
                   if l.startswith("[ZorviServer] refused the origin ") and "without asking" in l]
        self.assertEqual(len(crowded), 1, "\n".join(crowded))
        per_origin = [l for l in self.bridge.lines()
                      if l.startswith("[ZorviServer] refused the origin http://e")
                      and "without asking" not in l]
        self.assertLessEqual(len(per_origin), 2, "\n".join(per_origin))


if __name__ == "__main__":
    unittest.main()
