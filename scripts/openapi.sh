#!/usr/bin/env bash
# Validates the API description docs/openapi.yaml with the locked validator of tools/openapi
# (installed from the npm registry; Node.js from Debian when node is missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=$root/tools/openapi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "openapi.sh: installing Node.js and npm from Debian"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends nodejs npm
fi

cd "$tool"
# Install only when the lockfile changed since the last install.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi
node validate.mjs "$root/docs/openapi.yaml"
