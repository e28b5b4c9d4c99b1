#!/usr/bin/env bash
# Sets everything up and runs the agent in the foreground with etc/cfg.json.
# Logs go to var/log/, the spool to var/spool/. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "${VIGIL_JOBS:-2}" agent >/dev/null
mkdir -p var/log
exec ./build/src/agent -c etc/cfg.json
