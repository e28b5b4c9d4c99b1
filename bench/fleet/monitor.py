"""Samples a fleet run once a second into WORK/monitor.jsonl until it is stopped:

- the size of every server's record file (the report maps each received line to the second
  it arrived by its offset in the file);
- per ZooKeeper node: its state, connections, outstanding requests, packets received and
  sent, session connection requests taken, sessions (mntr) and the CPU ticks of its process;
- the spool of every agent that has one (files, bytes);
- every fifth second, per agent: CPU ticks of the agent and of the commands and plugins it ran
  and waited for, and its resident memory.

  monitor.py WORK
"""
import json
import os
import signal
import sys
import time

import zk4lw

work = sys.argv[1]
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)


def read_pid(path):
    try:
        return int(open(path).read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def proc_stat(pid):
    """(own ticks, waited-for children's ticks, rss KiB) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                    break
        # fields[0] is the state (field 3): utime is field 14, so fields[11].
        return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14]), rss
    except (OSError, ValueError, IndexError):
        return None


zk_ports = open(os.path.join(work, "zk_ports")).read().split()
agents = []
with open(os.path.join(work, "agents.tsv")) as f:
    for line in f:
        i, ip, port, d = line.rstrip("\n").split("\t")
        agents.append((os.path.basename(d), d))
records = sorted(n for n in os.listdir(os.path.join(work, "records")))

out = open(os.path.join(work, "monitor.jsonl"), "a", buffering=1)
tick = 0
next_t = time.time()
while running:
    now = time.time()
    sample = {"t": round(now, 3)}
    try:
        with open("/proc/uptime") as f:
            # The clock of the plugin's ledger: the report maps it to wall time with this.
            sample["up"] = float(f.read().split()[0])
    except (OSError, ValueError):
        pass
    rec = {}
    for name in records:
        try:
            rec[name] = os.stat(os.path.join(work, "records", name)).st_size
        except OSError:
            rec[name] = 0
    sample["rec"] = rec
    zk = {}
    for k, port in enumerate(zk_ports, 1):
        m = zk4lw.mntr(port, timeout=0.5) or {}
        pid = read_pid(os.path.join(work, "pids", f"zk{k}.pid"))
        st = proc_stat(pid) if pid else None
        zk[str(k)] = {
            "state": m.get("zk_server_state", "down"),
            "conns": m.get("zk_num_alive_connections"),
            "outstanding": m.get("zk_outstanding_requests"),
            "rx": m.get("zk_packets_received"),
            "tx": m.get("zk_packets_sent"),
            # Session (re)connections the node has taken since it started.
            "creq": m.get("zk_connection_request_count"),
            "sessions": m.get("zk_global_sessions"),
            "pid": pid,
            "cpu": st[0] if st else None,
        }
    sample["zk"] = zk
    spool = {}
    for name, d in agents:
        try:
            files = [e for e in os.scandir(os.path.join(d, "spool", "main")) if e.is_file()]
        except OSError:
            continue
        if files:
            spool[name] = [len(files), sum(e.stat().st_size for e in files)]
    sample["spool"] = spool
    if tick % 5 == 0:
        procs = {}
        for name, d in agents:
            pid = read_pid(os.path.join(d, "pid"))
            st = proc_stat(pid) if pid else None
            if st:
                procs[name] = [pid, st[0], st[1], st[2]]
        sample["agents"] = procs
    out.write(json.dumps(sample, separators=(",", ":")) + "\n")
    tick += 1
    next_t += 1.0
    delay = next_t - time.time()
    if delay < 0:  # fell behind: start again from now rather than catch up
        next_t = time.time()
        delay = 0
    time.sleep(delay)
