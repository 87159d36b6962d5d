"""An HTTP server on 127.0.0.1 that answers firmware downloads the way a hostile or broken server
would. Usage: hostile_http.py PORT. Prints "ready" once it listens and "closed PATH" whenever
the client has gone before the answer was complete."""

import gzip
import http.server
import sys
import time

MIB = 1024 * 1024
CAP = 16 * MIB
# 64 MiB of zeros as gzip: about 64 KB on the wire.
BOMB = gzip.compress(b"\0" * (64 * MIB), 9)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status=200, length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()

    def body(self, total, chunk=256 * 1024, pause=0.0):
        sent = 0
        try:
            while sent < total:
                n = min(chunk, total - sent)
                self.wfile.write(b"\xa5" * n)
                self.wfile.flush()
                sent += n
                if pause:
                    time.sleep(pause)
        except OSError:
            print("closed " + self.path, flush=True)
        self.close_connection = True

    def raw(self, data, pause=0.0):
        """Writes `data` as it stands (a head and body of the test's own), byte by byte when
        paused, then closes the connection."""
        try:
            if pause:
                for b in data:
                    self.wfile.write(bytes([b]))
                    self.wfile.flush()
                    time.sleep(pause)
            else:
                self.wfile.write(data)
                self.wfile.flush()
        except OSError:
            print("closed " + self.path, flush=True)
        self.close_connection = True

    def chunked(self, tail):
        """500 bytes in two proper chunks, then `tail` as the rest of the framing."""
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        self.raw(head + b"c8\r\n" + b"\xa5" * 200 + b"\r\n12c\r\n" + b"\xa5" * 300 + b"\r\n" + tail)

    def redirect(self, to):
        self.send_response(302)
        self.send_header("Location", to)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        p = self.path
        print("request " + p, flush=True)
        if p == "/chunked.bin":
            self.chunked(b"0\r\nX-Trailer: yes\r\n\r\n")
        elif p == "/chunked-overflow.bin":
            # A size line longer than any 64-bit count.
            self.chunked(b"ffffffffffffffffffff\r\n" + b"\xa5" * 500)
        elif p == "/chunked-not-hex.bin":
            self.chunked(b"zz\r\n" + b"\xa5" * 500)
        elif p == "/chunked-no-last.bin":
            self.chunked(b"")
        elif p == "/chunked-no-line-end.bin":
            self.chunked(b"5\r\n\xa5\xa5\xa5\xa5\xa5XX0\r\n\r\n")
        elif p == "/chunked-cut.bin":
            # Promises 1000 bytes in its chunk, sends 100 and closes.
            self.chunked(b"3e8\r\n" + b"\xa5" * 100)
        elif p == "/until-close.bin":
            self.raw(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"\xa5" * 1000)
        elif p == "/endless-head.bin":
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                while True:
                    self.wfile.write(b"X-Filler: " + b"a" * 1000 + b"\r\n")
            except OSError:
                print("closed " + self.path, flush=True)
            self.close_connection = True
        elif p == "/slow-head.bin":
            # The head arrives a byte at a time, slower in all than the stall limit.
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + b"\xa5" * 10, 0.02)
        elif p == "/to-local.bin":
            # Stands for a public server (the test says 127.0.0.1 is one) that sends the bridge
            # to the user's own machine.
            self.redirect("http://127.0.0.2:%d/fw.bin" % self.server.server_port)
        elif p == "/page.bin":
            page = b"<!DOCTYPE html>\n<html><body>Download firmware here</body></html>\n"
            self.head(length=len(page))
            self.wfile.write(page)
        elif p == "/empty.bin":
            self.head(length=0)
        elif p == "/fw.bin":
            self.head(length=1000)
            self.body(1000)
        elif p == "/exact.bin":
            self.head(length=CAP)
            self.body(CAP)
        elif p == "/bomb.bin":
            # The client asked for identity; the server sends gzip anyway.
            self.head(length=len(BOMB), extra=[("Content-Encoding", "gzip")])
            self.wfile.write(BOMB)
        elif p == "/over-unannounced.bin":
            self.head()
            self.body(CAP + 1)
        elif p == "/over-understated.bin":
            # Announces less than it sends: the bytes count, not the header.
            self.head(length=1000)
            self.body(CAP + MIB)
        elif p == "/over-announced.bin":
            self.head(length=CAP + 1)
            self.body(CAP + 1)
        elif p == "/hang.bin":
            self.head(length=5000)
            self.body(100)
            try:
                time.sleep(3600)
            except Exception:
                pass
        elif p == "/trickle.bin":
            self.head(length=100000)
            self.body(100000, chunk=1, pause=0.05)
        elif p == "/short.bin":
            self.head(length=1000)
            self.wfile.write(b"\xa5" * 400)
            self.wfile.flush()
            self.close_connection = True
        elif p.startswith("/hop/"):
            # /hop/N/name takes N redirects to reach /name.
            _, _, n, name = p.split("/", 3)
            n = int(n)
            self.redirect("/" + name if n <= 1 else "/hop/%d/%s" % (n - 1, name))
        elif p == "/loop.bin":
            self.redirect("/loop.bin")
        elif p == "/to-ftp.bin":
            self.redirect("ftp://127.0.0.1/fw.bin")
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


if __name__ == "__main__":
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    print("ready", flush=True)
    server.serve_forever()
