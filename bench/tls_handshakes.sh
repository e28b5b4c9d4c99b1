#!/usr/bin/env bash
# How many TLS handshakes a running agent makes. Runs the development stack with TLS
# (VIGIL_DEV_TLS=1 scripts/dev-stack.sh) for SECONDS, and twice a second lists the agent's
# established TCP connections to the transfer and heartbeat servers. Every connection began
# with one handshake (the servers offer no session resumption across connections), so the
# connections seen are the handshakes made. Prints those of the first minute (start-up) and
# those after it (steady state), with the steady state's rate per hour. A connection that
# opened and closed between two looks (under half a second) is not seen; a failed handshake
# leaves no established connection either (the agent logs those as "[grpc][tls]" lines).
#
#   bash bench/tls_handshakes.sh [BUILD_DIR] [SECONDS]     (default: build 600)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-600}
out=$(mktemp -d)
trap 'kill -TERM "$stack" 2>/dev/null; wait "$stack" 2>/dev/null; rm -rf "$out"' EXIT

VIGIL_DEV_TLS=1 bash scripts/dev-stack.sh "$build" >"$out/stack.out" 2>&1 &
stack=$!
for _ in $(seq 300); do pgrep -f "^$build/bin/agent -c var/dev/cfg.json" >/dev/null && break; sleep 0.1; done
agent=$(pgrep -f "^$build/bin/agent -c var/dev/cfg.json") || { cat "$out/stack.out"; exit 1; }
echo "agent pid $agent; looking for $seconds s"

python3 - "$agent" "$seconds" <<'PY'
import re, subprocess, sys, time
agent, seconds = sys.argv[1], float(sys.argv[2])

def servers():
    """Listening ports of the reference servers."""
    out = subprocess.run(["ss", "-Htlnp"], capture_output=True, text=True).stdout
    return {line.split()[3].rsplit(":", 1)[1] for line in out.splitlines()
            if "transfer_server" in line or "heartbeat_serve" in line}

first_seen = {}  # (local, peer) -> seconds since start
start = time.monotonic()
ports = set()
while time.monotonic() - start < seconds:
    if not ports:
        ports = servers()
    out = subprocess.run(["ss", "-Htnp", "state", "established"], capture_output=True, text=True).stdout
    now = time.monotonic() - start
    for line in out.splitlines():
        if f"pid={agent}," not in line:
            continue
        fields = line.split()
        local, peer = fields[2], fields[3]
        if peer.rsplit(":", 1)[1] in ports:
            first_seen.setdefault((local, peer), now)
    time.sleep(0.5)

startup = [k for k, t in first_seen.items() if t < 60]
steady = [k for k, t in first_seen.items() if t >= 60]
hours = max(seconds - 60, 1) / 3600
print(f"server ports: {' '.join(sorted(ports))}")
print(f"handshakes in the first minute: {len(startup)}")
print(f"handshakes after it: {len(steady)} in {seconds - 60:.0f} s = {len(steady) / hours:.1f} per hour")
for (local, peer), t in sorted(first_seen.items(), key=lambda kv: kv[1]):
    print(f"  {t:7.1f} s  {local} -> {peer}")
PY
