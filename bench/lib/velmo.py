"""=== velmo module: our own tunnel as two more rows ("velmo-dtls", "velmo-tls"). ===

Skipped, with the note "velmo: client not available yet", until the build
holds a client that connects headless and the lab gateway. What setup() must
then do (bench/README.md says the same, with the figures to add):

  1. Start $BUILD/velmo-gateway in the server namespace (ctx.topo.srv, which
     has the lab gateway's addresses: 198.18.2.2 outside, 198.19.0.1 towards
     the private host 198.19.0.10) with the lab PKI (lab/pki/make into
     ctx.tmp) and its default scenario: pool 198.18.100.0/24, split include
     198.19.0.0/24.
  2. Start $BUILD/velmo --headless in the client namespace with HOME in
     ctx.tmp, VELMO_CA_FILE=<pki>/public/ca.pem, and VELMO_NO_DTLS=1 for the
     "velmo-tls" row. Read ~/.velmo/bridge.json for port and token.
  3. Open ws://127.0.0.1:<port>/bridge?token=<token> in the client namespace
     (bridge.BridgeClient over sysutil.connect_in_ns(ctx.topo.cli, ...)) and send "connect" with the gateway record (ip_port 198.18.2.2:443,
     id 1) plus username/password of the lab account. Time from sending
     "connect" to "connect.callback" (code 200) and to the first ping answer
     (ctx.first_reply_probe(PRIV_ADDR) started just before): connect_once()
     returns {"connect to callback": s, "connect to first ping": s}.
     "disconnect" between attempts; median of 20 (BENCH_CONNECT_REPS).
  4. pids(): the client process (the CPU of the user's side, like the
     references' client+server: add the gateway pid too for the same sum).
     client_pid(): the client, for the RSS while connected.
  5. teardown(): "disconnect", stop client and gateway.
Everything else (iperf3, ping, echo, pinning, table) is the common harness.
"""

import os

from paths import Path


class Velmo(Path):
    def __init__(self, dtls):
        self.dtls = dtls
        self.name = "velmo-dtls" if dtls else "velmo-tls"

    def available(self, ctx):
        client = os.path.join(ctx.build, "velmo")
        gateway = os.path.join(ctx.build, "velmo-gateway")
        if not (os.access(client, os.X_OK) and os.access(gateway, os.X_OK) and _has_headless(client)):
            return "velmo: client not available yet"
        # The steps in this module's text are still to be written.
        return "velmo: client not available yet (bench module not wired up)"


def _has_headless(binary):
    # Looked for in the binary: running it would create ~/.velmo.
    try:
        with open(binary, "rb") as f:
            return b"--headless" in f.read()
    except OSError:
        return False
