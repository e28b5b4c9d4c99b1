"""The figures of a fleet run (bench/fleet/run.sh), from what the run left in its work
directory: the scenario times (events), the per-second samples of the monitor (record file
sizes, ZooKeeper, spools, agents' CPU and memory), the servers' record files and the agents'
ledgers. Prints one table, a row per scenario, and as its last line

  fleet: agents N lost L duplicates D resend_peak_ratio R

  report.py WORK N QUICK WALL_SECONDS

Counting:
- Lost: numbers the agents' plugin printed (its ledger) that no transfer server received,
  attributed to the scenario in which they were printed; duplicates: receipts beyond the first
  of a number. A plugin report the transfer servers do not take is spooled with the batches and
  re-sent later, so an outage delays these numbers but loses none.
- Batch path: the collectors' samples (every other metric) pass the batch queue and the spool.
  Every metric of an agent comes at a fixed period (whatever its tags: the top processes
  change from pass to pass), so a gap of k periods between two timestamps received means k - 1
  passes missing, less the passes of that agent within the gap that returned nothing ("items
  is nil" in its log: nothing was collected, so nothing was lost on the way); duplicates are
  receipts of one (agent, metric, tags, timestamp) beyond the first. Gaps across an agent's own
  restart are not counted.
- A received line's arrival time is the first monitor second at which its record file had
  grown past the line's end.
"""
import bisect
import collections
import json
import os
import re
import statistics
import sys
import time

import selection

work, n_agents, quick, wall = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
HZ = os.sysconf("SC_CLK_TCK")
PLUGIN_METRICS = ("fleet.counter", "sys.host.plugin.timeout")

# --- inputs ------------------------------------------------------------------------------
events = {}
event_arg = {}
for line in open(os.path.join(work, "events")):
    parts = line.split()
    events[parts[0]] = float(parts[1])
    event_arg[parts[0]] = parts[2] if len(parts) > 2 else ""

agents = []  # (name, ip, dir)
for line in open(os.path.join(work, "agents.tsv")):
    i, ip, port, d = line.rstrip("\n").split("\t")
    agents.append((os.path.basename(d), ip, d))
ip_of = {name: ip for name, ip, _ in agents}
name_of = {ip: name for name, ip, _ in agents}

monitor = [json.loads(l) for l in open(os.path.join(work, "monitor.jsonl")) if l.strip()]
mon_t = [m["t"] for m in monitor]


def mon_at(t):
    """The index of the first monitor sample at or after t (len when none)."""
    return bisect.bisect_left(mon_t, t)


def mon_before(t):
    """The index of the last monitor sample before t (-1 when none)."""
    return bisect.bisect_left(mon_t, t) - 1


sizes = collections.defaultdict(list)
for m in monitor:
    for name, size in m["rec"].items():
        sizes[name].append(size)


def records(name):
    """The decoded lines of a server's record file, each with the offset where it ends
    (lines that do not decode are skipped)."""
    offset = 0
    with open(os.path.join(work, "records", name), "rb") as f:
        for raw in f:
            offset += len(raw)
            try:
                yield offset, json.loads(raw)
            except ValueError:
                continue


def arrival(record, end_offset):
    i = bisect.bisect_left(sizes[record], end_offset)
    return mon_t[i] if i < len(mon_t) else mon_t[-1] + 1.0


E = events
end = E["end"]
windows = [
    ("1", "steady state", E["start"], E["s2_kill"]),
    ("2", "1 transfer server killed", E["s2_kill"], E["s3_down"]),
    ("3", "all transfer servers down", E["s3_down"], E["s4_kill"]),
    ("4", "ZooKeeper leader killed", E["s4_kill"], E["s5_kill"]),
    ("5", "1 heartbeat server killed", E["s5_kill"], E["s6_stop"]),
    ("6", "1/4 of agents restarted", E["s6_stop"], end),
]


def window_of(t):
    for key, _, a, b in windows:
        if a <= t < b:
            return key
    return None


# --- transfer records --------------------------------------------------------------------
TR = ["tr1.jsonl", "tr2.jsonl", "tr3.jsonl"]
per_second = {r: collections.Counter() for r in TR}  # arrivals per whole second
plugin_seconds = collections.defaultdict(lambda: collections.defaultdict(list))  # ip -> rec -> [t]
batch_seconds = collections.defaultdict(lambda: collections.defaultdict(list))  # ip -> rec -> [t]
received = collections.defaultdict(collections.Counter)  # ip -> number -> receipts
series = collections.defaultdict(set)  # (ip, metric, freq) -> timestamps received
receipts = collections.Counter()  # (ip, metric, tags, ts) -> receipts
s1_by_ip = collections.defaultdict(collections.Counter)  # ip -> rec -> samples in steady state
late = []  # arrivals of batch samples collected during the outage of scenario 3, after the return
for rec in TR:
    for offset, d in records(rec):
        s = d.get("Sample") or {}
        a = arrival(rec, offset)
        sec = int(a)
        per_second[rec][sec] += 1
        ip = s.get("Endpoint") or d.get("Ip", "")
        metric = s.get("Metric", "")
        if E["s1_start"] <= a < E["s2_kill"]:
            s1_by_ip[ip][rec] += 1
        if metric in PLUGIN_METRICS:
            lst = plugin_seconds[ip][rec]
            if not lst or lst[-1] != sec:
                lst.append(sec)
            if metric == "fleet.counter":
                received[ip][int(s.get("Value", 0))] += 1
        else:
            lst = batch_seconds[ip][rec]
            if not lst or lst[-1] != sec:
                lst.append(sec)
            ts = int(s.get("Timestamp", 0))
            series[(ip, metric, int(s.get("Frequency", 0)))].add(ts)
            receipts[(ip, metric, s.get("Tags", ""), ts)] += 1
            if a >= E["s3_up"] and E["s3_down"] <= ts < E["s3_up"]:
                late.append(a)

# --- ledgers: lost and duplicates of the plugin's numbers --------------------------------
# The ledger notes the time since boot; the monitor noted both clocks every second.
offsets = sorted(m["t"] - m["up"] for m in monitor if "up" in m)
if offsets:
    boot = offsets[len(offsets) // 2]
else:
    with open("/proc/uptime") as f:
        boot = time.time() - float(f.read().split()[0])
lost = collections.Counter()
dups = collections.Counter()
printed = collections.Counter()
lost_times = collections.defaultdict(list)
for name, ip, d in agents:
    try:
        lines = open(os.path.join(d, "ledger")).read().split("\n")
    except OSError:
        continue
    got = received.get(ip, collections.Counter())
    for line in lines:
        parts = line.split()
        if len(parts) != 2:
            continue
        n, t = int(parts[0]), boot + float(parts[1])
        w = window_of(t)
        if w is None:
            continue
        printed[w] += 1
        c = got.get(n, 0)
        if c == 0:
            lost[w] += 1
            lost_times[w].append(t)
        elif c > 1:
            dups[w] += c - 1

# --- the agents' logs (level WARN and up) ---------------------------------------------------
log_kinds = collections.Counter()  # message with numbers and ids blanked -> lines
failed_passes = collections.Counter()  # window -> collector passes that returned nothing
nil_times = collections.defaultdict(list)  # ip -> times of those passes
BLANK = re.compile(r"[0-9a-f]{8}-[0-9a-f-]{27}|\d+")
for name, ip, d in agents:
    logdir = os.path.join(d, "log")
    for fn in sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []:
        if not fn.endswith(".log"):
            continue
        for line in open(os.path.join(logdir, fn), errors="replace"):
            if not line.startswith("[") or "] [" not in line:
                continue
            stamp, msg = line[1:].split("] ", 1)
            try:
                t = time.mktime(time.strptime(stamp.split(".")[0], "%Y-%m-%d %H:%M:%S"))
            except ValueError:
                continue
            log_kinds[BLANK.sub("N", msg.strip())[:160]] += 1
            if "items is nil" in msg:
                failed_passes[window_of(t) or "6"] += 1
                nil_times[ip].append(t)


for ts in nil_times.values():
    ts.sort()

# --- batch path: missing and duplicate collector samples ----------------------------------
restarted = {agents[i][1] for i in range(0, n_agents, 4)}
b_missing = collections.Counter()
b_dups = collections.Counter()
for (ip, metric, tags, t), c in receipts.items():
    if c > 1:
        b_dups[window_of(t) or "6"] += c - 1
for (ip, metric, freq), stamps in series.items():
    if freq <= 0:
        continue
    ts = sorted(stamps)
    for a, b in zip(ts, ts[1:]):
        gap = b - a
        if gap <= 1.5 * freq:
            continue
        if ip in restarted and a < E["s6_start"] + freq and b > E["s6_stop"] - freq:
            continue  # the agent was not running
        missing = round(gap / freq) - 1
        # A pass that returned nothing within the gap accounts for one missing tick.
        nils = nil_times.get(ip, [])
        explained = bisect.bisect_left(nils, b - freq / 2) - bisect.bisect_right(nils, a + freq / 2)
        b_missing[window_of((a + b) / 2) or "6"] += max(0, missing - explained)


# --- helpers ------------------------------------------------------------------------------
def med(xs):
    return statistics.median(xs) if xs else float("nan")


def fmt_s(x):
    return "-" if x is None or x != x else f"{x:.0f}s"


def intake(recs, a, b, step=10):
    """Samples arriving at `recs` per `step`-second bucket from a to b (bucket counts)."""
    out = []
    t = int(a)
    while t < b:
        out.append(sum(per_second[r][s] for r in recs for s in range(t, min(t + step, int(b) + 1))))
        t += step
    return out


def first_after(lst, t):
    i = bisect.bisect_left(lst, t)
    return lst[i] if i < len(lst) else None


def spool_series(name):
    """(t, files) of an agent's spool, one entry per monitor second."""
    return [(m["t"], m["spool"].get(name, [0, 0])[0]) for m in monitor]


rows = []

# --- 1. steady state ------------------------------------------------------------------------
a, b = E["s1_start"], E["s2_kill"]
dur = b - a
fig = []
rates = {r: sum(per_second[r][s] for s in range(int(a), int(b))) / dur for r in TR}
fig.append("samples/s " + " ".join(f"tr{k + 1}={rates[r]:.1f}" for k, r in enumerate(TR)))
primary = collections.Counter()
multi = 0
for ip, counts in s1_by_ip.items():
    primary[max(counts, key=counts.get)] += 1
    multi += len(counts) > 1
expect, sd = selection.uniform_share(n_agents, len(TR))
fig.append(
    "agents per transfer server "
    + " ".join(f"tr{k + 1}={primary[r]}" for k, r in enumerate(TR))
    + f" (uniform choice predicts {expect:.1f}+-{sd:.1f} each; {multi} agents sent to more than one)"
)
HB = ["hb1.jsonl", "hb2.jsonl"]
hb_beats = {r: collections.defaultdict(list) for r in HB}
for r in HB:
    for offset, d in records(r):
        if d.get("Method") == "HeartbeatAlive":
            hb_beats[r][d.get("Ip", "")].append(arrival(r, offset))
hb_ports = []
for k in (1, 2):
    out = open(os.path.join(work, "logs", f"hb{k}.out")).read()
    port = out.split("listening on", 1)[1].split()[0] if "listening on" in out else "?"
    hb_ports.append(port)
predicted = selection.heartbeat_choice([ip for _, ip, _ in agents], hb_ports)
matched = 0
seen_hb = 0
for _, ip, _ in agents:
    got = [k for k, r in enumerate(HB) if any(a <= t < b for t in hb_beats[r].get(ip, []))]
    if got:
        seen_hb += 1
        matched += got == [hb_ports.index(predicted[ip])]
hb_count = collections.Counter(predicted.values())
fig.append(
    f"heartbeat ring: {matched}/{seen_hb} agents beat only at the server the ring predicts "
    f"(hb1={hb_count[hb_ports[0]]} hb2={hb_count[hb_ports[1]]} predicted)"
)
i0, i1 = mon_at(a), mon_before(b)
for k in ("1", "2", "3"):
    z0, z1 = monitor[i0]["zk"][k], monitor[i1]["zk"][k]
    conns = [m["zk"][k]["conns"] for m in monitor[i0 : i1 + 1] if m["zk"][k]["conns"] is not None]
    outst = [m["zk"][k]["outstanding"] for m in monitor[i0 : i1 + 1] if m["zk"][k]["outstanding"] is not None]
    dt = monitor[i1]["t"] - monitor[i0]["t"]
    rps = (z1["rx"] - z0["rx"]) / dt if z0["rx"] is not None and z1["rx"] is not None and dt > 0 else float("nan")
    cpu = (
        100.0 * (z1["cpu"] - z0["cpu"]) / HZ / dt
        if z0["cpu"] is not None and z1["cpu"] is not None and z0["pid"] == z1["pid"] and dt > 0
        else float("nan")
    )
    fig.append(
        f"zk{k} ({z1['state']}): connections {med(conns):.0f} (max {max(conns) if conns else 0}), "
        f"outstanding max {max(outst) if outst else 0}, requests {rps:.1f}/s (packets in, pings included), CPU {cpu:.1f}%"
    )
s0 = next((m for m in monitor[i0:] if "agents" in m), None)
s1 = next((m for m in reversed(monitor[: i1 + 1]) if "agents" in m), None)
cpu_own, cpu_kids, rss = [], [], []
if s0 and s1 and s1["t"] > s0["t"]:
    dt = s1["t"] - s0["t"]
    for name, v1 in s1["agents"].items():
        v0 = s0["agents"].get(name)
        if v0 and v0[0] == v1[0]:
            cpu_own.append(100.0 * (v1[1] - v0[1]) / HZ / dt)
            cpu_kids.append(100.0 * (v1[2] - v0[2]) / HZ / dt)
        rss.append(v1[3] / 1024.0)
if cpu_own:
    fig.append(
        f"agents CPU % of a core: median {med(cpu_own):.2f} max {max(cpu_own):.2f} "
        f"(their plugin runs: median {med(cpu_kids):.2f} max {max(cpu_kids):.2f}); "
        f"RSS MiB median {med(rss):.1f} max {max(rss):.1f}"
    )
steady10 = sum(intake(TR, a, b)) / max(1.0, dur / 10.0)
fig.append(f"steady intake {steady10:.0f} samples per 10 s (all servers)")
rows.append(("1", f"steady state {dur:.0f}s", fig))

# --- 2. one transfer server killed ----------------------------------------------------------
k_at, r_at = E["s2_kill"], E["s2_restart"]
dead = event_arg["s2_kill"] + ".jsonl"
others = [r for r in TR if r != dead]
fig = []
theirs = [
    ip for ip in batch_seconds if any(k_at - 20 <= t < k_at for t in batch_seconds[ip].get(dead, []))
] + [ip for ip in plugin_seconds if any(k_at - 20 <= t < k_at for t in plugin_seconds[ip].get(dead, []))]
theirs = sorted(set(theirs))
switch, never = [], 0
for ip in theirs:
    cands = [first_after(batch_seconds[ip].get(r, []), k_at) for r in others]
    sp = [t for t, n in spool_series(name_of.get(ip, "")) if t >= k_at and n > 0]
    if sp:
        cands.append(sp[0])
    cands = [c for c in cands if c is not None and c < r_at]
    if cands:
        switch.append(min(cands) - k_at)
    else:
        never += 1
fig.append(
    f"{len(theirs)} agents sent to {dead[:3]}; their batches reached another server or the spool after "
    f"median {fmt_s(med(switch))} max {fmt_s(max(switch) if switch else None)}"
    + (f"; {never} not before the restart" if never else "")
)
for r in others:
    steady = sum(intake([r], E["s1_start"], E["s2_kill"])) / max(1.0, (E["s2_kill"] - E["s1_start"]) / 10.0)
    peak = max(intake([r], k_at, r_at) or [0])
    ratio2 = f" ({peak / steady:.2f}x)" if steady >= 1 else " (no steady intake to compare)"
    fig.append(f"{r[:3]} intake per 10 s: steady {steady:.0f}, peak while {dead[:3]} was down {peak}{ratio2}")
back = [first_after(plugin_seconds[ip].get(dead, []), r_at) for ip in plugin_seconds]
back = [t for t in back if t is not None]
fig.append(f"after the restart {len(back)} agents sent to {dead[:3]} again (it takes new connections only)")
rows.append(("2", f"{dead[:3]} down {r_at - k_at:.0f}s", fig))

# --- 3. all transfer servers down -----------------------------------------------------------
d_at, u_at = E["s3_down"], E["s3_up"]
nxt = E["s4_kill"]
fig = []
spooled = set()
per_agent_empty = {}
first_resend = None
for name, ip, _ in agents:
    ser = [(t, n) for t, n in spool_series(name) if d_at <= t < nxt]
    if any(n > 0 for t, n in ser if t < u_at + 5):
        spooled.add(name)
    prev = None
    for t, n in ser:
        if t >= u_at and prev is not None and n < prev:
            first_resend = t if first_resend is None else min(first_resend, t)
        prev = n
    nonzero = [t for t, n in ser if n > 0]
    if name in spooled:
        per_agent_empty[name] = (nonzero[-1] + 1 - u_at) if nonzero and nonzero[-1] >= u_at else 0.0
drained_all = "s3_drained" in E
drain_time = max(per_agent_empty.values()) if per_agent_empty else None
fig.append(f"{len(spooled)} agents spooled; first spool file re-sent {fmt_s(first_resend - u_at if first_resend else None)} after the return")
if per_agent_empty:
    vals = sorted(per_agent_empty.values())
    fig.append(
        f"every spool empty {fmt_s(drain_time)} after the return"
        + ("" if drained_all else " (NOT all empty when the wait ended)")
        + f"; per agent: median {fmt_s(med(vals))}, 90% {fmt_s(vals[int(0.9 * (len(vals) - 1))])}"
    )
if late:
    late.sort()
    fig.append(
        f"{len(late)} batch samples collected during the outage arrived after the return: first after {fmt_s(late[0] - u_at)}, "
        f"last after {fmt_s(late[-1] - u_at)}"
    )
resend_end = max(u_at + (drain_time or 0), late[-1] if late else u_at) + 1
buckets = intake(TR, u_at, resend_end)
peak = max(buckets or [0])
ratio = peak / steady10 if steady10 > 0 else 0.0
fig.append(
    f"intake per 10 s from the return until the spools were empty: peak {peak} over steady {steady10:.0f} "
    f"= resend_peak_ratio {ratio:.2f}"
)
during = sum(1 for t in lost_times["3"] if d_at <= t < u_at)
fig.append(
    f"plugin numbers lost while every server was down: {during}, after the return: {lost['3'] - during} "
    f"(a report the servers do not take is spooled and re-sent)"
)
first_any = min((t for r in TR for t in per_second[r] if t >= u_at), default=None)
fig.append(f"first sample of any kind {fmt_s(first_any - u_at if first_any else None)} after the return")
rows.append(("3", f"all down {u_at - d_at:.0f}s", fig))

# --- 4. ZooKeeper leader killed -------------------------------------------------------------
z_at, zr_at = E["s4_kill"], E["s4_restart"]
zk_end = E["s5_kill"]
node = event_arg["s4_kill"][2:]
fig = []


def conns_at(i):
    return {k: monitor[i]["zk"][k]["conns"] for k in ("1", "2", "3")}


def fmt_conns(c):
    return " ".join(f"zk{k}={'-' if v is None else v}" for k, v in c.items())


fig.append(f"leader zk{node} killed; connections (agents' sessions and the monitor's own) before {fmt_conns(conns_at(mon_before(z_at)))}")
fig.append(f"at the restart {fmt_conns(conns_at(mon_before(zr_at)))}; at the end {fmt_conns(conns_at(mon_before(zk_end)))}")
no_leader = [m["t"] for m in monitor[mon_at(z_at) : mon_at(zk_end)] if not any(v["state"] == "leader" for v in m["zk"].values())]
fig.append(f"no leader for {len(no_leader)}s" + (f" (from +{no_leader[0] - z_at:.0f}s to +{no_leader[-1] - z_at:.0f}s)" if no_leader else ""))
# Session (re)connections: the rise of every node's count of connection requests, taken
# per second (a restarted node counts from 0 again).
rises = []
last = {}
for i in range(mon_before(z_at), mon_at(zk_end)):
    for k in ("1", "2", "3"):
        z = monitor[i]["zk"][k]
        c = z.get("creq")
        if c is None:
            continue
        prev = last.get(k)
        if prev is not None and prev[0] == z["pid"] and c > prev[1]:
            rises.extend([monitor[i]["t"] - z_at] * (c - prev[1]))
        elif prev is not None and prev[0] != z["pid"]:
            rises.extend([monitor[i]["t"] - z_at] * c)
        last[k] = (z["pid"], c)
if rises:
    rises.sort()
    q = lambda p: rises[int(p * (len(rises) - 1))]
    fig.append(
        f"{len(rises)} session (re)connections after the kill, from +{rises[0]:.0f}s to +{rises[-1]:.0f}s "
        f"(10% +{q(0.1):.0f}s, 50% +{q(0.5):.0f}s, 90% +{q(0.9):.0f}s)"
    )
else:
    fig.append("no session reconnected after the kill")
gaps = []
for _, ip, _ in agents:
    ts = sorted(set(t for r in TR for t in plugin_seconds[ip].get(r, []) if z_at - 5 <= t <= zk_end))
    g = max((b2 - a2 for a2, b2 in zip(ts, ts[1:])), default=None)
    gaps.append(g if g is not None else zk_end - z_at)
fig.append(
    f"plugin samples kept arriving: largest gap per agent median {fmt_s(med(gaps))} max {fmt_s(max(gaps))}; "
    f"{sum(g > 5 for g in gaps)} agents with a gap over 5 s"
)
zk_lines = sum(c for kind, c in log_kinds.items() if "zk" in kind.lower())
fig.append(f"agents' log lines mentioning ZooKeeper (whole run, level WARN and up): {zk_lines}")
rows.append(("4", f"zk{node} down {zr_at - z_at:.0f}s", fig))

# --- 5. one heartbeat server killed ----------------------------------------------------------
h_at, hu_at, hr_at = E["s5_kill"], E["s5_unregister"], E["s5_restart"]
victim = event_arg["s5_kill"] + ".jsonl"
other = [r for r in HB if r != victim][0]
fig = []
theirs = [ip for ip, ts in hb_beats[victim].items() if any(h_at - 40 <= t < h_at for t in ts)]
moved_early = 0
from_unreg = []
not_moved = 0
for ip in theirs:
    ts = sorted(hb_beats[other].get(ip, []))
    f = first_after(ts, h_at)
    if f is not None and f < hu_at:
        moved_early += 1
    f = first_after(ts, hu_at)
    if f is not None and f < hr_at:
        from_unreg.append(f - hu_at)
    else:
        not_moved += 1
fig.append(
    f"{len(theirs)} agents beat at {victim[:3]}; {moved_early} reached {other[:3]} while the dead server stayed registered "
    f"({hu_at - h_at:.0f}s: the ring still holds it)"
)
if from_unreg:
    fig.append(
        f"after its registration was removed their beats reached {other[:3]} after median {fmt_s(med(from_unreg))} "
        f"max {fmt_s(max(from_unreg))} ({fmt_s(hu_at - h_at + med(from_unreg))} / {fmt_s(hu_at - h_at + max(from_unreg))} after the kill)"
        + (f"; {not_moved} not before the restart" if not_moved else "")
    )
else:
    fig.append(f"none reached {other[:3]} before the restart")
rows.append(("5", f"{victim[:3]} down {hr_at - h_at:.0f}s", fig))

# --- 6. a quarter of the agents restarted ----------------------------------------------------
st_at, sa_at = E["s6_stop"], E["s6_start"]
fig = []
q_names = [agents[i][0] for i in range(0, n_agents, 4)]
fig.append(f"{len(q_names)} agents stopped (SIGTERM) and started again {sa_at - st_at:.1f}s later")
had = [n for n in q_names if any(c > 0 for t, c in spool_series(n) if st_at <= t <= sa_at + 3)]
drain = []
undrained = 0
for n in had:
    ser = [(t, c) for t, c in spool_series(n) if t >= sa_at]
    nz = [t for t, c in ser if c > 0]
    if ser and ser[-1][1] == 0:
        drain.append((nz[-1] + 1 - sa_at) if nz else 0.0)
    else:
        undrained += 1
fig.append(
    f"{len(had)} had a spool after the stop; emptied median {fmt_s(med(drain))} max {fmt_s(max(drain) if drain else None)} after the start"
    + (f"; {undrained} not empty at the end" if undrained else "")
)
again = []
for n in q_names:
    ip = ip_of[n]
    f = min((first_after(plugin_seconds[ip].get(r, []), sa_at) or 1e18 for r in TR), default=1e18)
    if f < 1e17:
        again.append(f - sa_at)
fig.append(f"their plugin delivered again after median {fmt_s(med(again))} max {fmt_s(max(again) if again else None)} ({len(again)} agents)")
rows.append(("6", f"{len(q_names)} agents restarted", fig))

# --- the table -------------------------------------------------------------------------------
print()
print(f"fleet simulation: {n_agents} agents, {'quick' if quick else 'full'} run, wall time {wall // 60}m{wall % 60:02d}s")
head = (
    f"{'#':<2} {'scenario':<26} {'printed':>8} {'lost':>7} {'dup':>5} {'batch miss':>10} {'batch dup':>9} "
    f"{'nil pass':>8}"
)
print(head)
print("-" * 100)
for key, title, fig in rows:
    print(
        f"{key:<2} {title:<26} {printed[key]:>8} {lost[key]:>7} {dups[key]:>5} {b_missing[key]:>10} {b_dups[key]:>9} "
        f"{failed_passes[key]:>8}"
    )
    for f in fig:
        print("     " + f)
print()
print(
    "printed/lost/dup: the plugin's numbers (spooled when the servers do not take them); batch miss/dup: collector samples\n"
    "(batch queue and spool) missing by gaps in their series, or received twice; nil pass: collector passes\n"
    "that returned nothing (\"items is nil\" in the agents' logs), whose gaps are not counted as missing"
)
print("agents' log lines, most frequent (numbers blanked):")
for kind, c in log_kinds.most_common(8):
    print(f"  {c:>7}  {kind}")
L = sum(lost.values())
D = sum(dups.values())
print(f"fleet: agents {n_agents} lost {L} duplicates {D} resend_peak_ratio {ratio:.2f}")
