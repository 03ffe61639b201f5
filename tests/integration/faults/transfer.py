"""Bulk TCP transfers across the tunnel, checked with SHA-256 at both ends.

A small server runs on the private host (198.19.0.10, the lab's private
namespace), reachable only through a tunnel:

    "GET <bytes> <seed>\\n"  → that many bytes of the seed's stream, then close
    "PUT <bytes>\\n" + bytes → the hex SHA-256 of what arrived, then close

The stream of a seed is the same on both sides, so a download is checked
against a digest computed here, never against one that crossed the tunnel.
Standard library only.
"""

import hashlib
import os
import random
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from velmo_e2e import PRIVATE_HOST, Failure, check  # noqa: E402

PORT = 5201
CHUNK = 1 << 20

SERVER = r"""
import hashlib, random, socket, sys, threading
CHUNK = 1 << 20
def stream(seed, n):
    r = random.Random(seed)
    while n > 0:
        k = min(CHUNK, n)
        yield r.randbytes(k)
        n -= k
def serve(c):
    try:
        c.settimeout(600)
        head = b""
        while not head.endswith(b"\n") and len(head) < 100:
            b = c.recv(1)
            if not b:
                return
            head += b
        words = head.split()
        if words[0] == b"GET":
            for block in stream(int(words[2]), int(words[1])):
                c.sendall(block)
        elif words[0] == b"PUT":
            left, h = int(words[1]), hashlib.sha256()
            while left > 0:
                b = c.recv(min(left, 1 << 16))
                if not b:
                    break
                h.update(b)
                left -= len(b)
            c.sendall(h.hexdigest().encode() + b"\n")
        c.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        c.close()
srv = socket.create_server((sys.argv[1], int(sys.argv[2])), backlog=64)
print("ready", flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


class TransferServer:
    """The server above in the lab's private namespace."""

    def __init__(self, lab):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns("priv"), sys.executable, "-u", "-c", SERVER, PRIVATE_HOST, str(PORT)],
            start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            self.stop()
            raise Failure(f"transfer server did not start: {line!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def download(size, seed=None, limit=120, during=None):
    """Fetches size bytes through the tunnel and checks their digest; returns
    (seconds, bytes received). during(received) is called after every read
    (a fault injected part-way); the whole transfer must end within limit s."""
    seed = random.getrandbits(32) if seed is None else seed
    # The expected stream is made as the bytes arrive, so a transfer cut
    # short costs only what it received.
    r, want, made = random.Random(seed), hashlib.sha256(), 0
    start = time.monotonic()
    h, got = hashlib.sha256(), 0
    with socket.create_connection((PRIVATE_HOST, PORT), timeout=20) as s:
        s.sendall(f"GET {size} {seed}\n".encode())
        while got < size:
            check(time.monotonic() - start < limit, f"download: {got} of {size} bytes in {limit} s")
            try:
                b = s.recv(1 << 18)
            except socket.timeout:
                continue
            if not b:
                break
            h.update(b)
            got += len(b)
            while made < min(got, size):
                k = min(CHUNK, size - made)
                want.update(r.randbytes(k))
                made += k
            if during:
                during(got)
    took = time.monotonic() - start
    check(got == size, f"download: {got} of {size} bytes arrived")
    check(h.hexdigest() == want.hexdigest(), f"download: SHA-256 of the {size} bytes differs")
    return took, got


def upload(size, seed=None, limit=120):
    """Sends size bytes through the tunnel; the private host's digest must match."""
    seed = random.getrandbits(32) if seed is None else seed
    r = random.Random(seed)
    h, left = hashlib.sha256(), size
    start = time.monotonic()
    with socket.create_connection((PRIVATE_HOST, PORT), timeout=20) as s:
        s.settimeout(limit)
        s.sendall(f"PUT {size}\n".encode())
        while left > 0:
            check(time.monotonic() - start < limit, f"upload: {size - left} of {size} bytes in {limit} s")
            block = r.randbytes(min(CHUNK, left))
            h.update(block)
            s.sendall(block)
            left -= len(block)
        answer = b""
        while not answer.endswith(b"\n"):
            b = s.recv(128)
            if not b:
                break
            answer += b
    check(answer.strip().decode() == h.hexdigest(), f"upload: the private host's SHA-256 differs: {answer!r}")
    return time.monotonic() - start, size
