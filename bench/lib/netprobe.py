#!/usr/bin/env python3
"""Small probes run inside a namespace (`ip netns exec NS python3 netprobe.py ...`).

  echo-server HOST PORT              TCP echo, one thread per connection
  echo-client HOST PORT COUNT GAP_S  round trips of 64 bytes; prints JSON list of ms
  first-reply HOST TIMEOUT_S         ICMP echo every 5 ms until one is answered;
                                     prints the CLOCK_MONOTONIC time of the answer
"""

import json
import os
import select
import socket
import struct
import sys
import threading
import time


def echo_server(host, port):
    srv = socket.create_server((host, int(port)), reuse_port=False, backlog=64)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

    def serve(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def echo_client(host, port, count, gap):
    count, gap = int(count), float(gap)
    payload = b"v" * 64
    out = []
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # First exchange warms the path (TLS pipe connects its far side lazily).
        s.sendall(payload)
        _recv_exact(s, len(payload))
        for _ in range(count):
            t0 = time.perf_counter()
            s.sendall(payload)
            _recv_exact(s, len(payload))
            out.append((time.perf_counter() - t0) * 1000.0)
            time.sleep(gap)
    print(json.dumps(out))


def _recv_exact(s, n):
    got = 0
    while got < n:
        chunk = s.recv(n - got)
        if not chunk:
            raise ConnectionError("echo peer closed")
        got += len(chunk)


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def first_reply(host, timeout):
    deadline = time.monotonic() + float(timeout)
    ident = os.getpid() & 0xFFFF
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    seq = 0
    next_send = 0.0
    while time.monotonic() < deadline:
        now = time.monotonic()
        if now >= next_send:
            seq = (seq + 1) & 0xFFFF
            body = struct.pack("!d", now) + b"velmo-bench"
            hdr = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
            pkt = struct.pack("!BBHHH", 8, 0, _checksum(hdr + body), ident, seq) + body
            try:
                s.sendto(pkt, (host, 0))
            except OSError:
                pass  # no route or device yet: the tunnel is still coming up
            next_send = now + 0.005
        r, _, _ = select.select([s], [], [], max(0.0, next_send - time.monotonic()))
        if not r:
            continue
        data = s.recv(2048)
        ihl = (data[0] & 0x0F) * 4
        typ, _, _, rid, _ = struct.unpack("!BBHHH", data[ihl:ihl + 8])
        if typ == 0 and rid == ident:
            print(json.dumps(time.monotonic()))
            return
    print("null")


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"echo-server": echo_server, "echo-client": echo_client, "first-reply": first_reply}[cmd](*args)
