#!/usr/bin/env bash
# Sets everything up and runs the local development stack: ZooKeeper on loopback, the
# reference transfer and heartbeat servers registered in it, and the agent in the
# foreground with a copy of etc/cfg.json (see scripts/dev-stack.sh). Logs go to var/log/,
# the spool to var/spool/, what the transfer server receives to var/dev/received.jsonl,
# what the heartbeat server receives to var/dev/hbs-received.jsonl. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The libraries compile in batches (VIGIL_UNITY_BUILD), as the test command and the package
# build do: the first build takes minutes instead of a quarter of an hour on 2 cores.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIGIL_UNITY_BUILD=ON >/dev/null
ninja -C build -j "${VIGIL_JOBS:-2}" agent transfer_server heartbeat_server zk_register >/dev/null
exec bash scripts/dev-stack.sh build
