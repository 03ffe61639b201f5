"""The one table on standard output and results.json."""

import json
import os

REFS = (("raw veth", "×raw"), ("openvpn-udp", "×ovpn-udp"), ("wireguard-go", "×wg-go"), ("tls-pipe", "×tls-pipe"))


# Figures in this order; any other (micro-benchmarks) follows.
_TCP = ["tcp 1 stream", "tcp 4 streams", "tcp 1 stream, download", "tcp 4 streams, download"]
_UDP = [f"udp 1372 B flow{kind}{what}{d}" for kind in ("", " with GSO/GRO") for d in ("", ", download")
        for what in ("", " packets")]
ORDER = _TCP + _UDP + [f"{t}, pinned 0,1" for t in _TCP] + [f"{u}, pinned 0,1" for u in _UDP] + [
    "ping rtt median", "ping rtt added over raw veth", "tcp echo rtt median",
] + [f"cpu per GB, {t}" for t in _TCP] + [f"cpu per GB, {t}, pinned 0,1" for t in _TCP] + [f"{side} cpu per GB, {t}" for side in ("client", "server") for t in _TCP] + [
    "connect to callback", "connect to first ping", "client rss", "client cpu when idle",
]


class Results:
    def __init__(self):
        self.rows = {}      # (metric, path) -> {"unit":, "samples": []}
        self.order = []
        self.notes = []

    def add(self, metric, path, unit, value):
        key = (metric, path)
        if key not in self.rows:
            self.rows[key] = {"unit": unit, "samples": []}
            self.order.append(key)
        self.rows[key]["samples"].append(value)

    def add_over(self, metric, ref, name):
        """name: each path's median of metric less ref's median (one sample)."""
        base = self._median((metric, ref))
        if base is None:
            return
        for m, path in list(self.order):
            if m == metric and path != ref:
                self.add(name, path, self.rows[(m, path)]["unit"], self._median((m, path)) - base)

    def note(self, text):
        self.notes.append(text)
        print(f"  note: {text}", flush=True)

    def _median(self, key):
        row = self.rows.get(key)
        if not row or not row["samples"]:
            return None
        s = sorted(row["samples"])
        n = len(s)
        return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2

    def records(self):
        out = []
        metrics = []
        for m, _ in self.order:
            if m not in metrics:
                metrics.append(m)
        metrics.sort(key=lambda m: ORDER.index(m) if m in ORDER else len(ORDER))
        for metric in metrics:
            for key in [k for k in self.order if k[0] == metric]:
                row = self.rows[key]
                s = row["samples"]
                med = self._median(key)
                ratios = {}
                for ref, label in REFS:
                    rm = self._median((metric, ref))
                    if rm and med is not None and (metric, ref) != key:
                        ratios[ref] = med / rm
                    elif (metric, ref) == key:
                        ratios[ref] = 1.0
                out.append({"name": f"{metric} | {key[1]}", "unit": row["unit"],
                            "min": min(s), "median": med, "max": max(s),
                            "metric": metric, "path": key[1], "samples": s, "ratios": ratios})
        return out

    def print_table(self, header):
        recs = self.records()
        cols = ["figure", "path", "unit", "min", "median", "max"] + [lbl for _, lbl in REFS]
        lines = []
        last = None
        for r in recs:
            metric = r["metric"] if r["metric"] != last else ""
            last = r["metric"]
            lines.append([metric, r["path"], r["unit"], _fmt(r["min"]), _fmt(r["median"]), _fmt(r["max"])] +
                         [f"{r['ratios'][ref]:.2f}" if ref in r["ratios"] else "" for ref, _ in REFS])
        widths = [max(len(c), *(len(l[i]) for l in lines)) if lines else len(c) for i, c in enumerate(cols)]
        right = set(range(3, len(cols)))

        def fmt(cells):
            return "  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))

        print()
        print(header)
        print(fmt(cols))
        print("  ".join("-" * w for w in widths))
        for l in lines:
            print(fmt(l))
        print("ratios: median ÷ the same figure's median on raw veth / OpenVPN UDP / wireguard-go / the TLS pipe, "
              "this run")
        for n in self.notes:
            print(f"note: {n}")

    def write_json(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(self.records(), f, indent=1)
            f.write("\n")


def _fmt(v):
    if v is None:
        return ""
    a = abs(v)
    if a >= 1000:
        return f"{v:.0f}"
    if a >= 100:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"
