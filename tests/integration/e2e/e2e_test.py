#!/usr/bin/env python3
"""End-to-end cases: the real velmo process, its bridge WebSocket spoken as a
page speaks it, the lab gateway, and the client namespace's real routes and
resolv.conf.

    e2e_test.py BUILD_DIR CASE...

Brings a lab instance "ve<pid>" up, re-runs itself inside <inst>-client (so
127.0.0.1 is the client's loopback and `ip route` its table), runs the cases
and takes the instance down again whatever happens. Needs root.
"""

import json
import re
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmo_e2e import (DEAD_IPINFO_URL, PRIVATE_HOST, UNUSED_GATEWAY, Failure, run_cases_in_lab,  # noqa: E402
                       HandshakeRefused, Lab, SilentGateway, check, connect_ok, expect_snapshot, run_cases, gateway_record,
                       host_snapshot, infos, ping, rss, run, tunnel_info, wait_info, wait_until)

USERS = {"alice": "s3cret"}
# DTLS offered, split include of the private network, DNS and a domain.
DTLS_SCENARIO = {"login": {"users": USERS}, "tunnel": {"dtls": {"offer": True}}}
TLS_SCENARIO = {"login": {"users": USERS}}
# Secrets and internals that must never reach the page.
HIDDEN_FIELDS = ("DTLSId", "Sess", "PayloadIn", "PayloadOutTLS", "PayloadOutDTLS", "PreMasterSecret",
                 "SessionToken", "CloseChan")


# ---- cases ----


def case_connect(ctx):
    """Connect, status once a second, ping, connect again, disconnect."""
    lab = ctx.lab
    gw = ctx.gateway(DTLS_SCENARIO)
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)

    connect_ok(page, lab, 7)
    check(ping(PRIVATE_HOST, count=3, interval=0.2), "ping across the tunnel failed")
    up = host_snapshot(lab)
    check(len(up["tun"]) == 1, f"one tun device expected: {up['tun']}")
    check(b"198.19.0.53" in up["resolv"], f"tunnel DNS not in resolv.conf: {up['resolv']!r}")

    # About once a second: count the messages of a few seconds.
    page.drain()
    seen = [m for _, m in infos(page, 5.5) if m["name"] == "connect.info"]
    check(3 <= len(seen) <= 8, f"{len(seen)} connect.info in 5.5 s")
    for m in seen:
        p = m["payload"]
        check(p["id"] == 7, f"connect.info id {p['id']}")
        for key in ("connect_time", "Stat", "DtlsConnected", "VPNAddress"):
            check(key in p, f"connect.info lacks {key}: {sorted(p)}")
        check(set(p["Stat"]) >= {"bytesSent", "bytesReceived"}, f"Stat {p['Stat']}")
        for key in HIDDEN_FIELDS:
            check(key not in p, f"connect.info carries {key}")
    check(seen[-1]["payload"]["Stat"]["bytesSent"] > 0, "no bytes counted")
    wait_info(page, lambda m: m["payload"].get("DtlsConnected") is True, 10, "DTLS connected")

    # Connected: a second connect leaves the tunnel alone.
    a = page.call("connect", gateway_record(lab, 7))
    check(a["name"] == "connect.callback" and a["payload"] == {"code": 0, "msg": "connected", "data": None},
          f"connect while connected answered {a}")
    check(len(gw.events("tunnel_up")) == 1 and len(gw.events("connection")) == 1,
          f"gateway saw {gw.events()}")
    again = host_snapshot(lab)
    check(again == up, f"second connect changed the host:\n{up}\n{again}")
    check(ping(PRIVATE_HOST), "ping after the second connect failed")

    a = page.call("init")
    check(a["payload"] == {"code": 200, "msg": "", "data": 7}, f"init answered {a}")

    a = page.call("disconnect")
    check(a["name"] == "disconnect.callback" and a["payload"] == {"code": 200, "msg": "", "data": None},
          f"disconnect answered {a}")
    expect_snapshot(lab, before, "after disconnect")
    # The user's disconnect tells the gateway, which frees the session at once.
    wait_until(lambda: gw.events("client_disconnect"), 5, what="the gateway hearing the disconnect frame")
    check(not ping(PRIVATE_HOST, wait=1), "private host reachable after disconnect")
    page.drain()
    wait_info(page, lambda m: m["name"] == "connect.info" and m["payload"] == {"id": 0}, 3, "id 0 after disconnect")

    # A network change after a disconnect triggers nothing.
    change_address(lab, "198.18.1.2", "198.18.1.3")
    rest = infos(page, 5)
    check(all(m["payload"] == {"id": 0} for _, m in rest), f"after the change: {[m for _, m in rest]}")
    check(len(gw.events("connection")) == 1, f"a connection after disconnect: {gw.events('connection')}")
    check(host_snapshot(lab)["tun"] == [], "a tunnel came back")


def case_failures(ctx):
    """Failed connects answer "error", leave the host alone; a bare connect retries the stored record."""
    lab = ctx.lab
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    cases = [
        # (what, record overrides, gateway running, the kinds the window may name)
        ("nothing listens", {}, False, {"gateway_unreachable"}),
        ("unreachable gateway", {"host_port": UNUSED_GATEWAY}, False, {"gateway_unreachable", "timeout"}),
        ("certificate URL answers 404", {"p12": "missing.p12"}, True, {"other"}),
        ("wrong password", {"password": "wrong"}, True, {"login_refused"}),
    ]
    gw = None
    for what, over, gateway_up, kinds in cases:
        if gateway_up and gw is None:
            gw = ctx.gateway(TLS_SCENARIO)
        a = page.call("connect", gateway_record(lab, 9, **over), limit=40)
        check(a["name"] == "error", f"{what}: answered {a}")
        p = a["payload"]
        # The raw text stays the message; the kind is what the window words.
        check(p["code"] == 0 and isinstance(p["msg"], str) and p["msg"] and isinstance(p["data"], dict)
              and p["data"].get("kind") in kinds, f"{what}: answered {p}")
        print(f"  {what}: error {p['msg']!r} ({p['data']['kind']})")
        expect_snapshot(lab, before, what)
    check("Login failed" in p["msg"], f"wrong password: {p['msg']!r}")

    # The stored record is the last one sent (wrong password): a bare
    # connect sends it again.
    def logins():
        return [r for r in gw.requests() if r.get("doc_type") == "init"]

    tried = len(logins())
    a = page.call("connect")
    check(a["name"] == "error" and "Login failed" in a["payload"]["msg"], f"bare connect answered {a}")
    check(len(logins()) == tried + 1, f"bare connect did not retry the stored record: {gw.requests()}")

    # A bare connect after a failure against a gateway that was not there yet
    # succeeds with the stored record once it is.
    gw.stop()
    a = page.call("connect", gateway_record(lab, 11))
    check(a["name"] == "error", f"connect with no gateway answered {a}")
    ctx.gateway(TLS_SCENARIO)
    a = page.call("connect", limit=40)
    check(a["name"] == "connect.callback" and a["payload"]["code"] == 200 and a["payload"]["data"]["id"] == 11,
          f"bare connect answered {a}")
    check(ping(PRIVATE_HOST), "ping after the retried connect failed")
    page.call("disconnect")
    expect_snapshot(lab, before, "after disconnect")

    # A failed connect after a good one reports no lost tunnel: there was none.
    a = page.call("connect", gateway_record(lab, 12, password="wrong"))
    check(a["name"] == "error", f"wrong password answered {a}")
    page.drain()
    rest = infos(page, 3)
    check(all(m["name"] == "connect.info" and m["payload"] == {"id": 0} for _, m in rest),
          f"after a failed connect: {[m for _, m in rest]}")


def change_address(lab, old, new):
    """The client's address moves within the lab subnet; the default route follows."""
    run(["ip", "addr", "del", f"{old}/24", "dev", "eth0"])
    run(["ip", "addr", "add", f"{new}/24", "dev", "eth0"])
    run(["ip", "route", "replace", "default", "via", "198.18.1.1", "dev", "eth0"])


def reset_address(lab):
    """The lab's own client address again, for the next case."""
    shown = run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout
    if "198.18.1.2/24" not in shown:
        for addr in re.findall(r"inet (\S+)", shown):
            run(["ip", "addr", "del", addr, "dev", "eth0"])
        run(["ip", "addr", "add", "198.18.1.2/24", "dev", "eth0"])
        run(["ip", "route", "replace", "default", "via", "198.18.1.1", "dev", "eth0"])


def case_drop(ctx):
    """The gateway drops the tunnel: one connect.error, then id 0; reconnection only after an address change."""
    lab = ctx.lab
    gw = ctx.gateway({"login": {"users": USERS}, "data": {"drop_after_frames": 40}})
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    connect_ok(page, lab, 5)
    wait_info(page, tunnel_info(5), 5, "status with the tunnel")

    # 50 pings cross the 40-frame mark; the gateway closes the connection.
    page.drain()
    flood = subprocess.Popen(["ping", "-n", "-q", "-c", "50", "-i", "0.02", "-W", "1", PRIVATE_HOST],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx.later(flood.kill)
    wait_until(lambda: gw.events("tunnel_end"), 10, step=0.01, what="gateway drops the tunnel")
    dropped = time.monotonic()
    # The window is told once, just before connect.error, which gateway ended and why.
    _, ended = wait_info(page, lambda m: m["name"] in ("tunnel.ended", "connect.error"), 5, "tunnel.ended")
    check(ended["name"] == "tunnel.ended", f"{ended['name']} came before tunnel.ended")
    e = ended["payload"]
    check(e["gateway"] == "lab" and e["reconnect"] is False and e["kind"] == "gateway_unreachable" and e["reason"],
          f"tunnel.ended payload {e}")
    print(f"  tunnel.ended: {e}")
    t, m = wait_info(page, lambda m: m["name"] == "connect.error", 5, "connect.error")
    check(m["payload"] == {"id": -1}, f"connect.error payload {m['payload']}")
    # "Within about 1 s": the loop's period, with room for a busy machine.
    check(t - dropped < 3, f"connect.error {t - dropped:.1f} s after the drop")
    print(f"  connect.error {t - dropped:.2f} s after the gateway dropped the tunnel")

    # From then on id 0 alone, no reconnection while the address stays.
    rest = infos(page, 5)
    check(rest, "no status after the drop")
    check(all(m["name"] == "connect.info" and m["payload"] == {"id": 0} for _, m in rest),
          f"after the drop: {[m for _, m in rest]}")
    check(len(gw.events("connection")) == 1, "the client reconnected without a network change")
    expect_snapshot(lab, before, "after the drop")

    # The address changes: the client reconnects by itself.
    change_address(lab, "198.18.1.2", "198.18.1.3")
    moved = {**before, "routes": re.sub(r"198\.18\.1\.2\b", "198.18.1.3", before["routes"])}
    wait_info(page, tunnel_info(5), 20, "tunnel back after the address change")
    check(len(gw.events("tunnel_up")) == 2, f"gateway tunnels: {gw.events('tunnel_up')}")
    check(ping(PRIVATE_HOST, count=3, interval=0.2), "ping over the reconnected tunnel failed")
    check(sum(1 for _, m in page.drain() if m["name"] == "connect.error") == 0, "a second connect.error")

    # A tunnel the client restored by itself is not the user's "online" one:
    # no connect.error for its loss, but the window is told it ended.
    gw.stop()
    _, ended = wait_info(page, lambda m: m["name"] == "tunnel.ended" or m["payload"] == {"id": 0}, 10,
                         "tunnel.ended once the gateway is gone")
    check(ended["name"] == "tunnel.ended" and ended["payload"]["reconnect"] is False,
          f"the restored tunnel's end: {ended}")
    print(f"  tunnel.ended: {ended['payload']}")
    wait_info(page, lambda m: m["payload"] == {"id": 0}, 10, "id 0 once the gateway is gone")
    rest = infos(page, 3)
    check(all(m["payload"] == {"id": 0} for _, m in rest), f"after the second loss: {[m for _, m in rest]}")
    expect_snapshot(lab, moved, "after the second loss")

    # With the gateway gone, the next reconnection fails in all its steps: one server_err.
    change_address(lab, "198.18.1.3", "198.18.1.4")
    moved = {**before, "routes": re.sub(r"198\.18\.1\.2\b", "198.18.1.4", before["routes"])}
    _, ended = wait_info(page, lambda m: m["name"] in ("tunnel.ended", "server_err"), 20, "tunnel.ended")
    check(ended["name"] == "tunnel.ended", f"{ended['name']} came before tunnel.ended")
    e = ended["payload"]
    check(e["gateway"] == "lab" and e["reconnect"] is True and e["kind"] in ("gateway_unreachable", "timeout"),
          f"tunnel.ended payload of the failed reconnection {e}")
    print(f"  tunnel.ended: {e}")
    wait_info(page, lambda m: m["name"] == "server_err", 5, "server_err")
    rest = infos(page, 3)
    check(not [m for _, m in rest if m["name"] == "tunnel.ended"], f"a second tunnel.ended: {rest}")
    check(all(m["payload"] == {"id": 0} for _, m in rest), f"after server_err: {[m for _, m in rest]}")
    expect_snapshot(lab, moved, "after the failed reconnection")


def case_bridge(ctx):
    """Handshake rules, a frame that is not JSON, window messages, the file server's folder."""
    lab = ctx.lab
    # A copy of the client in a folder of its own: it restores its front-end
    # beside itself, and files planted around that folder must stay unserved.
    d = tempfile.mkdtemp(prefix="velmo-app-")
    ctx.later(lambda: shutil.rmtree(d, ignore_errors=True))
    shutil.copy2(os.path.join(ctx.build, "velmo"), os.path.join(d, "velmo"))
    c = ctx.client(binary=os.path.join(d, "velmo"))
    app = os.path.join(d, "resources", "app")
    check(os.path.isfile(os.path.join(app, "index.html")), "the front-end was not restored beside the client")
    secret = "outside-the-app-folder"
    for where in ("resources/secret.txt", "secret.txt"):
        with open(os.path.join(d, where), "w") as f:
            f.write(secret)

    for what, kw in [("wrong token", {"token": "0" * 64}), ("no token", {"token": ""}),
                     ("foreign Origin", {"origin": "http://evil.example"}),
                     ("Origin of another port", {"origin": f"http://127.0.0.1:{c.file_port + 1}"}),
                     ("another path", {"path": "/other"})]:
        try:
            c.page_socket(**kw).close()
            raise Failure(f"{what}: handshake admitted")
        except HandshakeRefused as e:
            check(e.status in (403, 404), f"{what}: HTTP {e.status}")
    page = ctx.page(c, origin=f"http://127.0.0.1:{c.file_port}")
    tool = ctx.page(c)  # no Origin: a local tool

    page.send_frame(0x1, b"this is not json {")
    t, m = wait_until(lambda: page.next_event(0.2), 5, what="answer to a frame that is not JSON")
    check(m["name"] == "error", f"not JSON answered {m}")
    a = page.call("init")
    check(a["name"] == "init.callback" and a["payload"]["code"] == 200, f"page unusable after bad frame: {a}")

    table = [
        ("hide", None, "hide.callback", ""),
        ("mini", None, "mini.callback", ""),
        ("no.such.message", {"x": 1}, "no.such.message.callback", {"code": 200, "msg": "", "data": None}),
        ("setting.get", {"key": "lang"}, "setting.get.callback", {"code": 200, "msg": "ok", "data": "zh-CN"}),
        ("loglist", None, "error", None),
    ]
    for name, payload, want_name, want in table:
        a = tool.call(name, payload)
        check(a["name"] == want_name, f"{name}: answered {a}")
        if want is not None:
            check(a["payload"] == want, f"{name}: payload {a['payload']!r}")
    a = tool.call("deviceInfo", limit=20)
    check(a["payload"]["code"] == 200 and a["payload"]["data"]["login_location"] == "", f"deviceInfo {a}")
    check(a["payload"]["data"]["user_ip"] == "198.18.1.2", f"deviceInfo {a}")

    def get(raw_path):
        r = subprocess.run(["curl", "-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code}",
                            f"http://127.0.0.1:{c.file_port}{raw_path}"], capture_output=True, text=True, timeout=10)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body

    with open(os.path.join(app, "index.html")) as f:
        index = f.read()
    code, body = get("/")
    check(code == 200 and body == index, f"/ answered {code} without the restored index.html")
    nested = next(os.path.relpath(os.path.join(root, n), app) for root, _, names in os.walk(app) for n in sorted(names)
                  if root != app and n.endswith((".js", ".css", ".svg")))
    with open(os.path.join(app, nested), "rb") as f:
        want = f.read()
    r = subprocess.run(["curl", "-s", "-o", "-", f"http://127.0.0.1:{c.file_port}/{nested}"], capture_output=True,
                       timeout=10)
    check(r.returncode == 0 and r.stdout == want, f"/{nested} not served as restored")
    for path in ["/../secret.txt", "/../../secret.txt", "/static/../../secret.txt", "/%2e%2e/secret.txt",
                 "/%2E%2E/%2e%2e/secret.txt", "/..%2fsecret.txt", "/..%2f..%2fsecret.txt", "/%2e%2e%2fsecret.txt",
                 "/static/%2e%2e%2f%2e%2e%2fsecret.txt", "/..%5csecret.txt", "/%252e%252e/secret.txt",
                 "/.%2e/secret.txt", "/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", "/../../../../etc/passwd",
                 "//etc/passwd"]:
        code, body = get(path)
        check(secret not in body and "root:" not in body, f"{path}: served a file outside resources/app")
        check(code != 200, f"{path}: answered 200")


def case_sigterm(ctx):
    """SIGTERM, or the page's "close", while connected: host restored, exit 0."""
    lab = ctx.lab
    ctx.gateway(DTLS_SCENARIO)
    before = host_snapshot(lab)
    for how in ("SIGTERM", "close"):
        c = ctx.client()
        page = ctx.page(c)
        connect_ok(page, lab, 3)
        check(ping(PRIVATE_HOST), "ping across the tunnel failed")
        check(host_snapshot(lab)["tun"], "no tunnel")
        if how == "close":
            a = page.call("close")
            check(a["name"] == "close.callback" and a["payload"] == "", f"close answered {a}")
            rc = c.proc.wait(15)
        else:
            rc = c.terminate(15)
        check(rc == 0, f"velmo exited {rc} after {how}")
        expect_snapshot(lab, before, f"after {how}")
        check(not os.path.exists(os.path.join(c.home, ".velmo", "bridge.json")), "bridge.json left behind")
        check(not os.path.exists(os.path.join(c.home, ".velmo", "hostnet.journal")), "journal left behind")


def case_cancel(ctx):
    """"disconnect" and "close" during a connect to a gateway that never answers the login."""
    lab = ctx.lab
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    # A connect and a disconnect first: the loop then believes the user online.
    gw = ctx.gateway(TLS_SCENARIO)
    connect_ok(page, lab, 4)
    page.call("disconnect")
    gw.stop()

    for delay, closing in ((0, "disconnect"), (3, "disconnect"), (0, "close")):
        silent = SilentGateway(lab, handshake_delay=delay)
        try:
            page.drain()
            cid = page.send("connect", gateway_record(lab, 4))
            if delay:
                silent.wait_line("connection", 15)  # the TLS handshake is under way
                time.sleep(1)
            else:
                silent.wait_line("handshake", 15)
                # The login waits for its answer; the loop must not judge it a lost tunnel.
                rest = infos(page, 3)
                check(not [m for _, m in rest if m["name"] == "connect.error"],
                      f"connect.error during a connect: {[m for _, m in rest]}")
                check(cid not in page.answers, "the connect answered while the gateway is silent")
            start = time.monotonic()
            a = page.call(closing, limit=10)
            took = time.monotonic() - start
            check(a["name"] == f"{closing}.callback", f"{closing} answered {a}")
            check(took < 2, f"{closing} took {took:.1f} s")
            print(f"  {closing} answered in {took * 1000:.0f} ms during a silent "
                  f"{'TLS handshake' if delay else 'login'}")
            if closing == "disconnect":
                a = page.answer(cid, limit=delay + 5)
                failed = time.monotonic() - start
                check(a["name"] == "error" and a["payload"]["code"] == 0 and a["payload"]["msg"],
                      f"cancelled connect answered {a}")
                print(f"  the connect then failed after {failed:.1f} s: {a['payload']['msg']!r}")
                expect_snapshot(lab, before, "after disconnect during connect")
                silent.wait_line("closed", delay + 5)
                silent.lines.clear()
                # Cancelled by the user: no lost tunnel reported, and a network
                # change afterwards tries nothing.
                if delay:
                    address = "198.18.1.3"
                    change_address(lab, "198.18.1.2", address)
                    before = {**before, "routes": re.sub(r"198\.18\.1\.2\b", address, before["routes"])}
                rest = infos(page, 4)
                check(all(m["name"] == "connect.info" and m["payload"] == {"id": 0} for _, m in rest),
                      f"after the cancelled connect: {[m for _, m in rest]}")
                check(not any(l.startswith("connection") for l in silent.lines),
                      f"the gateway was called again: {silent.lines}")
            else:
                rc = c.proc.wait(10)
                check(rc == 0, f"velmo exited {rc} after close")
                check("error initauth" in c.output(), "the connect did not fail")
                expect_snapshot(lab, before, "after close during connect")
                silent.wait_line("closed", 5)
        finally:
            silent.stop()


def case_move(ctx):
    """The local address changes under a live tunnel: a fresh tunnel replaces it."""
    lab = ctx.lab
    gw = ctx.gateway(TLS_SCENARIO)
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    connect_ok(page, lab, 6)
    check(ping(PRIVATE_HOST), "ping across the tunnel failed")
    page.drain()
    change_address(lab, "198.18.1.2", "198.18.1.3")
    moved = {**before, "routes": re.sub(r"198\.18\.1\.2\b", "198.18.1.3", before["routes"])}
    wait_until(lambda: len(gw.events("tunnel_up")) == 2, 20, what="a second tunnel")
    wait_info(page, lambda m: tunnel_info(6)(m) and m["payload"]["LocalAddress"] == "198.18.1.3", 10,
              "status of the tunnel from the new address")
    now = host_snapshot(lab)
    check(len(now["tun"]) == 1, f"tun devices: {now['tun']}")
    check(ping(PRIVATE_HOST, count=3, interval=0.2), "ping over the new tunnel failed")
    check(not [m for _, m in page.drain() if m["name"] != "connect.info"], "a connect.error or server_err")
    page.call("disconnect")
    expect_snapshot(lab, moved, "after disconnect")


def case_handover(ctx):
    """The gateway drops the tunnel as the local address changes: the dropped tunnel's teardown and the
    new tunnel's bring-up meet. The new tunnel keeps its server route, routes, DNS and journal records;
    the old one's are gone."""
    lab = ctx.lab
    gw = ctx.gateway({"login": {"users": USERS}, "data": {"drop_after_frames": 40}})
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    connect_ok(page, lab, 6)
    journal = os.path.join(c.home, ".velmo", "hostnet.journal")

    def journal_tunnels():
        with open(journal) as f:
            return {json.loads(l).get("tunnel", "") for l in f if l.strip()}

    first = journal_tunnels()
    check(len(first) == 1 and "" not in first, f"journal tunnels of the first tunnel: {first}")
    flood = subprocess.Popen(["ping", "-n", "-q", "-c", "50", "-i", "0.02", "-W", "1", PRIVATE_HOST],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx.later(flood.kill)
    wait_until(lambda: gw.events("tunnel_end"), 10, step=0.01, what="gateway drops the tunnel")
    change_address(lab, "198.18.1.2", "198.18.1.3")
    flood.wait(timeout=10)
    moved = {**before, "routes": re.sub(r"198\.18\.1\.2\b", "198.18.1.3", before["routes"])}
    wait_until(lambda: len(gw.events("tunnel_up")) == 2, 20, what="a second tunnel")
    wait_info(page, lambda m: tunnel_info(6)(m) and m["payload"]["LocalAddress"] == "198.18.1.3", 10,
              "status of the tunnel from the new address")
    for look in range(2):  # at once, and once any late teardown of the first has had its time
        now = host_snapshot(lab)
        check(len(now["tun"]) == 1, f"tun devices: {now['tun']}")
        name = now["tun"][0]
        routes = now["routes"]
        check(re.search(r"^198\.18\.2\.2 via 198\.18\.1\.1 dev eth0", routes, re.M), f"server route gone:\n{routes}")
        check(re.search(rf"^198\.19\.0\.0/24 dev {name}", routes, re.M), f"tunnel route gone:\n{routes}")
        check(b"nameserver 198.19.0.53\n" in now["resolv"], f"tunnel DNS gone: {now['resolv']!r}")
        tags = journal_tunnels()
        check(len(tags) == 1 and tags != first and next(iter(tags)).startswith(name + "#"),
              f"journal tunnels {tags}, the first's {first}, current {name}")
        check(ping(PRIVATE_HOST), "ping over the new tunnel failed")
        if look == 0:
            time.sleep(2)
    page.call("disconnect")
    expect_snapshot(lab, moved, "after disconnect")
    check(not os.path.exists(journal), "journal left after disconnect")


def case_double(ctx):
    """Two connects at once (a double click): one tunnel; the second is refused at once while the
    first runs (or, had the first already finished, answers "connected" with code 0)."""
    lab = ctx.lab
    gw = ctx.gateway(TLS_SCENARIO)
    before = host_snapshot(lab)
    c = ctx.client()
    page = ctx.page(c)
    ids = [page.send("connect", gateway_record(lab, 8)) for _ in range(2)]
    answers = sorted((page.answer(i, 40) for i in ids), key=lambda a: -a["payload"]["code"])
    check(answers[0]["name"] == "connect.callback" and answers[0]["payload"]["code"] == 200, f"answers {answers}")
    running = {"code": 0, "msg": "a connection attempt is already running", "data": {"kind": "other"}}
    connected = {"code": 0, "msg": "connected", "data": None}
    check((answers[1]["name"], answers[1]["payload"]) in [("error", running), ("connect.callback", connected)],
          f"answers {answers}")
    check(len(gw.events("tunnel_up")) == 1, f"gateway tunnels: {gw.events('tunnel_up')}")
    check(len(host_snapshot(lab)["tun"]) == 1, "tun devices")
    check(ping(PRIVATE_HOST, count=3, interval=0.2), "ping after the double connect failed")
    page.call("disconnect")
    expect_snapshot(lab, before, "after disconnect")


def case_abuse(ctx):
    """What a hostile local program tries on the real process: a deeply nested
    frame, wrong payload types, a token on standard output; the file server
    on no address but 127.0.0.1; the store and its folder private."""
    c = ctx.client()
    page = ctx.page(c)
    # Nested far past any message; the workers' stacks are small.
    page.send_frame(0x1, b'{"name":"init","payload":' + b"[" * 2000 + b"]" * 2000 + b"}")

    def fault():
        e = page.next_event(0.2)
        return e if e and e[1].get("name") == "error" else None
    _, m = wait_until(fault, 10, what="answer to a deeply nested frame")
    check(m["payload"]["code"] == 0, f"nested frame answered {m}")
    check(c.proc.poll() is None, "velmo ended on a nested frame")
    a = page.call("init")
    check(a["name"] == "init.callback", f"page unusable after the nested frame: {a}")

    # Frames announced far past the limit, with a little of each body: the
    # real process answers and closes each page from the header alone.
    pages = [ctx.page(c) for _ in range(4)]
    before = rss(c.proc.pid)
    header = bytes([0x81, 0xFF]) + struct.pack("!Q", 256 << 20) + bytes(4)
    for p in pages:
        p.send_raw(header + b" " * 65536)
    for p in pages:
        _, m = wait_until(lambda: p.next_event(0.2), 10, what="answer to a 256 MiB frame header")
        check(m["name"] == "error" and m["payload"]["msg"] == "message too large", f"huge frame answered {m}")
        with p.cv:
            p.cv.wait_for(lambda: p.closed, 5)
        check(p.closed and p.close_code == 1009, f"huge frame's page not closed with 1009: {p.close_code}")
    after = rss(c.proc.pid)
    print(f"  4 pages x 256 MiB frame headers: velmo RSS {before >> 10} -> {after >> 10} KiB")
    check(after < before + (16 << 20), f"RSS grew from {before >> 10} to {after >> 10} KiB on huge frame headers")
    check(page.call("init")["name"] == "init.callback", "page unusable after the huge frames")

    a = page.call("loglist", {"page": None, "pageSize": None})
    check(a["name"] == "loglist.callback" and a["payload"]["code"] == 200, f"loglist with null paging: {a}")
    a = page.call("loglist", {"page": "1"})
    check(a["name"] == "error" and a["payload"]["msg"] != "internal error", f"loglist with a text page: {a}")
    a = page.call("connect", {"id": 2 ** 64 - 1})
    check(a["name"] == "error" and "int64" in a["payload"]["msg"], f"connect with an id past int64: {a}")

    token = "tk-e2e-" + os.urandom(6).hex()
    a = page.call("setting.update", {"key": "token", "value": token})
    check(a["name"] == "setting.update.callback", f"setting.update {a}")
    check(page.call("setting.get", {"key": "token"})["payload"]["data"] == token, "the page lost the token")
    check(token not in c.output(), "the token is on standard output")

    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"], capture_output=True, text=True).stdout
    addresses = re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/", out)
    check(addresses, f"no address of the client's own to try: {out}")
    for address in addresses:
        try:
            socket.create_connection((address, c.file_port), timeout=3).close()
            raise Failure(f"the file server answers on {address}")
        except ConnectionRefusedError:
            pass
    home = os.path.join(c.home, ".velmo")
    for path, mode in [(home, 0o700), (os.path.join(home, "log"), 0o700), (os.path.join(home, "data.db"), 0o600)]:
        got = os.stat(path).st_mode & 0o777
        check(got == mode, f"{path} is {oct(got)}, not {oct(mode)}")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def inside(build, names):
    return run_cases(Lab(os.environ["VELMO_LAB"]), build, names, CASES, reset_address)


def main():
    return run_cases_in_lab(__file__, CASES, inside, "e2e", "ve", "VELMO_E2E_INSIDE",
                     env={"VELMO_IPINFO_URL": os.environ.get("VELMO_IPINFO_URL", DEAD_IPINFO_URL)})


if __name__ == "__main__":
    sys.exit(main())
