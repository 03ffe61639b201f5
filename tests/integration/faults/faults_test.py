#!/usr/bin/env python3
"""Faults under a live tunnel: the real velmo process driven over its bridge
as a page drives it, the lab gateway, and faults made in the lab itself.

    faults_test.py BUILD_DIR CASE...

Each run brings a lab instance "vf<pid>" of its own up and down. Needs root.
Datagram loss and black holes are nft rules in the gateway namespace (the
lab's kernel has no netem). FAULTS_LOSS_MB sizes each transfer under loss
(default 200); FAULTS_SEED replays the kill moments of a sigkill run.
"""

import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
sys.path.insert(0, here)
from velmo_e2e import (DEAD_IPINFO_URL, PRIVATE_HOST, CaseContext, Failure, Lab, check,  # noqa: E402
                       connect_ok, expect_snapshot, gateway_record, host_snapshot, infos, ping, run, run_cases, run_cases_in_lab,
                       tunnel_info, wait_info, wait_until)
from transfer import TransferServer, download, upload  # noqa: E402

USERS = {"alice": "s3cret"}
MB = 1 << 20
# DTLS with a short dead-peer interval, so a silent path is given up in
# seconds: its reader waits max(dpd, period) + 5 s, then three probes of 2 s.
DTLS_DPD = 10
DTLS_GIVE_UP = max(DTLS_DPD, 10) + 5 + 3 * 2
# The lab gateway's side: nothing heard for two such periods and 5 s.
GATEWAY_GIVE_UP = 2 * max(DTLS_DPD, 10) + 5
DTLS_SCENARIO = {"login": {"users": USERS}, "tunnel": {"dtls": {"offer": True, "dpd": DTLS_DPD}}}


class Ctx(CaseContext):
    def transfers(self):
        t = TransferServer(self.lab)
        self.later(t.stop)
        return t


def wait_restored(lab, before, what, limit=10):
    """The host equal to before, within limit seconds (a teardown runs on its own threads)."""
    end = time.monotonic() + limit
    while True:
        try:
            return expect_snapshot(lab, before, what)
        except Failure:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)


def nft(lab, script):
    subprocess.run(["ip", "netns", "exec", lab.ns("gw"), "nft", "-f", "-"], input=script, text=True, check=True)


def dtls_rules(lab, verdict):
    """Datagrams to and from the gateway's DTLS port: all counted, then verdict
    ("drop", or a random share) on each. A batch the sender hands over as one
    GSO train meets the rule as one: the loss comes in bursts."""
    nft(lab, f"""
table inet velmofault {{
  chain in {{ type filter hook input priority 0; udp dport 443 counter; udp dport 443 {verdict}; }}
  chain out {{ type filter hook output priority 0; udp sport 443 counter; udp sport 443 {verdict}; }}
}}
""")


def clear_rules(lab):
    subprocess.run(["ip", "netns", "exec", lab.ns("gw"), "nft", "delete", "table", "inet", "velmofault"],
                   capture_output=True)


def nft_dropped(lab):
    """{chain: (bytes seen, bytes dropped)} of the rules above."""
    out = run(["ip", "netns", "exec", lab.ns("gw"), "nft", "-j", "list", "table", "inet", "velmofault"]).stdout
    seen = {}
    for item in json.loads(out)["nftables"]:
        rule = item.get("rule")
        if rule:
            n = next(e["counter"]["bytes"] for e in rule["expr"] if "counter" in e)
            seen.setdefault(rule["chain"], []).append(n)
    return {chain: tuple(v) for chain, v in seen.items()}


def drop_note(drops):
    return ", ".join(f"{chain} {d / max(n, 1) * 100:.1f} % of {n / 1024:.0f} KiB" for chain, (n, d) in drops.items())


def counters(gw, name):
    try:
        with open(os.path.join(gw.record, name)) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {}


def log_lines(client, word):
    """The client's log lines that mention word (for failure messages)."""
    try:
        with open(os.path.join(client.home, ".velmo", "log", "logger.log"), errors="replace") as f:
            return "".join(l for l in f if word in l)[-3000:]
    except FileNotFoundError:
        return ""


def process_counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


# ---- cases ----


def case_gateway_kill(ctx):
    """The gateway killed mid-transfer: one connect.error, the host as before; restarted, the next connect works."""
    lab = ctx.lab
    ctx.transfers()
    gw = ctx.gateway(DTLS_SCENARIO)
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    connect_ok(page, lab, 21)
    wait_info(page, tunnel_info(21), 5, "status with the tunnel")
    page.drain()

    killed = {}

    def kill_gateway(got):
        if not killed and got >= 16 * MB:
            gw.proc.kill()
            killed["at"] = time.monotonic()
            killed["bytes"] = got
            raise Failure("stop")

    try:
        download(4096 * MB, limit=60, during=kill_gateway)
    except (Failure, OSError) as e:
        check(killed, f"the transfer failed before the gateway was killed: {e}")
    check(killed, "the transfer ended before the gateway was killed")
    t, m = wait_info(page, lambda m: m["name"] == "connect.error", 10, "connect.error after the kill")
    check(m["payload"] == {"id": -1}, f"connect.error payload {m['payload']}")
    errors = 1 + sum(1 for _, m in infos(page, 5) if m["name"] == "connect.error")
    check(errors == 1, f"{errors} connect.error messages")
    wait_restored(lab, before, "after the gateway was killed")
    print(f"  killed at {killed['bytes'] // MB} MB; connect.error {t - killed['at']:.2f} s later, "
          f"one in {t - killed['at'] + 5:.0f} s; host restored")

    ctx.gateway(DTLS_SCENARIO)
    connect_ok(page, lab, 21)
    took, n = download(64 * MB, limit=60)
    print(f"  restarted gateway: connected, 64 MB intact in {took:.1f} s")
    page.call("disconnect")
    wait_restored(lab, before, "after disconnect")


def case_dtls_blackhole(ctx):
    """The DTLS port black-holed mid-tunnel: the client's packets on TLS within its DTLS give-up time, round trips
    once the gateway gives the path up too; a TCP transfer across it intact."""
    lab = ctx.lab
    ctx.later(lambda: clear_rules(lab))
    ctx.transfers()
    gw = ctx.gateway(DTLS_SCENARIO)
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    connect_ok(page, lab, 22)
    wait_info(page, lambda m: m["payload"].get("DtlsConnected") is True, 15, "DTLS connected")

    state = {}
    seen = {}

    def watch():
        # An echo request every 0.2 s (the download's receiver has nothing to
        # send while it stalls): the first the gateway reads on TLS, and the
        # first answered.
        end = time.monotonic() + GATEWAY_GIVE_UP + 30
        pinger = subprocess.Popen(["ping", "-n", "-q", "-i", "0.2", "-w", str(GATEWAY_GIVE_UP + 30), PRIVATE_HOST],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while time.monotonic() < end and "ping" not in seen:
                now = time.monotonic()
                if "tls" not in seen and counters(gw, "counters.json").get("data_frames_received", 0) > state["tls_in"]:
                    seen["tls"] = now
                if "tls" in seen and ping(PRIVATE_HOST, wait=1):
                    seen["ping"] = time.monotonic()
                time.sleep(0.1)
        finally:
            pinger.kill()
            pinger.wait()

    def black_hole(got):
        if not state and got >= 24 * MB:
            tls = counters(gw, "counters.json")
            state["tls_in"], state["tls_out"] = tls.get("data_frames_received", 0), tls.get("data_frames_sent", 0)
            dtls_rules(lab, "counter drop")
            state["at"] = time.monotonic()
            threading.Thread(target=watch, daemon=True).start()

    took, n = download(160 * MB, limit=GATEWAY_GIVE_UP + 90, during=black_hole)
    check(state, "the transfer ended before the black hole")
    check("tls" in seen, "no packet of the client's on TLS after the black hole")
    check("ping" in seen, "no round trip after the black hole")
    to_tls, round_trip = seen["tls"] - state["at"], seen["ping"] - state["at"]
    check(to_tls <= DTLS_GIVE_UP + 3, f"the client's first packet on TLS {to_tls:.1f} s after the black hole")
    check(round_trip <= GATEWAY_GIVE_UP + 5, f"first round trip {round_trip:.1f} s after the black hole")
    wait_info(page, lambda m: m["payload"].get("DtlsConnected") is False, 10, "DtlsConnected false")
    tls = counters(gw, "counters.json")
    up, down = tls["data_frames_received"] - state["tls_in"], tls["data_frames_sent"] - state["tls_out"]
    check(down > 50000, f"only {down} data frames down on TLS after the black hole")
    check(gw.events("dtls_dead"), "the gateway did not give the DTLS path up")
    drops = nft_dropped(lab)
    check(ping(PRIVATE_HOST, count=3, interval=0.2), "ping on TLS failed")
    print(f"  160 MB intact in {took:.1f} s across the black hole; the client's packets on TLS {to_tls:.1f} s after "
          f"it (its give-up time {DTLS_GIVE_UP} s), round trips from {round_trip:.1f} s (the gateway's "
          f"{GATEWAY_GIVE_UP} s); since then TLS frames {up} up, {down} down; dropped {drop_note(drops)}")
    page.call("disconnect")
    wait_restored(lab, before, "after disconnect")


def case_dtls_loss(ctx):
    """5 % loss each way on the DTLS path: a transfer each way arrives intact, still over DTLS."""
    lab = ctx.lab
    size = int(os.environ.get("FAULTS_LOSS_MB", "200")) * MB
    ctx.later(lambda: clear_rules(lab))
    ctx.transfers()
    gw = ctx.gateway(DTLS_SCENARIO)
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    connect_ok(page, lab, 23)
    wait_info(page, lambda m: m["payload"].get("DtlsConnected") is True, 15, "DTLS connected")
    dtls_rules(lab, "numgen random mod 100 < 5 counter drop")
    time.sleep(0.5)
    start = counters(gw, "dtls_counters.json")
    # The bound only keeps a stuck run finite.
    limit = 60 + size // MB
    down, _ = download(size, limit=limit)
    up, _ = upload(size, limit=limit)
    time.sleep(0.5)  # the counters file follows within 0.2 s
    end = counters(gw, "dtls_counters.json")
    drops = nft_dropped(lab)
    for chain, (n, d) in drops.items():
        check(0.03 < d / max(n, 1) < 0.07, f"{chain}: {d} of {n} bytes dropped, not about 5 %")
    dtls_in = end.get("bytesIn", 0) - start.get("bytesIn", 0)
    dtls_out = end.get("bytesOut", 0) - start.get("bytesOut", 0)
    check(dtls_in > size and dtls_out > size,
          f"the transfers did not go over DTLS: {dtls_in} bytes in, {dtls_out} out; gateway "
          f"{[e for e in gw.events() if e['event'].startswith('dtls')]}; client:\n{log_lines(c, 'dtls')}")
    wait_info(page, lambda m: m["payload"].get("DtlsConnected") is True, 5, "DTLS still connected")
    print(f"  {size // MB} MB down in {down:.1f} s ({size / MB / down:.0f} MB/s), {size // MB} MB up in {up:.1f} s "
          f"({size / MB / up:.0f} MB/s), SHA-256 equal both ways, over DTLS ({dtls_in // MB} MB in, "
          f"{dtls_out // MB} MB out); dropped {drop_note(drops)}")
    page.call("disconnect")
    wait_restored(lab, before, "after disconnect")


def change_address(new):
    """The client's address moves within the lab subnet (the default route goes with the old one, and comes back)."""
    shown = run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout
    for addr in re.findall(r"inet (\S+)", shown):
        run(["ip", "addr", "del", addr, "dev", "eth0"])
    run(["ip", "addr", "add", f"{new}/24", "dev", "eth0"])
    run(["ip", "route", "replace", "default", "via", "198.18.1.1", "dev", "eth0"])


def normalized(routes, address, tun):
    """Routes with the local address, the tunnel's device and its pool address as names."""
    routes = re.sub(rf"{re.escape(address)}\b", "LOCAL", routes)
    return re.sub(r"198\.18\.100\.\d+\b", "POOL", re.sub(rf"\b{re.escape(tun)}\b", "TUN", routes))


def case_address_churn(ctx):
    """The client's address changes 20 times: one reconnect each, the same routes each time, no thread or descriptor growth."""
    lab = ctx.lab
    gw = ctx.gateway(DTLS_SCENARIO)
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    connect_ok(page, lab, 24)
    wait_info(page, tunnel_info(24), 5, "status with the tunnel")
    up = host_snapshot(lab)
    shape = normalized(up["routes"], "198.18.1.2", up["tun"][0])
    counts, took = [], []
    address = "198.18.1.2"
    for i in range(20):
        address = f"198.18.1.{30 + i}"
        change_address(address)
        t = time.monotonic()
        wait_until(lambda: len(gw.events("tunnel_up")) >= i + 2, 30, what=f"change {i + 1}: a new tunnel")

        def settled():
            s = host_snapshot(lab)
            same = len(s["tun"]) == 1 and normalized(s["routes"], address, s["tun"][0]) == shape
            return s if same and s["resolv"] == up["resolv"] else None

        try:
            wait_until(settled, 10, what=f"change {i + 1}: one tunnel with the first one's routes and DNS")
        except Failure:
            now = host_snapshot(lab)
            raise Failure(f"change {i + 1}: tun {now['tun']}, resolv.conf {now['resolv']!r}, routes (the first "
                          f"tunnel's, then now):\n{up['routes']}\n{now['routes']}")
        check(ping(PRIVATE_HOST, wait=2), f"change {i + 1}: ping over the new tunnel failed")
        # Once the old tunnel's teardown has had its time, nothing of the new one's is undone.
        now = host_snapshot(lab)
        check(len(now["tun"]) == 1 and normalized(now["routes"], address, now["tun"][0]) == shape and
              now["resolv"] == up["resolv"], f"change {i + 1}: the new tunnel's host changes went: {now}")
        took.append(time.monotonic() - t)
        counts.append(process_counts(c.proc.pid))
    wait_info(page, lambda m: tunnel_info(24)(m) and m["payload"].get("LocalAddress") == address, 5,
              f"status of the tunnel from {address}")
    time.sleep(2)
    tunnels = len(gw.events("tunnel_up"))
    check(tunnels == 21, f"{tunnels} tunnels for 20 changes")
    errors = [m for _, m in page.drain() if m["name"] in ("connect.error", "server_err")]
    check(not errors, f"lost tunnels reported: {errors}")
    # Counted after the second change, once every lazily made thread exists;
    # an old tunnel's last threads may still be ending, so the count gets a
    # few seconds to come down.
    t0, f0 = counts[1]
    end = time.monotonic() + 5
    t1, f1 = process_counts(c.proc.pid)
    while (t1 > t0 or f1 > f0) and time.monotonic() < end:
        time.sleep(0.2)
        t1, f1 = process_counts(c.proc.pid)
    check(t1 <= t0 and f1 <= f0, f"threads {t0} → {t1}, descriptors {f0} → {f1} over 18 changes")
    print(f"  20 changes, 21 tunnels, each up and pinged {min(took):.1f}-{max(took):.1f} s after the change; "
          f"threads {counts[0][0]}/{t0} → {t1}, descriptors {counts[0][1]}/{f0} → {f1} "
          f"(after the first/second change → the last)")
    page.call("disconnect")
    moved = {**before, "routes": re.sub(r"198\.18\.1\.2\b", address, before["routes"])}
    wait_restored(lab, moved, "after disconnect")


def case_sigkill(ctx):
    """SIGKILL at random moments of connect and disconnect, 20 times: the next start restores the host each time."""
    lab = ctx.lab
    ctx.gateway(DTLS_SCENARIO)
    before = host_snapshot(lab)
    home = os.path.join(lab.state, "velmo-home-kill")
    os.makedirs(home, mode=0o700, exist_ok=True)
    seed = int(os.environ.get("FAULTS_SEED", str(random.getrandbits(32))))  # FAULTS_SEED replays a run
    rng = random.Random(seed)

    # How long each takes here, to spread the kills over it.
    c = ctx.client(home=home)
    page = ctx.page(c)
    t = time.monotonic()
    connect_ok(page, lab, 25)
    connect_s = time.monotonic() - t
    t = time.monotonic()
    page.call("disconnect")
    disconnect_s = time.monotonic() - t
    wait_restored(lab, before, "after the first disconnect")
    moments = []
    for i in range(20):
        if i % 2 == 0:
            when = rng.uniform(0, connect_s * 1.2)
            page.send("connect", gateway_record(lab, 25))
        else:
            connect_ok(page, lab, 25)
            when = rng.uniform(0, disconnect_s * 1.2)
            page.send("disconnect")
        time.sleep(when)
        c.proc.send_signal(signal.SIGKILL)
        c.proc.wait(10)
        moments.append(f"{'connect' if i % 2 == 0 else 'disconnect'}+{when * 1000:.0f}ms")
        c = ctx.client(home=home)
        page = ctx.page(c)
        wait_restored(lab, before, f"kill {i + 1} ({moments[-1]}, FAULTS_SEED={seed}): after the next start",
                      limit=10)
        journal = os.path.join(home, ".velmo", "hostnet.journal")
        check(not os.path.exists(journal), f"kill {i + 1} ({moments[-1]}, FAULTS_SEED={seed}): journal left after "
              f"the restore: {open(journal, errors='replace').read() if os.path.exists(journal) else ''}\n"
              f"{log_lines(c, 'journal')}{log_lines(c, 'restor')}")
    connect_ok(page, lab, 25)
    check(ping(PRIVATE_HOST, count=2, interval=0.2), "ping after the last restart failed")
    page.call("disconnect")
    wait_restored(lab, before, "after the last disconnect")
    print(f"  connect {connect_s * 1000:.0f} ms, disconnect {disconnect_s * 1000:.0f} ms here; "
          f"killed at {', '.join(moments)}; host restored by each next start (FAULTS_SEED={seed})")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def home_address(lab):
    if "198.18.1.2/" not in run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout:
        change_address("198.18.1.2")


def inside(build, names):
    return run_cases(Lab(os.environ["VELMO_LAB"]), build, names, CASES, home_address, context=Ctx)


def main():
    return run_cases_in_lab(__file__, CASES, inside, "fault", "vf", "VELMO_FAULTS_INSIDE",
                            env={"VELMO_IPINFO_URL": os.environ.get("VELMO_IPINFO_URL", DEAD_IPINFO_URL)})


if __name__ == "__main__":
    sys.exit(main())
