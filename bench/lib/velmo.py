"""=== velmo module: our own tunnel as two rows, "velmo-dtls" and "velmo-tls". ===

The lab gateway runs in the server namespace (it has the lab gateway's
addresses), the client runs headless in the client namespace and is driven
over its bridge exactly as the page drives it: "connect" with the gateway
record, "disconnect" between attempts. "velmo-tls" is the same client with
VELMO_NO_DTLS=1 (CSTP over TLS only). The common harness then measures
throughput, ping, echo, CPU per GB and the pinned runs; this module adds the
connect times (to "connect.callback" and to the first ping answer) and the
client's RSS. Skipped with "velmo: client not available yet" while the build
has no headless client or no lab gateway.
"""

import json
import os
import secrets
import time

from bridge import BridgeClient
from paths import PRIV_ADDR, PRIV_NET, SERVER_ADDR, TUN_MTU, Path
from sysutil import BenchError, alive, connect_in_ns, run, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PKI_PORT = 8000


class Velmo(Path):
    def __init__(self, dtls, offloads=True, build=None, queues=None):
        self.dtls = dtls
        # queues: the tun devices' queues at both ends (VELMO_TUN_QUEUES at the
        # client, VELMO_LAB_TUN_QUEUES at the gateway); None leaves both at
        # their default, one. A build before the queues ignores both.
        self.queues = queues
        # build: another build folder's client and gateway, as a row of its own
        # beside this build's ("velmo-dtls before") to compare two revisions.
        self.build = build
        # offloads=False: the client's receive offloads (UDP GRO on the DTLS
        # socket, joined TUN writes) off, to compare with them on in one run.
        self.offloads = offloads
        self.name = ("velmo-dtls" if dtls else "velmo-tls") + ("" if offloads else "-no-rx-offload") + \
            (f"-{queues}q" if queues else "") + (" before" if build else "")
        self.gateway = self.client = self.files = self.bridge = None
        self.connected = False
        self.failures, self.attempts = [], 0

    def notes(self):
        if self.failures:
            return [f"{self.name}: {len(self.failures)} of {self.attempts} connect attempts failed "
                    f"and were retried ({self.failures[0]})"]
        return []

    def _build(self, ctx):
        return self.build or ctx.build

    def available(self, ctx):
        client = os.path.join(self._build(ctx), "velmo")
        gateway = os.path.join(self._build(ctx), "velmo-gateway")
        if not (os.access(client, os.X_OK) and os.access(gateway, os.X_OK) and _has_headless(client)):
            return "velmo: client not available yet"
        return None

    def setup(self, ctx):
        topo = ctx.topo
        pki = _lab_pki(ctx)
        d = os.path.join(ctx.tmp, self.name)
        os.makedirs(d, mode=0o700)
        self.user, self.password = "bench", secrets.token_urlsafe(12)

        # Where the client fetches its certificate from (the gateway record's ca_path).
        self.files = ctx.procs.start(
            f"{self.name}-pki", ["/usr/bin/python3", "-m", "http.server", "--bind", SERVER_ADDR,
                                 "--directory", f"{pki}/public", str(PKI_PORT)], ns=topo.srv)
        scenario = {
            "login": {"users": {self.user: self.password}},
            "tunnel": {"mtu": TUN_MTU, "dns": ["198.19.0.53"], "split_include": ["198.19.0.0/255.255.255.0"],
                       "dtls": {"offer": self.dtls}},
        }
        with open(f"{d}/scenario.json", "w") as f:
            json.dump(scenario, f)
        rec = f"{d}/record"
        queues = str(self.queues or 1)
        self.gateway = ctx.procs.start(
            f"{self.name}-gateway", [os.path.join(self._build(ctx), "velmo-gateway"), "--scenario", f"{d}/scenario.json",
                                     "--record", rec, "--pki", pki], ns=topo.srv, env={"VELMO_LAB_TUN_QUEUES": queues})

        def gateway_ready():
            if not alive(self.gateway):
                raise BenchError(f"velmo-gateway exited: {ctx.procs.log_tail(self.name + '-gateway')}")
            return os.path.exists(f"{rec}/ready")

        wait_for(gateway_ready, 20, what="velmo-gateway")

        # The client's default-gateway discovery needs a default route. The
        # server does not forward what arrives raw on its eth0, so nothing
        # reaches the private host but through the tunnel.
        run(["ip", "route", "replace", "default", "via", SERVER_ADDR], ns=topo.cli)
        home = f"{d}/home"
        os.makedirs(home)
        with open(f"{d}/resolv.conf", "w") as f:
            f.write("nameserver 198.18.2.2\n")
        env = {
            "HOME": home,
            "VELMO_CA_FILE": f"{pki}/public/ca.pem",
            # Never the host's resolv.conf; no look-up of a public address.
            "VELMO_RESOLV_CONF": f"{d}/resolv.conf",
            "VELMO_IPINFO_URL": "http://127.0.0.1:9/json",
        }
        if not self.dtls:
            env["VELMO_NO_DTLS"] = "1"
        if self.queues:
            env["VELMO_TUN_QUEUES"] = str(self.queues)
        if not self.offloads:
            env["VELMO_NO_UDP_GRO"] = env["VELMO_NO_TUN_JOIN"] = "1"
        self.client = ctx.procs.start(f"{self.name}-client",
                                      [os.path.join(self._build(ctx), "velmo"), "--headless", "--de"],
                                      ns=topo.cli, env=env)
        info = f"{home}/.velmo/bridge.json"

        def bridge_ready():
            if not alive(self.client):
                raise BenchError(f"velmo exited: {ctx.procs.log_tail(self.name + '-client')}")
            try:
                with open(info) as f:
                    self.info = json.load(f)
                return True
            except (OSError, ValueError):
                return False

        wait_for(bridge_ready, 20, what="the client's bridge.json")
        sock = None

        def bridge_listens():
            nonlocal sock
            try:
                sock = connect_in_ns(topo.cli, ("127.0.0.1", self.info["port"]), timeout=5)
                return True
            except OSError:
                return False

        wait_for(bridge_listens, 10, step=0.05, what="the client's bridge")
        self.bridge = BridgeClient(sock, self.info["token"], port=self.info["port"])
        self.record = {"id": 1, "ip_port": f"{SERVER_ADDR}:443", "device_name": "bench gateway",
                       "ca_path": f"http://{SERVER_ADDR}:{PKI_PORT}/client-rsa.p12",
                       "username": self.user, "password": self.password}
        if self.connect_once(ctx) is None:
            raise BenchError(f"{self.name}: no ping answer through the tunnel")

    def _disconnect(self, ctx):
        if not self.connected:
            return
        ans, _ = self.bridge.request("disconnect", timeout=30)
        self.connected = False
        # Down means the tunnel's route is gone; the probe must not see the old one.
        wait_for(lambda: not run(["ip", "route", "show", PRIV_NET], ns=ctx.topo.cli, check=False).stdout.strip(),
                 10, what="the tunnel route to go")

    def _wait_info(self, want, timeout):
        """The next "connect.info" (sent once a second) that satisfies want."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            msg = self.bridge.recv(max(0.1, end - time.monotonic()))
            if msg.get("name") == "connect.info" and want(msg.get("payload") or {}):
                return True
        return False

    def connect_once(self, ctx):
        """"connect" sent → "connect.callback" and → first ping answer."""
        failures = []
        for _ in range(3):
            self._disconnect(ctx)
            # Sent right after the status loop's tick: an attempt that spans a
            # tick while the last tunnel is still taken for "online" is
            # cancelled by that loop (seen here; reported in the notes).
            self._wait_info(lambda p: p.get("id") == 0, 5)
            probe = ctx.first_reply_probe(PRIV_ADDR)
            time.sleep(0.05)
            t0 = time.monotonic()
            ans, callback = self.bridge.request("connect", self.record, timeout=60)
            payload = ans.get("payload") or {}
            if ans.get("name") == "connect.callback" and payload.get("code") == 200:
                break
            probe.p.kill()
            probe.wait()
            failures.append(str(payload.get("msg") or ans.get("name")))
        else:
            raise BenchError(f"connect failed 3 times: {'; '.join(failures)}")
        self.failures += failures
        self.attempts += 1 + len(failures)
        self.connected = True
        t1 = probe.wait()
        if t1 is None:
            return None
        # Measure the data path asked for: DTLS up, or the tunnel settled.
        up = (lambda p: p.get("id", 0) > 0 and p.get("DtlsConnected") is True) if self.dtls else \
            (lambda p: p.get("id", 0) > 0)
        if not self._wait_info(up, 10):
            raise BenchError("DTLS channel did not come up" if self.dtls else "no connect.info for the tunnel")
        return {"connect to callback": callback, "connect to first ping": t1 - t0}

    def pids(self):
        # Client and gateway: the same client+server sum as the references.
        return [p.pid for p in (self.client, self.gateway) if p]

    def client_pid(self):
        return self.client.pid if self.client else None

    def server_pid(self):
        return self.gateway.pid if self.gateway else None

    def teardown(self, ctx):
        if self.bridge:
            try:
                self._disconnect(ctx)
            except Exception:
                pass
            self.bridge.close()
            self.bridge = None
        for p in (self.client, self.gateway, self.files):
            ctx.procs.stop(p)
        run(["ip", "route", "del", "default"], ns=ctx.topo.cli, check=False)


def _lab_pki(ctx):
    """The lab PKI (gateway certificate for 198.18.2.2), made once per run."""
    d = os.path.join(ctx.tmp, "labpki")
    if not os.path.exists(os.path.join(d, ".complete")):
        run([os.path.join(ROOT, "lab", "pki", "make"), d], timeout=300)
    return d


def _has_headless(binary):
    # Looked for in the binary: running it would create ~/.velmo.
    try:
        with open(binary, "rb") as f:
            return b"--headless" in f.read()
    except OSError:
        return False
