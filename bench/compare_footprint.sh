#!/usr/bin/env bash
# Side-by-side footprint of the agent and node_exporter on this machine, in one run:
# ZooKeeper and the reference transfer and heartbeat servers live on loopback (the
# heartbeat server hands out nothing: no rules, watch lists or plugins), every period of the agent
# at 10 s, node_exporter (Debian's prometheus-node-exporter, installed if missing) scraped
# over loopback every 10 s with a bounded curl. Both run for the same time (120 s by
# default, after a warm-up); the script prints RSS and PSS, CPU ticks and threads of both, their
# ratios, the agent's per-thread CPU and wake-ups, and its library count.
#
#   bash bench/compare_footprint.sh [AGENT_BINARY] [BUILD_DIR]
#
# PER_COMMAND=1 adds a table of the commands the agent starts (perf must be installed).
# EXPORTER_ARGS adds flags to node_exporter's command line (default: none).
# PERF_OUT (a file name) records the agent's CPU profile with perf over the run.
# AGENT_BINARY defaults to BUILD_DIR/bin/agent, BUILD_DIR to build (it must hold
# tools/transfer_server). DURATION and WARMUP (seconds) may be set in the environment, and
# PERIOD (seconds, default 10) for every period of the agent. The agent runs with the shipped
# configuration's log level and console settings; LOGLEVEL (for example WARN) sets another level.
# Everything is written below a temporary directory that is removed at the end (kept when
# KEEP=1). Only processes this script started are stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${2:-build}
agent=${1:-$build/bin/agent}
duration=${DURATION:-120}
warmup=${WARMUP:-30}
period=${PERIOD:-10}
scrape_every=10
sample_hz=997
monotonic() { python3 -c 'import time; print(time.clock_gettime(time.CLOCK_MONOTONIC))'; }
[ -x "$agent" ] || { echo "no agent binary at $agent" >&2; exit 1; }
for tool in transfer_server heartbeat_server; do
  [ -x "$build/tools/$tool/$tool" ] || { echo "no $tool under $build/tools" >&2; exit 1; }
done

exporter=$(command -v prometheus-node-exporter || true)
if [ -z "$exporter" ]; then
  echo "[footprint] installing prometheus-node-exporter"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends prometheus-node-exporter >/dev/null
  exporter=$(command -v prometheus-node-exporter)
fi
# The package's service, if the install started it, is not part of the comparison.
systemctl stop prometheus-node-exporter >/dev/null 2>&1 || true

work=$(mktemp -d /tmp/footprint.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  [ "${KEEP:-0}" = 1 ] && echo "[footprint] kept $work" || rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
zk_port=$(free_port)
http_port=$(free_port)
exporter_port=$(free_port)

mkdir -p "$work/zk/data"
cat >"$work/zk/zoo.cfg" <<CFG
tickTime=2000
dataDir=$work/zk/data
clientPort=$zk_port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok
CFG
setsid java -Xmx256m -Djava.net.preferIPv4Stack=true -cp /etc/zookeeper/conf:/usr/share/java/zookeeper.jar \
  org.apache.zookeeper.server.ZooKeeperServerMain "$work/zk/zoo.cfg" >"$work/zookeeper.out" 2>&1 &
pids+=($!)
zk_ok() { [ "$(echo ruok | nc -w 1 -q 1 127.0.0.1 "$zk_port" 2>/dev/null)" = imok ]; }
for _ in $(seq 60); do zk_ok && break; sleep 0.5; done
zk_ok || { cat "$work/zookeeper.out"; exit 1; }

LC_ALL=C tr -dc 0-9 </dev/urandom | head -c 10 >"$work/transfer.token" || true
chmod 600 "$work/transfer.token"
setsid "$build/tools/transfer_server/transfer_server" --listen 127.0.0.1:0 --record /dev/null \
  --token-file "$work/transfer.token" --zk "127.0.0.1:$zk_port" --ns /vigil/transfer >"$work/transfer.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/transfer.out" && break; sleep 0.1; done
grep -q "listening on" "$work/transfer.out" || { cat "$work/transfer.out"; exit 1; }

setsid "$build/tools/heartbeat_server/heartbeat_server" --listen 127.0.0.1:0 --record /dev/null \
  --zk "127.0.0.1:$zk_port" --ns /vigil/heartbeat >"$work/heartbeat.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/heartbeat.out" && break; sleep 0.1; done
grep -q "listening on" "$work/heartbeat.out" || { cat "$work/heartbeat.out"; exit 1; }

# The agent's configuration: the example one, every period PERIOD seconds, all files under $work.
: >"$work/messages"
python3 - "$work" "$zk_port" "$http_port" "$period" "${LOGLEVEL:-}" <<'PY'
import json, sys
work, zk, port, period, level = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
c = json.load(open("etc/cfg.json"))
c["zk"] = "127.0.0.1:" + zk
c["transfer"]["interval"] = period
for k in c["interval"]:
    c["interval"][k] = period
c["package"]["frequency"] = period
c["http"]["listen_port"] = port
c["log"]["logdir"] = work + "/log"
if level:  # "WARN" is the quiet level's name ("WARNING" would read as INFO)
    c["log"]["loglevel"] = level
c["resend"]["datadir"] = work + "/spool/main"
c["resend"]["datadirgray"] = work + "/spool/gray"
c["plugin"]["dir"] = work + "/plugins/"
c["klog"] = {"path": work + "/messages"}
json.dump(c, open(work + "/cfg.json", "w"), indent=2)
PY
cp "$work/transfer.token" "$work/transfer.token.tmp" && mv "$work/transfer.token.tmp" "$work/transfer.token"
# PER_COMMAND=1 runs the agent under perf (CPU-clock samples, inherited by the commands it
# starts) for the table of what each command costs; its totals then include perf's own cost,
# so the three comparison runs leave it off.
if [ "${PER_COMMAND:-0}" = 1 ]; then
  perf record -q -k CLOCK_MONOTONIC -e cpu-clock -F "$sample_hz" -o "$work/commands.perf" -- \
    "$agent" -c "$work/cfg.json" >"$work/agent.out" 2>&1 &
  perf_pid=$!
  pids+=($perf_pid)
  for _ in $(seq 50); do agent_pid=$(pgrep -P "$perf_pid" | head -1) && [ -n "$agent_pid" ] && break; sleep 0.1; done
  [ -n "${agent_pid:-}" ] || { echo "the agent did not start under perf" >&2; exit 1; }
else
  "$agent" -c "$work/cfg.json" >"$work/agent.out" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
fi

# EXPORTER_ARGS adds node_exporter flags, for example --collector.processes (its walk of
# every process, which is off by default) for a comparison with the agent's process families.
# shellcheck disable=SC2086
"$exporter" --web.listen-address="127.0.0.1:$exporter_port" ${EXPORTER_ARGS:-} >"$work/exporter.out" 2>&1 &
exporter_pid=$!
pids+=($exporter_pid)
# Bounded scrapes every 10 s, for as long as the run lasts.
(while kill -0 "$exporter_pid" 2>/dev/null; do
  curl -s -m 5 -o /dev/null "http://127.0.0.1:$exporter_port/metrics" || true
  sleep "$scrape_every"
done) &
pids+=($!)

echo "[footprint] agent $agent (pid $agent_pid), every period ${period}s; node_exporter $exporter (pid $exporter_pid); warm-up ${warmup}s, run ${duration}s"
sleep "$warmup"
kill -0 "$agent_pid" || { echo "agent ended:"; tail -20 "$work/agent.out"; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The commands the agent ran and waited for (its collectors' shell commands).
child_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
# name, nanoseconds on a CPU (schedstat: exact, where per-thread ticks round each
# thread's share down to whole ticks) and voluntary switches (wake-ups) of every thread.
per_thread() {
  local t comm cpu wakes
  for t in /proc/"$1"/task/*; do
    # Threads that end meanwhile (helpers of a pool) are left out here and counted
    # together below.
    comm=$(cat "$t/comm" 2>/dev/null | tr ' ' _) || continue
    cpu=$(awk '{print $1}' "$t/schedstat" 2>/dev/null) || continue
    wakes=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null) || continue
    [ -n "$comm" ] && [ -n "$cpu" ] && [ -n "$wakes" ] && printf '%s %s %s %s\n' "${t##*/}" "$comm" "$cpu" "$wakes"
  done
  return 0
}

window_start=$(monotonic)
a0=$(ticks "$agent_pid"); e0=$(ticks "$exporter_pid"); c0=$(child_ticks "$agent_pid")
per_thread "$agent_pid" >"$work/threads.0"
# PERF_OUT=file records the agent's CPU profile over the run (its figures then include
# perf's own cost).
if [ -n "${PERF_OUT:-}" ]; then
  perf record -q -e cpu-clock --call-graph dwarf,16384 -p "$agent_pid" -o "$PERF_OUT" -- sleep "$duration" &
fi
rss_a=0; rss_e=0; n=0; max_threads_a=0; max_threads_e=0
end=$((SECONDS + duration))
while [ $SECONDS -lt $end ]; do
  sleep 5
  rss_a=$((rss_a + $(rss_kib "$agent_pid"))); rss_e=$((rss_e + $(rss_kib "$exporter_pid"))); n=$((n + 1))
  ta=$(threads "$agent_pid"); te=$(threads "$exporter_pid")
  [ "$ta" -gt "$max_threads_a" ] && max_threads_a=$ta
  [ "$te" -gt "$max_threads_e" ] && max_threads_e=$te
done
window_end=$(monotonic)
a1=$(ticks "$agent_pid"); e1=$(ticks "$exporter_pid"); c1=$(child_ticks "$agent_pid")
per_thread "$agent_pid" >"$work/threads.1"
libs_a=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$agent_pid/maps" | sort -u | wc -l)
libs_e=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$exporter_pid/maps" | sort -u | wc -l)
maps_a=$(awk '$6 ~ /\.so/' "/proc/$agent_pid/maps" | wc -l)
# The resident memory at the end, split into anonymous pages (heap, stacks) and pages of
# files (the program and its libraries).
anon_kib() { awk '/^Anonymous:/ {print $2}' "/proc/$1/smaps_rollup"; }
anon_a=$(anon_kib "$agent_pid"); anon_e=$(anon_kib "$exporter_pid")
# The proportional set: a page shared with other processes (the C and C++ libraries,
# libcrypto) counts as its share, so the figure is what this process adds to the host.
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
pss_a=$(pss_kib "$agent_pid"); pss_e=$(pss_kib "$exporter_pid")
# gRPC's event engine starts one idle thread per core of the machine (at least two), whatever
# the agent does: counted apart, so that figures of machines of other sizes compare.
per_core_a=$(cat /proc/"$agent_pid"/task/*/comm 2>/dev/null | grep -c '^event_engine$' || true)
rss_end_a=$(rss_kib "$agent_pid"); rss_end_e=$(rss_kib "$exporter_pid")

hz=$(getconf CLK_TCK)
python3 - "$duration" "$hz" "$((a1 - a0))" "$((e1 - e0))" "$((rss_a / n))" "$((rss_e / n))" \
  "$max_threads_a" "$max_threads_e" "$libs_a" "$libs_e" "$maps_a" "$((c1 - c0))" \
  "$anon_a" "$anon_e" "$rss_end_a" "$rss_end_e" "$pss_a" "$pss_e" "$per_core_a" "$(getconf _NPROCESSORS_CONF)" <<'PY'
import sys
d, hz, ta, te, ra, re, tha, the, la, le, ma, tc, aa, ae, rea, ree, pa, pe, pc, cores = map(int, sys.argv[1:])
def pct(t): return 100.0 * t / hz / d
print(f"{'':24}{'agent':>12}{'node_exporter':>16}{'ratio':>8}")
print(f"{'RSS MiB (mean)':24}{ra/1024:12.1f}{re/1024:16.1f}{ra/max(re,1):8.2f}")
print(f"{'  at the end: anonymous':24}{aa/1024:12.1f}{ae/1024:16.1f}")
print(f"{'  at the end: files':24}{(rea-aa)/1024:12.1f}{(ree-ae)/1024:16.1f}")
print(f"{'PSS MiB at the end':24}{pa/1024:12.1f}{pe/1024:16.1f}{pa/max(pe,1):8.2f}")
print(f"{'CPU ticks in %ds' % d:24}{ta:12d}{te:16d}{ta/max(te,1):8.2f}")
print(f"{'CPU, % of one core':24}{pct(ta):12.3f}{pct(te):16.3f}")
print(f"{'its commands, ticks':24}{tc:12d}")
print(f"{'agent and its commands':24}{ta+tc:12d}{te:16d}{(ta+tc)/max(te,1):8.2f}")
print(f"{'threads (max)':24}{tha:12d}{the:16d}{tha/max(the,1):8.2f}")
print(f"{'  gRPC per-core pool':24}{pc:12d}   ({cores} cores; the others: {tha - pc})")
print(f"{'shared libraries':24}{la:12d}{le:16d}")
print(f"{'library mappings':24}{ma:12d}")
PY
echo "agent per thread over the run (CPU ms, wake-ups):"
join <(sort "$work/threads.0") <(sort "$work/threads.1") |
  awk '{printf "  %-16s %8.1f ms %6d wake-ups\n", $2, ($6 - $3) / 1e6, $7 - $4; live += $6 - $3}
       END {printf "  %-16s %8.1f ms (threads that started or ended during the run)\n", "others", ('"$(((a1 - a0) * 1000 / hz))"' - live / 1e6)}' |
  sort -k2 -g -r
tail -3 "$work/agent.out" | sed 's/^/[agent] /'
if [ "${PER_COMMAND:-0}" = 1 ]; then
  kill "$agent_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  echo "per command over the run (perf samples at ${sample_hz} Hz; runs = processes seen):"
  perf script -i "$work/commands.perf" -F comm,pid,time 2>/dev/null |
    python3 -c '
import collections, sys
start, end, hz, agent, seconds = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], float(sys.argv[5])
ms = collections.Counter(); runs = collections.defaultdict(set)
for line in sys.stdin:
    parts = line.split()
    if len(parts) < 3: continue
    t = float(parts[-1].rstrip(":"))
    if not start <= t <= end: continue
    pid, comm = parts[-2], " ".join(parts[:-2])
    name = "(the agent itself)" if pid == agent else comm
    ms[name] += 1000.0 / hz; runs[name].add(pid)
print("  %-22s%6s%10s%10s%12s" % ("command", "runs", "CPU ms", "ms a run", "ticks/%ds" % seconds))
for name, v in ms.most_common():
    n = len(runs[name]); print(f"  {name:22}{n:6d}{v:10.0f}{v / n:10.1f}{v / 10.0:12.1f}")
' "$window_start" "$window_end" "$sample_hz" "$agent_pid" "$duration"
fi
