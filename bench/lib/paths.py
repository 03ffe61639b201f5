"""The benchmark topology and one module per path under test.

    client ns                 server ns                      private ns
    eth0 198.18.2.1 ──veth── eth0 198.18.2.2 (VPN servers)
                              eth1 198.19.0.1 ──veth──  eth0 198.19.0.10 (iperf3 -s, echo)

The addresses mirror the lab's gateway side (lab/netns), so the lab gateway
and its certificate fit the server namespace unchanged. The private network
is reached raw through the server (routed) or through each tunnel; every path
ends at the same iperf3 server.

A path module: available() -> None or the reason it is skipped; setup(ctx);
the targets it offers (iperf, echo, ping); pids() whose CPU counts;
client_pid() for the RSS; connect_once(ctx) -> seconds, optional;
teardown(ctx).
"""

import json
import os
import subprocess
import sys
import time

from measure import ECHO_PORT, IPERF_PORT, NETPROBE
from sysutil import BenchError, Procs, alive, run, wait_for

CLIENT_ADDR = "198.18.2.1"
SERVER_ADDR = "198.18.2.2"
SERVER_PRIV_ADDR = "198.19.0.1"
PRIV_NET = "198.19.0.0/24"
PRIV_ADDR = "198.19.0.10"
TUN_MTU = 1333


class Topology:
    def __init__(self, prefix):
        self.cli = f"{prefix}-cli"
        self.srv = f"{prefix}-srv"
        self.priv = f"{prefix}-priv"
        self.all = [self.cli, self.srv, self.priv]

    def up(self):
        for ns in self.all:
            run(["ip", "netns", "add", ns])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            for key in ("all", "default"):
                run(["sysctl", "-qw", f"net.ipv6.conf.{key}.disable_ipv6=1"], ns=ns)
        # Each veth is made straight inside its namespaces: its names never
        # meet the host's interfaces.
        run(["ip", "link", "add", "name", "eth0", "netns", self.cli, "type", "veth",
             "peer", "name", "eth0", "netns", self.srv])
        run(["ip", "link", "add", "name", "eth1", "netns", self.srv, "type", "veth",
             "peer", "name", "eth0", "netns", self.priv])
        run(["ip", "-n", self.cli, "addr", "add", f"{CLIENT_ADDR}/24", "dev", "eth0"])
        run(["ip", "-n", self.srv, "addr", "add", f"{SERVER_ADDR}/24", "dev", "eth0"])
        run(["ip", "-n", self.srv, "addr", "add", f"{SERVER_PRIV_ADDR}/24", "dev", "eth1"])
        run(["ip", "-n", self.priv, "addr", "add", f"{PRIV_ADDR}/24", "dev", "eth0"])
        for ns, dev in ((self.cli, "eth0"), (self.srv, "eth0"), (self.srv, "eth1"), (self.priv, "eth0")):
            run(["ip", "-n", ns, "link", "set", dev, "up"])
        run(["ip", "-n", self.priv, "route", "add", "default", "via", SERVER_PRIV_ADDR])
        run(["sysctl", "-qw", "net.ipv4.ip_forward=1"], ns=self.srv)
        # Only the raw path forwards what arrives unencrypted from the
        # client: a tunnel that is down cannot fall back to raw.
        self.raw_forwarding(False)

    def raw_forwarding(self, on):
        run(["sysctl", "-qw", f"net.ipv4.conf.eth0.forwarding={int(on)}"], ns=self.srv)


class Context:
    def __init__(self, topo, tmp, procs: Procs, build):
        self.topo = topo
        self.tmp = tmp
        self.procs = procs
        self.build = build
        self.pki = None

    def first_reply_probe(self, host, timeout=20.0):
        """Starts an ICMP probe in the client namespace; .wait() gives the
        monotonic time of the first answer."""
        p = subprocess.Popen(["ip", "netns", "exec", self.topo.cli, sys.executable, NETPROBE,
                              "first-reply", host, str(timeout)],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                             start_new_session=True)
        return _Probe(p, timeout)


class _Probe:
    def __init__(self, p, timeout):
        self.p, self.timeout = p, timeout

    def wait(self):
        try:
            out, _ = self.p.communicate(timeout=self.timeout + 10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.communicate()
            return None
        return json.loads(out) if out.strip() else None


def make_pki(tmp):
    """A CA and one server and one client certificate (ECDSA P-256), made
    for this run only."""
    d = os.path.join(tmp, "pki")
    os.makedirs(d, mode=0o700)

    def key(name):
        run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", f"{d}/{name}.key"])

    key("ca")
    run(["openssl", "req", "-x509", "-new", "-key", f"{d}/ca.key", "-sha256", "-days", "2",
         "-subj", "/CN=velmo bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", f"{d}/ca.pem"])
    for name, eku, san in (("server", "serverAuth", f"IP:{SERVER_ADDR}"), ("client", "clientAuth", None)):
        key(name)
        run(["openssl", "req", "-new", "-key", f"{d}/{name}.key", "-subj", f"/CN=bench-{name}",
             "-out", f"{d}/{name}.csr"])
        ext = f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage={eku}\n"
        if san:
            ext += f"subjectAltName={san}\n"
        with open(f"{d}/{name}.ext", "w") as f:
            f.write(ext)
        run(["openssl", "x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.pem",
             "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-sha256",
             "-extfile", f"{d}/{name}.ext", "-out", f"{d}/{name}.pem"])
    return d


class Path:
    name = "?"
    ip_path = True          # ping works across it
    udp_flow = False        # the raw UDP datagram ceiling runs on it
    counts_cpu = True

    def available(self, ctx):
        return None

    def setup(self, ctx):
        pass

    def teardown(self, ctx):
        pass

    def iperf_target(self):
        return PRIV_ADDR, IPERF_PORT

    def echo_target(self):
        return PRIV_ADDR, ECHO_PORT

    def ping_target(self):
        return PRIV_ADDR

    def pids(self):
        return []

    def client_pid(self):
        return None

    def server_pid(self):
        return None

    connect_once = None

    def notes(self):
        return []


class Raw(Path):
    name = "raw veth"
    udp_flow = True
    counts_cpu = False

    def setup(self, ctx):
        ctx.topo.raw_forwarding(True)
        run(["ip", "-n", ctx.topo.cli, "route", "replace", PRIV_NET, "via", SERVER_ADDR])

    def teardown(self, ctx):
        run(["ip", "-n", ctx.topo.cli, "route", "del", PRIV_NET], check=False)
        ctx.topo.raw_forwarding(False)


class OpenVPN(Path):
    """OpenVPN 2.6 server/client with run-time certificates, userspace data
    channel (no DCO), AES-128-GCM, tun MTU as ours."""

    def __init__(self, proto):
        self.proto = proto
        self.name = f"openvpn-{proto}"
        self.port = 1194 if proto == "udp" else 1195
        self.net = "198.18.20.0" if proto == "udp" else "198.18.21.0"
        self.server = self.client = None

    def _common(self, ctx):
        k = ctx.pki
        return ["openvpn", "--dev-type", "tun", "--ca", f"{k}/ca.pem", "--data-ciphers", "AES-128-GCM",
                "--tun-mtu", str(TUN_MTU), "--disable-dco", "--tls-version-min", "1.2", "--verb", "3"]

    def setup(self, ctx):
        k = ctx.pki
        proto = "udp" if self.proto == "udp" else "tcp-server"
        self.server = ctx.procs.start(
            f"{self.name}-server",
            self._common(ctx) + ["--dev", "ovs", "--proto", proto, "--local", SERVER_ADDR,
                                 "--lport", str(self.port), "--server", self.net, "255.255.255.0",
                                 "--topology", "subnet", "--push", "route 198.19.0.0 255.255.255.0",
                                 "--cert", f"{k}/server.pem", "--key", f"{k}/server.key", "--dh", "none",
                                 "--keepalive", "10", "60"] +
                                # As a TCP deployment is tuned (pushed to the client too);
                                # without it small packets wait behind Nagle.
                                (["--tcp-nodelay"] if self.proto == "tcp" else []),
            ns=ctx.topo.srv)
        self._wait_listen(ctx)
        if self.connect_once(ctx) is None:
            raise BenchError(f"{self.name}: tunnel did not come up: {ctx.procs.log_tail(self.name + '-client')}")

    def _wait_listen(self, ctx):
        flag = "-lun" if self.proto == "udp" else "-ltn"

        def listening():
            if not alive(self.server):
                raise BenchError(f"{self.name} server exited: {ctx.procs.log_tail(self.name + '-server')}")
            out = run(["ss", "-H", flag], ns=ctx.topo.srv, check=False).stdout
            return f"{SERVER_ADDR}:{self.port}" in out

        wait_for(listening, 15, what=f"{self.name} server")

    def _start_client(self, ctx):
        k = ctx.pki
        proto = "udp" if self.proto == "udp" else "tcp-client"
        extra = ["--explicit-exit-notify", "1"] if self.proto == "udp" else []
        return ctx.procs.start(
            f"{self.name}-client",
            self._common(ctx) + ["--client", "--dev", "ovc", "--proto", proto, "--remote", SERVER_ADDR,
                                 str(self.port), "--nobind", "--remote-cert-tls", "server",
                                 "--cert", f"{k}/client.pem", "--key", f"{k}/client.key",
                                 "--connect-retry", "1"] + extra,
            ns=ctx.topo.cli)

    def connect_once(self, ctx):
        """Client start to the first ping answered across the tunnel."""
        ctx.procs.stop(self.client)
        probe = ctx.first_reply_probe(PRIV_ADDR)
        time.sleep(0.05)  # let the probe start before the clock does
        t0 = time.monotonic()
        self.client = self._start_client(ctx)
        t1 = probe.wait()
        return None if t1 is None else t1 - t0

    def pids(self):
        return [p.pid for p in (self.server, self.client) if p]

    def client_pid(self):
        return self.client.pid if self.client else None

    def server_pid(self):
        return self.server.pid if self.server else None

    def teardown(self, ctx):
        ctx.procs.stop(self.client)
        ctx.procs.stop(self.server)


class WireGuardGo(Path):
    """wireguard-go (userspace) on both ends, configured with wg."""

    name = "wireguard-go"
    port = 51820

    def __init__(self, tag):
        # UAPI sockets live in the host's /var/run/wireguard: names carry the run.
        self.sdev, self.cdev = f"vbws{tag}"[:15], f"vbwc{tag}"[:15]
        self.server = self.client = None

    def _keys(self, ctx):
        d = os.path.join(ctx.tmp, "wg")
        os.makedirs(d, mode=0o700, exist_ok=True)
        pub = {}
        for side in ("server", "client"):
            priv = run(["wg", "genkey"]).stdout.strip()
            with open(f"{d}/{side}.key", "w") as f:
                f.write(priv + "\n")
            pub[side] = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True,
                                       check=True).stdout.strip()
        self.keydir, self.pub = d, pub

    def _start_dev(self, ctx, name, dev, ns):
        p = ctx.procs.start(name, ["wireguard-go", "-f", dev], ns=ns,
                            env={"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD": "1", "LOG_LEVEL": "error"})

        def ready():
            if not alive(p):
                raise BenchError(f"wireguard-go exited: {ctx.procs.log_tail(name)}")
            return os.path.exists(f"/var/run/wireguard/{dev}.sock")

        wait_for(ready, 10, step=0.002, what=f"wireguard-go {dev}")
        return p

    def setup(self, ctx):
        self._keys(ctx)
        ns = ctx.topo.srv
        self.server = self._start_dev(ctx, "wg-server", self.sdev, ns)
        run(["wg", "set", self.sdev, "private-key", f"{self.keydir}/server.key", "listen-port", str(self.port),
             "peer", self.pub["client"], "allowed-ips", "198.18.22.2/32"], ns=ns)
        run(["ip", "addr", "add", "198.18.22.1/24", "dev", self.sdev], ns=ns)
        run(["ip", "link", "set", self.sdev, "mtu", str(TUN_MTU), "up"], ns=ns)
        if self.connect_once(ctx) is None:
            raise BenchError(f"wireguard-go: tunnel did not come up: {ctx.procs.log_tail('wg-client')}")

    def connect_once(self, ctx):
        """Client device start to the first ping answered (handshake included)."""
        ctx.procs.stop(self.client)
        wait_for(lambda: not os.path.exists(f"/var/run/wireguard/{self.cdev}.sock"), 5, what="old wg socket")
        probe = ctx.first_reply_probe(PRIV_ADDR)
        time.sleep(0.05)
        ns = ctx.topo.cli
        t0 = time.monotonic()
        self.client = self._start_dev(ctx, "wg-client", self.cdev, ns)
        run(["wg", "set", self.cdev, "private-key", f"{self.keydir}/client.key",
             "peer", self.pub["server"], "endpoint", f"{SERVER_ADDR}:{self.port}",
             "allowed-ips", f"198.18.22.1/32,{PRIV_NET}"], ns=ns)
        run(["ip", "addr", "add", "198.18.22.2/24", "dev", self.cdev], ns=ns)
        run(["ip", "link", "set", self.cdev, "mtu", str(TUN_MTU), "up"], ns=ns)
        run(["ip", "route", "replace", PRIV_NET, "dev", self.cdev], ns=ns)
        t1 = probe.wait()
        return None if t1 is None else t1 - t0

    def pids(self):
        return [p.pid for p in (self.server, self.client) if p]

    def client_pid(self):
        return self.client.pid if self.client else None

    def server_pid(self):
        return self.server.pid if self.server else None

    def teardown(self, ctx):
        ctx.procs.stop(self.client)
        ctx.procs.stop(self.server)


class TlsPipe(Path):
    """iperf3 and the echo through socat TLS 1.2 (AES-128-GCM): the TLS ceiling.
    Not an IP path: no ping, only TCP echo."""

    name = "tls-pipe"
    ip_path = False
    TLS = ("openssl-min-proto-version=TLS1.2,openssl-max-proto-version=TLS1.2,"
           "cipher=ECDHE-ECDSA-AES128-GCM-SHA256")
    PAIRS = ((5301, 4433, IPERF_PORT), (5302, 4434, ECHO_PORT))

    def __init__(self):
        self.procs = []

    def setup(self, ctx):
        k = ctx.pki
        for local, tls, dest in self.PAIRS:
            self.procs.append(ctx.procs.start(
                f"socat-server-{tls}",
                ["socat", "-b", "65536",
                 f"OPENSSL-LISTEN:{tls},bind={SERVER_ADDR},reuseaddr,fork,nodelay,cert={k}/server.pem,"
                 f"key={k}/server.key,cafile={k}/ca.pem,verify=0,{self.TLS}",
                 f"TCP:{PRIV_ADDR}:{dest},nodelay"],
                ns=ctx.topo.srv))
            self.procs.append(ctx.procs.start(
                f"socat-client-{local}",
                ["socat", "-b", "65536",
                 f"TCP-LISTEN:{local},bind=127.0.0.1,reuseaddr,fork,nodelay",
                 f"OPENSSL:{SERVER_ADDR}:{tls},nodelay,cafile={k}/ca.pem,verify=1,{self.TLS}"],
                ns=ctx.topo.cli))
        for ns, port in ((ctx.topo.srv, 4433), (ctx.topo.srv, 4434), (ctx.topo.cli, 5301), (ctx.topo.cli, 5302)):
            wait_for(lambda: f":{port} " in run(["ss", "-Hltn"], ns=ns, check=False).stdout + " ", 10,
                     what=f"socat on {port}")
        for p in self.procs:
            if not alive(p):
                raise BenchError(f"socat exited: {ctx.procs.log_tail(p.bench_name)}")

    def iperf_target(self):
        return "127.0.0.1", 5301

    def echo_target(self):
        return "127.0.0.1", 5302

    def ping_target(self):
        return None

    def pids(self):
        return [p.pid for p in self.procs]

    def client_pid(self):
        return self.procs[1].pid if len(self.procs) > 1 else None

    def server_pid(self):
        # The iperf3 pair's server-side socat, with its reaped forks.
        return self.procs[0].pid if self.procs else None

    def teardown(self, ctx):
        for p in self.procs:
            ctx.procs.stop(p)
        self.procs = []
