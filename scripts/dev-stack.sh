#!/usr/bin/env bash
# The local development stack, all on loopback: ZooKeeper, the reference transfer server
# registered under the configured transfer.ns, and the agent in the foreground. Ctrl-C
# stops the agent; the two servers are stopped with it.
#
#   bash scripts/dev-stack.sh [BUILD_DIR]     (scripts/run-dev.sh builds and runs this)
#
# Everything it writes is under var/dev/:
#   cfg.json          the agent's configuration, a copy of etc/cfg.json
#   transfer.token    the transfer access token the agent and the server share; made on
#                     the first run (10 random digits, mode 0600) and kept afterwards
#   received.jsonl    every sample the transfer server received, one JSON line each
#   zookeeper/, *.out ZooKeeper's data and the servers' output
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dev=var/dev
mkdir -p "$dev/zookeeper/data" var/log

cp etc/cfg.json "$dev/cfg.json"
read -r zk ns < <(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["zk"].split(",")[0], c["transfer"]["ns"])' "$dev/cfg.json")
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
  --token-file "$dev/transfer.token" --zk "$zk" --ns "$ns" >"$dev/transfer_server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$dev/transfer_server.out" && break; sleep 0.1; done
grep -q "listening on" "$dev/transfer_server.out" || { cat "$dev/transfer_server.out"; exit 1; }
echo "[dev-stack] transfer server $(sed -n 's/^listening on //p' "$dev/transfer_server.out"), registered under $ns"
echo "[dev-stack] samples arrive in $dev/received.jsonl (tail -f it); Ctrl-C stops everything"

# Tells when the first samples have arrived.
( while [ ! -s "$dev/received.jsonl" ]; do sleep 1; done
  echo "[dev-stack] first samples arrived at the transfer server: $(head -c 300 "$dev/received.jsonl")" ) &
pids+=($!)

"$build/bin/agent" -c "$dev/cfg.json" || true
