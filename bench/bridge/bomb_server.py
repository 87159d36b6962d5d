"""HTTP server for bench_download_bomb on 127.0.0.1:PORT (argument). Prints "ready" once it
listens. /bomb.bin: a gzip stream of 3 GiB of zeros, sent with Content-Encoding: gzip;
/bomb-raw.bin: the same bytes without the header; /endless.bin: bytes without end and without a
length."""

import http.server
import sys
import zlib

GIB = 1024 ** 3


def make_bomb():
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b"\0" * (16 * 1024 * 1024)
    parts = [z.compress(block) for _ in range(3 * GIB // len(block))]
    parts.append(z.flush())
    return b"".join(parts)


BOMB = make_bomb()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            if self.path in ("/bomb.bin", "/bomb-raw.bin"):
                self.send_response(200)
                self.send_header("Content-Length", str(len(BOMB)))
                if self.path == "/bomb.bin":
                    self.send_header("Content-Encoding", "gzip")
                self.end_headers()
                self.wfile.write(BOMB)
            elif self.path == "/endless.bin":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = b"\xa5" * 65536
                while True:
                    self.wfile.write(chunk)
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
        except OSError:
            pass
        self.close_connection = True


if __name__ == "__main__":
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    print("ready %d" % len(BOMB), flush=True)
    server.serve_forever()
