"""One figure each: iperf3 TCP/UDP, ping and TCP echo round trips."""

import json
import os
import re
import statistics
import subprocess
import sys
import time

from sysutil import BenchError, run

NETPROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "netprobe.py")
IPERF_PORT = 5201
ECHO_PORT = 7007


def _pin_prefix(cpus):
    return ["taskset", "-c", ",".join(str(c) for c in sorted(cpus))] if cpus else []


def iperf_tcp(ns, host, port, seconds, streams, cpus=None, download=False):
    """Returns (bits/s at the receiver, bytes sent). download: the server
    sends, the client receives (iperf3 -R)."""
    argv = _pin_prefix(cpus) + ["iperf3", "-c", host, "-p", str(port), "-t", str(seconds),
                                "-P", str(streams), "-J", "--connect-timeout", "5000"] + (["-R"] if download else [])
    res = run(argv, ns=ns, check=False, timeout=seconds + 40)
    doc = _iperf_json(res, argv)
    end = doc["end"]
    return end["sum_received"]["bits_per_second"], end["sum_sent"]["bytes"]


def iperf_udp(ns, host, port, seconds, length, cpus=None, download=False):
    """One unlimited UDP flow; returns (bits/s received, packets/s received, loss %)."""
    argv = _pin_prefix(cpus) + ["iperf3", "-c", host, "-p", str(port), "-t", str(seconds), "-u",
                                "-l", str(length), "-b", "0", "-J", "--connect-timeout", "5000"] + \
        (["-R"] if download else [])
    res = run(argv, ns=ns, check=False, timeout=seconds + 40)
    doc = _iperf_json(res, argv)
    end = doc["end"]
    s = end.get("sum_received") or end["sum"]
    secs = s["seconds"] or seconds
    if "lost_packets" in s and "packets" in s:
        got = s["packets"] - s["lost_packets"]
    else:
        got = s["bytes"] / length
    return got * length * 8 / secs, got / secs, s.get("lost_percent", 0.0)


def udp_gso_flow(prog, send_ns, recv_ns, recv_addr, port, seconds, length, cpus=None):
    """One UDP flow sent with UDP_SEGMENT and read with UDP_GRO (udp_gso_flow);
    returns (bits/s received, packets/s received)."""
    pin = _pin_prefix(cpus)
    recv = subprocess.Popen(["ip", "netns", "exec", recv_ns] + pin + [prog, "recv", recv_addr, str(port),
                                                                       str(seconds + 10)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        time.sleep(0.3)  # bound before the first datagram
        run(pin + [prog, "send", recv_addr, str(port), str(seconds), str(length)], ns=send_ns, timeout=seconds + 30)
        out, err = recv.communicate(timeout=30)
    finally:
        if recv.poll() is None:
            recv.kill()
            recv.wait()
    try:
        doc = json.loads(out)
    except ValueError as e:
        raise BenchError(f"udp_gso_flow gave no figures: {err.strip()[-200:]}") from e
    secs = doc["seconds"] or seconds
    return doc["bytes"] * 8 / secs, doc["datagrams"] / secs


def _iperf_json(res, argv):
    try:
        doc = json.loads(res.stdout)
    except ValueError as e:
        raise BenchError(f"iperf3 gave no JSON: {res.stderr.strip()[-200:]}") from e
    if "error" in doc:
        raise BenchError(f"iperf3: {doc['error']}")
    if res.returncode != 0:
        raise BenchError(f"iperf3 exited {res.returncode}: {' '.join(argv)}")
    return doc


_TIME_RE = re.compile(r"time[=<]([0-9.]+) ms")


def ping_median(ns, host, count=100, interval=0.01):
    res = run(["ping", "-n", "-c", str(count), "-i", str(interval), "-W", "1", host],
              ns=ns, check=False, timeout=count * interval + 30)
    times = [float(m.group(1)) for m in _TIME_RE.finditer(res.stdout)]
    if len(times) < count // 2:
        raise BenchError(f"ping {host}: {len(times)}/{count} answers")
    return statistics.median(times)


def echo_median(ns, host, port, count=100, gap=0.01):
    res = run([sys.executable, NETPROBE, "echo-client", host, str(port), str(count), str(gap)],
              ns=ns, timeout=count * (gap + 1) + 30)
    return statistics.median(json.loads(res.stdout))


def stats(samples):
    return min(samples), statistics.median(samples), max(samples)
