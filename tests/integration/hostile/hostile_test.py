#!/usr/bin/env python3
"""A malicious gateway, row by row, against one real velmo process.

    hostile_test.py BUILD_DIR table

    host ── lab/netns up ──► <inst>-client ── <inst>-inet ── <inst>-gw
                              │ this driver (re-run inside)   │ velmo-gateway, one per row,
                              │ build/velmo --de --headless   │ playing the row's attack
                              └ ws://127.0.0.1:<p>/bridge ────┘

Each row starts the lab gateway with a scenario that answers the login or
the tunnel request with hostile bytes, or writes them into a live tunnel,
and connects as the page does. The row then asks for: the process alive and
answering the next message; the page's "connect" answered with an error that
says something, or a tunnel that ends cleanly ("connect.error"), or one that
carries on unharmed; the process's resident memory under a bound; nothing a
value could have run (a marker file no shell may create); and the client
namespace's routes and resolv.conf byte-equal to before the row. One client
serves the whole table, so what a row leaves behind meets the next. Needs
root. Prints a line per row with the outcome and the resident memory.
Against an ASan build give ASAN_OPTIONS=quarantine_size_mb=8 (passed on to
the client), or its quarantine alone passes the memory bound.
"""

import json
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from velmo_e2e import (DEAD_IPINFO_URL, PRIVATE_HOST, Client, Failure, Gateway, Lab, check,  # noqa: E402
                       expect_snapshot, gateway_record, host_snapshot, ping, rss, run, run_cases_in_lab, wait_until)

USERS = {"alice": "s3cret"}
# A file that only a value run by a shell could create.
MARK = f"/tmp/velmo-hostile-{os.getpid()}"
# Texts that would do something if they reached a shell, a command line or
# resolv.conf: each tries to create MARK or to add a name server or domain.
INJECTED_NS = "203.0.113.66"
EVIL = [
    f"$(touch {MARK})",
    f"`touch {MARK}`",
    f"; touch {MARK}",
    f"| touch {MARK}",
    f"&& touch {MARK}",
    f"\rnameserver {INJECTED_NS}",
    f"\r\n nameserver {INJECTED_NS}",  # a folded line: continues the value
    "\tsearch evil.example",
    "<script>alert(1)</script>",
    "\x01\x7f",
]
# The client reads answers of at most this many header lines and bodies of
# at most 16 MiB: limits far above a real gateway's and far below memory.
BODY_LIMIT = 16 * 1024 * 1024
# The login's read deadline in this run (the client's default is 30 s).
LOGIN_DEADLINE_MS = 3000
# Resident memory of the client may grow by this much over the whole table.
RSS_GROWTH_LIMIT = 96 * 1024 * 1024


def cstp(length, ftype, magic="53544601"):
    return f"{magic}{length:04x}{ftype:02x}00"


def xml(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">{body}</config-auth>')


def form(fields="", extra=""):
    return xml('<opaque is-for="sg"><tunnel-group>corp</tunnel-group></opaque>'
               f'<auth id="main"><message>Please enter your username and password.</message>{extra}'
               '<form method="post" action="/auth">'
               '<input type="text" name="username" label="Username:"/>'
               f'<input type="password" name="password" label="Password:"/>{fields}</form></auth>')


LAUGHS = ('<?xml version="1.0"?>\n<!DOCTYPE config-auth [\n<!ENTITY lol "lol">\n' +
          "".join(f'<!ENTITY lol{i} "{("&lol" + (str(i - 1) if i > 1 else "") + ";") * 10}">\n' for i in range(1, 10)) +
          ']>\n<config-auth client="vpn" type="auth-request" aggregate-auth-version="2"><auth id="main">'
          '<message>&lol9;</message><error id="98" param1="&lol9;">&lol9; %s</error>'
          '<form method="post" action="/auth"><input type="password" name="password"/></form></auth></config-auth>')


def init_answer(headers=(), body="", **kw):
    """A raw answer to the login's first request."""
    a = {"headers": [["Content-Type", "text/xml"], *headers], "body": body}
    a.update(kw)
    return {"login": {"users": USERS, "init_answer": a}}


def tunnel_headers(**over):
    """The gateway's usual tunnel answer with some headers replaced: a list
    value gives one header line per entry."""
    omit, extra = [], []
    for name, value in over.items():
        name = "X-" + name.replace("_", "-")
        omit.append(name)
        for v in value if isinstance(value, list) else [value]:
            extra.append([name, v])
    return {"login": {"users": USERS}, "tunnel": {"omit_headers": omit, "extra_headers": extra}}


def inject(*frames, dtls=False):
    """A tunnel into which the gateway writes raw bytes: frames of
    (after_seconds, hex, zeros, repeat, close)."""
    rows = [{"after_seconds": at, "hex": h, "zeros": z, "repeat": n, "close": c} for at, h, z, n, c in frames]
    s = {"login": {"users": USERS}, "data": {"inject": rows}}
    if dtls:
        s["tunnel"] = {"dtls": {"offer": True}}
    return s


class Row:
    """expect: "refused" (the connect answers an error matching msg),
    "ends" (connected, then the tunnel ends: connect.error), "survives"
    (connected, the tunnel carries traffic after the attack, disconnect
    restores the host). wait: a gateway event that marks the attack done."""

    def __init__(self, name, scenario, expect, msg=None, wait=None, limit=40, dtls=False, resolv_has=None,
                 figure=None):
        self.name, self.scenario, self.expect, self.msg = name, scenario, expect, msg
        self.wait, self.limit, self.dtls, self.resolv_has = wait, limit, dtls, resolv_has
        self.figure = figure  # fn(gateway counters) -> text for the row's line, failing when out of bounds


def dpd_answers(counters):
    n = counters["dpd_responses_received"]
    check(n <= 50000, f"{n} DPD answers to 50,000 requests")
    return f"{n} DPD answers"


HUGE_ROUTES = [f"198.19.{i // 250}.{i % 250}/255.255.255.255" for i in range(20000)]
MANY_ROUTES = [f"198.19.{i // 250}.{i % 250}/255.255.255.255" for i in range(300)]
DPD_REQUEST = cstp(0, 3)

TABLE = [
    # ---- the login's answers ----
    Row("Content-Length past 2^64", init_answer([["Content-Length", "99999999999999999999999"]], "<config-auth"),
        "refused", r"Content-Length"),
    Row("Content-Length of 1 TiB", init_answer([["Content-Length", str(1 << 40)]], "<config-auth"),
        "refused", r"too large"),
    Row("Content-Length at the limit, filled with junk",
        init_answer([["Content-Length", str(BODY_LIMIT)]], "", tail={"piece": "A" * 16384, "seconds": 20}),
        "refused", r"EOF|XML"),
    Row("endless chunked body",
        init_answer([["Transfer-Encoding", "chunked"]], "",
                    tail={"piece": "4000\r\n" + "A" * 0x4000 + "\r\n", "seconds": 20}),
        "refused", r"too large"),
    Row("chunk length past 2^64", init_answer([["Transfer-Encoding", "chunked"]], "fffffffffffffffffffffff\r\nA"),
        "refused", r"chunk"),
    Row("body trickled forever",
        init_answer([["Content-Length", "100000"]], "<", tail={"piece": "a", "every_ms": 100, "seconds": 60}),
        "refused", r"timeout"),
    Row("head trickled forever",
        init_answer(head=True, tail={"piece": "X-Trickle: 1\r\n", "every_ms": 100, "seconds": 60}),
        "refused", r"timeout"),
    Row("endless header lines", init_answer(head=True, tail={"piece": "X-Flood: 1\r\n" * 100, "seconds": 20}),
        "refused", r"too many header lines"),
    Row("one endless header line", init_answer(head=True, tail={"piece": "X-Long: " + "A" * 16384, "seconds": 20}),
        "refused", r"too long|line"),
    Row("answer cut inside the head", init_answer(head=True, close=True), "refused", r"EOF"),
    # The expanded text would be 10^9 "lol"s; the error shows the text unexpanded.
    Row("entity expansion (billion laughs)",
        {"login": {"users": USERS, "auth_answers": [{"headers": [["Content-Type", "text/xml"]], "body": LAUGHS}]}},
        "refused", r"^.{1,200}$"),
    Row("10,000 form fields",
        init_answer(body=form("".join(f'<input type="text" name="f{i}" label="F{i}:"/>' for i in range(10000)))),
        "survives"),
    Row("10,000 group options",
        init_answer(body=form('<select name="group_list" label="GROUP:">' +
                              "".join(f'<option value="g{i}">g{i}</option>' for i in range(10000)) + "</select>")),
        "refused", r"^available user groups are: g0 g1 "),
    Row("metacharacters in the banner, message and error",
        {"login": {"users": USERS, "failure": "error", "banner": "".join(EVIL), "error_text": "".join(EVIL) + " %s",
                   "error_param1": "".join(EVIL)}},
        "survives"),
    # A token that would add a header line to the tunnel request.
    Row("line breaks in the session token", {"login": {"users": USERS, "token": "tok\r\nX-Injected: 1"}},
        "refused", r"invalid header"),
    # ---- the tunnel answer ----
    Row("20,000 routes", {"login": {"users": USERS}, "tunnel": {"split_include": HUGE_ROUTES}},
        "refused", r"too many header lines"),
    Row("300 routes", {"login": {"users": USERS}, "tunnel": {"split_include": MANY_ROUTES}}, "survives"),
    Row("tunnel answer trickled forever",
        {"login": {"users": USERS},
         "tunnel": {"answer": {"status": 200, "reason": "CONNECTED", "head": True,
                               "tail": {"piece": "X-CSTP-Trickle: 1\r\n", "every_ms": 100, "seconds": 60}}}},
        "refused", r"timeout"),
    *[Row(f"tunnel address {a!r}", tunnel_headers(CSTP_Address=a), "refused", r"address")
      for a in ["999.1.1.1", "198.18.100.10/24", "", "0.0.0.0", "127.0.0.1", "224.0.0.1", "255.255.255.255",
                "198.18.1.2", "198.18.2.2", "198.18.100.10.", "+198.18.100.10", "0198.018.100.010"] +
      [f"198.18.100.10{e}" for e in EVIL[:7]]],
    # Blanks around a header value are not part of it.
    Row("tunnel address with blanks around it", tunnel_headers(CSTP_Address=" 198.18.100.10\t "), "survives"),
    Row("netmasks invalid and hostile", tunnel_headers(CSTP_Netmask=["255.0.255.0", "33", "abc", ""] + EVIL),
        "survives"),
    *[Row(f"MTU {m!r}", tunnel_headers(CSTP_MTU=m), "survives") for m in ["0", "-1", "99999", "abc", EVIL[0]]],
    # One bad name server refuses the tunnel before resolv.conf is touched.
    *[Row(f"name server {v!r}", tunnel_headers(CSTP_DNS=["198.19.0.53", v]), "refused", r"DNS server")
      for v in ["999.0.0.1", "198.19.0.53/24", "", "0x7f000001"] + [f"198.19.0.54{e}" for e in EVIL[:7]]],
    Row("name servers repeated", tunnel_headers(CSTP_DNS=["198.19.0.53"] * 200), "survives",
        resolv_has=b"nameserver 198.19.0.53\n"),
    Row("default domain hostile", tunnel_headers(CSTP_Default_Domain="corp.test" + "".join(EVIL)), "survives"),
    # One bad split entry refuses the tunnel and undoes what was set.
    *[Row(f"split {kind} {v!r}", tunnel_headers(**{f"CSTP_Split_{kind.title()}": [good, v]}), "refused",
          r"routing error")
      for kind, good in (("include", "198.19.0.0/255.255.255.0"), ("exclude", "198.19.0.200/255.255.255.255"))
      for v in ["198.19.1.0/255.0.255.0", "999.0.0.0/255.0.0.0", "198.19.2.0", "198.19.3.0/33", "/", ""] +
      [f"198.19.5.0/255.255.255.0{e}" for e in EVIL[:7]]],
    Row("split domains hostile",
        {"login": {"users": USERS},
         "tunnel": {"include_domains": ",".join(["corp.test", "", "*", "..", "a" * 300] + EVIL).replace("]]>", "")}},
        "survives"),
    Row("DTLS port and cipher hostile",
        tunnel_headers(DTLS_Port=["99999", EVIL[0]], DTLS12_CipherSuite="AES128-GCM-SHA256" + EVIL[2],
                       DTLS_Session_ID="zz" + EVIL[0]),
        "survives"),
    Row("header values of 60 KiB", tunnel_headers(CSTP_Banner="A" * 60000, CSTP_Post_Auth_XML="<" * 60000),
        "survives"),
    Row("a split entry of 60 KiB", tunnel_headers(CSTP_Split_Include="1" * 60000), "refused", r"routing error"),
    # ---- CSTP frames in a live tunnel ----
    # The magic is not checked: the type and the length are what count.
    Row("frames with a bad magic", inject((0.5, cstp(20, 0, magic="58595a01"), 20, 100, False)), "survives",
        wait="injected"),
    Row("frame longer than any packet", inject((0.5, cstp(0xffff, 0), 0xffff, 1, False)), "ends", wait="injected"),
    Row("frame longer than the tunnel's buffer", inject((0.5, cstp(2041, 0), 2041, 1, False)), "ends",
        wait="injected"),
    Row("zero-length frames", inject((0.5, cstp(0, 0), 0, 1000, False)), "survives", wait="injected"),
    Row("frames of unknown types",
        inject(*[(0.5, cstp(4, t) + "deadbeef", 0, 100, False) for t in (1, 2, 6, 8, 9, 0x42, 0xff)]),
        "survives", wait="injected"),
    Row("junk in data frames", inject((0.5, cstp(64, 0) + "ff" * 64, 0, 200, False)), "survives", wait="injected"),
    Row("a flood of 50,000 DPD requests", inject((0.5, DPD_REQUEST, 0, 50000, False)), "survives", wait="injected",
        figure=dpd_answers),
    Row("unasked DPD answers and keepalives", inject((0.5, cstp(0, 4) + cstp(0, 7), 0, 5000, False)), "survives",
        wait="injected"),
    Row("connection closed mid-frame", inject((0.5, cstp(100, 0), 10, 1, True)), "ends", wait="injected"),
    Row("connection closed mid-header", inject((0.5, "535446", 0, 1, True)), "ends", wait="injected"),
    # ---- the DTLS channel ----
    Row("DTLS garbage",
        {"login": {"users": USERS}, "tunnel": {"dtls": {"offer": True, "garbage_after_seconds": 1,
                                                         "garbage_datagrams": 2000}}},
        "survives", wait="dtls_garbage_sent", dtls=True),
    Row("DTLS records replayed",
        {"login": {"users": USERS}, "tunnel": {"dtls": {"offer": True, "replay_after_seconds": 3, "replay_copies": 3}}},
        "survives", wait="dtls_replayed", dtls=True),
]


def connect_info(page, pred, limit):
    end = time.monotonic() + limit
    while (left := end - time.monotonic()) > 0:
        e = page.next_event(left)
        if e and pred(e[1]):
            return e[1]
    return None


def tunnel_up(record_id):
    return lambda m: m["name"] == "connect.info" and m["payload"].get("id") == record_id and "VPNAddress" in m["payload"]


def check_host_values(lab, row):
    """While a tunnel is up: nothing injected reached resolv.conf."""
    resolv = host_snapshot(lab)["resolv"]
    check(INJECTED_NS.encode() not in resolv and b"evil" not in resolv and b"touch" not in resolv,
          f"resolv.conf took a hostile value: {resolv!r}")
    for line in resolv.decode("latin-1").splitlines():
        check(re.fullmatch(r"(#.*|nameserver \d+\.\d+\.\d+\.\d+|search [A-Za-z0-9.\- ]+|options [\w:. ]+|)", line),
              f"resolv.conf line {line!r}")
    if row.resolv_has is not None:
        check(row.resolv_has in resolv, f"resolv.conf lacks {row.resolv_has!r}: {resolv!r}")
    # The device's MTU is one its buffers carry, whatever the gateway said.
    for mtu in re.findall(r": utun\d+: .* mtu (\d+)", run(["ip", "-o", "link", "show"]).stdout):
        check(576 <= int(mtu) <= 2040, f"tunnel device MTU {mtu}")


def play(lab, build, client, page, row, record_id):
    """One row; returns what happened, for the table."""
    gw = Gateway(lab, row.scenario, build)
    try:
        before = host_snapshot(lab)
        page.drain()
        start = time.monotonic()
        a = page.call("connect", gateway_record(lab, record_id), limit=row.limit)
        took = time.monotonic() - start
        p = a["payload"]
        if row.expect == "refused":
            check(a["name"] == "error" and p["code"] == 0 and isinstance(p["msg"], str) and p["msg"].strip(),
                  f"connect answered {str(a)[:400]}")
            check(re.search(row.msg, p["msg"]), f"error {p['msg'][:400]!r} does not match {row.msg!r}")
            expect_snapshot(lab, before, "after the refused connect")
            outcome = f"refused in {took:.1f} s: {p['msg'][:70]!r}"
        else:
            check(a["name"] == "connect.callback" and p["code"] == 200, f"connect answered {str(a)[:400]}")
            check_host_values(lab, row)
            if row.dtls:
                # Traffic over DTLS first: the replay row sends its datagrams again.
                m = connect_info(page, lambda m: tunnel_up(record_id)(m) and m["payload"].get("DtlsConnected"), 10)
                check(m is not None, "DTLS not connected before the attack")
                check(ping(PRIVATE_HOST, count=5, interval=0.2, wait=2), "no traffic over DTLS before the attack")
            if row.wait:
                ev = wait_until(lambda: gw.events(row.wait), 15, what=f"gateway event {row.wait}")[0]
                check(ev.get("datagrams", ev.get("bytes", 1)) > 0, f"the attack sent nothing: {ev}")
                if row.dtls:
                    # What arrives after the attack, with nothing sent meanwhile,
                    # is what the client took of it: nothing.
                    time.sleep(0.5)
                    page.drain()
                    received = connect_info(page, tunnel_up(record_id), 3)["payload"]["Stat"]["bytesReceived"]
                    time.sleep(1.5)
                    page.drain()
                    later = connect_info(page, tunnel_up(record_id), 3)["payload"]["Stat"]["bytesReceived"]
                    check(later == received, f"the client took {later - received} bytes of the attack")
            if row.expect == "ends":
                m = connect_info(page, lambda m: m["name"] == "connect.error", 10)
                check(m is not None, "the tunnel did not end after the attack")
                wait_until(lambda: host_snapshot(lab)["tun"] == [], 10, what="the tunnel device gone")
                expect_snapshot(lab, before, "after the tunnel ended")
                outcome = "tunnel ended (connect.error)"
            else:
                check(ping(PRIVATE_HOST, count=3, interval=0.2, wait=2), "no traffic through the tunnel after the attack")
                if row.dtls:
                    m = connect_info(page, lambda m: tunnel_up(record_id)(m) and m["payload"].get("DtlsConnected"), 5)
                    check(m is not None, "DTLS not connected after the attack")
                    check(ping(PRIVATE_HOST, count=3, interval=0.2, wait=2), "no traffic over DTLS")
                check(client.proc.poll() is None, "velmo ended during the attack")
                d = page.call("disconnect", limit=20)
                check(d["name"] == "disconnect.callback" and d["payload"]["code"] == 200, f"disconnect answered {d}")
                expect_snapshot(lab, before, "after disconnect")
                outcome = "connected, traffic flows" + (" over DTLS" if row.dtls else "") + ", disconnect restores"
            if row.figure:
                with open(os.path.join(gw.record, "counters.json")) as f:
                    outcome += "; " + row.figure(json.load(f))
        # Alive and answering the next message.
        check(client.proc.poll() is None, f"velmo exited {client.proc.returncode}")
        i = page.call("init", limit=10)
        check(i["name"] == "init.callback", f"init answered {i}")
        check(not os.path.exists(MARK), f"a hostile value ran a command: {MARK} exists")
        return outcome
    finally:
        gw.stop()


def client_env():
    env = {"VELMO_LOGIN_READ_TIMEOUT_MS": str(LOGIN_DEADLINE_MS)}
    # A sanitizer build's options reach the client (a small ASan quarantine
    # keeps its RSS comparable).
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def case_table(lab, build):
    client = Client(lab, build, extra_env=client_env())
    failed = []
    try:
        page = client.page_socket()
        base = rss(client.proc.pid)
        peak = base
        print(f"  velmo RSS at start: {base / 2**20:.1f} MiB")
        # HOSTILE_ROWS=<regex> plays only the rows whose names match it.
        only = re.compile(os.environ.get("HOSTILE_ROWS", ""))
        for n, row in enumerate(TABLE):
            if not only.search(row.name):
                continue
            start = time.monotonic()
            try:
                outcome = play(lab, build, client, page, row, 100 + n)
                now = rss(client.proc.pid)
                peak = max(peak, now)
                check(now - base <= RSS_GROWTH_LIMIT, f"RSS {now / 2**20:.1f} MiB, {(now - base) / 2**20:.1f} MiB "
                      f"above the start")
                print(f"  ok   {row.name}: {outcome}; RSS {now / 2**20:.1f} MiB ({time.monotonic() - start:.1f} s)")
            except Exception as e:
                failed.append(row.name)
                print(f"  FAIL {row.name}: {e}")
                if os.environ.get("HOSTILE_SHOW_OUTPUT"):
                    print(f"--- velmo output ---\n{client.output()[-6000:]}")
                if client.proc.poll() is not None:
                    print(f"--- velmo output ---\n{client.output()[-3000:]}")
                    client.cleanup()
                    client = Client(lab, build, extra_env=client_env())
                    page = client.page_socket()
                    base = rss(client.proc.pid)
                else:
                    try:
                        page.call("disconnect", limit=20)
                    except Exception:
                        page = client.page_socket()
        print(f"  velmo RSS: start {base / 2**20:.1f} MiB, peak after a row {peak / 2**20:.1f} MiB")
        check("Sanitizer" not in client.output(), f"velmo reported:\n{client.output()[-8000:]}")
    finally:
        client.cleanup()
        if os.path.exists(MARK):
            os.unlink(MARK)
    check(not failed, f"{len(failed)} rows failed: {failed}")


CASES = {"table": case_table}


def inside(build, names):
    lab = Lab(os.environ["VELMO_LAB"])
    failed = 0
    for name in names:
        start = time.monotonic()
        try:
            CASES[name](lab, build)
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)")
        except Exception as e:
            failed += 1
            print(f"FAIL {name}: {e}")
    return 1 if failed else 0


def main():
    return run_cases_in_lab(__file__, CASES, inside, "hostile", "vh", "VELMO_HOSTILE_INSIDE",
                            env={"VELMO_IPINFO_URL": os.environ.get("VELMO_IPINFO_URL", DEAD_IPINFO_URL)})


if __name__ == "__main__":
    sys.exit(main())
