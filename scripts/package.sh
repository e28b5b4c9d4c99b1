#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds the agent (warnings as
# errors, as CI does) and runs CPack. Leaves build/vigil-agent_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${VIGIL_JOBS:-2}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIGIL_WERROR=ON >/dev/null
ninja -C build -j "$jobs" agent
(cd build && cpack >/dev/null)
ls build/vigil-agent_*.deb
