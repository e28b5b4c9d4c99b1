#!/usr/bin/env bash
# The local development stack, all on loopback: ZooKeeper, the reference transfer server
# registered under the configured transfer.ns, the reference heartbeat server registered
# under heartbeat.ns, and the agent in the foreground. Ctrl-C stops the agent; the servers
# are stopped with it.
#
#   bash scripts/dev-stack.sh [BUILD_DIR]     (scripts/run-dev.sh builds and runs this)
#   VIGIL_DEV_TLS=1 bash scripts/dev-stack.sh  the same with TLS between the agent and both
#                                              servers (certificates under var/dev/tls/)
#
# Everything it writes is under var/dev/:
#   cfg.json          the agent's configuration, a copy of etc/cfg.json that follows
#                     messages below as its kernel log
#   transfer.token    the transfer access token the agent and the server share; made on
#                     the first run (10 random digits, mode 0600) and kept afterwards
#   received.jsonl    every sample the transfer server received, one JSON line each
#   hbs-answers.json  what the heartbeat server hands out: one kernel-log rule, one watched
#                     process, the agent's HTTP port; made on the first run, then kept (the
#                     server reads it again when it changes). The example plugin (Id 1,
#                     scripts/plugins/host_load.sh) is written into it on every run, with
#                     the script's digest and the file server's address
#   plugins/          the agent's plugin directory: the scripts it downloaded
#   hbs-received.jsonl  every request the heartbeat server received (beats, version, rules)
#   messages          the kernel log the agent follows, started afresh on every run;
#                     append a line to see a match
#   tls/              with VIGIL_DEV_TLS=1: a CA of the stack's own (ca.pem) and the
#                     servers' certificate for servers.dev.local, made on the first run
#   zookeeper/, *.out ZooKeeper's data and the servers' output (files.out: the HTTP file
#                     server on loopback that delivers scripts/plugins/ to the agent)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dev=var/dev
mkdir -p "$dev/zookeeper/data" "$dev/plugins" var/log

# With VIGIL_DEV_TLS=1 the servers speak TLS with a certificate of the stack's own CA, and
# the agent checks it.
tls_args=()
if [ "${VIGIL_DEV_TLS:-0}" = 1 ]; then
  mkdir -p "$dev/tls"
  if [ ! -s "$dev/tls/server.pem" ]; then
    (
      cd "$dev/tls"
      umask 077
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 365 \
        -subj "/CN=vigil development CA" 2>/dev/null
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
        -subj "/CN=servers.dev.local" 2>/dev/null
      printf 'subjectAltName=DNS:servers.dev.local\nextendedKeyUsage=serverAuth\n' >server.ext
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 365 -extfile server.ext \
        -out server.pem 2>/dev/null
      chmod 644 ca.pem server.pem
    )
  fi
  tls_args=(--tls-cert "$dev/tls/server.pem" --tls-key "$dev/tls/server.key")
  echo "[dev-stack] TLS on: the servers present $dev/tls/server.pem (servers.dev.local), signed by $dev/tls/ca.pem"
fi

# The example configuration, with the kernel log of the stack's own. It starts with one
# kernel line: the agent skips the lines a log already has when it first opens it, so the
# first line appended is examined.
echo "$(date '+%b %e %T') $(hostname) kernel: [0.0] development stack started" >"$dev/messages"
# Its plugin directory is the stack's own, and it asks for its plugin list every 15 seconds.
python3 - "$dev/cfg.json" "$PWD/$dev/messages" "$PWD/$dev/plugins/" "${VIGIL_DEV_TLS:-0}" <<'PY'
import json, sys
c = json.load(open("etc/cfg.json"))
c["klog"] = {"path": sys.argv[2], "source": "file"}
c["plugin"]["dir"] = sys.argv[3]
c["heartbeat"]["interval"] = 15
if sys.argv[4] == "1":
    c["tls"] = {"enabled": True, "ca": "tls/ca.pem", "server_name": "servers.dev.local"}
json.dump(c, open(sys.argv[1], "w"), indent=2)
PY
read -r zk ns hbs_ns http_port < <(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["zk"].split(",")[0], c["transfer"]["ns"], c["heartbeat"]["ns"], c["http"]["listen_port"])' "$dev/cfg.json")
zk_port=${zk##*:}

if [ ! -s "$dev/transfer.token" ]; then
  token=$(LC_ALL=C tr -dc 0-9 </dev/urandom | head -c 10 || true)  # tr ends on SIGPIPE
  (umask 077; echo "$token" >"$dev/transfer.token")
fi
chmod 600 "$dev/transfer.token"  # the agent refuses a token other users may read

pids=()
cleanup() {
  # The transfer server first: it removes its registration while ZooKeeper still runs.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
# A stop signal to the script (systemd, timeout, kill) stops the whole stack, too.
trap 'exit 130' INT
trap 'exit 143' TERM

zk_answers() { [ "$(echo ruok | nc -w 1 -q 1 127.0.0.1 "$zk_port" 2>/dev/null)" = imok ]; }

if zk_answers; then
  echo "[dev-stack] ZooKeeper already answers on 127.0.0.1:$zk_port, using it"
else
  cat >"$dev/zookeeper/zoo.cfg" <<CFG
tickTime=2000
dataDir=$PWD/$dev/zookeeper/data
clientPort=$zk_port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr,mntr,stat
CFG
  # Own sessions: Ctrl-C reaches only the agent, the servers are stopped in order.
  setsid java -Xmx256m -Djava.net.preferIPv4Stack=true -cp /etc/zookeeper/conf:/usr/share/java/zookeeper.jar \
    org.apache.zookeeper.server.ZooKeeperServerMain "$dev/zookeeper/zoo.cfg" >"$dev/zookeeper.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 60); do zk_answers && break; sleep 0.5; done
  zk_answers || { echo "[dev-stack] ZooKeeper did not start, see $dev/zookeeper.out"; exit 1; }
  echo "[dev-stack] ZooKeeper on 127.0.0.1:$zk_port"
fi

: >"$dev/received.jsonl"
setsid "$build/tools/transfer_server/transfer_server" --listen 127.0.0.1:0 --record "$dev/received.jsonl" \
  --token-file "$dev/transfer.token" --zk "$zk" --ns "$ns" "${tls_args[@]}" >"$dev/transfer_server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$dev/transfer_server.out" && break; sleep 0.1; done
grep -q "listening on" "$dev/transfer_server.out" || { cat "$dev/transfer_server.out"; exit 1; }
echo "[dev-stack] transfer server $(sed -n 's/^listening on //p' "$dev/transfer_server.out"), registered under $ns"

if [ ! -s "$dev/hbs-answers.json" ]; then
  cat >"$dev/hbs-answers.json" <<JSON
{
  "KlogConfs": [{"Id": 1, "Name": "EXT4-fs error", "Content": "ext4 filesystem error", "ShortName": "ext4", "ModifyTime": 0}],
  "MonitorProcesses": [{"ProcessName": "agent", "ProcessType": 1}],
  "MonitorPorts": [$http_port]
}
JSON
fi
# The plugin scripts, served on loopback.
setsid python3 -u -m http.server --bind 127.0.0.1 --directory scripts/plugins 0 >"$dev/files.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "Serving HTTP on" "$dev/files.out" && break; sleep 0.1; done
files_port=$(sed -n 's/^Serving HTTP on [^ ]* port \([0-9]*\).*/\1/p' "$dev/files.out")
[ -n "$files_port" ] || { cat "$dev/files.out"; exit 1; }
echo "[dev-stack] plugin scripts served from scripts/plugins/ on http://127.0.0.1:$files_port/"

# The example plugin, assigned with its current digest and the file server's address.
python3 - "$dev/hbs-answers.json" "http://127.0.0.1:$files_port/" <<'PY'
import hashlib, json, sys
path, prefix = sys.argv[1], sys.argv[2]
answers = json.load(open(path))
script = open("scripts/plugins/host_load.sh", "rb").read()
example = {"Id": 1, "Frequency": 10, "ScriptName": "host_load.sh", "ScriptMD5": hashlib.md5(script).hexdigest(),
           "MetricName": "plugin.host.load", "ReportType": 0, "ModifyTime": 0, "ScriptTimeout": 10,
           "DownloadDomainName": prefix}
items = [i for i in answers.get("MonitorItems", []) if i.get("Id") != 1]
answers["MonitorItems"] = [example] + items
json.dump(answers, open(path, "w"), indent=2)
PY
: >"$dev/hbs-received.jsonl"
setsid "$build/tools/heartbeat_server/heartbeat_server" --listen 127.0.0.1:0 --answers "$dev/hbs-answers.json" \
  --record "$dev/hbs-received.jsonl" --zk "$zk" --ns "$hbs_ns" "${tls_args[@]}" >"$dev/heartbeat_server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$dev/heartbeat_server.out" && break; sleep 0.1; done
grep -q "listening on" "$dev/heartbeat_server.out" || { cat "$dev/heartbeat_server.out"; exit 1; }
echo "[dev-stack] heartbeat server $(sed -n 's/^listening on //p' "$dev/heartbeat_server.out"), registered under $hbs_ns, answers from $dev/hbs-answers.json"
echo "[dev-stack] samples arrive in $dev/received.jsonl, beats and the version report in $dev/hbs-received.jsonl (tail -f them); Ctrl-C stops everything"
echo "[dev-stack] the agent follows $dev/messages as its kernel log; to see a match arrive as sys.host.kernel.log:"
echo "  echo \"\$(date '+%b %e %T') \$(hostname) kernel: [12.5] EXT4-fs error (device sda1): test\" >> $dev/messages"

# Tells when the example plugin's samples have arrived.
( while ! grep -q '"Metric":"sys.host.plugin.timeout"' "$dev/received.jsonl" 2>/dev/null; do sleep 1; done
  echo "[dev-stack] example plugin ran ($dev/plugins/host_load.sh): $(grep -m1 '"Metric":"plugin.host.load"' "$dev/received.jsonl")" ) &
pids+=($!)
# Tells when the first samples have arrived.
( while [ ! -s "$dev/received.jsonl" ]; do sleep 1; done
  echo "[dev-stack] first samples arrived at the transfer server: $(head -c 300 "$dev/received.jsonl")" ) &
pids+=($!)
# ... and the first beat and the version report at the heartbeat server.
( while ! grep -q '"Method":"HeartbeatAlive"' "$dev/hbs-received.jsonl" 2>/dev/null; do sleep 1; done
  echo "[dev-stack] first beat at the heartbeat server: $(grep -m1 '"Method":"HeartbeatAlive"' "$dev/hbs-received.jsonl")" ) &
pids+=($!)
( while ! grep -q '"Method":"ReportVersion","SessionId":"[^"]*","Ip":"[^"]*","Version":"[^"]*","Failed":false' "$dev/hbs-received.jsonl" 2>/dev/null; do sleep 1; done
  echo "[dev-stack] version report acknowledged: $(grep -m1 '"Method":"ReportVersion"' "$dev/hbs-received.jsonl")" ) &
pids+=($!)
( while ! grep -q '"Metric":"sys.host.kernel.log"[^}]*"Value":1,' "$dev/received.jsonl" 2>/dev/null; do sleep 1; done
  echo "[dev-stack] kernel-log match arrived at the transfer server: $(grep -m1 '"Metric":"sys.host.kernel.log"[^}]*"Value":1,' "$dev/received.jsonl")" ) &
pids+=($!)

# In the background, so that the script takes a stop signal at once; the agent gets it from
# cleanup (or with the terminal's Ctrl-C) and drains before the servers go.
"$build/bin/agent" -c "$dev/cfg.json" &
pids+=($!)
wait "${pids[-1]}" || true
