"""Processes, namespaces and /proc readings for the benchmark."""

import os
import signal
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    pass


def run(argv, ns=None, check=True, timeout=60, capture=True, env=None):
    """Runs a command to completion, inside a namespace when ns is given."""
    if ns:
        argv = ["ip", "netns", "exec", ns] + list(argv)
    try:
        res = subprocess.run(argv, capture_output=capture, text=True, timeout=timeout, env=env,
                             stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        raise BenchError(f"timed out after {timeout}s: {' '.join(argv)}") from e
    if check and res.returncode != 0:
        err = (res.stderr or "").strip().splitlines()[-3:] if capture else []
        raise BenchError(f"failed ({res.returncode}): {' '.join(argv)}: {' / '.join(err)}")
    return res


class Procs:
    """Every long-running process of the run, so that any exit ends them."""

    def __init__(self, logdir):
        self.logdir = logdir
        self.live = {}

    def start(self, name, argv, ns=None, env=None):
        if ns:
            # `ip netns exec` execs the program, so the pid is the program's.
            argv = ["ip", "netns", "exec", ns] + list(argv)
        log = open(os.path.join(self.logdir, name + ".log"), "ab")
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        # Own session: a Ctrl-C reaches only the orchestrator, which ends
        # these in order.
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True, env=full_env)
        log.close()
        p.bench_name = name
        self.live[p.pid] = p
        return p

    def log_tail(self, name, lines=5):
        try:
            with open(os.path.join(self.logdir, name + ".log"), errors="replace") as f:
                return " / ".join(f.read().strip().splitlines()[-lines:])
        except OSError:
            return ""

    def stop(self, p, grace=3.0):
        if p is None:
            return
        if p.poll() is None:
            try:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)
            except ProcessLookupError:
                pass
        self.live.pop(p.pid, None)

    def stop_all(self):
        for p in list(self.live.values()):
            try:
                self.stop(p, grace=2.0)
            except Exception:
                pass


def wait_for(cond, timeout, step=0.02, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(step)
    raise BenchError(f"timed out waiting for {what}")


def alive(p):
    return p is not None and p.poll() is None


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        data = f.read()
    # comm may hold blanks and parentheses: fields start after the last ')'.
    return data[data.rindex(")") + 2:].split()


def cpu_seconds(pid):
    """utime+stime of the process plus that of its reaped children."""
    try:
        f = _stat_fields(pid)
    except (OSError, ValueError):
        return 0.0
    return (int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])) / CLK_TCK


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def wait_no_children(pids, timeout=5.0):
    """Forking servers (socat) count a connection's CPU only once it is reaped."""
    try:
        wait_for(lambda: not any(children(p) for p in pids), timeout, step=0.05)
    except BenchError:
        pass


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def set_affinity(pid, cpus):
    """Every thread of pid, like `taskset -a -p`; new threads inherit it."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for tid in tids:
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass


# Namespaces ---------------------------------------------------------------

def ns_list():
    res = run(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in res.stdout.splitlines() if line.strip()]


def ns_pids(ns):
    res = run(["ip", "netns", "pids", ns], check=False)
    return [int(x) for x in res.stdout.split()]


def ns_delete(ns):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = ns_pids(ns)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        if pids and sig == signal.SIGTERM:
            try:
                wait_for(lambda: not ns_pids(ns), 2.0, step=0.05)
            except BenchError:
                pass
    run(["ip", "netns", "del", ns], check=False)


def remove_stale(prefix="vbench"):
    """Namespaces left by a benchmark run whose shell is gone."""
    for ns in ns_list():
        if not ns.startswith(prefix):
            continue
        head = ns.split("-", 1)[0][len(prefix):]
        if head.isdigit() and not os.path.exists(f"/proc/{head}"):
            ns_delete(ns)


def connect_in_ns(ns, addr, timeout=10.0):
    """A TCP socket connected from inside namespace ns (for the bridge, which
    listens on the client namespace's loopback). setns(2) changes only the
    calling thread, so a short-lived thread does it; the socket keeps the
    namespace it was made in."""
    import ctypes
    import socket
    import threading

    libc = ctypes.CDLL(None, use_errno=True)
    out = {}

    def work():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            out["sock"] = socket.create_connection(addr, timeout=timeout)
        except Exception as e:  # handed to the caller's thread
            out["err"] = e

    t = threading.Thread(target=work)
    t.start()
    t.join()
    if "err" in out:
        raise out["err"]
    return out["sock"]
