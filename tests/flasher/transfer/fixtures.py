"""What openssl, sha256sum, zip, Python's zipfile and the RISC-V tools make for the transfer
tests: each request as the test asks for it (tests/common/fixture.h), plus the ELF files."""

import io
import os
import random
import struct
import subprocess
import sys
import warnings
import zipfile

from toolstore import OUT, Store

store = Store(sys.argv[1])


def openssl_cbc(key, iv, data):
    return store.run('openssl', ['enc', '-aes-128-cbc', '-nopad', '-K', key.hex(), '-iv', iv.hex()],
                     stdin=data)


# test_aes.cpp: a random body under a random key and IV.
rng = random.Random(20261215)
key, iv, body = (bytes(rng.randrange(256) for _ in range(n)) for n in (16, 16, 16 * 1000))
store.write('aes/key', key)
store.write('aes/iv', iv)
store.write('aes/plain', body)
openssl_cbc(key, iv, body)

# test_image.cpp: each row's body as openssl encrypts it, and sha256sum of the image before its
# digest (flag byte, little-endian body length, body).
image_key = bytes(range(16))
for firmware, keyed in [(b'abc', False), (b'abc', True), (b'x' * 32, True), (b'y' * 17, True),
                        (b'', False), (b'', True)]:
    if keyed:
        padded = firmware + bytes(-len(firmware) % 16)
        body = openssl_cbc(image_key, bytes(16), padded) if padded else b''
    else:
        body = firmware
    store.run('sha256sum', ['-'], stdin=bytes([1 if keyed else 0]) + struct.pack('<I', len(body)) + body)

# test_package.cpp: packages zipped by `zip` from their members, in the order the test adds them.
HEAD = '{\n  "version": "0.1.0",\n  "files": [\n'


def zip_members(*members):
    members = [(n, d.encode() if isinstance(d, str) else d) for n, d in members]
    store.run('zip', ['-q', '-X', OUT] + [n for n, _ in members], files=members)


zip_members(('firmware.bin', b'\x42' * 70000), ('data/fs.bin', b'\x66' * 100),
            ('raw.bin', b'\x77' * 10), ('one.bin', b'\x01' * 5),
            ('flash-list.json', HEAD +
             '    {\n      "address": 0x10000,\n      "bin": "data/fs.bin",\n'
             '      "sha256Prefix": false\n    },\n'
             '    {\r\n      "address": 0,\r\n      "bin": "firmware.bin",\r\n'
             '      "sha256Prefix": true\r\n    },\r\n'
             '    {\n      "address": 0x0030_0000,\n      "bin": "raw.bin",\n'
             '      "sha256Prefix": "true"\n    },\n'
             '    {\n      "address":  0b10_0000_0000_0000_0000_0000 ,\n      '
             '"sha256Prefix": 1,\n'
             '      "bin": "one.bin"\n    }\n  ]\n}\n'))
for entry in ['{\n"address": 0x1g,\n"bin": "a.bin",\n"sha256Prefix": true\n}',
              '{\n"address": -1,\n"bin": "a.bin",\n"sha256Prefix": true\n}',
              '{\n"address": 0,\n"sha256Prefix": true\n}',
              '{\n"address": 0,\n"bin": "a.bin"\n}',
              '{\n"address": 0,\n"bin": "nothere.bin",\n"sha256Prefix": true\n}',
              '{\n"address": 0,\n"bin": "../fw.kfpkg",\n"sha256Prefix": true\n}',
              '{\n"address": 0,\n"bin": "/etc/hostname",\n"sha256Prefix": true\n}']:
    zip_members(('a.bin', 'aaaa'), ('flash-list.json', HEAD + entry + '\n]\n}\n'))
for flash_list in ['{"files": [{"address": 0x10000, "bin": "a.bin", '
                   '"sha256Prefix": false}, {"address": 0x30000, "bin": "b.bin", '
                   '"sha256Prefix": false}]}',
                   '{\n  "files": [\n    {\n      "bin": "a.bin",\n'
                   '      "sha256Prefix": false,\n      "address": 65536\n    },\n'
                   '    {\n      "sha256Prefix": false,\n      "bin": "b.bin",\n'
                   '      "address": 0x30000\n    }\n  ]\n}\n',
                   '{"files":[{"sha256Prefix":false,"address":"0x10000",'
                   '"bin":"a.bin"},{"bin":"b.bin","address":"196608",'
                   '"sha256Prefix":false}]}']:
    zip_members(('a.bin', 'aaaa'), ('b.bin', 'bbbbbb'), ('flash-list.json', flash_list))
zip_members(('a.bin', 'a'))
zip_members(('a.bin', 'a'), ('flash-list.json', HEAD +
             '{\n"address": 0,\n"bin": "a.bin",\n"sha256Prefix": true\n},\n'
             '{\n"address": 0x10000,\n"bin": "a.bin",\n"sha256Prefix": true\n}\n]}'))
zip_members(('big.bin', bytes(2 * 1024 * 1024 + 1)), ('flash-list.json', HEAD +
             '{\n"address": 0,\n"bin": "big.bin",\n"sha256Prefix": false\n}\n]}'))
zip_members(('all.bin', b'a' * (1024 * 1024)), ('flash-list.json', HEAD +
             '{\n"address": 0,\n"bin": "all.bin",\n"sha256Prefix": false\n}\n]}'))
for address, size, prefix in [('0xf0000', 65536, False), ('0xf0000', 65536, True),
                              ('0xfff00', 16, False), ('0x100000', 1, False)]:
    zip_members(('a.bin', 'first'), ('b.bin', b'b' * size), ('flash-list.json', HEAD +
                '{\n"address": 0,\n"bin": "a.bin",\n"sha256Prefix": true\n},\n'
                '{\n"address": ' + address + ',\n"bin": "b.bin",\n"sha256Prefix": ' +
                ('true' if prefix else 'false') + '\n}\n]}'))
zip_members(('flash-list.json', '{"files": []}'))


# Packages written member by member with Python's zipfile, which keeps names such as "../x"
# that `zip` would normalise, and two members of one name, which it warns about.
warnings.filterwarnings('ignore', 'Duplicate name', UserWarning)
def python_zip(*members):
    members = [(n, d.encode() if isinstance(d, str) else d) for n, d in members]
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w') as z:
        for name, data in members:
            z.writestr(zipfile.ZipInfo(name), data)
    return store.put('python3-zipfile', [], out.getvalue(), files=members)


entry = '{"address": 0, "bin": "a.bin", "sha256Prefix": true}'
for members in [[('flash-list.json', '{"files": [' + entry + ']}'), ('a.bin', 'a')],
                [('flash-list.json', '{"files": [' + entry + ']}')],
                [('flash-list.json', '{"files": [' + entry + ']}'), ('a.bin', '')],
                [('flash-list.json',
                  '{"files": [{"address": 0xFFFF00, "bin": "a.bin", "sha256Prefix": false}]}'),
                 ('a.bin', b'a' * 300)],
                [('a.bin', 'a')],
                [('flash-list.json', '{"files": ['), ('a.bin', 'a')],
                [('flash-list.json', '{"files": [{"address": 0, "bin": "a.bin"}]}'),
                 ('a.bin', 'a')]]:
    python_zip(*members)
one_entry = HEAD + '{\n"address": 0,\n"bin": "a.bin",\n"sha256Prefix": false\n}\n]}'
for second in ['a.bin', './a.bin']:
    python_zip(('flash-list.json', one_entry), ('a.bin', 'first'), (second, 'second'))
# Names that leave the folder, one of them absolute (at a place the test checks stays empty).
landing = store.path('outside/abs.bin')
python_zip(('flash-list.json',
            HEAD + '{\n"address": 0,\n"bin": "evil.bin",\n"sha256Prefix": false\n}\n]}'),
           ('../evil.bin', 'escape'), ('a/../../evil2.bin', 'escape'), (landing, 'absolute'))
with open(store.path('outside/where'), 'w') as f:
    f.write(landing)


# A package whose member claims `claimed` bytes in both of its headers while its deflated data
# unpacks to `real` zero bytes.
def lying_zip(name, claimed, real):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('flash-list.json', '{"files": []}')
        z.writestr(name, bytes(real))
    d = bytearray(b.getvalue())
    local = d.find(b'PK\x03\x04', 4)
    central = d.find(b'PK\x01\x02', d.find(b'PK\x01\x02') + 4)
    struct.pack_into('<I', d, local + 22, claimed)
    struct.pack_into('<I', d, central + 24, claimed)
    store.put('python3-lying-zip', [name, str(claimed), str(real)], bytes(d))


lying_zip('liar.bin', 1000, 2 * 1024 * 1024)

# elffiles.h: four loadable segments and a GNU_STACK header, for RV64 and RV32, built by the
# cross compiler from elf/start.S and elf/link.ld, and readelf's view of them.
here = os.path.dirname(os.path.abspath(__file__))
for name, flags in [('prog64.elf', ['-march=rv64imac', '-mabi=lp64', '-mcmodel=medany']),
                    ('prog32.elf', ['-march=rv32i', '-mabi=ilp32'])]:
    out = store.path('elf/' + name)
    subprocess.run(['riscv64-unknown-elf-gcc'] + flags +
                   ['-nostdlib', '-nostartfiles', '-Wl,--no-warn-rwx-segments',
                    '-T', os.path.join(here, 'elf/link.ld'), os.path.join(here, 'elf/start.S'),
                    '-o', out], check=True)
    for option in ['-lW', '-h']:
        text = subprocess.run(['riscv64-unknown-elf-readelf', option, out], check=True,
                              stdout=subprocess.PIPE).stdout
        store.write('elf/%s.readelf%s' % (name, option), text)
