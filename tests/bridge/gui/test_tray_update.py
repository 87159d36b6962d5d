"""The tray's "Update board firmware…" in the demo, under an X server with a real system tray:
the menu item opens a file dialog, the file is typed in with xdotool, the question that names the
file and the board's port is answered, and the simulated board boots the written firmware. The
notifications are read from Qt's accessibility description of what it shows (see test_tray)."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Program, WsClient, XSession, free_port, wait_until

BIN = os.environ.get("ZC_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
FIRMWARE = os.environ.get("ZC_DEMO_FIRMWARE_DIR", os.path.join(BIN, "..", "demo-firmware"))
APP = "zorvicam-demo"


class TrayFirmwareUpdate(unittest.TestCase):
    def setUp(self):
        self.session = XSession(tray=True, accessibility=True)
        self.addCleanup(self.session.close)
        # Firmware files go to the data folder: one of the test's own, never the user's.
        data = tempfile.mkdtemp(prefix="zc-tray-data-")
        self.addCleanup(shutil.rmtree, data, True)
        env = dict(self.session.env, QT_LOGGING_RULES="qt.accessibility.cache=true",
                   XDG_DATA_HOME=data)
        self.ws_port = free_port()
        self.demo = Program([os.path.join(BIN, "zorvicam-demo"), "--ws-port", str(self.ws_port)],
                            env=env, stdin=subprocess.PIPE)
        self.addCleanup(self.demo.stop)
        self.icon = wait_until(lambda: self.session.find_windows(klass=APP, inside="panel"), 20,
                               what="the tray icon")[0]
        self.demo.wait_for_line(r"\[demo\] the board booted firmware 0\.5\.1 from flash", 60)

    def shown(self, role):
        rx = re.compile(r'qt\.accessibility\.cache: insert .*QAccessibleInterface\(0x[0-9a-f]+ '
                        r'name="(.*)" role=%s\b' % role)
        return [m.group(1) for m in map(rx.match, self.demo.lines("err")) if m]

    def new_window(self, known, what, popup=False):
        # Dialogs and questions are told apart from menus and notification balloons, which
        # may show at the same time.
        def fresh():
            return [w for w in self.session.find_windows(klass=APP)
                    if w["id"] not in known and self.session.viewable(w["id"])
                    and self.session.is_popup(w["id"]) == popup]
        return wait_until(fresh, 20, what=what)[0]

    def known(self):
        return {w["id"] for w in self.session.find_windows(klass=APP)}

    def choose_update_item(self):
        known = self.known()
        self.session.xdotool("mousemove", "--window", self.icon["id"], "8", "8", "click", "3")
        menu = self.new_window(known, "the context menu", popup=True)
        wait_until(lambda: any("role=PopupMenu" in l and "obj=QMenu" in l
                               for l in self.demo.lines("err")), 10, what="the menu's description")
        known = self.known()
        # The update item is the first of the menu.
        self.session.xdotool("mousemove", str(menu["x"] + menu["width"] // 2),
                             str(menu["y"] + 10), "click", "1")
        return self.new_window(known, "the file dialog")

    def pick_file(self, dialog, path):
        self.session.xdotool("mousemove", str(dialog["x"] + 20), str(dialog["y"] + 20))
        self.session.xdotool("windowfocus", "--sync", dialog["id"])
        self.session.xdotool("type", "--delay", "20", path)
        known = self.known()
        self.session.xdotool("key", "Return")
        return self.new_window(known, "the confirmation")

    def test_menu_item_writes_the_picked_file_after_yes(self):
        path = os.path.join(FIRMWARE, "zorvicam-fw-0.6.2.bin")
        box = self.pick_file(self.choose_update_item(), path)
        wait_until(lambda: "Write firmware zorvicam-fw-0.6.2.bin to the board on /dev/ttyZC0?"
                   in self.shown("StaticText"), 10, what="the question")
        mark = len(self.demo.lines())
        self.session.answer(box["id"], "alt+y")
        self.demo.wait_for_line(r"\[ZorviServer\] >Firmware< done: zorvicam-fw-0\.6\.2\.bin; "
                                r"the board runs firmware 0\.6\.2",
                                120, start=mark)
        self.demo.wait_for_line(r"\[demo\] the board booted firmware 0\.6\.2 from flash", 60,
                                start=mark)
        wait_until(lambda: "The board now runs firmware 0.6.2 (zorvicam-fw-0.6.2.bin)."
                   in self.shown("StaticText"), 10, what="the notification")

    def test_no_leaves_the_board_alone(self):
        path = os.path.join(FIRMWARE, "zorvicam-fw-0.6.2.bin")
        box = self.pick_file(self.choose_update_item(), path)
        mark = len(self.demo.lines())
        self.session.answer(box["id"], "alt+n")
        # The watcher keeps its board: no hand-over, no flash job.
        self.demo.send_line("flash-sha256 16")
        self.demo.wait_for_line(r"\[demo\] flash sha256 16 [0-9a-f]{64}", start=mark)
        self.assertFalse([l for l in self.demo.lines()[mark:] if ">Firmware<" in l])


    def test_a_clients_request_is_asked_at_the_tray_and_no_refuses_it(self):
        client = WsClient("ws://127.0.0.1:%d/stream" % self.ws_port)
        self.addCleanup(client.close)
        # A new client is told the board's state first.
        self.assertEqual(json.loads(client.recv_text(30))["topic"], "serial/status")
        with open(os.path.join(FIRMWARE, "zorvicam-fw-0.6.2.bin"), "rb") as f:
            body = f.read()
        data = base64.b64encode(body).decode()
        known = self.known()
        client.send_json({"cmd": "update_firmware", "file_name": "new.bin", "file_data": data})
        box = self.new_window(known, "the question")
        # The test's client sends no Origin header.
        question = "A local program wants to write firmware new.bin to the board on /dev/ttyZC0."
        wait_until(lambda: question in self.shown("StaticText"), 10, what="the question")
        # A page's question may come up while the user types elsewhere: no key answers it, not
        # a bare "y", not Return, not an accelerator, wherever the focus is or is put.
        keys = ("y", "Return", "alt+y", "space")
        for key in keys:
            self.session.xdotool("key", key)
        for key in keys:
            try:
                self.session.xdotool("windowfocus", "--sync", box["id"], "key", key)
            except subprocess.CalledProcessError:
                pass  # the window refuses the focus
        time.sleep(1.5)
        self.assertTrue(self.session.viewable(box["id"]), "a key answered the question")
        self.assertFalse([l for l in self.demo.lines() if ">Firmware< writing" in l])
        self.session.click("No, leave the board alone")
        self.assertEqual(client.recv_text(30), '{"topic": "firmware/progress", "msg": '
                         '{"stage": "download", "done": %d, "total": %d}}'
                         % (len(body), len(body)))
        self.assertEqual(client.recv_text(30), '{"topic": "firmware/error", '
                         '"msg": "the update was not confirmed at the bridge: answer Yes to '
                         'the bridge\'s question to allow it"}')
        self.assertFalse([l for l in self.demo.lines() if ">Firmware< writing" in l])

    def test_a_url_question_names_the_server_and_goes_with_its_update(self):
        client = WsClient("ws://127.0.0.1:%d/stream" % self.ws_port)
        self.addCleanup(client.close)
        self.assertEqual(json.loads(client.recv_text(30))["topic"], "serial/status")
        # Nothing listens on port 9: no request is made before the Yes, so none can fail.
        url = "http://127.0.0.1:9/fw.bin"
        question = ("A local program wants to download firmware fw.bin from this computer "
                    "(127.0.0.1) and write it to the board on /dev/ttyZC0.")
        boxes = []
        for _ in range(5):
            known = self.known()
            client.send_json({"cmd": "update_firmware", "url": url})
            boxes.append(self.new_window(known, "the question"))
            # At most one question on screen, whatever came before.
            self.assertEqual([b for b in boxes if self.session.viewable(b["id"])], boxes[-1:])
            client.send_json({"cmd": "cancel_update"})
            self.assertEqual(client.recv_text(30), '{"topic": "firmware/error", '
                             '"msg": "the update was cancelled"}')
            wait_until(lambda: not self.session.viewable(boxes[-1]["id"]), 10,
                       what="the question to close with its update")
        self.assertIn(question, self.shown("StaticText"))
        self.assertFalse([l for l in self.demo.lines() if ">Firmware< writing" in l])


if __name__ == "__main__":
    unittest.main()
