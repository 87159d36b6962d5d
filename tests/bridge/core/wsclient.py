"""A WebSocket client for the bridge's tests, independent of Qt.

    python3 wsclient.py URL STEPS_JSON

STEPS_JSON is a list of steps: ["send", text], ["send_binary", hex], ["recv", seconds],
["sleep", seconds], ["send_pad", count, size] (count messages {"pad": "xx..."} of size bytes
each). Every message received is printed on one line as JSON: {"text": ...} or
{"binary": length, "head": hex of the first bytes}; a closed connection prints {"closed": code}.
"""
import asyncio
import json
import sys

import websockets


async def main(url, steps):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        for step in steps:
            kind = step[0]
            try:
                if kind == "send":
                    await ws.send(step[1])
                elif kind == "send_binary":
                    await ws.send(bytes.fromhex(step[1]))
                elif kind == "send_pad":
                    text = '{"pad": "' + "x" * (step[2] - 11) + '"}'
                    for _ in range(step[1]):
                        await ws.send(text)
                elif kind == "sleep":
                    await asyncio.sleep(step[1])
                elif kind == "recv":
                    try:
                        msg = await asyncio.wait_for(ws.recv(), step[1])
                    except asyncio.TimeoutError:
                        print(json.dumps({"timeout": step[1]}), flush=True)
                        continue
                    if isinstance(msg, str):
                        print(json.dumps({"text": msg}), flush=True)
                    else:
                        print(json.dumps({"binary": len(msg), "head": msg[:4].hex()}), flush=True)
            except websockets.ConnectionClosed as e:
                print(json.dumps({"closed": e.code}), flush=True)
                return


asyncio.run(main(sys.argv[1], json.loads(sys.argv[2])))
