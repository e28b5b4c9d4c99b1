#!/usr/bin/env bash
# A fleet of agents on one machine: N agents against a three-node ZooKeeper ensemble, three
# reference transfer servers and two reference heartbeat servers, all on loopback, through six
# scenarios of trouble. Prints one table (a row per scenario) and, as its last line,
#
#   fleet: agents N lost L duplicates D resend_peak_ratio R
#
#   bash bench/fleet/run.sh [--agents N] [--quick] [--bin DIR]
#
# --agents N  the number of agents (default 200), each with its own loopback address
#             127.0.x.y (its "ip" and the endpoint of its samples), HTTP port, work, spool,
#             log and plugin directories.
# --quick     every scenario shortened: 20 agents run through in under 12 minutes.
# --bin DIR   the binaries: either a build directory (DIR/bin/agent and
#             DIR/tools/<tool>/<tool>, the default is build) or one directory holding agent,
#             transfer_server, heartbeat_server and zk_register.
#
# The set-up:
# - ZooKeeper (Debian's zookeeper package): three QuorumPeerMain nodes on loopback, each with
#   its client, quorum and election port and its data directory; the agents' "zk" lists all
#   three. maxClientCnxns is lifted: every simulated agent connects from 127.0.0.1, and the
#   per-address limit would refuse all agents beyond the 60th; on real hosts each agent
#   connects from its own address. The four-letter words mntr, srvr, ruok, stat and cons are
#   on for the measurements.
# - Three transfer servers and two heartbeat servers, registered in ZooKeeper as the
#   development stack registers them (the servers' --zk/--ns), each with a record file
#   (JSON lines) and a port fixed for the run, so that a restarted server comes back at the
#   same address. A server is "killed" with SIGKILL: its registration stays, as a crashed
#   server's would until an operator or a session expiry removed it.
# - The heartbeat servers hand every agent one plugin, bench/fleet/counter.sh, served by a
#   loopback file server: every second it prints the next number of its own counter (kept in a
#   file next to the script, in the agent's plugin directory) and appends it to the agent's
#   ledger. Lost = numbers printed - distinct numbers received at the transfer servers (matched
#   by the sample's endpoint, the agent's address); duplicates are counted apart.
# - The agents' periods: CPU, memory, load, network, disk I/O and self metrics every 60 s; the
#   groups that list processes, sockets and filesystems (top, ps, ss, df; transfer.interval)
#   every 120 s; batches out every 5 s (package.frequency); alive beats and plugin-list
#   requests every 15 s; spool files closed after 60 s (resend.splittime). Log level WARN.
#   Quick runs collect every 30 s, so that the warm-up below takes a minute, not four.
#   So set, an agent takes about 1% of a core, half of it its plugin's runs (measured with 20
#   agents): 200 agents keep two cores busy, 20 leave a machine of two cores responsive.
#   Both cgroup limits are off, and the run refuses to start while a group vigil3_agent
#   exists below /sys/fs/cgroup (an agent removes an empty one of that name at start).
#
# The scenarios (full length; --quick in brackets), after a warm-up that lasts until every
# collection group of every agent has run (two transfer intervals after the last start):
#   1 steady state 600 s [60]
#   2 one transfer server killed 300 s [30], then restarted [observed 20 s after]
#   3 all transfer servers killed 600 s [60], then back until every spool is empty
#     (at most 2400 s [600]: the agents pace their spool's re-send, and an outage of T
#     drains in about 2T)
#   4 the ZooKeeper leader killed, restarted after 120 s [30]
#   5 one heartbeat server killed; after 60 s [30] its registration is removed, then 60 s [25]
#   6 a quarter of the agents stopped with SIGTERM and started again at once (within 10 s),
#     then at least 60 s [30] and until their spools are empty (at most 900 s [400])
#
# Everything runs below a temporary directory /tmp/fleet.XXXXXX, removed at the end unless
# KEEP=1. Only processes this script started are signalled (by their process id); all of them
# are stopped at the end, also on Ctrl-C. Loopback only.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
here=$repo/bench/fleet
export PYTHONDONTWRITEBYTECODE=1  # nothing written into the checkout

n_agents=200
quick=0
bin_dir=build
while [ $# -gt 0 ]; do
  case $1 in
    --agents) n_agents=${2:?--agents needs a number}; shift 2 ;;
    --quick) quick=1; shift ;;
    --bin) bin_dir=${2:?--bin needs a directory}; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
case $n_agents in '' | *[!0-9]*) echo "--agents takes a whole number" >&2; exit 2 ;; esac
if [ "$n_agents" -lt 4 ] || [ "$n_agents" -gt 2000 ]; then echo "--agents between 4 and 2000" >&2; exit 2; fi
case $bin_dir in /*) ;; *) bin_dir=$PWD/$bin_dir ;; esac

# transfer.interval: the longest period of the agents' collection groups (see setup_files.py).
if [ "$quick" = 1 ]; then
  transfer_interval=30
  d_steady=60 d_one_down=30 d_one_after=20 d_all_down=60 d_drain_cap=600
  d_zk_down=30 d_zk_after=15 d_hbs_registered=30 d_hbs_after=25 d_restart_min=30 d_restart_cap=400
else
  transfer_interval=120
  d_steady=600 d_one_down=300 d_one_after=60 d_all_down=600 d_drain_cap=2400
  d_zk_down=120 d_zk_after=60 d_hbs_registered=60 d_hbs_after=60 d_restart_min=60 d_restart_cap=900
fi

# The binaries, in the build layout or flat.
if [ -x "$bin_dir/bin/agent" ]; then
  agent_bin=$bin_dir/bin/agent
  tools_src=build
elif [ -x "$bin_dir/agent" ]; then
  agent_bin=$bin_dir/agent
  tools_src=flat
else
  echo "no agent under $bin_dir (neither $bin_dir/bin/agent nor $bin_dir/agent)" >&2
  exit 1
fi
for tool in transfer_server heartbeat_server zk_register; do
  if [ "$tools_src" = build ]; then t=$bin_dir/tools/$tool/$tool; else t=$bin_dir/$tool; fi
  [ -x "$t" ] || { echo "no $tool at $t" >&2; exit 1; }
done
[ -r /usr/share/java/zookeeper.jar ] || { echo "ZooKeeper is not installed (Debian package zookeeper)" >&2; exit 1; }
command -v java >/dev/null || { echo "no java on PATH" >&2; exit 1; }

# An agent removes an empty group vigil3_agent of an earlier run at its start, whatever its
# limits say; this run writes nothing below /sys/fs/cgroup, so it does not start beside one.
cgroup_guard() {
  local g
  for g in /sys/fs/cgroup/vigil3_agent /sys/fs/cgroup/*/vigil3_agent; do
    if [ -e "$g" ]; then
      echo "[fleet] $g exists (another agent's control group); an agent started now would remove it when empty: not starting" >&2
      return 1
    fi
  done
}
cgroup_guard

work=$(mktemp -d /tmp/fleet.XXXXXX)
mkdir -p "$work/pids" "$work/records" "$work/logs" "$work/www"
t_begin=$(date +%s)

# ---------------------------------------------------------------------------------------
# Processes: each started one leaves its id in $work/pids/NAME.pid (agents in their own
# directory); a signal goes only to an id whose command line still names a file of this run
# (its configuration or record file).
signal_ours() { # SIGNAL PIDFILE PROGRAM-TEXT
  local pid
  pid=$(cat "$2" 2>/dev/null) || return 0
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$3" || return 0
  kill "-$1" "$pid" 2>/dev/null || true
}
alive_ours() { # PIDFILE PROGRAM-TEXT
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$2"
}
# Waits up to SECONDS for the processes of the pid files to end; true when all did.
wait_gone() { # SECONDS PROGRAM-TEXT PIDFILE...
  local secs=$1 text=$2 f left
  shift 2
  for _ in $(seq $((secs * 10))); do
    left=0
    for f in "$@"; do alive_ours "$f" "$text" && left=1 && break; done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

event() { echo "$1 $(date +%s.%N) ${2:-}" >>"$work/events"; }
say() { echo "[fleet $(date +%T)] $*"; }

agent_dirs=()
stopped=0
stop_everything() {
  [ "$stopped" = 1 ] && return 0
  stopped=1
  set +e
  trap '' INT TERM
  say "stopping everything"
  signal_ours TERM "$work/pids/monitor.pid" "monitor.py $work"
  local d pf=()
  for d in "${agent_dirs[@]}"; do
    signal_ours TERM "$d/pid" "$d/cfg.json"
    pf+=("$d/pid")
  done
  # Agents drain to their spools for a few seconds before they exit.
  if [ ${#pf[@]} -gt 0 ] && ! wait_gone 20 "$work/agents/" "${pf[@]}"; then
    for d in "${agent_dirs[@]}"; do signal_ours KILL "$d/pid" "$d/cfg.json"; done
  fi
  # The servers before ZooKeeper: they remove their registrations.
  local k
  for k in 1 2 3; do signal_ours TERM "$work/pids/tr$k.pid" "$work/records/tr$k.jsonl"; done
  for k in 1 2; do signal_ours TERM "$work/pids/hb$k.pid" "$work/records/hb$k.jsonl"; done
  signal_ours TERM "$work/pids/files.pid" "$work/www"
  wait_gone 10 "$work/records/" "$work"/pids/tr?.pid || true
  wait_gone 10 "$work/records/" "$work"/pids/hb?.pid || true
  for k in 1 2 3; do signal_ours TERM "$work/pids/zk$k.pid" "$work/zk$k/zoo.cfg"; done
  if ! wait_gone 15 "$work/zk" "$work"/pids/zk?.pid; then
    for k in 1 2 3; do signal_ours KILL "$work/pids/zk$k.pid" "$work/zk$k/zoo.cfg"; done
  fi
  wait 2>/dev/null
}
cleanup() {
  local rc=$?
  stop_everything
  if [ "${KEEP:-0}" = 1 ]; then echo "[fleet] kept $work"; else rm -rf "$work"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The tools find zk_register beside their own folder (tools/<tool>/<tool>): a flat
# directory is given that layout by copies.
if [ "$tools_src" = build ]; then
  tools=$bin_dir/tools
else
  tools=$work/tools
  for tool in transfer_server heartbeat_server zk_register; do
    mkdir -p "$tools/$tool"
    cp "$bin_dir/$tool" "$tools/$tool/$tool"
  done
fi

# ---------------------------------------------------------------------------------------
# Ports, free now and below the range the kernel hands out to outgoing connections, so that a
# restarted server finds its port again: 9 for ZooKeeper, 3 + 2 for the servers, 1 for the
# file server, one per agent.
read -r -a ports < <(python3 - $((9 + 3 + 2 + 1 + n_agents)) <<'PY'
import random, socket, sys
need = int(sys.argv[1])
lo = 20000
hi = min(32767, int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0]) - 1)
start = random.randrange(lo, hi - need - 2000) if hi - lo > need + 2000 else lo
found = []
for p in range(start, hi + 1):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        found.append(p)
    except OSError:
        pass
    finally:
        s.close()
    if len(found) == need:
        break
if len(found) < need:
    sys.exit("not enough free ports")
print(" ".join(map(str, found)))
PY
)
zk_client=("${ports[@]:0:3}")
zk_quorum=("${ports[@]:3:3}")
zk_election=("${ports[@]:6:3}")
tr_ports=("${ports[@]:9:3}")
hb_ports=("${ports[@]:12:2}")
files_port=${ports[14]}
agent_ports=("${ports[@]:15:n_agents}")
zk_hosts=$(printf '127.0.0.1:%s,' "${zk_client[@]}")
zk_hosts=${zk_hosts%,}
echo "${zk_client[*]}" >"$work/zk_ports"

# ---------------------------------------------------------------------------------------
# ZooKeeper: a real quorum of three.
python3 "$here/setup_files.py" zookeeper "$work" "$(IFS=,; echo "${zk_client[*]}")" \
  "$(IFS=,; echo "${zk_quorum[*]}")" "$(IFS=,; echo "${zk_election[*]}")" $((n_agents + 200))
start_zk() { # NODE (1..3)
  local k=$1
  setsid java -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Djava.net.preferIPv4Stack=true \
    -Dzookeeper.log.dir="$work/zk$k" -cp /etc/zookeeper/conf:/usr/share/java/zookeeper.jar \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$work/zk$k/zoo.cfg" >>"$work/logs/zk$k.out" 2>&1 </dev/null &
  echo $! >"$work/pids/zk$k.pid"
  disown $!
}
zk_mode() { python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import zk4lw; print(zk4lw.mode(sys.argv[2]) or "down")' "$here" "$1"; }
zk_serving() { # PORT: answers as leader or follower
  case $(zk_mode "$1") in leader | follower) return 0 ;; *) return 1 ;; esac
}
for k in 1 2 3; do start_zk "$k"; done
for _ in $(seq 90); do
  ok=0
  for p in "${zk_client[@]}"; do zk_serving "$p" && ok=$((ok + 1)); done
  [ "$ok" = 3 ] && break
  sleep 1
done
[ "$ok" = 3 ] || { say "the ZooKeeper ensemble did not form, see $work/logs/zk*.out"; KEEP=1; exit 1; }
say "ZooKeeper ensemble on $zk_hosts ($(for p in "${zk_client[@]}"; do printf '%s ' "$(zk_mode "$p")"; done))"

# ---------------------------------------------------------------------------------------
# The servers.
LC_ALL=C tr -dc 0-9 </dev/urandom | head -c 10 >"$work/transfer.token" || true
chmod 600 "$work/transfer.token"
cp "$here/counter.sh" "$work/www/fleet_counter.sh"
python3 "$here/setup_files.py" answers "$work/answers.json" "$work/www/fleet_counter.sh" "http://127.0.0.1:$files_port/"

wait_listening() { # OUTFILE COUNT-BEFORE
  for _ in $(seq 200); do
    [ "$(grep -c 'listening on' "$1" 2>/dev/null || true)" -gt "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
start_transfer() { # K (1..3)
  local k=$1 out=$work/logs/tr$1.out before
  before=$(grep -c 'listening on' "$out" 2>/dev/null || true)
  setsid "$tools/transfer_server/transfer_server" --listen "127.0.0.1:${tr_ports[k - 1]}" \
    --record "$work/records/tr$k.jsonl" --token-file "$work/transfer.token" \
    --zk "$zk_hosts" --ns /vigil/transfer >>"$out" 2>&1 </dev/null &
  echo $! >"$work/pids/tr$k.pid"
  disown $!
  wait_listening "$out" "${before:-0}" || { say "transfer server $k did not start:"; tail -5 "$out"; return 1; }
}
start_heartbeat() { # K (1..2)
  local k=$1 out=$work/logs/hb$1.out before
  before=$(grep -c 'listening on' "$out" 2>/dev/null || true)
  setsid "$tools/heartbeat_server/heartbeat_server" --listen "127.0.0.1:${hb_ports[k - 1]}" \
    --answers "$work/answers.json" --record "$work/records/hb$k.jsonl" \
    --zk "$zk_hosts" --ns /vigil/heartbeat >>"$out" 2>&1 </dev/null &
  echo $! >"$work/pids/hb$k.pid"
  disown $!
  wait_listening "$out" "${before:-0}" || { say "heartbeat server $k did not start:"; tail -5 "$out"; return 1; }
}
for k in 1 2 3; do : >"$work/records/tr$k.jsonl"; start_transfer "$k"; done
for k in 1 2; do : >"$work/records/hb$k.jsonl"; start_heartbeat "$k"; done
setsid python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" "$files_port" \
  >"$work/logs/files.out" 2>&1 </dev/null &
echo $! >"$work/pids/files.pid"
disown $!
say "transfer servers on ${tr_ports[*]}, heartbeat servers on ${hb_ports[*]}, plugin from port $files_port"

# ---------------------------------------------------------------------------------------
# The agents.
python3 "$here/setup_files.py" agents "$work" "$repo" "$n_agents" "$(IFS=,; echo "${agent_ports[*]}")" \
  "$zk_hosts" "$work/transfer.token" "$transfer_interval"
while IFS=$'\t' read -r _ _ _ d; do agent_dirs+=("$d"); done <"$work/agents.tsv"
start_agent() { # DIR
  local d=$1
  cgroup_guard
  (cd "$d" && FLEET_LEDGER=$d/ledger exec setsid "$agent_bin" -c "$d/cfg.json" >>"$d/agent.out" 2>&1 </dev/null) &
  echo $! >"$d/pid"
  disown $!
}
setsid python3 "$here/monitor.py" "$work" >"$work/logs/monitor.out" 2>&1 </dev/null &
echo $! >"$work/pids/monitor.pid"
disown $!
event start
say "starting $n_agents agents (127.0.1.1 and on)"
for d in "${agent_dirs[@]}"; do
  start_agent "$d"
  sleep 0.05
done
t_agents_started=$SECONDS

# Warm-up: until every agent's plugin delivers (at most 120 s).
counting() { # how many agents have delivered counter samples
  cat "$work"/records/tr?.jsonl 2>/dev/null | grep -F '"Metric":"fleet.counter"' |
    sed -n 's/.*"Ip":"\([^"]*\)".*/\1/p' | sort -u | wc -l
}
for _ in $(seq 60); do
  [ "$(counting)" -ge "$n_agents" ] && break
  sleep 2
done
say "$(counting) of $n_agents agents deliver their plugin's counter"
# A collection group's first pass comes up to two of its periods after the agent's start (a
# random start within one period, then one period): before that the fleet's intake is still
# growing, and a steady intake measured then would make every later peak look larger.
ramp_end=$((t_agents_started + 2 * transfer_interval))
if [ $SECONDS -lt $ramp_end ]; then
  say "waiting $((ramp_end - SECONDS))s until every collection group of every agent has run"
  sleep $((ramp_end - SECONDS))
fi

# ---------------------------------------------------------------------------------------
# 1. Steady state.
say "1 steady state, ${d_steady}s"
event s1_start
sleep "$d_steady"

# 2. One transfer server killed, then restarted.
say "2 transfer server 1 killed for ${d_one_down}s"
event s2_kill tr1
signal_ours KILL "$work/pids/tr1.pid" "$work/records/tr1.jsonl"
sleep "$d_one_down"
start_transfer 1
event s2_restart tr1
sleep "$d_one_after"

# 3. All transfer servers down, then back until every spool is empty.
say "3 all transfer servers killed for ${d_all_down}s"
event s3_down
for k in 1 2 3; do signal_ours KILL "$work/pids/tr$k.pid" "$work/records/tr$k.jsonl"; done
sleep "$d_all_down"
for k in 1 2 3; do start_transfer "$k"; done
event s3_up
spools_empty() { # DIR...: no spool file in any of them
  local d
  for d in "$@"; do
    [ -z "$(find "$d/spool/main" -maxdepth 1 -type f -print -quit 2>/dev/null)" ] || return 1
  done
}
deadline=$((SECONDS + d_drain_cap))
empty_since=
while [ $SECONDS -lt $deadline ]; do
  if spools_empty "${agent_dirs[@]}"; then
    # Still empty 10 s later: the batches of a quiet period that ended late are in, too.
    [ -n "$empty_since" ] && [ $((SECONDS - empty_since)) -ge 10 ] && break
    empty_since=${empty_since:-$SECONDS}
  else
    empty_since=
  fi
  sleep 2
done
if spools_empty "${agent_dirs[@]}"; then event s3_drained; else event s3_drain_cap; fi
say "3 spools $(spools_empty "${agent_dirs[@]}" && echo empty || echo 'not empty') $((SECONDS - deadline + d_drain_cap))s after the return"

# 4. The ZooKeeper leader killed and restarted.
leader=
for k in 1 2 3; do [ "$(zk_mode "${zk_client[k - 1]}")" = leader ] && leader=$k; done
[ -n "$leader" ] || { say "no ZooKeeper leader found"; exit 1; }
say "4 ZooKeeper leader (node $leader) killed for ${d_zk_down}s"
event s4_kill "zk$leader"
signal_ours KILL "$work/pids/zk$leader.pid" "$work/zk$leader/zoo.cfg"
sleep "$d_zk_down"
start_zk "$leader"
for _ in $(seq 60); do zk_serving "${zk_client[leader - 1]}" && break; sleep 1; done
event s4_restart "zk$leader"
sleep "$d_zk_after"

# 5. One heartbeat server killed: the one the ring gives the more agents.
victim=$(python3 - "$here" "${hb_ports[@]}" <<PY
import sys; sys.path.insert(0, sys.argv[1]); import selection
members = ["127.0.0.1:" + p for p in sys.argv[2:]]
ips = [l.split("\t")[1] for l in open("$work/agents.tsv")]
counts = [list(selection.heartbeat_choice(ips, members).values()).count(m) for m in members]
print(1 + counts.index(max(counts)))
PY
)
say "5 heartbeat server $victim killed; its registration removed after ${d_hbs_registered}s"
event s5_kill "hb$victim"
signal_ours KILL "$work/pids/hb$victim.pid" "$work/records/hb$victim.jsonl"
sleep "$d_hbs_registered"
"$tools/zk_register/zk_register" -zk "$zk_hosts" -timeout 5 unregister /vigil/heartbeat "127.0.0.1:${hb_ports[victim - 1]}" \
  >>"$work/logs/zk_register.out" 2>&1 || say "unregistering heartbeat server $victim failed"
event s5_unregister "hb$victim"
sleep "$d_hbs_after"
start_heartbeat "$victim"
event s5_restart "hb$victim"

# 6. A quarter of the agents stopped with SIGTERM and started again.
quarter=()
for ((i = 0; i < n_agents; i += 4)); do quarter+=("${agent_dirs[i]}"); done
say "6 ${#quarter[@]} agents stopped (SIGTERM) and started again"
event s6_stop
for d in "${quarter[@]}"; do signal_ours TERM "$d/pid" "$d/cfg.json"; done
pf=()
for d in "${quarter[@]}"; do pf+=("$d/pid"); done
wait_gone 9 "$work/agents/" "${pf[@]}" || say "6 some agents still run 9 s after SIGTERM"
for d in "${quarter[@]}"; do
  alive_ours "$d/pid" "$d/cfg.json" && { say "6 $(basename "$d") did not stop: left as it is"; continue; }
  start_agent "$d"
done
event s6_start
deadline=$((SECONDS + d_restart_cap))
# Their first plugin-list request leaves one heartbeat interval (15 s) after the start.
sleep "$d_restart_min"
while [ $SECONDS -lt $deadline ] && ! spools_empty "${quarter[@]}"; do sleep 2; done
if spools_empty "${quarter[@]}"; then event s6_drained; else event s6_drain_cap; fi
sleep 5
event end

say "collecting"
stop_everything
python3 "$here/report.py" "$work" "$n_agents" "$quick" "$(($(date +%s) - t_begin))"
