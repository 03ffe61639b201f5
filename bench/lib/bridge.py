"""A minimal WebSocket client for the core's bridge (standard library only),
for the velmo module: JSON text frames {"name", "payload", "callbackId"}."""

import base64
import hashlib
import json
import os
import select
import socket
import struct
import time

_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class BridgeError(Exception):
    pass


class BridgeClient:
    def __init__(self, sock, token, host="127.0.0.1", port=30500):
        """sock: a TCP socket already connected to the bridge (it may come
        from another namespace, see sysutil.connect_in_ns)."""
        self.sock = sock
        self.buf = b""
        self.next_id = 1
        key = base64.b64encode(os.urandom(16))
        # No Origin: the bridge admits non-browser clients by the token alone.
        req = (f"GET /bridge?token={token} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key.decode()}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        sock.sendall(req.encode())
        while b"\r\n\r\n" not in self.buf:
            self._fill(10.0)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if " 101 " not in lines[0] + " ":
            raise BridgeError(f"bridge refused the upgrade: {lines[0]}")
        want = base64.b64encode(hashlib.sha1(key + _GUID).digest()).decode()
        got = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:] if ":" in l)}
        if got.get("sec-websocket-accept") != want:
            raise BridgeError("bridge answered a wrong Sec-WebSocket-Accept")

    def _fill(self, timeout):
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            raise BridgeError("bridge: no data in time")
        chunk = self.sock.recv(65536)
        if not chunk:
            raise BridgeError("bridge closed the connection")
        self.buf += chunk

    def _frame(self, opcode, data):
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + mask + masked)

    def _read_frame(self, deadline):
        def need(n):
            while len(self.buf) < n:
                self._fill(max(0.0, deadline - time.monotonic()))

        need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, off = b1 & 0x7F, 2
        if n == 126:
            need(4)
            n, off = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            need(10)
            n, off = struct.unpack("!Q", self.buf[2:10])[0], 10
        mask = None
        if b1 & 0x80:
            need(off + 4)
            mask, off = self.buf[off:off + 4], off + 4
        need(off + n)
        data, self.buf = self.buf[off:off + n], self.buf[off + n:]
        if mask:
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        return bool(b0 & 0x80), b0 & 0x0F, data

    def send(self, name, payload=None):
        """Sends a request; returns its callbackId."""
        cid = self.next_id
        self.next_id += 1
        msg = {"name": name, "callbackId": cid}
        if payload is not None:
            msg["payload"] = payload
        self._frame(0x1, json.dumps(msg).encode())
        return cid

    def recv(self, timeout=60.0):
        """The next message (a dict); answers pings, joins fragments."""
        deadline = time.monotonic() + timeout
        parts = []
        while True:
            fin, op, data = self._read_frame(deadline)
            if op == 0x9:
                self._frame(0xA, data)
                continue
            if op == 0xA:
                continue
            if op == 0x8:
                raise BridgeError("bridge sent close")
            parts.append(data)
            if fin:
                return json.loads(b"".join(parts).decode())

    def request(self, name, payload=None, timeout=60.0):
        """Sends and waits for the answer with the same callbackId, skipping
        the core's own messages; returns (answer, seconds)."""
        t0 = time.monotonic()
        cid = self.send(name, payload)
        while True:
            msg = self.recv(max(0.1, timeout - (time.monotonic() - t0)))
            if msg.get("callbackId") == cid:
                return msg, time.monotonic() - t0

    def close(self):
        try:
            self._frame(0x8, struct.pack("!H", 1000))
        except OSError:
            pass
        self.sock.close()
