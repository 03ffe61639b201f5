#!/usr/bin/env python3
"""The real window's weight: velmo --de with its window host on a virtual
display, against the lab (management server and gateway), as a person uses it.

    bench/window_bench.py [BUILD_DIR] [BEFORE_DIR]     (root; bench/run runs it)

Figures, each the min / median / max over BENCH_WINDOW_REPS runs (default 3):
  - time to the painted sign-in page: from the window host's start to the
    window showing the page (its picture has more than 20 colours; polled,
    so the figure carries a picture's time, some 50 ms);
  - total PSS (core + window host + WebKit web and network processes, from
    /proc/<pid>/smaps_rollup) idle on the sign-in page, and connected on the
    gateway list (signed in and connected through WebKitWebDriver, the window
    then left alone);
  - CPU ms/s of the same processes: idle on the sign-in page, connected and
    visible, connected and hidden (the page's "hide").
BEFORE_DIR (or BENCH_BEFORE, default build-before when it holds a velmo;
"none" for no reference): a
folder with another build's velmo, velmo-window.so, velmo-gateway and
velmo-mgmt, measured in the same run, one after the other, as the reference.
Nothing here is a test: no figure fails the run.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "window"))
import window_test as wt  # noqa: E402
from velmo_e2e import Failure, Lab, run, run_cases_in_lab, wait_until  # noqa: E402

SETTLE = 5.0  # seconds left alone before a figure
SAMPLE = 20.0  # seconds of CPU counted (clock ticks of 10 ms: 0.5 ms/s)
CLK = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def processes(core):
    """core, the host and everything under them (WebKit's processes)."""
    return [p for p in descendants(core) if os.path.exists(f"/proc/{p}")]


def pss_mib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def cpu_seconds(pids):
    """utime + stime of pids: a process's figure keeps the time of its
    threads that ended (a sum over live threads' schedstat loses it)."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total / CLK


def cpu_ms_per_s(core, seconds=SAMPLE):
    pids = processes(core)
    c0, t0 = cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pids) - c0) * 1000 / (time.monotonic() - t0)


def names(core):
    out = []
    for p in processes(core):
        try:
            with open(f"/proc/{p}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return out


def painted_sign_in(build, display):
    """One start: seconds from the window host's start to the painted
    sign-in page, then PSS and CPU idle there."""
    c = wt.WindowClient(build, display)
    try:
        shot = os.path.join(tempfile.gettempdir(), f"velmo-bench-{os.getpid()}.png")
        host = wait_until(lambda: [p for p in processes(c.proc.pid) if p != c.proc.pid], 30, step=0.005,
                          what="window host")
        t0 = time.monotonic()

        def painted():
            wid = wt.window_id(wt.NAMES["zh-CN"])
            return wid and wt.screenshot(wid, shot) > 20
        wait_until(painted, 30, step=0.01, what="painted sign-in page")
        first = time.monotonic() - t0
        del host
        os.unlink(shot)
        time.sleep(SETTLE)
        pids = processes(c.proc.pid)
        return first, pss_mib(pids), cpu_ms_per_s(c.proc.pid), names(c.proc.pid)
    finally:
        c.cleanup()


def connected_list(lab, display, build):
    """Signed in and connected in the window (WebDriver), then left alone:
    PSS and CPU visible, then CPU hidden."""
    ctx = Ctx(lab, display, build)
    try:
        w = wt.WindowDriver(ctx)
        s = w.open()
        s.click(".step-intro button.submit")
        s.type('input[name="account"]', "demo")
        s.type('input[name="password"]', "Velmo2026")
        s.click(".login-form .agreement .el-checkbox")
        s.click(".login-form button.submit")
        wait_until(lambda: "#/network/index" in s.url(), 20, step=0.2, what="gateway list")
        row = "//tr[.//*[contains(@class, 'gateway-name') and contains(., '实验室网关')]]"
        s.click(f"{row}//*[contains(@class, 'gateway-connect')]", limit=20)
        s.find(f"{row}//*[contains(@class, 'gateway-disconnect')]", limit=60)
        core = int(run(["pgrep", "-f", "-n", f"^{os.path.join(build, 'velmo')} --de"]).stdout.split()[0])
        time.sleep(SETTLE)
        pss = pss_mib(processes(core))
        visible = cpu_ms_per_s(core)
        page = wt.Bridge(*wt._bridge_of(w.home))
        a = page.call("hide", None)
        page.close()
        if a.get("name") != "hide.callback":
            raise Failure(f"hide answered {a}")
        time.sleep(2)
        hidden = cpu_ms_per_s(core)
        w.close()
        return pss, visible, hidden
    finally:
        ctx.close()


class Ctx:
    """What the window test's driver needs of a case."""

    def __init__(self, lab, display, build):
        self.lab, self.display, self.build = lab, display, build
        self.cleanups = []

    def later(self, fn):
        self.cleanups.append(fn)

    def close(self):
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception as e:  # cleanup goes on whatever one step did
                print(f"cleanup: {e}", file=sys.stderr)


def spread(values):
    if not values:
        return "—"
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def inside(build, _cases):
    builds = [("this build", build)]
    before = os.environ.get("VELMO_WINDOW_BENCH_BEFORE", "")
    if before:
        builds.insert(0, ("before", before))
    reps = int(os.environ.get("BENCH_WINDOW_REPS", "3"))
    lab = Lab(os.environ["VELMO_LAB"])
    figures = {}
    load0 = os.getloadavg()[0]
    for rep in range(reps):
        for label, b in builds:
            f = figures.setdefault(label, {"paint": [], "pss_idle": [], "cpu_idle": [], "pss_conn": [],
                                           "cpu_visible": [], "cpu_hidden": []})
            display = wt.Display()
            os.environ["DISPLAY"] = display.name
            try:
                first, pss, cpu, procs = painted_sign_in(b, display)
                f["paint"].append(first)
                f["pss_idle"].append(pss)
                f["cpu_idle"].append(cpu)
                print(f"{label} #{rep + 1}: painted {first:.2f} s, sign-in PSS {pss:.1f} MiB, {cpu:.2f} ms/s "
                      f"({', '.join(procs)})", flush=True)
                pss, visible, hidden = connected_list(lab, display, b)
                f["pss_conn"].append(pss)
                f["cpu_visible"].append(visible)
                f["cpu_hidden"].append(hidden)
                print(f"{label} #{rep + 1}: connected PSS {pss:.1f} MiB, {visible:.2f} ms/s visible, "
                      f"{hidden:.2f} ms/s hidden", flush=True)
            except Failure as e:
                print(f"{label} #{rep + 1}: failed: {e}", flush=True)
            finally:
                display.stop()
    wt.forget_window_user()
    rows = [("time to painted sign-in page", "s", "paint", "≤ 0.5"),
            ("total PSS, sign-in page idle", "MiB", "pss_idle", ""),
            ("total PSS, connected, gateway list", "MiB", "pss_conn", "≤ 150"),
            ("CPU, sign-in page idle", "ms/s", "cpu_idle", ""),
            ("CPU, connected, visible", "ms/s", "cpu_visible", "≤ 5"),
            ("CPU, connected, hidden", "ms/s", "cpu_hidden", "≤ 1")]
    print(f"\nwindow bench: {reps} runs each, {len(os.sched_getaffinity(0))} CPUs, load average {load0:.1f} at "
          f"start, {os.getloadavg()[0]:.1f} at end (min / median / max)")
    head = f"{'figure':38} {'unit':5} " + " ".join(f"{label:>24}" for label, _ in builds) + f" {'target':>8}"
    print(head)
    print("-" * len(head))
    for name, unit, key, target in rows:
        print(f"{name:38} {unit:5} " + " ".join(f"{spread(figures.get(l, {}).get(key, [])):>24}" for l, _ in builds)
              + f" {target:>8}")
    return 0


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BUILD", os.path.join(ROOT, "build")))
    before = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("BENCH_BEFORE", "")
    if not before and os.path.exists(os.path.join(ROOT, "build-before", "velmo")):
        before = os.path.join(ROOT, "build-before")
    if before == "none":
        before = ""
    if os.environ.get("VELMO_WINDOW_BENCH_INSIDE") == "1":
        return inside(build, sys.argv[2:])
    os.environ.setdefault("VELMO_MGMT_BIN", os.path.join(build, "velmo-mgmt"))
    if before:
        os.environ["VELMO_WINDOW_BENCH_BEFORE"] = os.path.abspath(before)
    sys.argv = [sys.argv[0], build, "bench"]
    # The window runs as a user of its own (no web engine as root); the bus
    # admits that user too.
    conf = os.path.join(tempfile.mkdtemp(prefix="velmo-window-bus-"), "session.conf")
    with open(conf, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                '<busconfig><include>/usr/share/dbus-1/session.conf</include>'
                '<policy context="default"><allow user="*"/></policy></busconfig>\n')
    try:
        return run_cases_in_lab(__file__, {"bench": None}, inside, "window bench", "vwb", "VELMO_WINDOW_BENCH_INSIDE",
                                wrap=("dbus-run-session", f"--config-file={conf}", "--"),
                                drop=("DBUS_SESSION_BUS_ADDRESS", "DISPLAY"))
    finally:
        shutil.rmtree(os.path.dirname(conf), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
