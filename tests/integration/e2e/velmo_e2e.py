"""The lab, the lab gateway and the real velmo process, driven as a page does.

    host ── lab/netns up ──► <inst>-client ── <inst>-inet ── <inst>-gw ── <inst>-priv
                              │ this driver (re-run inside) │ velmo-gateway
                              │ build/velmo --de            │ 198.18.2.2:443
                              └ ws://127.0.0.1:<p>/bridge?token=T

Standard library only. The WebSocket client is written from RFC 6455, so the
bridge's wire is checked without any WebSocket library of ours. Used by the
end-to-end tests and by scripts/demo.
"""

import base64
import hashlib
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
NETNS = os.path.join(ROOT, "lab", "netns")

GATEWAY_HOST_PORT = "198.18.2.2:443"
PRIVATE_HOST = "198.19.0.10"
# Inside the lab's gateway subnet, held by nobody: dials there fail.
UNUSED_GATEWAY = "198.18.2.77:443"
# Nothing listens there, so "deviceInfo" never leaves the machine.
DEAD_IPINFO_URL = "http://127.0.0.1:9/json"


class Failure(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(pred, limit, step=0.05, what="condition"):
    """Polls pred until it returns a true value or limit seconds pass."""
    end = time.monotonic() + limit
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise Failure(f"{what}: not within {limit} s")
        time.sleep(step)


def run(argv, check_rc=True, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if check_rc and r.returncode != 0:
        raise Failure(f"{' '.join(argv)} exited {r.returncode}: {r.stdout}{r.stderr}")
    return r


# ---- the lab ----


class Lab:
    def __init__(self, instance):
        self.instance = instance
        self.pki = os.environ.get("VELMO_LAB_PKI", os.path.join(ROOT, "lab", "pki", "out"))
        self.state = os.path.join(os.environ.get("VELMO_LAB_STATE", "/run/velmo-lab"), instance)

    def ns(self, role):
        return f"{self.instance}-{role}"

    def env(self):
        return dict(os.environ, VELMO_LAB=self.instance, VELMO_LAB_PKI=self.pki)

    def up(self):
        run([NETNS, "up"], env=self.env())

    def down(self):
        run([NETNS, "down"], check_rc=False, env=self.env())

    def ca_file(self):
        return os.path.join(self.pki, "public", "ca.pem")

    def pki_url(self, name):
        return f"http://198.18.1.1:8000/{name}"

    def client_resolv_conf(self):
        # What /etc/resolv.conf is under `ip netns exec <inst>-client`.
        return f"/etc/netns/{self.ns('client')}/resolv.conf"


def host_snapshot(lab):
    """The client namespace's routes and resolv.conf, for byte comparison."""
    # Every IPv4 table; IPv6 only in main, since the kernel adds link-local
    # addresses on its own schedule.
    routes = (run(["ip", "-n", lab.ns("client"), "-4", "route", "show", "table", "all"]).stdout +
              run(["ip", "-n", lab.ns("client"), "-6", "route", "show", "table", "main"]).stdout)
    with open(lab.client_resolv_conf(), "rb") as f:
        resolv = f.read()
    links = run(["ip", "-n", lab.ns("client"), "-o", "link", "show"]).stdout
    tuns = sorted(l.split(":")[1].strip() for l in links.splitlines() if ": utun" in l)
    return {"routes": routes, "resolv": resolv, "tun": tuns}


def expect_snapshot(lab, before, what):
    now = host_snapshot(lab)
    check(now["tun"] == [], f"{what}: tun devices left: {now['tun']}")
    check(now["routes"] == before["routes"], f"{what}: routes differ:\nbefore:\n{before['routes']}\nnow:\n{now['routes']}")
    check(now["resolv"] == before["resolv"], f"{what}: resolv.conf differs:\nbefore: {before['resolv']!r}\nnow: {now['resolv']!r}")


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise Failure(f"no VmRSS for {pid}")


def ping(address, count=1, wait=2, interval=None):
    argv = ["ping", "-n", "-q", "-c", str(count), "-W", str(wait)]
    if interval is not None:
        argv += ["-i", str(interval)]
    return subprocess.run(argv + [address], capture_output=True, text=True).returncode == 0


# ---- the gateway ----


class Gateway:
    """velmo-gateway in the lab's gateway namespace with a scenario."""

    def __init__(self, lab, scenario, build_dir):
        self.lab = lab
        self.dir = tempfile.mkdtemp(prefix="gateway-", dir=lab.state)
        self.record = os.path.join(self.dir, "record")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.log = open(os.path.join(self.dir, "gateway.log"), "wb")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns("gw"), os.path.join(build_dir, "velmo-gateway"),
             "--scenario", path, "--record", self.record, "--pki", lab.pki],
            start_new_session=True, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: os.path.exists(os.path.join(self.record, "ready")) or self.proc.poll() is not None,
                       10, what="gateway ready")
            check(self.proc.poll() is None, f"velmo-gateway exited: {self.output()}")
        except BaseException:
            self.stop()
            raise

    def output(self):
        with open(os.path.join(self.dir, "gateway.log"), errors="replace") as f:
            return f.read()

    def events(self, name=None):
        try:
            with open(os.path.join(self.record, "events.jsonl")) as f:
                lines = [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []
        return [e for e in lines if name is None or e.get("event") == name]

    def requests(self):
        try:
            with open(os.path.join(self.record, "requests.jsonl")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


class SilentGateway:
    """Accepts TCP and completes TLS on 198.18.2.2:443 (after handshake_delay
    seconds), then never answers."""

    SCRIPT = r"""
import socket, ssl, sys, threading, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = socket.create_server(("198.18.2.2", 443))
print("ready", flush=True)
held = []
def serve(c):
    try:
        time.sleep(float(sys.argv[3]))
        s = ctx.wrap_socket(c, server_side=True)
        print("handshake", flush=True)
        held.append(s)
        while s.recv(4096):
            pass
        print("closed", flush=True)
    except Exception as e:
        print("error", e, flush=True)
while True:
    c, _ = srv.accept()
    print("connection", flush=True)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""

    def __init__(self, lab, handshake_delay=0.0):
        priv = os.path.join(lab.pki, "private")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns("gw"), "python3", "-u", "-c", self.SCRIPT,
             os.path.join(priv, "gateway.pem"), os.path.join(priv, "gateway.key"), str(handshake_delay)],
            start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line("ready", 10)

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.strip())
                self.cv.notify_all()

    def wait_line(self, word, limit):
        with self.cv:
            ok = self.cv.wait_for(lambda: any(l.startswith(word) for l in self.lines), limit)
        check(ok, f"silent gateway: no '{word}' within {limit} s: {self.lines}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# ---- the client ----


class Client:
    """build/velmo --de in the client namespace, with its own HOME (or the
    given one, which outlives the client: a restart after a crash)."""

    def __init__(self, lab, build_dir, binary=None, extra_env=None, args=("--de", "--headless"), home=None):
        self.lab = lab
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="velmo-home-")
        if self.own_home:
            self.out_path = os.path.join(self.home, "stdout.log")
        else:
            fd, self.out_path = tempfile.mkstemp(prefix="stdout-", suffix=".log", dir=self.home)
            os.close(fd)
        self.out = open(self.out_path, "wb")
        bridge = os.path.join(self.home, ".velmo", "bridge.json")
        stale = _read_json(bridge)  # a killed run's, until this one writes its own
        self.kept_output = None
        env = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "HOME": self.home,
            "VELMO_CA_FILE": lab.ca_file(),
            "VELMO_IPINFO_URL": os.environ.get("VELMO_IPINFO_URL", DEAD_IPINFO_URL),
            "VELMO_BRIDGE_PORT": "0",
            "VELMO_FILE_PORT": "0",
        }
        if extra_env:
            env.update(extra_env)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns("client"), binary or os.path.join(build_dir, "velmo"), *args],
            start_new_session=True, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        try:
            # With a window (no --headless) the page is in the window and no
            # address is printed.
            self.page = wait_until(self._page_address, 15, what="velmo page address") if "--headless" in args else None
            info = wait_until(lambda: self.proc.poll() is None and (i := _read_json(bridge)) != stale and i, 30,
                              what="bridge.json")
            self.bridge_port = info["port"]
            self.token = info["token"]
            check(os.stat(bridge).st_mode & 0o777 == 0o600, "bridge.json is not mode 0600")
            if self.page is not None:
                # http://127.0.0.1:<filePort>/#/login?bridge=<token>[&bridgePort=<p>]
                self.file_port = int(self.page.split("//127.0.0.1:")[1].split("/")[0])
                check(f"bridge={self.token}" in self.page, "page address lacks the token")
        except BaseException:
            self.kill()
            raise

    def _page_address(self):
        check(self.proc.poll() is None, f"velmo exited {self.proc.returncode}: {self.output()}")
        for line in self.output().splitlines():
            if line.startswith("http://127.0.0.1:"):
                return line.strip()
        return None

    def output(self):
        if self.kept_output is not None:
            return self.kept_output
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def page_socket(self, **kw):
        return Bridge(self.bridge_port, kw.pop("token", self.token), **kw)

    def terminate(self, limit=15):
        """SIGTERM and the exit status (None if it did not end in time)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()

    def cleanup(self):
        # SIGTERM first: the client restores the host before it ends.
        self.terminate(10)
        self.kill()
        self.kept_output = self.output()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


# ---- the bridge as a page sees it (RFC 6455 client) ----

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class HandshakeRefused(Exception):
    def __init__(self, status):
        super().__init__(f"handshake refused: HTTP {status}")
        self.status = status


class Bridge:
    """One page: requests with callbackIds, and the messages the core sends
    on its own, each kept with the time it arrived."""

    def __init__(self, port, token, origin=None, path="/bridge"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path}?token={token} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if origin is not None:
            lines.append(f"Origin: {origin}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            head += chunk
        head, _, self.buf = head.partition(b"\r\n\r\n")
        status_line, *fields = head.decode("latin-1").split("\r\n")
        status = int(status_line.split()[1]) if len(status_line.split()) > 1 else 0
        if status != 101:
            self.sock.close()
            raise HandshakeRefused(status)
        headers = {k.strip().lower(): v.strip() for k, _, v in (f.partition(":") for f in fields)}
        want = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        check(headers.get("sec-websocket-accept") == want, "wrong Sec-WebSocket-Accept")
        self.sock.settimeout(None)
        self.next_id = 0
        self.lock = threading.Lock()
        self.answers = {}
        self.cv = threading.Condition()
        self.events = queue.Queue()  # (monotonic time, message)
        self.closed = False
        self.close_code = None
        threading.Thread(target=self._reader, daemon=True).start()

    # frames
    def _recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _read_frame(self):
        b0, b1 = self._recv_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._recv_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._recv_exact(8))[0]
        check(not b1 & 0x80, "server frames must not be masked")
        return b0 & 0x80, b0 & 0x0F, self._recv_exact(n)

    def send_frame(self, opcode, data):
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        with self.lock:
            self.sock.sendall(head + mask + body)

    def send_raw(self, data):
        """Bytes as they are, for frames no well-behaved page would send."""
        with self.lock:
            self.sock.sendall(data)

    def _reader(self):
        parts = b""
        try:
            while True:
                fin, op, data = self._read_frame()
                if op == 0x9:
                    self.send_frame(0xA, data)
                    continue
                if op == 0x8:
                    self.close_code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
                    break
                if op in (0x1, 0x0):
                    parts += data
                    if not fin:
                        continue
                    msg, parts = json.loads(parts.decode()), b""
                    if "callbackId" in msg:
                        with self.cv:
                            self.answers[msg["callbackId"]] = msg
                            self.cv.notify_all()
                    else:
                        self.events.put((time.monotonic(), msg))
        except (EOFError, OSError, ValueError):
            pass
        with self.cv:
            self.closed = True
            self.cv.notify_all()

    # requests
    def send(self, name, payload=None):
        """Sends a request and returns its callbackId."""
        with self.cv:
            self.next_id += 1
            cid = self.next_id
        msg = {"name": name, "callbackId": cid}
        if payload is not None:
            msg["payload"] = payload
        self.send_frame(0x1, json.dumps(msg).encode())
        return cid

    def answer(self, cid, limit=30):
        with self.cv:
            self.cv.wait_for(lambda: cid in self.answers or self.closed, limit)
            if cid not in self.answers:
                raise Failure(f"no answer to request {cid} within {limit} s" + (" (page closed)" if self.closed else ""))
            return self.answers.pop(cid)

    def call(self, name, payload=None, limit=30):
        return self.answer(self.send(name, payload), limit)

    def next_event(self, limit):
        """The next unprompted message as (time, message), or None."""
        try:
            return self.events.get(timeout=limit)
        except queue.Empty:
            return None

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.events.get_nowait())
            except queue.Empty:
                return out

    def close(self):
        try:
            self.send_frame(0x8, struct.pack("!H", 1000))
        except OSError:
            pass
        self.sock.close()


def gateway_record(lab, record_id=7, host_port=GATEWAY_HOST_PORT, p12="client-rsa.p12", username="alice",
                   password="s3cret"):
    """A "connect" payload as the page sends it: the gateway record from the
    management server's list, with the account and the token as password."""
    return {
        "address": "lab gateway", "ca_path": lab.pki_url(p12), "device_name": "lab", "id": record_id,
        "ip": host_port.split(":")[0], "ip_port": host_port, "is_user": 1, "status": 1, "connected": 0,
        "use_ca": 1, "username": username, "password": password,
    }


def info_line(msg, now=None):
    """One compact line for a "connect.info" / "connect.error" message."""
    p = msg.get("payload") or {}
    if msg.get("name") == "connect.error":
        return f"connect.error id {p.get('id')}: the tunnel is gone"
    if msg.get("name") != "connect.info":
        return f"{msg.get('name')} {json.dumps(p)}"
    if "VPNAddress" not in p:
        return f"connect.info  id {p.get('id')}: no tunnel"
    st = p.get("Stat") or {}
    if p.get("DtlsConnected"):
        dtls = f"DTLS up {p.get('DTLSCipherSuite', '')}"
    else:
        dtls = "DTLS off, packets on TLS"
    up = ""
    if isinstance(p.get("connect_time"), (int, float)):
        up = f"up {int((now or time.time()) - p['connect_time'])} s  "
    return (f"connect.info  id {p.get('id')}  {p.get('TunName', '')} {p.get('VPNAddress')}/{p.get('VPNMask')}  "
            f"{up}sent {st.get('bytesSent', 0)} B  received {st.get('bytesReceived', 0)} B  {dtls}")


# ---- what the case scripts share ----


class CaseContext:
    """What one case made, undone in reverse order when it ends."""

    def __init__(self, lab, build):
        self.lab = lab
        self.build = build
        self.cleanups = []
        self.clients = []

    def later(self, fn):
        self.cleanups.append(fn)

    def gateway(self, scenario):
        g = Gateway(self.lab, scenario, self.build)
        self.later(g.stop)
        return g

    def client(self, **kw):
        c = Client(self.lab, self.build, **kw)
        self.clients.append(c)
        self.later(c.cleanup)
        return c

    def page(self, client, **kw):
        p = client.page_socket(**kw)
        self.later(p.close)
        return p

    def close(self):
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception as e:  # cleanup goes on whatever one step did
                print(f"cleanup: {e}", file=sys.stderr)


def infos(page, seconds):
    """The unprompted messages of the next seconds."""
    end = time.monotonic() + seconds
    out = []
    while (left := end - time.monotonic()) > 0:
        e = page.next_event(left)
        if e:
            out.append(e)
    return out


def wait_info(page, pred, limit, what):
    end = time.monotonic() + limit
    while (left := end - time.monotonic()) > 0:
        e = page.next_event(left)
        if e and pred(e[1]):
            return e
    raise Failure(f"{what}: not within {limit} s")


def tunnel_info(record_id):
    return lambda m: m["name"] == "connect.info" and m["payload"].get("id") == record_id and "VPNAddress" in m["payload"]


def connect_ok(page, lab, record_id=7, **kw):
    a = page.call("connect", gateway_record(lab, record_id, **kw), limit=40)
    check(a["name"] == "connect.callback", f"connect answered {a}")
    p = a["payload"]
    check(p["code"] == 200 and p["msg"] == "connected", f"connect answered {p}")
    check(p["data"]["connected"] == 1 and p["data"]["id"] == record_id, f"connect data {p['data']}")
    check(p["data"].get("password") == "", "the connect answer carries no password")
    return a


def run_cases(lab, build, names, cases, after_case, context=CaseContext):
    """Each named case with a CaseContext of its own, undone and followed by
    after_case(lab) however it ended; a sanitizer report on any client's
    output fails it. Returns the exit code."""
    failed = 0
    for name in names:
        ctx = context(lab, build)
        start = time.monotonic()
        try:
            try:
                cases[name](ctx)
            finally:
                ctx.close()
                after_case(lab)
            for c in ctx.clients:
                check("Sanitizer" not in c.output(), f"velmo reported:\n{c.output()[-8000:]}")
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)")
        except Exception as e:
            failed += 1
            print(f"FAIL {name}: {e}")
            for c in ctx.clients[-2:]:
                print(f"--- velmo output ---\n{c.output()[-4000:]}")
    return 1 if failed else 0


def run_cases_in_lab(script, cases, inside, what, prefix, inside_var, wrap=(), env=None, drop=()):
    """The entry of a case script: `script BUILD_DIR CASE...` brings up a lab
    instance of its own (<prefix><pid>), re-runs the script inside the
    client namespace (under the wrap command, with inside_var=1) where
    inside(build, names) runs the cases, and takes the lab down."""
    if len(sys.argv) < 3 or any(n not in cases for n in sys.argv[2:]):
        print(f"usage: {sys.argv[0]} BUILD_DIR CASE... (cases: {' '.join(cases)})", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    if os.environ.get(inside_var) == "1":
        return inside(build, sys.argv[2:])
    if os.geteuid() != 0:
        print(f"{what} tests need root (network namespaces)", file=sys.stderr)
        return 1
    lab = Lab(f"{prefix}{os.getpid()}")
    try:
        lab.up()
        child = dict(os.environ, VELMO_LAB=lab.instance, VELMO_LAB_PKI=lab.pki, **(env or {}))
        child[inside_var] = "1"
        for name in drop:
            child.pop(name, None)
        return subprocess.run(["ip", "netns", "exec", lab.ns("client"), *wrap, sys.executable,
                               os.path.abspath(script), build] + sys.argv[2:], env=child).returncode
    finally:
        lab.down()
