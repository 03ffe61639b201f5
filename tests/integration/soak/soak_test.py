#!/usr/bin/env python3
"""The soak: one velmo process, driven over its bridge as the page drives it,
through connect, transfer, disconnect and reconnect cycles against the lab
gateway. After every 10 cycles it prints the process's descriptors, threads,
RSS and payload-pool records, and it fails on growth.

    soak_test.py BUILD_DIR short   SOAK_CYCLES cycles (default 50): fails when
                                   descriptors or threads grow
    soak_test.py BUILD_DIR long    SOAK_MINUTES minutes (default 30): fails when
                                   descriptors, threads, pool records or RSS grow

A cycle: connect, a download and an upload checked with SHA-256, a ping,
disconnect, the host byte-equal to before. Every 10th cycle the local
address moves under the live tunnel (the client reconnects by itself) and
the page is reloaded (a new bridge connection). Each run brings a lab
instance "vs<pid>" of its own up and down. Needs root.
"""

import os
import re
import sys
import time

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
sys.path.insert(0, os.path.join(here, "..", "faults"))
from velmo_e2e import (DEAD_IPINFO_URL, PRIVATE_HOST, Client, Failure, Gateway, Lab, check,  # noqa: E402
                       expect_snapshot, gateway_record, host_snapshot, ping, run, run_cases_in_lab, wait_until)
from transfer import TransferServer, download, upload  # noqa: E402

USERS = {"alice": "s3cret"}
SCENARIO = {"login": {"users": USERS}, "tunnel": {"dtls": {"offer": True}}}
MB = 1 << 20
ADDRESSES = ("198.18.1.2", "198.18.1.3")
# Above the baseline taken after the first 10 cycles, what the long run
# still calls noise: allocator arenas settle over minutes.
RSS_SLACK_KB = 16 * 1024


def change_address(old, new):
    run(["ip", "addr", "del", f"{old}/24", "dev", "eth0"])
    run(["ip", "addr", "add", f"{new}/24", "dev", "eth0"])
    run(["ip", "route", "replace", "default", "via", "198.18.1.1", "dev", "eth0"])


def sample(client):
    pid = client.proc.pid
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    pool = None
    try:
        with open(os.path.join(client.home, ".velmo", "log", "logger.log"), errors="replace") as f:
            for line in f:
                if "tunnel record freed" in line:
                    m = re.search(r'"pool_records":(\d+),"pool_idle":(\d+)', line)
                    if m:
                        pool = (int(m.group(1)), int(m.group(2)))
    except FileNotFoundError:
        pass
    return {"threads": len(os.listdir(f"/proc/{pid}/task")), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "rss_kb": rss, "pool": pool}


def settled(client, base, limit=5):
    """A sample once threads and descriptors are back to base (a teardown's
    threads end on their own), or the last one after limit seconds."""
    end = time.monotonic() + limit
    while True:
        s = sample(client)
        if (s["threads"] <= base["threads"] and s["fds"] <= base["fds"]) or time.monotonic() > end:
            return s
        time.sleep(0.2)


def line(cycle, s, elapsed):
    pool = f"{s['pool'][0]} made, {s['pool'][1]} idle" if s["pool"] else "none yet"
    return (f"  cycle {cycle:5d}  {elapsed:7.0f} s  descriptors {s['fds']:3d}  threads {s['threads']:3d}  "
            f"RSS {s['rss_kb'] / 1024:6.1f} MiB  pool records {pool}")


def soak(lab, build, cycles=None, minutes=None):
    strict = minutes is not None
    size = (8 if strict else 1) * MB
    cleanups = []
    c = None
    try:
        t = TransferServer(lab)
        cleanups.append(t.stop)
        gw = Gateway(lab, SCENARIO, build)
        cleanups.append(gw.stop)
        before = host_snapshot(lab)
        c = Client(lab, build)
        cleanups.append(c.cleanup)
        page = c.page_socket()
        address = ADDRESSES[0]
        start = time.monotonic()
        deadline = start + minutes * 60 if strict else None
        base = first = None
        cycle = 0
        moved = 0
        while (cycle < cycles) if cycles is not None else (time.monotonic() < deadline):
            cycle += 1
            a = page.call("connect", gateway_record(lab, 31), limit=40)
            check(a["name"] == "connect.callback" and a["payload"]["code"] == 200, f"cycle {cycle}: connect {a}")
            download(size, limit=60)
            upload(size, limit=60)
            if cycle % 10 == 5:
                # The address moves under the tunnel: the client brings a new one up by itself.
                tunnels = len(gw.events("tunnel_up"))
                new = ADDRESSES[(ADDRESSES.index(address) + 1) % 2]
                change_address(address, new)
                address = new
                moved += 1
                wait_until(lambda: len(gw.events("tunnel_up")) == tunnels + 1, 30,
                           what=f"cycle {cycle}: the tunnel from {address}")
                wait_until(lambda: ping(PRIVATE_HOST, wait=1), 15, step=0.2,
                           what=f"cycle {cycle}: ping over the new tunnel")
            check(ping(PRIVATE_HOST, wait=2), f"cycle {cycle}: ping across the tunnel failed")
            a = page.call("disconnect", limit=30)
            check(a["name"] == "disconnect.callback" and a["payload"]["code"] == 200, f"cycle {cycle}: disconnect {a}")
            want = {**before, "routes": re.sub(r"198\.18\.1\.2\b", address, before["routes"])}
            wait_until(lambda: _restored(lab, want), 10, step=0.1, what=f"cycle {cycle}: host restored")
            page.drain()
            if cycle % 10 == 0:
                page.close()
                page = c.page_socket()  # the page reloaded
                s = settled(c, base) if base else sample(c)
                if base is None:
                    base = first = s
                print(line(cycle, s, time.monotonic() - start), flush=True)
                check(s["fds"] <= base["fds"], f"cycle {cycle}: descriptors grew {base['fds']} → {s['fds']}")
                check(s["threads"] <= base["threads"], f"cycle {cycle}: threads grew {base['threads']} → {s['threads']}")
                if strict and s["pool"] and base["pool"]:
                    check(s["pool"][0] <= base["pool"][0] + 1024,
                          f"cycle {cycle}: pool records grew {base['pool'][0]} → {s['pool'][0]}")
        page.close()
        check(base is not None, f"only {cycle} cycles: no sample")
        end = settled(c, base)
        check(end["fds"] <= base["fds"] and end["threads"] <= base["threads"],
              f"growth over the run: {base} → {end}")
        if strict:
            check(end["rss_kb"] <= base["rss_kb"] + RSS_SLACK_KB, f"RSS grew {base['rss_kb']} → {end['rss_kb']} KiB")
        check("Sanitizer" not in c.output(), f"velmo reported:\n{c.output()[-8000:]}")
        elapsed = time.monotonic() - start
        print(f"  {cycle} cycles ({moved} with an address change) in {elapsed:.0f} s, {2 * size // MB} MB each; "
              f"after 10 cycles → the end: descriptors {first['fds']} → {end['fds']}, threads {first['threads']} → "
              f"{end['threads']}, RSS {first['rss_kb'] / 1024:.1f} → {end['rss_kb'] / 1024:.1f} MiB, pool records "
              f"{first['pool']} → {end['pool']} (made, idle)")
    except Exception:
        if c is not None:
            print(f"--- velmo output ---\n{c.output()[-4000:]}")
        raise
    finally:
        for fn in reversed(cleanups):
            try:
                fn()
            except Exception as e:
                print(f"cleanup: {e}", file=sys.stderr)
        if "198.18.1.2/" not in run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout:
            change_address(ADDRESSES[1], ADDRESSES[0])


def _restored(lab, want):
    try:
        expect_snapshot(lab, want, "restored")
        return True
    except Failure:
        return False


def inside(build, names):
    lab = Lab(os.environ["VELMO_LAB"])
    failed = 0
    for name in names:
        start = time.monotonic()
        try:
            if name == "short":
                soak(lab, build, cycles=int(os.environ.get("SOAK_CYCLES", "50")))
            else:
                soak(lab, build, minutes=float(os.environ.get("SOAK_MINUTES", "30")))
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)")
        except Exception as e:
            failed += 1
            print(f"FAIL {name}: {e}")
    return 1 if failed else 0


def main():
    return run_cases_in_lab(__file__, {"short": None, "long": None}, inside, "soak", "vs", "VELMO_SOAK_INSIDE",
                            env={"VELMO_IPINFO_URL": os.environ.get("VELMO_IPINFO_URL", DEAD_IPINFO_URL)})


if __name__ == "__main__":
    sys.exit(main())
