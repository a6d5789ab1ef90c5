#!/usr/bin/env bash
# Installs the Debian packages the service, its tests and its benchmarks need,
# and any further packages named as arguments (scripts/package.sh names its tools).
# Only what is missing is installed; `apt-get update` runs at most once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libboost1.81-dev libboost-json1.81-dev
  liblmdb-dev libsodium-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl iproute2 util-linux procps wrk
  openssl ca-certificates libssl-dev testssl.sh
  libyaml-dev
  clang-16 libclang-rt-16-dev python3-yaml brotli
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
