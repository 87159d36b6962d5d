"""Updating the board's firmware through the demo, end to end: a real HTTP server holds the
firmware files, a real WebSocket client asks for the update, the bridge downloads, hands the
port to the flasher and reconnects the simulated ZorviCam, which then boots what was written.
Failures (a missing file, a broken package, a refused question, a chip that stops answering)
give firmware/error and leave the bridge serving and the board reconnectable."""

import functools
import hashlib
import http.server
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from harness import Program, WsClient, free_port, wait_until

BIN = os.environ.get("ZC_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
FIRMWARE = os.environ.get("ZC_DEMO_FIRMWARE_DIR", os.path.join(BIN, "..", "demo-firmware"))
PORT_NAME = "/dev/ttyZC0"
CONNECTED = '{"topic": "serial/status", "msg": "%s"}' % PORT_NAME
GONE = '{"topic": "serial/status", "msg": false}'


def done(name, version):
    return '{"topic": "firmware/done", "msg": {"file": "%s", "version": "%s"}}' % (name, version)


def flash_image(body):
    """The body framed as the flasher writes it, zero-filled to whole 64 KiB frames."""
    head = b"\x00" + struct.pack("<I", len(body)) + body
    image = head + hashlib.sha256(head).digest()
    return image + b"\x00" * (-len(image) % 65536)


class Files:
    """A folder served over HTTP on a free port, with the demo's firmware and a broken package."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zc-fw-http-")
        for name in ("zorvicam-fw-0.5.1.bin", "zorvicam-fw-0.6.2.bin"):
            shutil.copy(os.path.join(FIRMWARE, name), self.dir)
        # A ZIP signature followed by rubbish: recognised as a package, unreadable as one.
        with open(os.path.join(self.dir, "broken.kfpkg"), "wb") as f:
            f.write(b"PK\x03\x04" + bytes(range(256)) * 4)
        handler = functools.partial(Quiet, directory=self.dir)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.server.server_port, name)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Demo:
    """The demo with its board unplugged at first, a working folder of its own and a client."""

    def __init__(self, test, *args):
        self.cwd = tempfile.mkdtemp(prefix="zc-demo-")
        test.addCleanup(shutil.rmtree, self.cwd, True)
        ws_port = self.ws_port = free_port()
        # Firmware files go to the data folder, here one of the test's own.
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_DATA_HOME=self.cwd)
        self.folder = os.path.join(self.cwd, "zorvicam", "firmware")
        self.proc = Program([os.path.join(BIN, "zorvicam-demo"), "--ws-port", str(ws_port),
                             "--unplugged", *args], env=env, stdin=subprocess.PIPE, cwd=self.cwd)
        test.addCleanup(self.proc.stop)
        self.proc.wait_for_line(r".*ws://localhost:%d/stream.*" % ws_port)

        def attempt():
            try:
                return WsClient("ws://127.0.0.1:%d/stream" % ws_port, timeout=2)
            except Exception:
                return None
        self.client = wait_until(attempt, 30, interval=0.2, what="the demo's endpoint")
        test.addCleanup(self.client.close)
        self.proc.wait_for_line("got connection stream")
        # A new client hears the board's state at once: none yet.
        test.assertEqual(self.client.recv_text(15), GONE)

    def plug(self, test, version):
        mark = len(self.proc.lines())
        self.proc.send_line("plug")
        test.assertEqual(self.client.recv_text(60), CONNECTED)
        self.proc.wait_for_line(r"\[demo\] the board booted firmware %s from flash"
                                % version.replace(".", r"\."), start=mark)

    def update(self, **command):
        """Sends update_firmware and returns every text message up to and including the
        firmware/done or firmware/error that ends it."""
        self.client.send_json(dict(cmd="update_firmware", **command))
        seen = []
        while True:
            # A flasher whose stub stops answering gives up only after eleven waits of the
            # stub's worst case for a 64 KiB block (about 14 s each at 1,500,000 baud).
            text = self.client.recv_text(240)
            seen.append(text)
            topic = json.loads(text)["topic"]
            if topic in ("firmware/done", "firmware/error"):
                return seen

    def flash_sha256(self, length):
        mark = len(self.proc.lines())
        self.proc.send_line("flash-sha256 %d" % length)
        i = self.proc.wait_for_line(r"\[demo\] flash sha256 %d [0-9a-f]{64}" % length,
                                    start=mark)
        return self.proc.lines()[i].rsplit(" ", 1)[1]

    def board_state(self):
        """The bridge's /board answer."""
        with urllib.request.urlopen("http://127.0.0.1:%d/board" % self.ws_port, timeout=10) as r:
            return json.loads(r.read())

    def serves(self, test):
        """The bridge still answers a ping."""
        self.client.send_json({"cmd": "ping"})
        test.assertEqual(self.client.recv_text(15), '{"topic": "server/ping", "msg": "pong"}')


def ending(messages):
    return json.loads(messages[-1])


class FirmwareUpdateEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = Files()

    @classmethod
    def tearDownClass(cls):
        cls.files.close()

    def test_update_from_051_to_062(self):
        demo = Demo(self, "--confirm-updates")
        demo.plug(self, "0.5.1")
        mark = len(demo.proc.lines())

        messages = demo.update(url=self.files.url("zorvicam-fw-0.6.2.bin"))
        self.assertEqual(messages[-1], done("zorvicam-fw-0.6.2.bin", "0.6.2"))
        # The client hears the board go as the port is handed over, and come back before the
        # update is reported done: done means the board started the new firmware.
        self.assertIn(GONE, messages)
        self.assertIn(CONNECTED, messages[messages.index(GONE):])
        progress = [json.loads(m)["msg"] for m in messages
                    if json.loads(m)["topic"] == "firmware/progress"]
        stages = [p["stage"] for p in progress]
        self.assertEqual(stages, sorted(stages, key=["download", "flash"].index),
                         "download comes before flash")
        size = len(self.files.read("zorvicam-fw-0.6.2.bin"))
        frames = len(flash_image(self.files.read("zorvicam-fw-0.6.2.bin"))) // 65536
        for stage, total in (("download", size), ("flash", frames)):
            steps = [p for p in progress if p["stage"] == stage]
            self.assertTrue(steps, stage)
            self.assertEqual([p["done"] for p in steps], sorted(p["done"] for p in steps))
            self.assertEqual(steps[-1], {"stage": stage, "done": total, "total": total})

        # The board came back by itself, running what was written.
        demo.proc.wait_for_line(r"\[demo\] the board booted firmware 0\.6\.2 from flash",
                                start=mark)
        body = self.files.read("zorvicam-fw-0.6.2.bin")
        image = flash_image(body)
        self.assertEqual(demo.flash_sha256(len(image)), hashlib.sha256(image).hexdigest())
        with open(os.path.join(demo.folder, "zorvicam-fw-0.6.2.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(os.listdir(demo.cwd), ["zorvicam"], "the working folder stays clean")
        demo.serves(self)

    def test_uploaded_file_is_stored_under_a_safe_name_and_written(self):
        import base64
        demo = Demo(self, "--confirm-updates")
        demo.plug(self, "0.5.1")
        body = self.files.read("zorvicam-fw-0.6.2.bin")
        messages = demo.update(file_name="../my fw/new?.bin",
                               file_data=base64.b64encode(body).decode())
        self.assertEqual(messages[-1], done("new_.bin", "0.6.2"))
        with open(os.path.join(demo.folder, "new_.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertIn(CONNECTED, messages)

    def test_an_image_the_board_does_not_start_ends_with_an_error(self):
        import base64
        demo = Demo(self, "--confirm-updates")
        demo.plug(self, "0.5.1")
        mark = len(demo.proc.lines())
        # Written as it is, framed and checksummed: the flash takes it, but it carries no
        # firmware the board could start.
        blank = base64.b64encode(bytes(range(256)) * 64).decode()
        messages = demo.update(file_name="blank.bin", file_data=blank)
        self.assertEqual(ending(messages),
                         {"topic": "firmware/error",
                          "msg": "the image was written but the board did not start it"})
        self.assertTrue(any(json.loads(m)["topic"] == "firmware/progress" and
                            json.loads(m)["msg"]["stage"] == "flash" for m in messages))
        demo.proc.wait_for_line(r"\[demo\] the board found no bootable firmware in flash",
                                start=mark)
        self.assertNotIn("blank.bin", os.listdir(demo.folder))
        demo.serves(self)
        # A good image repairs it, and its version is what is reported.
        messages = demo.update(url=self.files.url("zorvicam-fw-0.6.2.bin"))
        self.assertEqual(messages[-1], done("zorvicam-fw-0.6.2.bin", "0.6.2"))

    def test_failures_report_a_reason_and_leave_the_board_reconnectable(self):
        demo = Demo(self, "--confirm-updates")
        demo.plug(self, "0.5.1")

        with self.subTest("missing file"):
            end = ending(demo.update(url=self.files.url("missing.bin")))
            self.assertEqual(end, {"topic": "firmware/error", "msg": "download failed: HTTP 404"})
            demo.serves(self)

        with self.subTest("not a firmware URL"):
            for command, reason in (
                    ({"url": "ftp://127.0.0.1/a.bin"}, "only http:// and https:// URLs are fetched"),
                    ({"url": self.files.url("notes.txt")}, "the file name must end in .bin or "
                     ".kfpkg and may not start with a dot"),
                    ({}, 'missing field "url"'),
                    ({"url": 7}, 'field "url" is not text')):
                self.assertEqual(ending(demo.update(**command)),
                                 {"topic": "firmware/error", "msg": reason})

        with self.subTest("broken package"):
            mark = len(demo.proc.lines())
            # Refused by the flasher's checks once downloaded, named by its name only: the
            # board is never handed over.
            messages = demo.update(url=self.files.url("broken.kfpkg"))
            self.assertEqual(ending(messages),
                             {"topic": "firmware/error",
                              "msg": "broken.kfpkg: a .kfpkg package is a ZIP archive, and this "
                                     "file is not one (Not a zip archive)"})
            self.assertNotIn(GONE, messages)
            self.assertFalse([l for l in demo.proc.lines()[mark:] if ">Firmware< writing" in l])
            demo.serves(self)

        with self.subTest("chip stops answering"):
            demo.proc.send_line("stall-flash")
            demo.proc.wait_for_line(r"\[demo\] flash writes stall")
            mark = len(demo.proc.lines())
            end = ending(demo.update(url=self.files.url("zorvicam-fw-0.6.2.bin")))
            # The flasher's text without its tag, and what became of the board.
            self.assertEqual(end, {"topic": "firmware/error",
                                   "msg": "flashing failed: Error Count Exceeded, Stop Trying; "
                                          "the board may not start until it is updated again"})
            demo.serves(self)
            # Half written, the flash holds no bootable image; a second update repairs it.
            demo.proc.wait_for_line(r"\[demo\] the board found no bootable firmware in flash",
                                    start=mark, timeout=60)
            demo.proc.send_line("heal")
            messages = demo.update(url=self.files.url("zorvicam-fw-0.6.2.bin"))
            self.assertEqual(ending(messages)["topic"], "firmware/done", messages)
            demo.proc.wait_for_line(r"\[demo\] the board booted firmware 0\.6\.2 from flash",
                                    start=mark, timeout=60)

    def test_cancel_while_flashing_stops_the_job_and_a_later_update_repairs_the_board(self):
        demo = Demo(self, "--confirm-updates")
        demo.plug(self, "0.5.1")
        mark = len(demo.proc.lines())
        demo.client.send_json({"cmd": "update_firmware",
                               "url": self.files.url("zorvicam-fw-0.6.2.bin")})
        frames = len(flash_image(self.files.read("zorvicam-fw-0.6.2.bin"))) // 65536
        seen = []
        while True:
            seen.append(json.loads(demo.client.recv_text(120)))
            if seen[-1]["topic"] == "firmware/progress" and seen[-1]["msg"]["stage"] == "flash" \
                    and seen[-1]["msg"]["done"] >= 1:
                break
        demo.client.send_json({"cmd": "cancel_update"})
        while seen[-1]["topic"] not in ("firmware/done", "firmware/error"):
            seen.append(json.loads(demo.client.recv_text(120)))
        self.assertEqual(seen[-1], {"topic": "firmware/error",
                                    "msg": "the update was cancelled; the board may not start "
                                           "until it is updated again"})
        written = [m["msg"]["done"] for m in seen if m["topic"] == "firmware/progress"
                   and m["msg"]["stage"] == "flash"]
        self.assertLess(max(written), frames, "the job stopped before its last block")
        demo.proc.wait_for_line(r".*the board may need another update to boot.*", start=mark)
        self.assertEqual(os.listdir(demo.folder), [])
        # Half written, the flash holds no bootable image; the next update runs and repairs it.
        demo.proc.wait_for_line(r"\[demo\] the board found no bootable firmware in flash",
                                start=mark, timeout=60)
        # Until an update succeeds, the bridge says the board needs one.
        self.assertEqual(demo.board_state().get("update_needed"), True)
        messages = demo.update(url=self.files.url("zorvicam-fw-0.6.2.bin"))
        self.assertEqual(ending(messages)["topic"], "firmware/done", messages)
        demo.proc.wait_for_line(r"\[demo\] the board booted firmware 0\.6\.2 from flash",
                                start=mark, timeout=60)
        self.assertEqual(os.listdir(demo.folder),
                         ["zorvicam-fw-0.6.2.bin"])
        self.assertNotIn("update_needed", demo.board_state())

    def test_a_stop_signal_while_flashing_ends_the_update_and_says_so(self):
        demo = Demo(self, "--confirm-updates")
        demo.plug(self, "0.5.1")
        mark = len(demo.proc.lines())
        demo.client.send_json({"cmd": "update_firmware",
                               "url": self.files.url("zorvicam-fw-0.6.2.bin")})
        seen = [json.loads(demo.client.recv_text(120))]
        while not (seen[-1]["topic"] == "firmware/progress" and
                   seen[-1]["msg"]["stage"] == "flash" and seen[-1]["msg"]["done"] >= 1):
            seen.append(json.loads(demo.client.recv_text(120)))
        sent = time.monotonic()
        demo.proc.proc.send_signal(signal.SIGINT)
        while seen[-1]["topic"] not in ("firmware/done", "firmware/error"):
            seen.append(json.loads(demo.client.recv_text(10)))
        self.assertEqual(seen[-1], {"topic": "firmware/error",
                                    "msg": "the bridge was ended while the board was being "
                                           "written: the board's flash is partly written, and "
                                           "the next update will repair it"})
        # Ended as Ctrl-C ends it, within 5 s, with the temporary file gone.
        self.assertEqual(demo.proc.wait(10), -signal.SIGINT)
        self.assertLess(time.monotonic() - sent, 5)
        self.assertTrue([l for l in demo.proc.lines()[mark:]
                         if ">Firmware<" in l and "flash is partly written; the next update will "
                         "repair it" in l])
        self.assertEqual(os.listdir(demo.folder), [])

    def test_a_second_stop_signal_ends_the_bridge_at_once(self):
        demo = Demo(self, "--confirm-updates")
        demo.plug(self, "0.5.1")
        # The chip stops answering flash writes: the job cannot stop at a block's end soon.
        demo.proc.send_line("stall-flash")
        demo.proc.wait_for_line(r"\[demo\] flash writes stall")
        mark = len(demo.proc.lines())
        demo.client.send_json({"cmd": "update_firmware",
                               "url": self.files.url("zorvicam-fw-0.6.2.bin")})
        demo.proc.wait_for_line(r".*>Firmware< writing .*", start=mark, timeout=60)
        # The stub is written to SRAM and the flash writes begin within a few seconds.
        while True:
            m = json.loads(demo.client.recv_text(120))
            if m["topic"] == "firmware/progress" and m["msg"]["stage"] == "flash":
                break
        # The first signal gives the update its time to end; the second ends the bridge now.
        sent = time.monotonic()
        demo.proc.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        self.assertIsNone(demo.proc.proc.poll(), "the bridge waits for the job")
        demo.proc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(demo.proc.wait(10), -signal.SIGTERM)
        self.assertLess(time.monotonic() - sent, 1.5)

    def test_the_folder_keeps_the_last_three_written_files_only(self):
        import base64
        demo = Demo(self, "--confirm-updates")
        demo.plug(self, "0.5.1")
        body = base64.b64encode(self.files.read("zorvicam-fw-0.5.1.bin")).decode()
        for name in ("a.bin", "b.bin", "c.bin", "d.bin"):
            self.assertEqual(ending(demo.update(file_name=name, file_data=body)),
                             {"topic": "firmware/done", "msg": {"file": name, "version": "0.5.1"}})
        # A refused one adds nothing.
        self.assertEqual(ending(demo.update(file_name="e.bin", file_data="")),
                         {"topic": "firmware/error", "msg": "the file is empty"})
        self.assertEqual(sorted(os.listdir(demo.folder)),
                         ["b.bin", "c.bin", "d.bin"])

    def test_second_request_while_one_runs_is_refused(self):
        demo = Demo(self, "--confirm-updates")
        demo.plug(self, "0.5.1")
        demo.client.send_json({"cmd": "update_firmware",
                               "url": self.files.url("zorvicam-fw-0.6.2.bin")})
        demo.client.send_json({"cmd": "update_firmware",
                               "url": self.files.url("zorvicam-fw-0.5.1.bin")})
        seen = []
        while not any('"firmware/done"' in m for m in seen):
            seen.append(demo.client.recv_text(120))
        self.assertIn('{"topic": "firmware/error", "msg": "another firmware update is running"}',
                      seen)
        self.assertEqual(seen[-1], done("zorvicam-fw-0.6.2.bin", "0.6.2"))

    def test_without_a_tray_to_ask_the_update_is_refused(self):
        # No --confirm-updates, and the offscreen platform has no system tray to ask at.
        demo = Demo(self)
        demo.plug(self, "0.5.1")
        end = ending(demo.update(url=self.files.url("zorvicam-fw-0.6.2.bin")))
        self.assertEqual(end, {"topic": "firmware/error",
                               "msg": "the update was not confirmed at the bridge: there is no "
                                      "system tray to ask at; start the demo with "
                                      "--confirm-updates to allow updates without asking"})
        demo.serves(self)
        self.assertEqual(demo.flash_sha256(65536),
                         hashlib.sha256(flash_image(self.files.read("zorvicam-fw-0.5.1.bin"))
                                        [:65536]).hexdigest())


if __name__ == "__main__":
    unittest.main()
