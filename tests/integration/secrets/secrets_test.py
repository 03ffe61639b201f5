#!/usr/bin/env python3
"""No secret at rest or in print: a whole session of the real velmo process
at Debug level — failed logins, a login, the tunnel with DTLS, a reconnect
after an address change, a failed login after it, a disconnect, the exit —
then every file under its home folder, everything it printed and every
bridge message the page received are searched for the passwords, the
session token, the webvpn cookie and the DTLS master secrets (the page's
messages for what the gateway issued only: the passwords are the page's). The values
come from the lab gateway's records of what it issued and received.

    secrets_test.py BUILD_DIR session

Each run brings a lab instance "vk<pid>" of its own up and down. Needs root.
"""

import base64
import glob
import json
import os
import re
import secrets
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
from velmo_e2e import (DEAD_IPINFO_URL, PRIVATE_HOST, Client, Gateway, Lab, check,  # noqa: E402
                       gateway_record, ping, run, run_cases_in_lab, wait_until)


def forms(value):
    """The ways a value could be written down: as is, in either hex case,
    URL- and JSON-escaped, in base64, its raw bytes when hex, and its first
    16 characters (a cut-off log line)."""
    out = {value, value.lower(), value.upper(), urllib.parse.quote(value, safe=""), json.dumps(value)[1:-1],
           base64.b64encode(value.encode()).decode()}
    if len(value) >= 24:
        out.add(value[:16])
    found = {f.encode() for f in out if len(f) >= 8}
    if re.fullmatch(r"(?:[0-9A-Fa-f]{2})+", value):
        found.add(bytes.fromhex(value))
    return found


def gateway_secrets(gw):
    """(what, value) of every secret in the gateway's record of the session."""
    found = []
    for path in sorted(glob.glob(os.path.join(gw.record, "answers", "*.http"))):
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        found += [("session token", t) for t in re.findall(r"<session-token>([^<]+)</session-token>", text)]
        found += [("webvpn cookie (issued)", c) for c in re.findall(r"(?im)^Set-Cookie:\s*webvpn=([^;\r\n]+)", text)]
    for path in sorted(glob.glob(os.path.join(gw.record, "requests", "*.http"))):
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        found += [("DTLS master secret", m) for m in re.findall(r"(?im)^X-DTLS-Master-Secret:\s*([0-9A-Fa-f]+)", text)]
        found += [("webvpn cookie (sent)", c) for c in re.findall(r"(?im)^Cookie:.*?\bwebvpn=([^;\r\n]+)", text)]
    return sorted(set(found))


def case_session(lab, build):
    password = "Pw-" + secrets.token_urlsafe(12)
    wrong = ["Wrong-" + secrets.token_urlsafe(12) for _ in range(3)]
    gw = Gateway(lab, {"login": {"users": {"alice": password}, "token_delivery": "both"},
                       "tunnel": {"dtls": {"offer": True}}}, build)
    c = None
    received = []  # every message the page got
    try:
        c = Client(lab, build, extra_env={"VELMO_LOG_LEVEL": "Debug"})
        page = c.page_socket()

        def call(name, payload=None):
            a = page.call(name, payload, limit=40)
            received.append(a)
            return a

        for w in wrong[:2]:
            a = call("connect", gateway_record(lab, 41, password=w))
            check(a["name"] == "error" and "Login failed" in a["payload"]["msg"], f"wrong password answered {a}")
        a = call("connect", gateway_record(lab, 41, password=password))
        check(a["name"] == "connect.callback" and a["payload"]["code"] == 200, f"connect answered {a}")
        def dtls_up():
            got = [m for _, m in page.drain()]
            received.extend(got)
            return any(isinstance(m.get("payload"), dict) and m["payload"].get("DtlsConnected") for m in got)

        wait_until(dtls_up, 15, step=0.2, what="DTLS connected")
        check(ping(PRIVATE_HOST, count=3, interval=0.2), "ping across the tunnel failed")

        # The address moves: the client reconnects with its token and a new master secret.
        run(["ip", "addr", "del", "198.18.1.2/24", "dev", "eth0"])
        run(["ip", "addr", "add", "198.18.1.3/24", "dev", "eth0"])
        run(["ip", "route", "replace", "default", "via", "198.18.1.1", "dev", "eth0"])
        wait_until(lambda: len(gw.events("tunnel_up")) == 2, 30, what="the reconnected tunnel")
        wait_until(lambda: ping(PRIVATE_HOST, wait=1), 15, step=0.2, what="ping over the reconnected tunnel")
        a = call("disconnect")
        check(a["name"] == "disconnect.callback", f"disconnect answered {a}")
        a = call("connect", gateway_record(lab, 41, password=wrong[2]))
        check(a["name"] == "error", f"the last wrong password answered {a}")
        received += [m for _, m in page.drain()]
        page.close()
        check(c.terminate(15) == 0, "velmo did not end cleanly")
        c.kill()

        found = gateway_secrets(gw)
        kinds = {what for what, _ in found}
        check({"session token", "webvpn cookie (issued)", "webvpn cookie (sent)", "DTLS master secret"} <= kinds,
              f"the gateway's record lacks some secrets: {sorted(kinds)}")
        masters = [v for what, v in found if what == "DTLS master secret"]
        check(len(set(masters)) >= 2, f"master secrets of two tunnels expected: {len(set(masters))}")
        found += [("password", password)] + [("wrong password", w) for w in wrong]
        # The search itself: the gateway's record holds every one of them.
        record = b"".join(open(p, "rb").read() for p in glob.glob(os.path.join(gw.record, "*", "*.http")))
        missed = [what for what, value in found if not any(f in record for f in forms(value))]
        check(not missed, f"the search misses these in the gateway's record: {missed}")

        files = []
        for root, _, names in os.walk(c.home):
            files += [os.path.join(root, n) for n in names]
        log = os.path.join(c.home, ".velmo", "log", "logger.log")
        check(log in files, f"no log file: {files}")
        with open(log, errors="replace") as f:
            debug_lines = sum(1 for l in f if "\tDEBUG\t" in l)
        check(debug_lines > 20, f"only {debug_lines} debug lines: not a Debug-level run")
        places = {p: open(p, "rb").read() for p in files}
        leaks = [f"{what} in {os.path.relpath(where, c.home)}" for what, value in found
                 for where, data in places.items() if any(f in data for f in forms(value))]
        # The page sent the passwords itself (and "connect" answers with its
        # request); what the gateway issued must never reach it.
        sent = json.dumps(received, ensure_ascii=False).encode()
        leaks += [f"{what} in the page's messages" for what, value in found
                  if "password" not in what and any(f in sent for f in forms(value))]
        check(not leaks, "secrets written down:\n  " + "\n  ".join(sorted(set(leaks))))
        size = sum(len(d) for d in places.values()) + len(sent)
        print(f"  {len(found)} secrets ({', '.join(sorted({w for w, _ in found}))}) searched in {len(files)} files "
              f"and the page's {len(received)} messages ({size // 1024} KiB, {debug_lines} debug lines): none found")
    except Exception:
        if c is not None:
            print(f"--- velmo output ---\n{c.output()[-3000:]}")
        raise
    finally:
        if c is not None:
            c.cleanup()
        gw.stop()
        if "198.18.1.2/" not in run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout:
            run(["ip", "addr", "flush", "dev", "eth0"])
            run(["ip", "addr", "add", "198.18.1.2/24", "dev", "eth0"])
            run(["ip", "route", "replace", "default", "via", "198.18.1.1", "dev", "eth0"])


def inside(build, names):
    lab = Lab(os.environ["VELMO_LAB"])
    start = time.monotonic()
    try:
        case_session(lab, build)
        print(f"PASS session ({time.monotonic() - start:.1f} s)")
        return 0
    except Exception as e:
        print(f"FAIL session: {e}")
        return 1


def main():
    return run_cases_in_lab(__file__, {"session": None}, inside, "secrets", "vk", "VELMO_SECRETS_INSIDE",
                            env={"VELMO_IPINFO_URL": os.environ.get("VELMO_IPINFO_URL", DEAD_IPINFO_URL)})


if __name__ == "__main__":
    sys.exit(main())
