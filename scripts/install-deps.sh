#!/usr/bin/env bash
# Installs the Debian packages the agent, its tests and its development stack need.
# Idempotent and quiet when everything is already installed.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libzookeeper-mt-dev zookeeper zookeeper-bin default-jre-headless
  prometheus-cpp-dev libre2-dev libpcre2-dev libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev libfmt-dev
  uuid-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  netcat-openbsd python3 python3-prometheus-client curl clang-format clang-tidy
  libsystemd-dev systemd systemd-journal-remote dpkg-dev procps iproute2 util-linux
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
