"""Starts Linux programs for tests built for Windows, which cannot start them themselves.

    hostlauncher.py start FILE   listen on loopback, write "PORT PID" to FILE, go to the background
    hostlauncher.py stop FILE    end the launcher named in FILE and every program it started

A test (tests/common/hostprocess.h) connects, sends one JSON line {"argv": [...]} and then
frames of one type byte, a 4-byte big-endian length and the payload. To the test: b"S" started
(payload the pid), b"F" could not start (the reason), b"O" standard output, b"E" standard error,
b"X" ended (the exit status, negative for a signal). From the test: b"I" standard input, b"C" close
standard input, b"K" kill. A closed connection kills the program too. Arguments that are Windows
paths (C:\\..., Z:\\...) are handed on as the Linux paths Wine gives them.
"""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading

children = set()
lock = threading.Lock()


def linux_path(arg):
    m = re.match(r'^([A-Za-z]):[\\/](.*)$', arg)
    if not m:
        return arg
    drive, rest = m.group(1).lower(), m.group(2).replace('\\', '/')
    if drive == 'z':
        return '/' + rest
    prefix = os.environ.get('WINEPREFIX', os.path.expanduser('~/.wine'))
    return os.path.join(prefix, 'dosdevices', drive + ':', rest)


def send(conn, kind, payload, send_lock):
    with send_lock:
        try:
            conn.sendall(kind + struct.pack('>I', len(payload)) + payload)
        except OSError:
            pass


def read_exact(conn, n):
    data = b''
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def serve(conn):
    send_lock = threading.Lock()
    line = b''
    while not line.endswith(b'\n'):
        part = conn.recv(1)
        if not part:
            conn.close()
            return
        line += part
    argv = [linux_path(a) for a in json.loads(line)['argv']]
    try:
        child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
    except OSError as e:
        send(conn, b'F', str(e).encode(), send_lock)
        conn.close()
        return
    with lock:
        children.add(child)
    send(conn, b'S', str(child.pid).encode(), send_lock)

    def relay(stream, kind):
        for chunk in iter(lambda: os.read(stream.fileno(), 65536), b''):
            send(conn, kind, chunk, send_lock)

    relays = [threading.Thread(target=relay, args=(child.stdout, b'O')),
              threading.Thread(target=relay, args=(child.stderr, b'E'))]
    for t in relays:
        t.start()

    def commands():
        while True:
            head = read_exact(conn, 5)
            if head is None:
                break
            kind, size = head[:1], struct.unpack('>I', head[1:])[0]
            payload = read_exact(conn, size) if size else b''
            if payload is None:
                break
            try:
                if kind == b'I':
                    child.stdin.write(payload)
                    child.stdin.flush()
                elif kind == b'C':
                    child.stdin.close()
                elif kind == b'K':
                    child.kill()
            except (OSError, ValueError):
                pass
        if child.poll() is None:
            child.kill()

    threading.Thread(target=commands, daemon=True).start()
    status = child.wait()
    for t in relays:
        t.join()
    with lock:
        children.discard(child)
    send(conn, b'X', struct.pack('>i', status), send_lock)
    conn.close()


def run(file):
    server = socket.socket()
    server.bind(('127.0.0.1', 0))
    server.listen(64)

    def stop(*_):
        with lock:
            for child in list(children):
                child.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    tmp = file + '.tmp'
    with open(tmp, 'w') as f:
        f.write('%d %d\n' % (server.getsockname()[1], os.getpid()))
    os.replace(tmp, file)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    command, file = sys.argv[1], sys.argv[2]
    if command == 'stop':
        try:
            with open(file) as f:
                os.kill(int(f.read().split()[1]), signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass
        if os.path.exists(file):
            os.remove(file)
        return
    if os.path.exists(file):
        os.remove(file)
    if os.fork():
        # The parent returns once the launcher listens, so that the tests after it find it.
        for _ in range(200):
            if os.path.exists(file):
                return
            threading.Event().wait(0.05)
        sys.exit('the launcher did not start')
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    run(file)


main()
