#!/usr/bin/env python3
"""A minimal parent for vornix-publish: plays an Ogg Opus file made of 20 ms stereo packets
(`opusenc --framesize 20 in.wav out.opus`) and sends one data message a second.
  VORNIX_PUBLISH_TOKEN=... python3 parent.py music.opus vornix-publish --url wss://... --name "Station 1"
"""
import socket, struct, subprocess, sys, threading, time

def ogg_packets(path):  # RFC 3533 pages -> packets; skips the OpusHead and OpusTags headers
    data, i, packet, n = open(path, "rb").read(), 0, b"", 0
    while i < len(data):
        table = data[i + 27:i + 27 + data[i + 26]]
        i += 27 + len(table)
        for size in table:
            packet, i = packet + data[i:i + size], i + size
            if size < 255:
                if n >= 2:
                    yield packet
                packet, n = b"", n + 1

def frame(kind, payload):  # 1 byte type, 4 bytes big-endian length, payload
    return struct.pack(">BI", kind, len(payload)) + payload

child = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, text=True)  # the token is inherited
connected = threading.Event()
ready = child.stdout.readline()  # READY 127.0.0.1:port, or the reason it failed
if not ready.startswith("READY "):
    sys.exit(f"vornix-publish: {ready.strip()} (exit status {child.wait()})")
address = ready.split()[1]
def status_lines():
    for line in child.stdout:
        print(line, end="")
        if line.strip() == "STATE CONNECTED":
            connected.set()
threading.Thread(target=status_lines, daemon=True).start()
host, port = address.rsplit(":", 1)
sock = socket.create_connection((host.strip("[]"), int(port)))
connected.wait(60)
deadline = time.monotonic()
for i, packet in enumerate(ogg_packets(sys.argv[1])):
    sock.sendall(frame(0x01, packet))  # audio: one Opus packet, 20 ms
    if i % 50 == 0:
        sock.sendall(frame(0x02, f"now playing: second {i // 50}".encode()))  # data message
    deadline += 0.020  # absolute deadlines: no drift
    time.sleep(max(0.0, deadline - time.monotonic()))
sock.close()  # the program leaves the room and exits
sys.exit(child.wait())
