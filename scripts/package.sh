#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds the agent (warnings as
# errors, as CI does) with gRPC, Protobuf and Abseil linked in statically (VIGIL_STATIC_DEPS,
# see cmake/VigilStaticDeps.cmake: a smaller resident footprint and fewer package
# dependencies) and runs CPack. Leaves build-package/vigil-agent_<version>_<arch>.deb.
# The build folder is its own, so that the development build in build/ keeps linking the
# shared libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${VIGIL_JOBS:-2}
# A one-off full build: the libraries compile in batches (VIGIL_UNITY_BUILD).
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIGIL_WERROR=ON -DVIGIL_STATIC_DEPS=ON \
  -DVIGIL_UNITY_BUILD=ON >/dev/null
ninja -C build-package -j "$jobs" agent
(cd build-package && cpack >/dev/null)
ls build-package/vigil-agent_*.deb
