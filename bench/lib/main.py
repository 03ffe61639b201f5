#!/usr/bin/env python3
"""Side-by-side benchmark: every path through the same measurements, one table.

Called by bench/run (root, packages present). Settings come from the
environment; see bench/run and bench/README.md.
"""

import os
import shutil
import signal
import sys
import tempfile
import time

import measure
from micro import run_micro
from paths import CLIENT_ADDR, PRIV_ADDR, Context, OpenVPN, Raw, TlsPipe, Topology, WireGuardGo, make_pki
from report import Results
from sysutil import BenchError, Procs, alive, cpu_seconds, ns_delete, ns_list, remove_stale, rss_kib, \
    set_affinity, wait_for, wait_no_children
from velmo import Velmo

PIN_CPUS = {0, 1}
GSO_FLOW_PORT = 5301
IDLE_SECONDS = 3


def env_int(name, default, low=1):
    v = os.environ.get(name, "")
    try:
        return max(low, int(v)) if v else default
    except ValueError:
        sys.exit(f"bench: {name} must be a number, not {v!r}")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Bench:
    def __init__(self):
        self.seconds = env_int("BENCH_SECONDS", 8)
        self.reps = env_int("BENCH_REPS", 3)
        self.connect_reps = env_int("BENCH_CONNECT_REPS", 20)
        # Shorter by default so that the whole run stays near 20 minutes.
        self.pinned_seconds = env_int("BENCH_PINNED_SECONDS", min(self.seconds, 5))
        self.pinned = os.environ.get("BENCH_NO_PINNED", "") != "1" and len(os.sched_getaffinity(0)) >= 2 \
            and PIN_CPUS <= os.sched_getaffinity(0)
        self.only = [s.strip() for s in os.environ.get("BENCH_ONLY", "").split(",") if s.strip()]
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        build = os.environ.get("BUILD", "build")
        self.build = build if os.path.isabs(build) else os.path.join(root, build)
        self.root = root
        self.prefix = os.environ.get("BENCH_PREFIX") or f"vbench{os.getpid()}"
        self.results = Results()
        self.all_cpus = os.sched_getaffinity(0)

    def main(self):
        remove_stale()
        self.tmp = tempfile.mkdtemp(prefix="velmo-bench-")
        os.chmod(self.tmp, 0o700)
        self.procs = Procs(self.tmp)
        self.topo = Topology(self.prefix)
        try:
            self._run()
        finally:
            self._teardown()
        return 0

    def _run(self):
        started = time.monotonic()
        load0 = os.getloadavg()[0]
        log(f"bench: {self.seconds}s per iperf3 run, {self.reps} repetitions, pinned runs "
            f"{f'on CPUs 0,1, {self.pinned_seconds}s' if self.pinned else 'off'}, namespaces {self.prefix}-*")
        self.topo.up()
        self.ctx = Context(self.topo, self.tmp, self.procs, self.build)
        self.ctx.pki = make_pki(self.tmp)
        self.iperf_server = self.procs.start(
            "iperf3-server", ["iperf3", "-s", "-B", PRIV_ADDR, "-p", str(measure.IPERF_PORT)], ns=self.topo.priv)
        self.echo_server = self.procs.start(
            "echo-server", [sys.executable, measure.NETPROBE, "echo-server", PRIV_ADDR, str(measure.ECHO_PORT)],
            ns=self.topo.priv)
        for port in (measure.IPERF_PORT, measure.ECHO_PORT):
            wait_for(lambda: f"{PRIV_ADDR}:{port} " in self._listening(self.topo.priv), 10,
                     what=f"server on {port}")

        paths = [Raw(), OpenVPN("udp"), OpenVPN("tcp"), WireGuardGo(self.prefix[len("vbench"):]), TlsPipe(),
                 Velmo(dtls=True), Velmo(dtls=False)]
        before = os.environ.get("BENCH_BEFORE", "")
        if before:
            before = before if os.path.isabs(before) else os.path.join(self.root, before)
            # The same rows from an earlier build, interleaved with this one's.
            paths = paths[:5] + [Velmo(dtls=True, build=before), paths[5], Velmo(dtls=False, build=before), paths[6]]
        if self.only:
            # Rows only run when named: the client with its receive offloads
            # off; four tun queues at each end.
            paths += [Velmo(dtls=True, offloads=False), Velmo(dtls=True, queues=4)]
            paths = [p for p in paths if p.name in self.only or p.name.removesuffix(" before") in self.only]
        for path in paths:
            reason = path.available(self.ctx)
            if reason:
                self.results.note(f"{path.name}: skipped: {reason}")
                continue
            log(f"== {path.name}")
            try:
                path.setup(self.ctx)
                self._measure(path)
            except BenchError as e:
                self.results.note(f"{path.name}: failed: {e}")
            finally:
                self._unpin(path)
                path.teardown(self.ctx)
                for n in path.notes():
                    self.results.note(n)

        self.results.add_over("ping rtt median", "raw veth", "ping rtt added over raw veth")
        run_micro(self.build, self.results, self.reps)
        minutes = (time.monotonic() - started) / 60
        # Other work on the machine moves every figure: the load says how much.
        self.results.print_table(f"velmo bench: {self.seconds}s runs ({self.pinned_seconds}s pinned) ×{self.reps}, "
                                 f"{minutes:.1f} min, "
                                 f"{len(self.all_cpus)} CPUs, load average {load0:.1f} at start, "
                                 f"{os.getloadavg()[0]:.1f} at end")
        out = os.path.join(self.build, "bench", "results.json")
        self.results.write_json(out)
        print(f"results: {out}")

    def _listening(self, ns):
        return measure.run(["ss", "-Hltn"], ns=ns, check=False).stdout

    # One path through every measurement ------------------------------------

    def _measure(self, path):
        r = self.results
        host, port = path.iperf_target()
        cpid = path.client_pid()
        if cpid:
            # Connected and idle (DPD only): a client that spins shows here.
            c0, t0 = cpu_seconds(cpid), time.monotonic()
            time.sleep(IDLE_SECONDS)
            r.add("client cpu when idle", path.name, "ms/s",
                  (cpu_seconds(cpid) - c0) * 1000 / (time.monotonic() - t0))
        for rep in range(self.reps):
            for download in (False, True):
                for streams in (1, 4):
                    self._tcp(path, host, port, streams, rep, pinned=False, download=download)
            if path.udp_flow:
                for download in (False, True):
                    self._udp(path, host, port, pinned=False, download=download)
        for _ in range(self.reps):
            if path.ip_path:
                r.add("ping rtt median", path.name, "ms", measure.ping_median(self.topo.cli, path.ping_target()))
            ehost, eport = path.echo_target()
            r.add("tcp echo rtt median", path.name, "ms", measure.echo_median(self.topo.cli, ehost, eport))
        if path.connect_once:
            c0 = time.monotonic()
            for i in range(self.connect_reps):
                t = path.connect_once(self.ctx)
                if t is None:
                    raise BenchError(f"no ping answer after reconnect {i + 1}")
                # A module may time several steps: {"connect to callback": s, ...}.
                for metric, secs in (t.items() if isinstance(t, dict) else [("connect to first ping", t)]):
                    r.add(metric, path.name, "ms", secs * 1000)
            log(f"   connect: {self.connect_reps} times, {time.monotonic() - c0:.0f}s")
        if self.pinned:
            self._pin(path)
            for rep in range(self.reps):
                for download in (False, True):
                    for streams in (1, 4):
                        self._tcp(path, host, port, streams, rep, pinned=True, download=download)
                    if path.udp_flow:
                        self._udp(path, host, port, pinned=True, download=download)

    def _tcp(self, path, host, port, streams, rep, pinned, download=False):
        r = self.results
        label = f"tcp {streams} stream{'s' if streams > 1 else ''}" + (", download" if download else "") + \
            (", pinned 0,1" if pinned else "")
        pids = path.pids()
        self._check_alive(path)
        cpid, spid = path.client_pid(), path.server_pid()
        cpu0 = sum(cpu_seconds(p) for p in pids)
        ccpu0 = cpu_seconds(cpid) if cpid else 0
        scpu0 = cpu_seconds(spid) if spid else 0
        bps, nbytes = measure.iperf_tcp(self.topo.cli, host, port, self.pinned_seconds if pinned else self.seconds,
                                        streams, cpus=PIN_CPUS if pinned else None, download=download)
        wait_no_children(pids)
        cpu1 = sum(cpu_seconds(p) for p in pids)
        ccpu1 = cpu_seconds(cpid) if cpid else 0
        scpu1 = cpu_seconds(spid) if spid else 0
        r.add(label, path.name, "Mbit/s", bps / 1e6)
        if path.counts_cpu and nbytes:
            gb = nbytes / 1e9
            r.add(f"cpu per GB, {label}", path.name, "s/GB", (cpu1 - cpu0) / gb)
            if cpid:
                r.add(f"client cpu per GB, {label}", path.name, "s/GB", (ccpu1 - ccpu0) / gb)
            if spid:
                r.add(f"server cpu per GB, {label}", path.name, "s/GB", (scpu1 - scpu0) / gb)
        if cpid and not pinned:
            kib = rss_kib(cpid)
            if kib:
                r.add("client rss", path.name, "MiB", kib / 1024)
        log(f"   {label} #{rep + 1}: {bps / 1e6:.0f} Mbit/s")
        time.sleep(0.1)

    def _udp(self, path, host, port, pinned, download=False):
        suffix = (", download" if download else "") + (", pinned 0,1" if pinned else "")
        seconds = self.pinned_seconds if pinned else self.seconds
        cpus = PIN_CPUS if pinned else None
        bps, pps, loss = measure.iperf_udp(self.topo.cli, host, port, seconds, 1372, cpus=cpus, download=download)
        self.results.add("udp 1372 B flow" + suffix, path.name, "Mbit/s", bps / 1e6)
        self.results.add("udp 1372 B flow packets" + suffix, path.name, "kpkt/s", pps / 1e3)
        log(f"   udp 1372 B flow{suffix}: {bps / 1e6:.0f} Mbit/s, {pps / 1e3:.0f} kpkt/s received, {loss:.0f}% lost")
        time.sleep(0.3)
        # The same flow with segmentation offloads at both ends: the per-flow
        # ceiling a tunnel's one UDP flow could reach, where iperf3 above
        # pays a system call per datagram.
        prog = os.path.join(self.build, "bench", "udp_gso_flow")
        if not os.access(prog, os.X_OK):
            return
        ends = (self.topo.priv, self.topo.cli, CLIENT_ADDR) if download else (self.topo.cli, self.topo.priv, host)
        bps, pps = measure.udp_gso_flow(prog, ends[0], ends[1], ends[2], GSO_FLOW_PORT, seconds, 1372, cpus=cpus)
        self.results.add("udp 1372 B flow with GSO/GRO" + suffix, path.name, "Mbit/s", bps / 1e6)
        self.results.add("udp 1372 B flow with GSO/GRO packets" + suffix, path.name, "kpkt/s", pps / 1e3)
        log(f"   udp 1372 B flow with GSO/GRO{suffix}: {bps / 1e6:.0f} Mbit/s, {pps / 1e3:.0f} kpkt/s received")
        time.sleep(0.3)

    def _check_alive(self, path):
        for p in list(self.procs.live.values()):
            if p.pid in path.pids() and not alive(p):
                raise BenchError(f"{p.bench_name} exited: {self.procs.log_tail(p.bench_name)}")

    def _pin(self, path):
        for pid in path.pids() + [self.iperf_server.pid]:
            set_affinity(pid, PIN_CPUS)

    def _unpin(self, path):
        if getattr(self, "iperf_server", None):
            for pid in path.pids() + [self.iperf_server.pid]:
                set_affinity(pid, self.all_cpus)

    # Leaves nothing behind --------------------------------------------------

    def _teardown(self):
        if getattr(self, "procs", None):
            self.procs.stop_all()
            self._keep_logs()
        for ns in ns_list():
            if ns.startswith(self.prefix + "-"):
                ns_delete(ns)
        for name in os.listdir("/var/run/wireguard") if os.path.isdir("/var/run/wireguard") else []:
            if name.startswith(("vbws", "vbwc")) and self.prefix[len("vbench"):] in name:
                try:
                    os.unlink(os.path.join("/var/run/wireguard", name))
                except OSError:
                    pass
        shutil.rmtree(self.tmp, ignore_errors=True)


    def _keep_logs(self):
        dest = os.path.join(self.build, "bench", "logs")
        shutil.rmtree(dest, ignore_errors=True)
        try:
            os.makedirs(dest)
            for name in os.listdir(self.tmp):
                if name.endswith(".log"):
                    shutil.copy(os.path.join(self.tmp, name), dest)
        except OSError:
            pass


def _interrupt(signum, _frame):
    # The first signal starts the teardown; later ones must not cut it short.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise KeyboardInterrupt(f"signal {signum}")


if __name__ == "__main__":
    # SIGINT too: a background job starts with it ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupt)
    try:
        sys.exit(Bench().main())
    except KeyboardInterrupt:
        log("bench: interrupted, everything torn down")
        sys.exit(130)
    except BenchError as e:
        log(f"bench: {e}")
        sys.exit(1)
