"""Google Benchmark programs ($BUILD/bench/*_bench): their figures join the table."""

import glob
import json
import os
import subprocess
import sys


def run_micro(build, results, reps):
    progs = sorted(p for p in glob.glob(os.path.join(build, "bench", "*_bench")) if os.access(p, os.X_OK))
    if not progs:
        results.note(f"no micro-benchmarks in {build}/bench yet")
        return
    for prog in progs:
        name = os.path.basename(prog)
        print(f"== micro-benchmark {name}", file=sys.stderr, flush=True)
        try:
            res = subprocess.run([prog, f"--benchmark_repetitions={reps}", "--benchmark_format=json"],
                                 capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
            doc = json.loads(res.stdout)
        except (subprocess.TimeoutExpired, ValueError, OSError) as e:
            results.note(f"{name}: no figures ({e})")
            continue
        for b in doc.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            run_name = b.get("run_name", b["name"])
            results.add(f"micro {name}: {run_name}", "velmo", f"{b.get('time_unit', 'ns')}/op", b["real_time"])
            if "bytes_per_second" in b:
                results.add(f"micro {name}: {run_name} rate", "velmo", "MB/s", b["bytes_per_second"] / 1e6)
