#!/usr/bin/env python3
"""The real window: velmo starts its window host on a virtual display.

    window_test.py BUILD_DIR CASE...

    host ── lab/netns up ──► <inst>-client: this driver re-run inside, under
                             dbus-run-session (the tray's session bus)
                              ├ Xvfb -displayfd (a display of its own)
                              ├ build/velmo --de ─fork─► velmo --window-host
                              │   ws://127.0.0.1:<p>/bridge ◄── this driver
                              └ <inst>-gw: velmo-gateway (for a tunnel)

The window is read with xwininfo/xprop, photographed with import (kept
under BUILD_DIR/test-output/window/), the tray's menu is read and clicked
through com.canonical.dbusmenu with gdbus. Needs root. Cases: window,
lang, elevated, nodisplay, exit, crash, webdriver.
"""

import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT_DIR = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from velmo_e2e import (DEAD_IPINFO_URL, PRIVATE_HOST, Bridge, Failure, Gateway, Lab, run_cases_in_lab, check,  # noqa: E402
                       expect_snapshot, gateway_record, host_snapshot, ping, run, wait_until)

WIDTH, HEIGHT = 980, 680
SCREEN = (1600, 1000)
NAMES = {"zh-CN": "Velmo移动办公", "en-US": "Velmo Mobile Office"}
TRAY = {"zh-CN": ["打开主程序", "退出"], "en-US": ["Open", "Exit"]}
# The tray's state line: not connected, connected (before " · <gateway>").
STATE = {"zh-CN": ("未连接", "已连接"), "en-US": ("Not connected", "Connected")}
MENU_PATH = "/org/ayatana/NotificationItem/velmo/Menu"
SCENARIO = {"login": {"users": {"alice": "s3cret"}}, "tunnel": {"dtls": {"offer": True}}}


def out_dir(build):
    d = os.path.join(build, "test-output", "window")
    os.makedirs(d, exist_ok=True)
    return d


class Display:
    """Xvfb on a free display number; any local client may connect (-ac),
    so a window host of another user can too."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-ac"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            number = f.readline().strip()
        check(number.isdigit(), "Xvfb gave no display number")
        self.name = f":{number.decode()}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


# root opens no window for nobody: the core runs as root on behalf of this
# user (SUDO_UID), whose host gets the display and the test's bus from the
# user's own display.env. Made once per run, removed at its end.
_WINDOW_USER = {}


def window_user():
    if not _WINDOW_USER:
        name = f"velmo-wu{os.getpid()}"[:31]
        base = tempfile.mkdtemp(prefix="velmo-window-user-")
        os.chmod(base, 0o755)
        home = os.path.join(base, "home")
        run(["useradd", "--system", "--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin", name])
        os.makedirs(os.path.join(home, ".velmo"))
        user = pwd.getpwnam(name)
        for d in (home, os.path.join(home, ".velmo")):
            os.chown(d, user.pw_uid, user.pw_gid)
            os.chmod(d, 0o700)
        _WINDOW_USER.update(name=name, base=base, home=home, pw=user)
    return _WINDOW_USER


def forget_window_user():
    if _WINDOW_USER:
        run(["userdel", _WINDOW_USER["name"]], check_rc=False)
        shutil.rmtree(_WINDOW_USER["base"], ignore_errors=True)
        _WINDOW_USER.clear()


def hand_display_to(user, display):
    """What the user's first process leaves for the core: the display and the bus."""
    lines = [f"DISPLAY={display}"] if display else []
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        lines.append(f"DBUS_SESSION_BUS_ADDRESS={os.environ['DBUS_SESSION_BUS_ADDRESS']}")
    path = os.path.join(user["home"], ".velmo", "display.env")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chown(path, user["pw"].pw_uid, user["pw"].pw_gid)
    os.chmod(path, 0o600)


class WindowClient:
    """build/velmo (--de unless argv says otherwise) with its own HOME, its
    window host as the test's user (SUDO_UID) unless user or argv is given."""

    def __init__(self, build, display, argv=None, env=None, home=None, user=None):
        self.home = home or tempfile.mkdtemp(prefix="velmo-window-home-")
        self.out_path = os.path.join(self.home, "stdout.log")
        self.out = open(self.out_path, "wb")
        e = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "HOME": self.home,
            "DISPLAY": display.name,
            "VELMO_IPINFO_URL": DEAD_IPINFO_URL,
            "VELMO_BRIDGE_PORT": "0",
            "VELMO_FILE_PORT": "0",
            # Xvfb has no GPU: the page is drawn without compositing.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_AT_BRIDGE": "1",
        }
        if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            e["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        if env:
            e.update(env)
        if user is None and argv is None:
            wu = window_user()
            hand_display_to(wu, e.get("DISPLAY", ""))
            e["SUDO_UID"] = str(wu["pw"].pw_uid)
        self.proc = subprocess.Popen(argv or [os.path.join(build, "velmo"), "--de"], start_new_session=True,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT, env=e,
                                     user=user)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def host_pid(self, limit=30):
        def found():
            check(self.proc.poll() is None, f"velmo exited {self.proc.returncode}: {self.output()}")
            m = re.search(r"window host started \(pid (\d+)", self.output())
            return int(m.group(1)) if m else None
        return wait_until(found, limit, what="window host start")

    def host_pid_after(self, previous):
        """The pid of a host started after the one given, or None."""
        pids = [int(p) for p in re.findall(r"window host started \(pid (\d+)", self.output())]
        return pids[-1] if pids and pids[-1] != previous else None

    def ready(self, limit=30):
        """The host's pid once the core started its status loop (window up)."""
        pid = self.host_pid(limit)
        wait_until(lambda: "\twindow ready" in self.output(), limit, what="window ready")
        wait_until(lambda: window_id(NAMES["zh-CN"]) or window_id(NAMES["en-US"]), limit, what="window mapped")
        return pid

    def bridge(self, velmo_dir=None):
        path = os.path.join(velmo_dir or os.path.join(self.home, ".velmo"), "bridge.json")
        info = wait_until(lambda: _read_json(path), 10, what="bridge.json")
        return Bridge(info["port"], info["token"])

    def wait(self, limit=20):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            return None

    def cleanup(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.out.close()


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


# ---- the window, read from the X server ----


def window_id(name):
    """The mapped top-level window with this title (any title: None), or None."""
    r = run(["xwininfo", "-root", "-tree"], check_rc=False)
    for line in r.stdout.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+', line)
        if m and name in (None, m.group(2)) and (int(m.group(3)), int(m.group(4))) == (WIDTH, HEIGHT):
            if "IsViewable" in run(["xwininfo", "-id", m.group(1)], check_rc=False).stdout:
                return m.group(1)
    return None


def geometry(wid):
    info = run(["xwininfo", "-id", wid]).stdout
    get = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))  # noqa: E731
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def decorations(wid):
    """_MOTIF_WM_HINTS: flags, functions, decorations, … (decorations 0 = frameless)."""
    r = run(["xprop", "-id", wid, "_MOTIF_WM_HINTS"], check_rc=False).stdout
    values = [int(v, 16) for v in re.findall(r"0x[0-9a-f]+", r)]
    return values


def screenshot(wid, path):
    run(["import", "-window", wid, path])
    colors = int(run(["convert", path, "-format", "%k", "info:"]).stdout.strip())
    return colors


# ---- the tray, read over D-Bus ----


def gdbus(*args, limit=5):
    return run(["gdbus", "call", "--session", "-t", str(limit)] + list(args), check_rc=False)


def window_hosts_here():
    """The window hosts of this run: those in this network namespace, so
    another run's hosts on the same machine do not count."""
    mine = os.stat("/proc/self/ns/net").st_ino
    out = []
    for pid in run(["pgrep", "-f", "--", "--window-host"], check_rc=False).stdout.split():
        try:
            if os.stat(f"/proc/{pid}/ns/net").st_ino == mine:
                out.append(pid)
        except OSError:
            pass  # ended meanwhile
    return out


def tray_name(host_pid):
    """The host's bus connection that exports the tray's menu."""
    names = re.findall(r"':[0-9.]+'", gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/",
                                             "--method", "org.freedesktop.DBus.ListNames").stdout)
    for n in (x.strip("'") for x in names):
        r = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/", "--method",
                  "org.freedesktop.DBus.GetConnectionUnixProcessID", n)
        m = re.search(r"uint32 (\d+)", r.stdout)
        if not m or int(m.group(1)) != host_pid:
            continue
        if tray_layout(n) is not None:
            return n
    return None


def tray_layout(name):
    """[(id, label)] of the menu's top-level items, or None."""
    r = gdbus("--dest", name, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.GetLayout",
              "--", "0", "-1", "@as []", limit=3)
    if r.returncode != 0:
        return None
    return [(int(i), label) for i, label in re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", r.stdout)]


ITEM_PATH = "/org/ayatana/NotificationItem/velmo"


def tray_props(name):
    """The indicator's StatusNotifierItem properties that tell the state."""
    r = gdbus("--dest", name, "--object-path", ITEM_PATH, "--method", "org.freedesktop.DBus.Properties.GetAll",
              "org.kde.StatusNotifierItem", limit=3)
    props = {}
    for key in ("Title", "IconName", "IconAccessibleDesc", "XAyatanaLabel", "Status"):
        m = re.search(rf"'{key}': <'([^']*)'>", r.stdout)
        props[key] = m.group(1) if m else None
    return props


def wait_tray(name, what, test, limit=20):
    last = {}

    def ok():
        nonlocal last
        last = tray_props(name)
        return test(last)
    try:
        wait_until(ok, limit, step=0.3, what=what)
    except Failure:
        raise Failure(f"{what}: tray shows {last}")
    return last


class Notifications:
    """The stand-in notification service on this run's session bus."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notifications.jsonl")
        open(self.path, "w").close()
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_notifications.py"), self.path],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        check(self.proc.stdout.readline().strip() == b"ready", "notification service did not start")

    def calls(self):
        with open(self.path) as f:
            return [json.loads(l) for l in f if l.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def tray_click(name, item):
    r = gdbus("--dest", name, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.Event",
              "--", str(item), "clicked", '<"">', "0")
    check(r.returncode == 0, f"tray click: {r.stderr}")


def tray_items(client, host_pid):
    name = wait_until(lambda: tray_name(host_pid), 15, what="tray menu on the session bus")
    return name, tray_layout(name)


# ---- cases ----


def case_window(ctx):
    """Size, frame, place, the page drawn, the tray in Chinese, a second
    start that only brings the window back."""
    c = ctx.client()
    host = c.ready()
    wid = window_id(NAMES["zh-CN"])
    x, y, w, h = geometry(wid)
    check((w, h) == (WIDTH, HEIGHT), f"window is {w}x{h}")
    check((x, y) == ((SCREEN[0] - WIDTH) // 2, (SCREEN[1] - HEIGHT) // 2), f"window at {x},{y}, not centred")
    hints = decorations(wid)
    check(len(hints) >= 3 and hints[0] & 2 and hints[2] == 0, f"window has decorations: {hints}")
    # The menu entry's StartupWMClass is the window's class, so a dock groups them.
    wm_class = re.findall(r'"([^"]*)"', run(["xprop", "-id", wid, "WM_CLASS"]).stdout)
    with open(os.path.join(ROOT_DIR, "packaging", "linux", "velmo.desktop")) as f:
        startup_class = re.search(r"^StartupWMClass=(.*)$", f.read(), re.M).group(1)
    check(len(wm_class) == 2 and wm_class[1] == startup_class,
          f"WM_CLASS {wm_class}, the desktop entry says StartupWMClass={startup_class}")
    # The page is drawn once its script ran; a blank view is one colour.
    shot = os.path.join(out_dir(ctx.build), "window-zh-CN.png")
    colors = wait_until(lambda: (n := screenshot(wid, shot)) > 20 and n, 20, step=0.5, what="page drawn")
    print(f"screenshot {shot}: {colors} colours")
    # The page itself reached the bridge; the host is not a page of it.
    wait_until(lambda: '"pages":1' in c.output(), 10, what="the page's own bridge connection")
    name, items = tray_items(c, host)
    check([l for _, l in items] == [STATE["zh-CN"][0]] + TRAY["zh-CN"], f"tray items {items}")
    check(pwd.getpwuid(os.stat(f"/proc/{host}").st_uid).pw_name == window_user()["name"], "host user")

    # The context menu (the frameless window's application menu) opens on a
    # right click; its picture is kept beside the window's.
    def mapped():
        return len(re.findall(r"^\s+0x[0-9a-f]+ .*\+-?\d+\+-?\d+\s+\+", run(["xwininfo", "-root", "-children"]).stdout, re.M))
    run(["xdotool", "mousemove", "--window", wid, "700", "600"])
    shown_before = mapped()
    run(["xdotool", "click", "3"])
    wait_until(lambda: mapped() > shown_before, 5, what="context menu")
    run(["import", "-window", "root", os.path.join(out_dir(ctx.build), "window-context-menu.png")])
    run(["xdotool", "key", "Escape"])

    # The page hides the window; a second start brings it back and ends.
    page = c.bridge()
    ctx.later(page.close)
    a = page.call("hide", None)
    check(a["name"] == "hide.callback" and a["payload"] == "", f"hide answered {a}")
    wait_until(lambda: window_id(NAMES["zh-CN"]) is None, 5, what="window hidden")
    second = WindowClient(ctx.build, ctx.display, home=c.home)
    rc = second.wait(20)
    second.cleanup()
    check(rc == 0, f"second start exited {rc}")
    check("Velmo is already running" in second.output(), f"second start said {second.output()}")
    wait_until(lambda: window_id(NAMES["zh-CN"]), 5, what="window back after the second start")
    hosts = window_hosts_here()
    check(hosts == [str(host)], f"window hosts running: {hosts}")

    # The page's "close" ends everything.
    a = page.call("close", None)
    check(a["name"] == "close.callback", f"close answered {a}")
    check(c.wait(15) == 0, f"client did not end after close: {c.output()}")
    check(not os.path.exists(f"/proc/{host}"), "window host outlived the core")


def case_lang(ctx):
    """"lang" en-US gives the English texts; the lower-case zh-cn does too."""
    c = ctx.client()
    c.ready()
    page = c.bridge()
    a = page.call("setting.update", {"key": "lang", "value": "en-US"})
    check(a["name"] == "setting.update.callback", f"setting.update answered {a}")
    page.close()
    os.kill(c.proc.pid, signal.SIGTERM)
    check(c.wait(15) == 0, "client did not end on SIGTERM")
    for lang, texts, title in (("en-US", TRAY["en-US"], NAMES["en-US"]), ("zh-cn", TRAY["en-US"], NAMES["en-US"])):
        c2 = ctx.client(home=c.home)
        host = c2.ready()
        _, items = tray_items(c2, host)
        check([l for _, l in items][1:] == texts, f"{lang}: tray items {items}")
        wid = window_id(title)
        check(wid is not None, f"{lang}: no window titled {title}")
        shot = os.path.join(out_dir(ctx.build), f"window-{lang}.png")
        wait_until(lambda: screenshot(wid, shot) > 20, 20, step=0.5, what=f"{lang}: page drawn")
        page = c2.bridge()
        a = page.call("setting.update", {"key": "lang", "value": "zh-cn"})
        page.close()
        # A quit request from the keyboard ends the shell like a close. The
        # shell may quit on the key press and take its window down before
        # xdotool sends the releases, which it then reports as BadWindow:
        # whether the keys arrived is what the client's end shows.
        run(["xdotool", "windowfocus", "--sync", wid])
        keys = run(["xdotool", "key", "--window", wid, "ctrl+q"], check_rc=False)
        check(c2.wait(15) == 0, f"{lang}: client did not end on Ctrl+Q: {keys.stderr.strip()}")
        check("\tapp.cmd.quit" in c2.output(), f"{lang}: no app.cmd.quit line")


def case_lang_live(ctx):
    """A language chosen in the page relabels tray, menu and window title at
    once, without a restart; the tray tells the state in it."""
    c = ctx.client()
    host = c.ready()
    name, items = tray_items(c, host)
    check([l for _, l in items] == [STATE["zh-CN"][0]] + TRAY["zh-CN"], f"tray items {items}")
    page = c.bridge()
    ctx.later(page.close)
    for lang in ("en-US", "zh-CN"):
        a = page.call("setting.update", {"key": "lang", "value": lang})
        check(a["name"] == "setting.update.callback", f"setting.update answered {a}")
        want = [STATE[lang][0]] + TRAY[lang]
        wait_until(lambda: [l for _, l in tray_layout(name) or []] == want, 5, step=0.2,
                   what=f"{lang}: tray menu {want}")
        wait_tray(name, f"{lang}: tray title", lambda p: p["Title"] == f"{NAMES[lang]} — {STATE[lang][0]}")
        wid = wait_until(lambda: window_id(NAMES[lang]), 5, what=f"{lang}: window titled {NAMES[lang]}")
        # The context menu reads its texts when it opens.
        run(["xdotool", "mousemove", "--window", wid, "700", "600", "click", "3"])
        time.sleep(0.8)
        run(["import", "-window", "root", os.path.join(out_dir(ctx.build), f"window-live-{lang}-menu.png")])
        run(["xdotool", "key", "Escape"])


def case_hostframes(ctx):
    """A page that sends the host's own frames is refused with "error", and
    nothing happens: the window stays, the run goes on."""
    c = ctx.client()
    host = c.ready()
    page = c.bridge()
    ctx.later(page.close)
    for name, payload in (("window.host.ready", None), ("app.crash", None), ("app.close", None),
                          ("window.event.closed", None), ("app.cmd.quit", None), ("window.menu.close", None),
                          ("window.op.done", {"id": 1, "error": None}), ("window.op", {"id": 1, "op": "close"}),
                          ("window.host.failed", {"error": "x"}), ("tunnel.state", {"connected": True})):
        a = page.call(name, payload)
        check(a["name"] == "error" and a["payload"]["code"] == 0, f"{name} answered {a}")
    time.sleep(1)
    check(c.proc.poll() is None, f"client ended: {c.output()}")
    check(window_id(NAMES["zh-CN"]) is not None, "window gone")
    check(os.path.exists(f"/proc/{host}"), "host gone")
    # The page's own window messages still work.
    a = page.call("hide", None)
    check(a["name"] == "hide.callback", f"hide answered {a}")
    wait_until(lambda: window_id(NAMES["zh-CN"]) is None, 5, what="window hidden")
    a = page.call("window.show", None)
    check(a["name"] == "window.show.callback", f"window.show answered {a}")
    wait_until(lambda: window_id(NAMES["zh-CN"]), 5, what="window shown")


def case_tray(ctx):
    """The tray tells the state: not connected, connected to the gateway,
    and a killed gateway gives the change and, with the window hidden, a
    desktop notice naming the gateway."""
    notes = Notifications(tempfile.mkdtemp(prefix="velmo-notes-"))
    ctx.later(notes.stop)
    gw = Gateway(ctx.lab, SCENARIO, ctx.build)
    ctx.later(gw.stop)
    c = ctx.client(env={"VELMO_CA_FILE": ctx.lab.ca_file()})
    host = c.ready()
    name, _ = tray_items(c, host)
    off = wait_tray(name, "not connected", lambda p: p["Title"] == f"{NAMES['zh-CN']} — 未连接")
    check(off["IconName"].endswith("/tray/logo-off.png") and off["XAyatanaLabel"] == "未连接", f"tray {off}")
    page = c.bridge()
    ctx.later(page.close)
    a = page.call("connect", gateway_record(ctx.lab, 7), limit=60)
    check(a["name"] == "connect.callback" and a["payload"]["code"] == 200, f"connect answered {a}")
    on = wait_tray(name, "connected", lambda p: p["XAyatanaLabel"] == "已连接 · lab")
    check(on["IconName"].endswith("/tray/logo.png") and on["Title"] == f"{NAMES['zh-CN']} — 已连接 · lab",
          f"tray {on}")
    check([l for _, l in tray_layout(name)][0] == "已连接 · lab", "menu's state line")
    run(["import", "-window", "root", os.path.join(out_dir(ctx.build), "window-tray-connected.png")])
    a = page.call("hide", None)
    wait_until(lambda: window_id(NAMES["zh-CN"]) is None, 5, what="window hidden")
    # Hidden, the once-a-second report is held: nobody reads it.
    time.sleep(1)
    page.drain()
    time.sleep(3)
    held = [m["name"] for _, m in page.drain()]
    check("connect.info" not in held, f"reports to the hidden window's page: {held}")
    check(notes.calls() == [], f"notices before the end: {notes.calls()}")
    gw.stop()
    wait_tray(name, "not connected after the gateway died", lambda p: p["XAyatanaLabel"] == "未连接", limit=60)
    calls = wait_until(lambda: notes.calls(), 60, what="a desktop notice")
    check(calls[0]["app"] == "velmo" and calls[0]["summary"] in ("VPN 连接已断开", "VPN 重新连接失败")
          and "lab" in calls[0]["body"], f"notice {calls}")
    print(f"notices: {calls}")
    # The end still reached the page; shown again, the reports come back.
    told = [m["name"] for _, m in page.drain()]
    check("tunnel.ended" in told and "connect.info" not in told, f"the hidden page was told {told}")
    items = dict((l, i) for i, l in tray_layout(name))
    tray_click(name, items[TRAY["zh-CN"][0]])
    wait_until(lambda: window_id(NAMES["zh-CN"]), 10, what="window shown from the tray")
    wait_until(lambda: any(m["name"] == "connect.info" for _, m in page.drain()), 5, what="a report once shown")


def case_hostdies(ctx):
    """A window host killed is started once more: the window and the tray
    come back, the run goes on; killed again, the run ends as a close."""
    c = ctx.client()
    first = c.ready()
    os.kill(first, signal.SIGKILL)
    wait_until(lambda: "window host ended unasked; starting it again" in c.output(), 10, what="restart line")
    second = wait_until(lambda: (p := c.host_pid_after(first)) and p, 20, what="a second host")
    wait_until(lambda: window_id(NAMES["zh-CN"]), 30, what="window back")
    name, items = tray_items(c, second)
    check([l for _, l in items] == [STATE["zh-CN"][0]] + TRAY["zh-CN"], f"tray items {items}")
    check(c.proc.poll() is None, "client ended")
    os.kill(second, signal.SIGKILL)
    check(c.wait(20) == 0, f"client did not end after the second loss: {c.output()}")
    check("\tapp.close" in c.output(), "no app.close line")


def window_state(wid):
    return run(["xprop", "-id", wid, "WM_STATE", "_NET_WM_STATE"], check_rc=False).stdout


def drag(wid, dx, dy):
    """A press in the sign-in page's top strip, a move, a release."""
    x, y, _, _ = geometry(wid)
    sx, sy = x + 200, y + 18
    run(["xdotool", "mousemove", str(sx), str(sy)])
    time.sleep(0.3)
    run(["xdotool", "mousedown", "1"])
    time.sleep(0.3)
    for i in range(1, 11):
        run(["xdotool", "mousemove", str(sx + dx * i // 10), str(sy + dy * i // 10)])
        time.sleep(0.05)
    time.sleep(0.3)
    run(["xdotool", "mouseup", "1"])
    time.sleep(0.5)


def case_drag(ctx):
    """A press in a drag area moves the frameless window, with no window
    manager and under openbox; a press on a button there does not move it.
    Under openbox the page's minimise and the tray's Open restore it."""
    for wm in (None, "openbox"):
        proc = None
        if wm:
            proc = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            ctx.later(lambda p=proc: (p.poll() is None and p.terminate(), p.wait(5)))
            wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check_rc=False).stdout, 10, what="openbox")
        c = ctx.client()
        host = c.ready()
        wid = window_id(NAMES["zh-CN"])
        shot = os.path.join(out_dir(ctx.build), f"window-drag-{wm or 'nowm'}.png")
        wait_until(lambda: screenshot(wid, shot) > 20, 20, step=0.5, what="page drawn")
        run(["xdotool", "mousemove", "--window", wid, "490", "340", "click", "1"])  # the intro's focus
        before = geometry(wid)
        drag(wid, 150, 90)
        after = geometry(wid)
        check((after[0] - before[0], after[1] - before[1]) == (150, 90),
              f"{wm or 'no window manager'}: window {before[:2]} -> {after[:2]}")
        # The window buttons at the strip's right end still click, and do not move it.
        if wm:
            page = c.bridge()
            ctx.later(page.close)
            a = page.call("mini", None)
            check(a["name"] == "mini.callback", f"mini answered {a}")
            wait_until(lambda: "Iconic" in window_state(wid) or "HIDDEN" in window_state(wid), 5,
                       what="window minimised")
            name, items = tray_items(c, host)
            tray_click(name, dict((l, i) for i, l in items)["打开主程序"])
            wait_until(lambda: "Normal" in window_state(wid) and "HIDDEN" not in window_state(wid), 5,
                       what="window restored by the tray's Open")
            check(geometry(wid)[:2] == after[:2], f"restored at {geometry(wid)[:2]}, not {after[:2]}")
        os.kill(c.proc.pid, signal.SIGTERM)
        check(c.wait(15) == 0, "client did not end on SIGTERM")
        if proc:
            proc.terminate()
            proc.wait(5)


def case_nodisplay(ctx):
    """No display: the host cannot start, the run ends as a fatal bootstrap
    failure (status 1) after DisConnect, leaving no host and no bridge file."""
    c = ctx.client(env={"DISPLAY": "", "WAYLAND_DISPLAY": ""})
    rc = c.wait(30)
    out = c.output()
    check(rc == 1, f"exited {rc}: {out}")
    check(re.search(r"\tFATAL\t\S+\trunning bootstrap failed: cannot open display", out), f"no fatal line: {out}")
    check(out.rindex("\tDisConnect") < out.index("running bootstrap failed"), "no DisConnect before the fatal line")
    check(not os.path.exists(os.path.join(c.home, ".velmo", "bridge.json")), "bridge.json left behind")
    check(window_hosts_here() == [], "a window host is left")


def case_exit(ctx):
    """"Exit" clicked in the tray with a tunnel up: routes and DNS are back
    before the process ends, and the tray's Open shows a hidden window."""
    gw = Gateway(ctx.lab, SCENARIO, ctx.build)
    ctx.later(gw.stop)
    before = host_snapshot(ctx.lab)
    c = ctx.client(env={"VELMO_CA_FILE": ctx.lab.ca_file()})
    host = c.ready()
    page = c.bridge()
    ctx.later(page.close)
    a = page.call("connect", gateway_record(ctx.lab, 7), limit=60)
    check(a["name"] == "connect.callback" and a["payload"]["code"] == 200, f"connect answered {a}")
    check(ping(PRIVATE_HOST, count=1, wait=3), "no ping through the tunnel")
    name, items = tray_items(c, host)
    ids = dict((label, i) for i, label in items)
    page.call("hide", None)
    wait_until(lambda: window_id(NAMES["zh-CN"]) is None, 5, what="window hidden")
    tray_click(name, ids["打开主程序"])
    wait_until(lambda: window_id(NAMES["zh-CN"]), 5, what="window shown by the tray's Open")
    tray_click(name, ids["退出"])
    check(c.wait(20) == 0, f"client did not end after Exit: {c.output()}")
    out = c.output()
    check(out.index("DisConnecting") < out.index("window host ended"), "window went before the tunnel")
    expect_snapshot(ctx.lab, before, "after Exit")


def case_crash(ctx):
    """The web process killed: "app.crash", the tunnel down, the shell ends."""
    gw = Gateway(ctx.lab, SCENARIO, ctx.build)
    ctx.later(gw.stop)
    before = host_snapshot(ctx.lab)
    c = ctx.client(env={"VELMO_CA_FILE": ctx.lab.ca_file()})
    host = c.ready()
    page = c.bridge()
    ctx.later(page.close)
    a = page.call("connect", gateway_record(ctx.lab, 7), limit=60)
    check(a["name"] == "connect.callback" and a["payload"]["code"] == 200, f"connect answered {a}")
    # Only web processes past their first second: one killed while WebKit
    # still launches it takes the host down with it (readPIDFromPeer), not
    # the crash this case is about.
    def settled_web():
        rows = run(["ps", "-o", "pid=,etimes=,args=", "--ppid", str(host)], check_rc=False).stdout.splitlines()
        web = [r.split() for r in rows if "WebKitWebProcess" in r]
        return [w[0] for w in web] if web and all(int(w[1]) >= 1 for w in web) else None
    web = wait_until(settled_web, 10, what="web process")
    for pid in web:
        os.kill(int(pid), signal.SIGKILL)
    check(c.wait(20) == 0, f"client did not end after the web process died: {c.output()}")
    check("\tapp.crash" in c.output(), "no app.crash line")
    expect_snapshot(ctx.lab, before, "after the crash")


def case_elevated(ctx):
    """Started by a user through the elevation stand-in: the core runs as
    root, the window host as that user with the display the stand-in
    stripped, read back from the user's private file."""
    name = f"velmo-wt{os.getpid()}"[:31]
    base = tempfile.mkdtemp(prefix="velmo-elevated-")
    os.chmod(base, 0o755)
    home = os.path.join(base, "home")
    run(["useradd", "--system", "--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin", name])
    ctx.later(lambda: run(["userdel", name], check_rc=False))
    ctx.later(lambda: shutil.rmtree(base, ignore_errors=True))
    user = pwd.getpwnam(name)
    os.makedirs(home)
    os.chown(home, user.pw_uid, user.pw_gid)
    # The stand-in runs as the user and cannot become root itself: it hands
    # its arguments to this driver (root), which runs them as pkexec would,
    # with a cleared environment and PKEXEC_UID, and hands back the status.
    exchange = os.path.join(base, "exchange")
    os.makedirs(exchange)
    os.chown(exchange, user.pw_uid, user.pw_gid)
    stand_in = os.path.join(base, "elevate")
    with open(stand_in, "w") as f:
        f.write("#!/bin/sh\n"
                f'printf "%s\\n" "$@" > {exchange}/request.tmp && mv {exchange}/request.tmp {exchange}/request\n'
                "i=0\n"
                f'while [ ! -e {exchange}/status ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n'
                f'exit "$(cat {exchange}/status 2>/dev/null || echo 1)"\n')
    os.chmod(stand_in, 0o755)
    root_home = os.path.join(base, "root-home")
    os.makedirs(root_home, mode=0o700)

    first = WindowClient(ctx.build, ctx.display, argv=[os.path.join(ctx.build, "velmo")], home=home,
                         user=user.pw_uid,
                         env={"VELMO_ELEVATE_CMD": stand_in, "XAUTHORITY": os.path.join(home, ".Xauthority"),
                              "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/velmo-test-bus"})
    ctx.later(first.cleanup)
    request = os.path.join(exchange, "request")
    wait_until(lambda: os.path.exists(request), 15, what="elevation request")
    with open(request) as f:
        words = f.read().split("\n")[:-1]
    check(words == [os.path.join(ctx.build, "velmo"), "--escalate"], f"re-launch asked for {words}")
    saved = os.path.join(home, ".velmo", "display.env")
    st = os.stat(saved)
    check(st.st_uid == user.pw_uid and st.st_mode & 0o777 == 0o600, "display file not private to the user")

    # pkexec: a cleared environment, the caller's uid; HOME of root.
    core = subprocess.Popen(
        ["env", "-i", f"PKEXEC_UID={user.pw_uid}", f"HOME={root_home}", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
         "VELMO_BRIDGE_PORT=0", "VELMO_FILE_PORT=0", f"VELMO_IPINFO_URL={DEAD_IPINFO_URL}",
         "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1"] + words,
        stdout=open(os.path.join(base, "core.log"), "wb"), stderr=subprocess.STDOUT, start_new_session=True)

    def core_output():
        with open(os.path.join(base, "core.log"), errors="replace") as f:
            return f.read()

    def stop_core():
        if core.poll() is None:
            os.killpg(core.pid, signal.SIGKILL)
            core.wait()
    ctx.later(stop_core)
    m = wait_until(lambda: re.search(r"window host started \(pid (\d+)", core_output()), 20, what="host start")
    host = int(m.group(1))
    check(f"as {name}" in core_output(), "core did not say whom the host runs as")
    wait_until(lambda: "\twindow ready" in core_output(), 30, what="window ready")
    wait_until(lambda: window_id(NAMES["zh-CN"]), 30, what=f"window of the user's host: {core_output()}")
    with open(f"/proc/{host}/status") as f:
        ids = {l.split(":")[0]: l.split()[1:] for l in f if l.startswith(("Uid", "Gid", "Groups"))}
    check(ids["Uid"] == [str(user.pw_uid)] * 4, f"host uids {ids['Uid']}")
    check(ids["Gid"] == [str(user.pw_gid)] * 4, f"host gids {ids['Gid']}")
    check("0" not in ids.get("Groups", []), f"host kept root's groups {ids.get('Groups')}")
    with open(f"/proc/{host}/environ", "rb") as f:
        env = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
    check(env.get(b"HOME") == home.encode(), f"host HOME {env.get(b'HOME')}")
    check(env.get(b"DISPLAY") == ctx.display.name.encode(), "DISPLAY not passed through")
    check(env.get(b"XAUTHORITY") == os.path.join(home, ".Xauthority").encode(), "XAUTHORITY not passed through")
    check(env.get(b"DBUS_SESSION_BUS_ADDRESS") == b"unix:path=/nonexistent/velmo-test-bus", "bus not passed through")
    with open(f"/proc/{host}/cmdline", "rb") as f:
        check(f.read().split(b"\0")[1:] == [b"--window-host", b""], "host command line carries more than its flag")

    page = Bridge(*_bridge_of(root_home))
    a = page.call("close", None)
    page.close()
    check(a["name"] == "close.callback", f"close answered {a}: {core_output()}")
    check(core.wait(15) == 0, f"core did not end: {core_output()}")
    with open(os.path.join(exchange, "status.tmp"), "w") as f:
        f.write("0")
    os.rename(os.path.join(exchange, "status.tmp"), os.path.join(exchange, "status"))
    check(first.wait(15) == 0, "first process did not end with status 0")
    check(not os.path.exists(saved), "display file left behind")


class WebDriver:
    """Debian's WebKitWebDriver, which starts the client as its browser
    (the host allows automation only behind VELMO_WINDOW_AUTOMATION=1)."""

    def __init__(self, port):
        self.port = port
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def call(self, method, path, body=None, limit=60):
        import urllib.error
        import urllib.request
        r = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                   data=None if body is None else json.dumps(body).encode(),
                                   headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=limit) as f:
                return json.load(f)["value"]
        except urllib.error.HTTPError as e:
            return json.load(e)["value"]
        except OSError:
            return None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class Session:
    def __init__(self, driver, sid):
        self.d, self.sid = driver, sid

    def find(self, css, limit=20):
        using = "xpath" if css.startswith(("//", "(")) else "css selector"

        def found():
            v = self.d.call("POST", f"/session/{self.sid}/element", {"using": using, "value": css})
            # The W3C element reference is the value's only entry.
            return next(iter(v.values()), None) if isinstance(v, dict) and "error" not in v and v else None
        return wait_until(found, limit, step=0.2, what=f"element {css}")

    def click(self, css, limit=20):
        # A notice sliding over the element takes the click: try again, bounded.
        last = None

        def clicked():
            nonlocal last
            el = self.find(css, limit)
            last = self.d.call("POST", f"/session/{self.sid}/element/{el}/click", {})
            return not (isinstance(last, dict) and last.get("error"))
        try:
            wait_until(clicked, limit, step=0.3, what=f"click {css}")
        except Failure:
            raise Failure(f"click {css}: {last}")

    def type(self, css, text):
        el = self.find(css)
        r = self.d.call("POST", f"/session/{self.sid}/element/{el}/value", {"text": text})
        check(r is None or not (isinstance(r, dict) and r.get("error")), f"type into {css}: {r}")

    def url(self):
        return self.d.call("GET", f"/session/{self.sid}/url") or ""

    def go(self, address):
        r = self.d.call("POST", f"/session/{self.sid}/url", {"url": address})
        check(r is None or not (isinstance(r, dict) and r.get("error")), f"go to {address}: {r}")

    def frame(self, css, limit=20):
        """Into the frame of this iframe element (the page's own frames)."""
        el = self.find(css, limit)
        r = self.d.call("POST", f"/session/{self.sid}/frame", {"id": {"element-6066-11e4-a52e-4f735466cecf": el}})
        check(r is None or not (isinstance(r, dict) and r.get("error")), f"frame {css}: {r}")

    def top(self):
        self.d.call("POST", f"/session/{self.sid}/frame", {"id": None})

    def screenshot(self, path):
        import base64
        data = self.d.call("GET", f"/session/{self.sid}/screenshot")
        if isinstance(data, str):
            with open(path, "wb") as f:
                f.write(base64.b64decode(data))
        else:  # what the X server shows, then
            run(["import", "-window", "root", path], check_rc=False)


def case_webdriver(ctx):
    """Through the real window, as a user: sign in to the lab management
    server with the demo account and connect to the lab gateway."""
    before = host_snapshot(ctx.lab)
    w = WindowDriver(ctx)
    log = w.log
    s = w.open()
    check("/#/login" in s.url(), f"window shows {s.url()}")
    s.click(".step-intro button.submit")
    s.type('input[name="account"]', "demo")
    s.type('input[name="password"]', "Velmo2026")
    s.click(".login-form .agreement .el-checkbox")
    s.click(".login-form button.submit")
    try:
        wait_until(lambda: "#/network/index" in s.url(), 20, step=0.2, what="gateway list after sign-in")
    except Failure:
        s.screenshot(os.path.join(out_dir(ctx.build), "webdriver-failed.png"))
        seen = run(["ip", "netns", "exec", ctx.lab.ns("gw"), "curl", "-s", "http://127.0.0.1:8444/lab/requests?since=0"],
                   check_rc=False).stdout
        print(f"management server saw: {seen[:1500]}")
        with open(log, errors="replace") as f:
            print(f"core: {f.read()[-3000:]}")
        raise
    row = "//tr[.//*[contains(@class, 'gateway-name') and contains(., '实验室网关')]]"
    s.click(f"{row}//*[contains(@class, 'gateway-connect')]", limit=20)
    try:
        s.find(f"{row}//*[contains(@class, 'gateway-disconnect')]", limit=60)
    except Failure:
        s.screenshot(os.path.join(out_dir(ctx.build), "webdriver-failed.png"))
        with open(log, errors="replace") as f:
            print(f"core: {f.read()[-3000:]}")
        raise
    check(ping(PRIVATE_HOST, count=1, wait=3), "no ping through the tunnel made in the window")
    s.screenshot(os.path.join(out_dir(ctx.build), "webdriver-connected.png"))
    s.click(f"{row}//*[contains(@class, 'gateway-disconnect')]")
    s.find(f"{row}//*[contains(@class, 'gateway-connect')]", limit=30)
    wait_until(lambda: host_snapshot(ctx.lab)["tun"] == [], 10, what="tunnel gone after disconnect")
    expect_snapshot(ctx.lab, before, "after disconnect in the window")


def lab_get(ctx, path):
    r = run(["ip", "netns", "exec", ctx.lab.ns("gw"), "curl", "-s", f"http://127.0.0.1:8444{path}"], check_rc=False)
    return json.loads(r.stdout or "{}")


def lab_post(ctx, path, body):
    run(["ip", "netns", "exec", ctx.lab.ns("gw"), "curl", "-s", "-X", "POST", "-H", "Content-Type: application/json",
         "-d", json.dumps(body), f"http://127.0.0.1:8444{path}"])


class WindowDriver:
    """The real window run by WebKitWebDriver against the lab's management
    server (its CA trusted by the window's network process for this run)."""

    def __init__(self, ctx):
        with open(os.path.join(ROOT_DIR, "lab", "scenarios", "mgmt.json")) as f:
            self.gw = Gateway(ctx.lab, json.load(f), ctx.build)
        ctx.later(self.gw.stop)
        self.base = tempfile.mkdtemp(prefix="velmo-frames-")
        ctx.later(lambda: shutil.rmtree(self.base, ignore_errors=True))
        bundle = os.path.join(self.base, "ca-certificates.crt")
        with open(bundle, "wb") as out:
            for part in ("/etc/ssl/certs/ca-certificates.crt", ctx.lab.ca_file()):
                with open(part, "rb") as f:
                    out.write(f.read() + b"\n")
        self.home = os.path.join(self.base, "home")
        os.makedirs(self.home)
        self.log = os.path.join(self.base, "core.log")
        self.browser = os.path.join(self.base, "browser")
        env = {"HOME": self.home, "VELMO_WINDOW_AUTOMATION": "1", "VELMO_CA_FILE": ctx.lab.ca_file(),
               "VELMO_SERVER_URL": "https://198.18.2.2:8443", "VELMO_BRIDGE_PORT": "0", "VELMO_FILE_PORT": "0",
               "VELMO_IPINFO_URL": DEAD_IPINFO_URL, "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "NO_AT_BRIDGE": "1",
               "SUDO_UID": str(window_user()["pw"].pw_uid)}
        hand_display_to(window_user(), ctx.display.name)
        with open(self.browser, "w") as f:
            f.write("#!/bin/sh\nexec env " + " ".join(f"{k}='{v}'" for k, v in env.items()) +
                    f" {os.path.join(ctx.build, 'velmo')} --de >> {self.log} 2>&1\n")
        os.chmod(self.browser, 0o755)
        run(["mount", "--bind", bundle, "/etc/ssl/certs/ca-certificates.crt"])
        ctx.later(lambda: run(["umount", "/etc/ssl/certs/ca-certificates.crt"], check_rc=False))
        self.driver = WebDriver(4444 + os.getpid() % 1000)
        ctx.later(self.driver.stop)
        wait_until(lambda: self.driver.call("GET", "/status", limit=2), 10, step=0.2, what="WebKitWebDriver")
        self.ctx = ctx
        self.session = None

    def open(self):
        v = self.driver.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.browser, "args": []}}}})
        check(isinstance(v, dict) and v.get("sessionId"), f"no WebDriver session: {v}")
        self.session = Session(self.driver, v["sessionId"])
        self.ctx.later(lambda s=self.session: self.driver.call("DELETE", f"/session/{s.sid}", limit=20))
        return self.session

    def close(self):
        # One client per home: the next start would only bring this one
        # back. The page's "close" ends it; then the session goes.
        bridge = os.path.join(self.home, ".velmo", "bridge.json")
        if os.path.exists(bridge):
            try:
                page = Bridge(*_bridge_of(self.home))
                page.call("close", None)
                page.close()
            except Exception as e:  # ended meanwhile
                print(f"close: {e}")
        if self.session:
            self.driver.call("DELETE", f"/session/{self.session.sid}", limit=20)
            self.session = None
        wait_until(lambda: not os.path.exists(os.path.join(self.home, ".velmo", "bridge.json")), 20,
                   what="the client's end")

    def core_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()


SIGNIN_TEXTS = {"zh-CN": {"privacy": "隐私政策", "feedback": "意见反馈"},
                "en-US": {"privacy": "Privacy Policy", "feedback": "Feedback"}}


def case_frames(ctx):
    """In the real window, in both languages: every sign-in screen with the
    privacy and agreement frames, WeChat sign-in (a bound identity, then one
    that binds an account first), the signed-in screens and the feedback
    frame; the management server saw each framed page asked for. A picture
    of every screen goes to the test output."""
    w = WindowDriver(ctx)
    out = out_dir(ctx.build)
    seen = lambda: [r.get("path", "") for r in lab_get(ctx, "/lab/requests?since=0").get("requests", [])]  # noqa: E731

    def shot(s, name):
        # What the X server shows of the window: the real window's picture.
        wid = wait_until(lambda: window_id(None), 10, what="the window")
        screenshot(wid, os.path.join(out, f"real-{name}.png"))

    def agreement(s, which, name):
        links = "//*[contains(@class,'login-form')]//label[contains(@class,'agreement')]//a"
        s.click(f"({links})[{which}]")
        s.frame(".agreement-frame iframe")
        s.find("body p, body h1, body h2", limit=20)
        s.top()
        shot(s, name)
        s.click(".agreement-frame__bar button")

    for lang in ("zh-CN", "en-US"):
        s = w.open()
        try:
            root = s.url().split("#")[0]
            s.find(".step-intro")
            time.sleep(0.5)
            shot(s, f"{lang}-login-1-intro")
            s.click(".step-intro button.submit")
            s.find(".step-form")
            shot(s, f"{lang}-login-2-account")
            agreement(s, 1, f"{lang}-login-2-privacy")
            agreement(s, 2, f"{lang}-login-2-agreement")
            for mode, field in (("email", "mail"), ("phone", "phone")):
                s.click(f'.mode-button[data-mode="{mode}"]')
                s.find(f'input[name="{field}"]')
                shot(s, f"{lang}-login-2-{mode}")
            s.click('.mode-button[data-mode="username"]')
            s.click("//*[contains(@class,'login-form')]//a[contains(@class,'link')]")
            s.find(".login-page--step4")
            shot(s, f"{lang}-login-4-forgot")
            s.click(".login-page--step4 .step-picture")
            s.find(".step-form")

            # WeChat: the frame shows the server's QR page; its "scan" loads
            # the page's root with ?code= into the whole window.
            lab_post(ctx, "/lab/wechat", {"openid": "wx-lab-demo"})
            s.click('.mode-button[data-mode="wechat"]')
            s.frame(".wechat iframe")
            s.find("#scan")
            s.top()
            shot(s, f"{lang}-login-2-wechat")
            s.frame(".wechat iframe")
            s.click("#scan")
            s.top()
            try:
                wait_until(lambda: "#/network/index" in s.url(), 20, step=0.2, what="signed in by WeChat")
            except Failure:
                shot(s, f"{lang}-wechat-failed")
                print(f"management server saw: {seen()[-12:]}; window at {s.url()}")
                print("\n".join(l for l in w.core_log().splitlines() if "window host" in l or "ERROR" in l))
                raise
            s.find(".gateway-connect", limit=20)
            shot(s, f"{lang}-network")
            for route, name, ready in (("/log/index", "log", ".log-page, .el-table"),
                                       ("/setting/index", "setting", ".setting-page"),
                                       ("/device/index", "device", ".el-table"),
                                       ("/auth/index", "auth", "canvas, img"),
                                       ("/chpwd/index", "chpwd", ".chpwd-page"),
                                       ("/chpwd/repsd", "chpwd-repsd", "input")):
                s.go(root + "#" + route)
                s.find(ready)
                time.sleep(0.3)
                shot(s, f"{lang}-{name}")
            s.go(root + "#/feedback/index")
            s.frame("iframe")
            s.find("form")
            s.top()
            shot(s, f"{lang}-feedback")
            s.go(root + "#/network/index")
            s.find(".gateway-connect")
            row = "//tr[.//*[contains(@class, 'gateway-name') and contains(., '实验室网关')]]"
            s.click(f"{row}//*[contains(@class, 'gateway-info')]")
            s.find(".info-page")
            time.sleep(0.3)
            shot(s, f"{lang}-network-info")

        finally:
            if lang == "zh-CN":
                page = Bridge(*_bridge_of(w.home))
                page.call("setting.update", {"key": "lang", "value": "en-US"})
                page.close()
            w.close()

    # A new WeChat identity binds an account first (a new start:
    # nobody signed in).
    s = w.open()
    try:
        lab_post(ctx, "/lab/wechat", {"openid": "wx-lab-newcomer"})
        s.click(".step-intro button.submit")
        s.click('.mode-button[data-mode="wechat"]')
        s.frame(".wechat iframe")
        s.find("#scan")
        time.sleep(1)  # the QR page's script hooks the button once loaded
        s.click("#scan")
        s.top()
        try:
            s.find(".step-bind")
        except Failure:
            shot(s, "binding-failed")
            print(f"management server saw: {seen()[-12:]}; window at {s.url()}")
            raise
        shot(s, "en-US-login-wechat-binding")
        s.type('.step-bind input[name="account"]', "alice")
        s.click(".step-bind .code-button")
        code = wait_until(lambda: lab_get(ctx, "/lab/codes?to=13800000001").get("code"), 10,
                          what="binding code")
        s.type('.step-bind input[name="code"]', code)
        s.click(".step-bind button.submit")
        s.find(".step-bound")
        shot(s, "en-US-login-wechat-bound")
    finally:
        w.close()

    paths = seen()
    for want in ("/pages/privacy", "/pages/agreement", "/wechat/qr", "/pages/feedback", "/wechat/scan"):
        check(any(p.startswith(want) for p in paths), f"the management server never saw {want}: {sorted(set(paths))}")


def case_frames_late(ctx):
    """A framed page of the management server that never comes leaves the
    window usable: a spinner over the frame only, Close and the other modes
    still work, and after 15 s a notice with a retry that loads the page
    once the server answers again; a slow page shows when it comes. The
    management server's record shows the held requests."""
    w = WindowDriver(ctx)
    out = out_dir(ctx.build)
    links = "//*[contains(@class,'login-form')]//label[contains(@class,'agreement')]//a"

    def shot(name):
        screenshot(wait_until(lambda: window_id(None), 10, what="the window"), os.path.join(out, f"real-{name}.png"))

    def frame_text(s):
        s.frame(".agreement-frame iframe")
        s.find("body p, body h1, body h2", limit=20)
        s.top()

    s = w.open()
    s.click(".step-intro button.submit")
    s.find(".step-form")
    # Never, as far as the window waits: the server holds the privacy page
    # 20 s, until the fault is cleared.
    lab_post(ctx, "/lab/fault", {"mode": "delay", "seconds": 20, "count": 0, "path": "/pages/privacy"})
    s.click(f"({links})[1]")
    s.find(".agreement-frame__page .el-loading-mask", limit=10)
    time.sleep(0.5)
    shot("frame-waiting")
    # The bar stays above the spinner: Close takes the overlay away, and
    # the form under it still answers.
    s.click(".agreement-frame__bar button", limit=10)
    wait_until(lambda: not _present(s, ".agreement-frame"), 10, what="the overlay closed while its page hangs")
    s.click('.mode-button[data-mode="email"]', limit=10)
    s.find('input[name="mail"]', limit=10)
    s.click('.mode-button[data-mode="username"]', limit=10)
    # Again, left alone: the notice after 15 s, in place of a blank box.
    s.click(f"({links})[1]")
    s.find(".agreement-frame .frame-late", limit=25)
    time.sleep(0.5)  # the spinner fades out
    shot("frame-late")
    run(["ip", "netns", "exec", ctx.lab.ns("gw"), "curl", "-s", "-X", "DELETE", "http://127.0.0.1:8444/lab/fault"])
    s.click(".agreement-frame .frame-late button")
    frame_text(s)
    check(not _present(s, ".agreement-frame .frame-late"), "the notice stayed after the page came")
    s.click(".agreement-frame__bar button")

    # Slow: the agreement comes after 4 s, under the spinner, and no notice.
    lab_post(ctx, "/lab/fault", {"mode": "delay", "seconds": 4, "count": 1, "path": "/pages/agreement"})
    start = time.monotonic()
    s.click(f"({links})[2]")
    s.find(".agreement-frame__page .el-loading-mask", limit=10)
    frame_text(s)
    check(time.monotonic() - start >= 3.5, "the agreement came before its delay")
    check(not _present(s, ".agreement-frame .frame-late"), "a slow page was called late")
    shot("frame-slow-loaded")
    s.click(".agreement-frame__bar button")

    # The WeChat QR page, slow as well: it shows in its box when it comes.
    lab_post(ctx, "/lab/fault", {"mode": "delay", "seconds": 4, "count": 1, "path": "/wechat/qr"})
    s.click('.mode-button[data-mode="wechat"]')
    s.find(".wechat__frame .el-loading-mask", limit=10)
    s.frame(".wechat iframe")
    s.find("#scan", limit=20)
    s.top()
    w.close()

    # A held request is recorded once answered.
    want = ["/pages/agreement", "/pages/privacy", "/wechat/qr"]
    held = lambda: sorted({r.get("path") for r in lab_get(ctx, "/lab/requests?since=0").get("requests", [])  # noqa: E731
                           if r.get("fault") == "delay"})
    try:
        wait_until(lambda: held() == want, 30, step=0.5, what="the held pages in the record")
    except Failure:
        raise Failure(f"held pages: {held()}, want {want}")


def _present(s, css):
    using = "xpath" if css.startswith(("//", "(")) else "css selector"
    v = s.d.call("POST", f"/session/{s.sid}/elements", {"using": using, "value": css})
    return bool(v) and isinstance(v, list)


def _bridge_of(home):
    info = wait_until(lambda: _read_json(os.path.join(home, ".velmo", "bridge.json")), 10, what="bridge.json")
    return info["port"], info["token"]


CASES = {"window": case_window, "lang": case_lang, "elevated": case_elevated, "nodisplay": case_nodisplay,
         "exit": case_exit, "lang_live": case_lang_live, "hostframes": case_hostframes, "tray": case_tray,
         "drag": case_drag, "frames": case_frames, "frames_late": case_frames_late, "hostdies": case_hostdies,
         "crash": case_crash, "webdriver": case_webdriver}


class Ctx:
    def __init__(self, lab, build, display):
        self.lab, self.build, self.display = lab, build, display
        self.cleanups = []

    def later(self, fn):
        self.cleanups.append(fn)

    def client(self, **kw):
        c = WindowClient(self.build, self.display, **kw)
        self.later(c.cleanup)
        return c

    def close(self):
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception as e:  # cleanup goes on whatever one step did
                print(f"cleanup: {e}", file=sys.stderr)


def inside(build, cases):
    lab = Lab(os.environ["VELMO_LAB"])
    failed = 0
    for name in cases:
        display = Display()
        os.environ["DISPLAY"] = display.name  # for xwininfo, xprop, import
        ctx = Ctx(lab, build, display)
        try:
            CASES[name](ctx)
            print(f"PASS {name}")
        except Failure as e:
            failed += 1
            print(f"FAIL {name}: {e}")
        finally:
            ctx.close()
            display.stop()
    forget_window_user()
    return 1 if failed else 0


def main():
    # The management server of this build, beside the client.
    if len(sys.argv) > 1:
        os.environ.setdefault("VELMO_MGMT_BIN", os.path.join(os.path.abspath(sys.argv[1]), "velmo-mgmt"))
    # The test's session bus takes the window user's host as well as this
    # driver (root): a bus admits only its own user unless told otherwise.
    conf = os.path.join(tempfile.mkdtemp(prefix="velmo-window-bus-"), "session.conf")
    with open(conf, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                '<busconfig><include>/usr/share/dbus-1/session.conf</include>'
                '<policy context="default"><allow user="*"/></policy></busconfig>\n')
    try:
        return run_cases_in_lab(__file__, CASES, inside, "window", "vw", "VELMO_WINDOW_INSIDE",
                                wrap=("dbus-run-session", f"--config-file={conf}", "--"),
                                drop=("DBUS_SESSION_BUS_ADDRESS", "DISPLAY"))
    finally:
        shutil.rmtree(os.path.dirname(conf), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
