"""Python's json.dumps of the status messages for the bridge's port names (test_statusmessage.cpp):
with its default separators and ASCII output it writes them in the form the bridge sends.
And openssl's self-signed certificate for "localhost" with its key, for the HTTPS server of the
download tests (test_update.cpp)."""

import json
import subprocess
import sys

from toolstore import Store

store = Store(sys.argv[1])
PORTS = ['COM5', '/dev/ttyUSB0', 'C\u00e9"\\1', 'a\nb\rc\td\be\ff', '\x01\x1f\x7f', 'x\U0001F600',
         '\ufffd\u20ac', '']
for port in PORTS:
    text = json.dumps({'topic': 'serial/status', 'msg': port})
    store.put('python3-json-dumps', [], text.encode(), stdin=port.encode())

# Valid for ten years from the build: the fixtures are made afresh whenever this script changes.
subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '3650',
                '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost',
                '-keyout', store.path('tls/key.pem'), '-out', store.path('tls/cert.pem')],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
