"""The real bridge program under an X server with a real system tray: the icon, its tooltip and
notification, clicks on it, Exit from its menu, a second copy, and no tray at all.

The tooltip and notification texts are read from Qt's own account of what it shows: with the
accessibility bus switched on, Qt describes every widget it puts on the screen (role and text)
as it creates it, and its logging category for that description cache is switched on for the
bridge. The tooltip is the one Qt raises when the pointer rests on the icon, so the test sees
what a user would see; the windows themselves are found with xwininfo and driven with xdotool.
"""

import os
import re
import shutil
import socket
import tempfile
import time
import unittest

from harness import Program, WsClient, XSession, port_is_free, wait_until

BIN = os.environ.get("ZC_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
BRIDGE = os.path.join(BIN, "zorvicam-bridge")
APP = "zorvicam-bridge"
PORT = 9988
RUNNING = "Nimbrel Zorvicam Bridge is running."
URL = "ws://127.0.0.1:%d/stream" % PORT


def listening(port=PORT):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class BridgeInTray(unittest.TestCase):
    """One bridge per test, in a tray on a fresh display."""

    def setUp(self):
        self.assertTrue(port_is_free(PORT), "port %d is taken; these tests need it free" % PORT)
        self.session = XSession(tray=True, accessibility=True)
        self.addCleanup(self.session.close)
        # The bridge's settings file goes to a folder of the test's own.
        self.config = tempfile.mkdtemp(prefix="zc-tray-config-")
        self.addCleanup(shutil.rmtree, self.config, True)
        self.bridge = Program([BRIDGE], env=dict(self.session.env,
                                                 QT_LOGGING_RULES="qt.accessibility.cache=true",
                                                 XDG_CONFIG_HOME=self.config))
        self.addCleanup(self.bridge.stop)
        self.icon = wait_until(lambda: self.session.find_windows(klass=APP, inside="panel"), 20,
                               what="the tray icon")[0]
        wait_until(listening, 20, what="the bridge to listen on %d" % PORT)

    def shown(self, role):
        """Texts of the widgets with the accessible `role` that Qt has created so far."""
        rx = re.compile(r'qt\.accessibility\.cache: insert .*QAccessibleInterface\(0x[0-9a-f]+ '
                        r'name="(.*)" role=%s\b' % role)
        return [m.group(1) for m in map(rx.match, self.bridge.lines("err")) if m]

    def new_viewable_windows(self, known):
        return [w for w in self.session.find_windows(klass=APP)
                if w["id"] not in known and self.session.viewable(w["id"])]

    def test_icon_shows_tooltip_and_start_notification(self):
        # The start-up notification: a balloon with the title and the text.
        wait_until(lambda: {"NimBrel", RUNNING} <= set(self.shown("StaticText")), 10,
                   what="the notification's title and text")
        self.assertEqual(self.shown("ToolTip"), [], "a tooltip before the pointer came")

        # Rest the pointer on the icon until its tooltip window shows.
        known = {w["id"] for w in self.session.find_windows(klass=APP)}
        self.session.xdotool("mousemove", "--window", self.icon["id"], "5", "5")
        self.session.xdotool("mousemove", "--window", self.icon["id"], "8", "8")
        wait_until(lambda: self.new_viewable_windows(known), 15, what="the tooltip window")
        self.assertEqual(wait_until(lambda: self.shown("ToolTip"), 10, what="the tooltip"),
                         [RUNNING])

    def test_left_click_prints_icon_clicked_only(self):
        before = len(self.bridge.lines())
        self.session.xdotool("mousemove", "--window", self.icon["id"], "8", "8", "click", "1")
        self.bridge.wait_for_line("Icon Clicked", timeout=15, start=before)
        # A middle click is not a plain click: nothing more is written for it.
        self.session.xdotool("click", "2")
        time.sleep(1.5)
        self.assertEqual(self.bridge.lines()[before:].count("Icon Clicked"), 1)
        self.assertIsNone(self.bridge.proc.poll())

    def test_exit_in_menu_closes_clients_and_ends_with_status_0(self):
        client = WsClient(URL)
        self.addCleanup(client.close)
        self.bridge.wait_for_line("got connection stream", timeout=15)
        known = {w["id"] for w in self.session.find_windows(klass=APP)}

        self.session.xdotool("mousemove", "--window", self.icon["id"], "8", "8", "click", "3")
        window = wait_until(lambda: self.new_viewable_windows(known), 15,
                            what="the context menu")[0]
        menus = wait_until(lambda: [l for l in self.bridge.lines("err")
                                    if "role=PopupMenu" in l and "obj=QMenu" in l], 10,
                           what="the menu's description")
        self.assertEqual(len(menus), 1, "one menu")

        # "Exit" is the menu's last item.
        self.session.xdotool("mousemove", str(window["x"] + window["width"] // 2),
                             str(window["y"] + window["height"] - 10), "click", "1")
        self.assertEqual(self.bridge.wait(30), 0)
        self.assertTrue(client.wait_closed(10), "the client's connection stays open")
        out = self.bridge.lines()
        order = [out.index(line) for line in ("disconnected",
                                              "[ZorviServer] >SerialConnector< end",
                                              "[ZorviServer] >SerialStreamer< end")]
        self.assertLess(order[0], min(order[1:]), "the client is closed before the tasks end")
        self.assertFalse(listening(), "the port stays open after exit")

    def test_the_tray_asks_about_another_origin(self):
        def handshake(origin):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=40)
            self.addCleanup(s.close)
            s.sendall(("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (PORT, origin))
                      .encode())
            return s

        def status(s):
            return s.recv(12).decode()

        def asked(origin):
            # As a page that retries: the bridge puts at most one new question every 2 s and
            # refuses an origin that comes sooner, which then tries again.
            while True:
                s = handshake(origin)
                s.settimeout(1)
                try:
                    head = s.recv(12).decode()
                except socket.timeout:
                    s.settimeout(40)
                    return s
                self.assertEqual(head, "HTTP/1.1 403")
                time.sleep(0.5)

        def answer(origin, button):
            question = "Allow %s to use the camera board?" % origin
            pending = asked(origin)
            wait_until(lambda: question in self.shown("StaticText"), 15, what="the question")
            # Only a click answers.
            self.session.click("%s %s" % (button, origin))
            return status(pending)

        self.assertEqual(answer("https://page.example", "Deny"), "HTTP/1.1 403")
        self.bridge.wait_for_line(r"\[ZorviServer\] refused the origin https://page\.example: .*")
        # "Deny" holds: the same origin is refused at once, without a question. Asked again, the
        # answer would come only when the question gave up after 30 s; the socket waits 15.
        again = handshake("https://page.example")
        again.settimeout(15)
        self.assertEqual(status(again), "HTTP/1.1 403")

        self.assertEqual(answer("https://blocks.example", "Always allow"), "HTTP/1.1 101")
        self.bridge.wait_for_line("got connection stream")
        with open(os.path.join(self.config, "Nimbrel", "ZorviCam Bridge.conf")) as f:
            self.assertIn("allowed_origins=https://blocks.example", f.read())

    def test_second_copy_fails_while_the_first_keeps_serving(self):
        second = Program([BRIDGE], env=self.session.env)
        self.addCleanup(second.stop)
        self.assertNotEqual(second.wait(30), 0)

        self.assertIsNone(self.bridge.proc.poll(), "the first copy ended")
        client = WsClient(URL)
        self.addCleanup(client.close)
        # A new client hears first that no board is there.
        self.assertEqual(client.recv_text(), '{"topic": "serial/status", "msg": false}')
        client.send_json({"cmd": "ping"})
        self.assertEqual(client.recv_text(), '{"topic": "server/ping", "msg": "pong"}')


class BridgeWithoutTray(unittest.TestCase):
    def test_serves_and_says_once_that_the_icon_cannot_be_shown(self):
        self.assertTrue(port_is_free(PORT), "port %d is taken; these tests need it free" % PORT)
        session = XSession(tray=False, accessibility=False)
        self.addCleanup(session.close)
        bridge = Program([BRIDGE], env=session.env)
        self.addCleanup(bridge.stop)
        wait_until(listening, 20, what="the bridge to listen on %d" % PORT)

        client = WsClient(URL)
        self.addCleanup(client.close)
        # A new client hears first that no board is there.
        self.assertEqual(client.recv_text(), '{"topic": "serial/status", "msg": false}')
        client.send_json({"cmd": "ping"})
        self.assertEqual(client.recv_text(), '{"topic": "server/ping", "msg": "pong"}')
        # Several watcher passes and notifications later, still one line about the icon.
        client.send_json({"cmd": "ping"})
        client.recv_text()
        time.sleep(2.5)
        self.assertIsNone(bridge.proc.poll())
        about_icon = [l for l in bridge.lines("err") if "tray" in l.lower() or "icon" in l.lower()]
        self.assertEqual(len(about_icon), 1, bridge.lines("err"))


if __name__ == "__main__":
    unittest.main()
