#!/usr/bin/env bash
# What an oversized or conflicting heartbeat-server answer costs the host: one agent against
# ZooKeeper and the reference transfer and heartbeat servers on loopback, the heartbeat server
# handing out one answer of the chosen kind, a loopback file server for plugin scripts. The
# script prints, over the run, the agent's own CPU and its children's (the commands and
# scripts it ran), its threads (most seen), its resident memory (most seen and at the end),
# how fast its log grew, how many `ss` listings it ran (counted by a wrapper first on PATH)
# and, for plugins, how many runs and downloads happened.
#
#   bash bench/hostile_answers.sh KIND [BUILD_DIR]
#
# KIND: ports       10,000 watched ports
#       processes   10,000 watched process names
#       plugins     10,000 plugins (each a small script, every 60 s)
#       same-name   two plugins with one ScriptName and different digests, every 5 s
# BUILD_DIR defaults to build (bin/agent and tools/ of one build). DURATION (seconds, default
# 90) and WARMUP (default 20) may be set in the environment. Every period of the agent is
# 10 s, the plugin list is asked for every 10 s. Everything lives below a temporary directory
# that is removed at the end (kept when KEEP=1); only processes this script started are
# stopped. The figures leave out what ZooKeeper and the servers cost.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: hostile_answers.sh ports|processes|plugins|same-name [BUILD_DIR]}
build=${2:-build}
agent=$build/bin/agent
duration=${DURATION:-90}
warmup=${WARMUP:-20}
[ -x "$agent" ] || { echo "no agent binary at $agent" >&2; exit 1; }

work=$(mktemp -d /tmp/hostile.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  [ "${KEEP:-0}" = 1 ] && echo "[hostile] kept $work" || rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
zk_port=$(free_port)
http_port=$(free_port)
www_port=$(free_port)

mkdir -p "$work/zk/data" "$work/www" "$work/plugins" "$work/bin"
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

# `ss` listings counted: a wrapper first on the agent's PATH.
real_ss=$(command -v ss)
cat >"$work/bin/ss" <<SH
#!/bin/sh
echo x >>"$work/ss.count"
exec "$real_ss" "\$@"
SH
chmod 755 "$work/bin/ss"
: >"$work/ss.count"

# The answer, and the scripts it names.
python3 - "$kind" "$work" "$www_port" <<'PY'
import hashlib, json, sys
kind, work, port = sys.argv[1], sys.argv[2], sys.argv[3]
url = "http://127.0.0.1:%s/" % port
answer = {}
def script(name, text):
    open(work + "/www/" + name, "w").write(text)
    return hashlib.md5(text.encode()).hexdigest()
def item(name, md5, freq):
    return {"Id": 1, "Frequency": freq, "ScriptName": name, "ScriptMD5": md5, "MetricName": "hostile." + name,
            "ReportType": 0, "ScriptTimeout": 5, "DownloadDomainName": url}
if kind == "ports":
    answer["MonitorPorts"] = list(range(20000, 30000))
elif kind == "processes":
    answer["MonitorProcesses"] = [{"ProcessName": "watched-%d" % i, "ProcessType": 1 + i % 2} for i in range(10000)]
elif kind == "plugins":
    items = []
    for i in range(10000):
        name = "p%d.sh" % i
        items.append(item(name, script(name, "#!/bin/sh\necho '[]'\n# %d\n" % i), 60))
    answer["MonitorItems"] = items
elif kind == "same-name":
    a = "#!/bin/sh\necho A >>%s/ran\necho '[]'\n" % work
    b = "#!/bin/sh\necho B >>%s/ran\necho '[]'\n" % work
    open(work + "/www/x.sh", "w").write(a)  # the server delivers A's bytes
    answer["MonitorItems"] = [item("x.sh", hashlib.md5(a.encode()).hexdigest(), 5),
                              item("x.sh", hashlib.md5(b.encode()).hexdigest(), 5)]
else:
    sys.exit("unknown kind " + kind)
json.dump(answer, open(work + "/answers.json", "w"))
PY
(cd "$work/www" && exec python3 -m http.server --bind 127.0.0.1 "$www_port" >"$work/www.out" 2>&1) &
pids+=($!)

LC_ALL=C tr -dc 0-9 </dev/urandom | head -c 10 >"$work/transfer.token" || true
chmod 600 "$work/transfer.token"
setsid "$build/tools/transfer_server/transfer_server" --listen 127.0.0.1:0 --record /dev/null \
  --token-file "$work/transfer.token" --zk "127.0.0.1:$zk_port" --ns /vigil/transfer >"$work/transfer.out" 2>&1 &
pids+=($!)
setsid "$build/tools/heartbeat_server/heartbeat_server" --listen 127.0.0.1:0 --record /dev/null \
  --answers "$work/answers.json" --zk "127.0.0.1:$zk_port" --ns /vigil/heartbeat >"$work/heartbeat.out" 2>&1 &
pids+=($!)
for f in transfer heartbeat; do
  for _ in $(seq 100); do grep -q "listening on" "$work/$f.out" && break; sleep 0.1; done
  grep -q "listening on" "$work/$f.out" || { cat "$work/$f.out"; exit 1; }
done

python3 - "$work" "$zk_port" "$http_port" <<'PY'
import json, sys
work, zk, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
c = json.load(open("etc/cfg.json"))
c["zk"] = "127.0.0.1:" + zk
c["transfer"]["interval"] = 10
for k in c["interval"]:
    c["interval"][k] = 10
c["package"]["frequency"] = 10
c["heartbeat"]["interval"] = 10
c["http"]["listen_port"] = port
c["log"]["logdir"] = work + "/log"
c["resend"]["datadir"] = work + "/spool/main"
c["resend"]["datadirgray"] = work + "/spool/gray"
c["plugin"]["dir"] = work + "/plugins/"
c["klog"] = {"path": work + "/messages"}
json.dump(c, open(work + "/cfg.json", "w"), indent=2)
PY
: >"$work/messages"
PATH="$work/bin:$PATH" "$agent" -c "$work/cfg.json" >"$work/agent.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)

echo "[hostile] $kind: agent pid $agent_pid, warm-up ${warmup}s, run ${duration}s"
sleep "$warmup"
kill -0 "$agent_pid" || { echo "agent ended:"; tail -20 "$work/agent.out"; exit 1; }

own() { awk '{print $14 + $15}' "/proc/$1/stat"; }
children() { awk '{print $16 + $17}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
log_bytes() { du -sb "$work/log" | awk '{print $1}'; }
count() { [ -f "$1" ] && wc -l <"$1" || echo 0; }

o0=$(own "$agent_pid"); c0=$(children "$agent_pid"); l0=$(log_bytes); s0=$(count "$work/ss.count")
r0=$(count "$work/ran"); d0=$(grep -c 'GET /' "$work/www.out" || true)
max_threads=0; max_rss=0
end=$((SECONDS + duration))
while [ $SECONDS -lt $end ]; do
  sleep 2
  t=$(threads "$agent_pid"); r=$(rss_kib "$agent_pid")
  [ "$t" -gt "$max_threads" ] && max_threads=$t
  [ "$r" -gt "$max_rss" ] && max_rss=$r
done
o1=$(own "$agent_pid"); c1=$(children "$agent_pid"); l1=$(log_bytes); s1=$(count "$work/ss.count")
r1=$(count "$work/ran"); d1=$(grep -c 'GET /' "$work/www.out" || true)
hz=$(getconf CLK_TCK)
python3 - "$duration" "$hz" "$((o1 - o0))" "$((c1 - c0))" "$max_threads" "$max_rss" "$(rss_kib "$agent_pid")" \
  "$((l1 - l0))" "$((s1 - s0))" "$((r1 - r0))" "$((d1 - d0))" <<'PY'
import sys
d, hz, own, ch, th, mr, er, lg, ss, ran, dl = map(int, sys.argv[1:])
core = lambda t: t / hz / d
print(f"agent CPU: own {core(own):.3f} cores, its children {core(ch):.3f} cores, together {core(own + ch):.3f}")
print(f"threads (most seen): {th}")
print(f"RSS MiB: most {mr / 1024:.1f}, at the end {er / 1024:.1f}")
print(f"log growth: {lg * 60 / d / 1e6:.2f} MB a minute")
print(f"ss listings: {ss * 60 / d:.1f} a minute")
if ran or dl:
    print(f"script runs recorded: {ran} (A/B below), downloads: {dl}")
PY
[ -f "$work/ran" ] && sort "$work/ran" | uniq -c | sed 's/^/[runs] /'
grep -h "plugins refused\|more than" "$work"/log/* 2>/dev/null | head -3 | cut -c1-300 | sed 's/^/[log] /' || true
