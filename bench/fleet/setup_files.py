"""Writes the files of a fleet run: the ZooKeeper ensemble's configurations, the agents'
configurations and the heartbeat servers' answers. Called by bench/fleet/run.sh.

  setup_files.py zookeeper WORK CLIENT_PORTS QUORUM_PORTS ELECTION_PORTS MAX_CNXNS
  setup_files.py agents WORK REPO N PORTS ZK TOKEN_FILE [TRANSFER_INTERVAL]
  setup_files.py answers PATH SCRIPT URL_PREFIX

Port lists are comma-separated, one per node or agent.
"""
import copy
import hashlib
import json
import os
import shutil
import sys

# The periods of the simulated agents. They keep a machine of two cores responsive with a
# couple of hundred agents: the light collectors every minute, the groups that list processes,
# sockets and filesystems (top, ps, ss, df: transfer.interval) every two minutes, batches out
# every 5 s, beats and plugin-list requests every 15 s; a spool file is closed after 60 s.
PERIODS = {
    "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
    "transfer_interval": 120,
    "package_frequency": 5,
    "heartbeat_interval": 15,
    "alive_interval": 15,
    "splittime": 60,
}

TRANSFER_NS = "/vigil/transfer"
HEARTBEAT_NS = "/vigil/heartbeat"


def agent_ip(i):
    """The loopback address of agent i: 127.0.1.1, 127.0.1.2, ... 127.0.1.250, 127.0.2.1, ..."""
    return f"127.0.{1 + i // 250}.{1 + i % 250}"


def zookeeper(work, client_ports, quorum_ports, election_ports, max_cnxns):
    clients = client_ports.split(",")
    quorum = quorum_ports.split(",")
    election = election_ports.split(",")
    servers = "\n".join(f"server.{k + 1}=127.0.0.1:{quorum[k]}:{election[k]}" for k in range(len(clients)))
    for k, client in enumerate(clients):
        node = os.path.join(work, f"zk{k + 1}")
        os.makedirs(os.path.join(node, "data"), exist_ok=True)
        with open(os.path.join(node, "data", "myid"), "w") as f:
            f.write(f"{k + 1}\n")
        with open(os.path.join(node, "zoo.cfg"), "w") as f:
            f.write(
                f"""tickTime=2000
initLimit=10
syncLimit=5
dataDir={node}/data
clientPort={client}
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=mntr,srvr,ruok,stat,cons
# Every simulated agent connects from 127.0.0.1, so the per-address limit (60 by default)
# would refuse all agents beyond the 60th. On real hosts each agent connects from its own
# address and the default stays; only this simulation lifts it.
maxClientCnxns={max_cnxns}
{servers}
"""
            )


def agents(work, repo, n, ports, zk, token_file, transfer_interval=PERIODS["transfer_interval"]):
    base = json.load(open(os.path.join(repo, "etc", "cfg.json")))
    ports = ports.split(",")
    with open(os.path.join(work, "agents.tsv"), "w") as table:
        for i in range(n):
            d = os.path.join(work, "agents", f"a{i:04d}")
            for sub in ("plugins", "log", "spool/main", "spool/gray"):
                os.makedirs(os.path.join(d, sub), exist_ok=True)
            ip, port = agent_ip(i), int(ports[i])
            c = copy.deepcopy(base)
            c["ip"] = ip
            c["zk"] = zk
            c["plugin"]["dir"] = d + "/plugins/"
            c["plugin"]["wget"] = f"http://127.0.0.1:{port}/api/version"
            c["heartbeat"].update(
                ns=HEARTBEAT_NS, interval=PERIODS["heartbeat_interval"], alive_interval=PERIODS["alive_interval"]
            )
            c["transfer"].update(ns=TRANSFER_NS, addr="", gray="", interval=int(transfer_interval))
            # A shorter transfer interval (quick runs) shortens the other periods with it.
            c["interval"] = {k: min(v, int(transfer_interval)) for k, v in PERIODS["interval"].items()}
            c["log"].update(logdir=d + "/log", loglevel="WARN", logsize=10, logtotalsize=50, print_samples=False)
            # No control group: the agents must not write below /sys/fs/cgroup.
            c["limit"].update(cpu_disable=True, memory_disable=True)
            c["http"]["listen_port"] = port
            c["package"]["frequency"] = PERIODS["package_frequency"]
            c["resend"].update(
                enabled=True,
                splittime=PERIODS["splittime"],
                datadir=d + "/spool/main",
                datadirgray=d + "/spool/gray",
            )
            c["klog"] = {"path": d + "/messages", "source": "file"}
            with open(os.path.join(d, "cfg.json"), "w") as f:
                json.dump(c, f, indent=2)
            open(os.path.join(d, "messages"), "w").close()
            shutil.copyfile(token_file, os.path.join(d, "transfer.token"))
            os.chmod(os.path.join(d, "transfer.token"), 0o600)
            table.write(f"{i}\t{ip}\t{port}\t{d}\n")


def answers(path, script, prefix):
    digest = hashlib.md5(open(script, "rb").read()).hexdigest()
    item = {
        "Id": 1,
        "Frequency": 1,
        "ScriptName": os.path.basename(script),
        "ScriptMD5": digest,
        "MetricName": "fleet.counter",
        "ReportType": 0,
        "ModifyTime": 0,
        "ScriptTimeout": 10,
        "DownloadDomainName": prefix,
    }
    # One kernel-log rule, as the development stack hands out: without any the agents log an
    # error at every rule request.
    rule = {"Id": 1, "Name": "EXT4-fs error", "Content": "ext4 filesystem error", "ShortName": "ext4", "ModifyTime": 0}
    json.dump({"KlogConfs": [rule], "MonitorItems": [item]}, open(path, "w"), indent=2)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "zookeeper":
        zookeeper(*args)
    elif cmd == "agents":
        agents(*args[:2], int(args[2]), *args[3:])
    elif cmd == "answers":
        answers(*args)
    else:
        sys.exit(f"unknown command {cmd}")
