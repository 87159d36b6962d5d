"""A socket:// peer for terminal tests.

The first connection is relayed to UPSTREAM (the chip simulator), so a flash job runs as usual.
Later connections are echoed back in upper case, standing in for a board's console (the case
change tells the echo apart from the local terminal's own echo). With
--once the listener closes after the first connection, so a later open is refused.
Prints "listening on socket://127.0.0.1:PORT" once ready.
"""
import argparse
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def echo(conn):
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                break
            conn.sendall(data.upper())
    except OSError:
        pass
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("upstream_port", type=int)
    parser.add_argument("--once", action="store_true")
    opts = parser.parse_args()

    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print("listening on socket://127.0.0.1:%d" % server.getsockname()[1], flush=True)

    first = True
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if first:
            first = False
            up = socket.create_connection(("127.0.0.1", opts.upstream_port))
            up.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=pump, args=(conn, up), daemon=True).start()
            threading.Thread(target=pump, args=(up, conn), daemon=True).start()
            if opts.once:
                server.close()
                threading.Event().wait()
        else:
            threading.Thread(target=echo, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
