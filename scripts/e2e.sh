#!/usr/bin/env bash
# The administration page end to end: the real service with the built page, inside private
# namespaces with stand-in host programs and a small portal on loopback, driven through
# Debian's headless Chromium (installed when missing; no browser is downloaded). The page
# talks to the service through a validating proxy (tools/prism, installed from the npm
# registry when its lockfile changed) that checks every request and answer against
# docs/openapi.yaml; any mismatch fails the run. Takes a screenshot of every screen on the
# way. Ends with "e2e: N passed, M failed, K skipped".
#
#   scripts/e2e.sh [--screens] [BINARY]
#
# BINARY defaults to build/tarvo-webapi. The page is built first when web/dist is missing or
# older than its sources. Screenshots, the service's log, the recorded host calls, the
# screenshots of failed checks and the proxy's report of mismatches (contract.jsonl) go to
# build/e2e/; with --screens the screenshots replace those in docs/screens/ instead. Needs
# root.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

screens=0
bin=build/tarvo-webapi
for arg in "$@"; do
  case $arg in
    --screens) screens=1 ;;
    -*) echo "usage: scripts/e2e.sh [--screens] [BINARY]" >&2; exit 2 ;;
    *) bin=$arg ;;
  esac
done
[[ -x $bin ]] || { echo "e2e.sh: no service binary at $bin (build it: ninja -C build tarvo-webapi)" >&2; exit 2; }
((EUID == 0)) || { echo "e2e.sh: needs root (private namespaces, port 80)" >&2; exit 2; }

export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
if [[ ! -x $CHROMIUM ]]; then
  echo "e2e.sh: installing Chromium from Debian"
  export DEBIAN_FRONTEND=noninteractive
  # DejaVu: one font for the screenshots, whatever else the machine has. The package lists
  # are refreshed only when they do not know the packages (scripts/deps.sh may just have).
  pkgs=(chromium fonts-dejavu-core)
  apt-get install -y --no-install-recommends "${pkgs[@]}" || {
    apt-get update
    apt-get install -y --no-install-recommends "${pkgs[@]}"
  }
fi

stale=$(find web/src web/public web/scripts web/index.html web/vite.config.ts web/package-lock.json -newer web/dist/index.html 2>/dev/null | head -n 1) || true
if [[ ! -f web/dist/index.html || -n $stale || ! -d web/node_modules/playwright-core ]]; then
  bash scripts/web.sh --build
fi

# The contract proxy: install only when its lockfile changed since the last install.
(
  cd tools/prism
  if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund
  fi
)

logs=$root/build/e2e
rm -rf "$logs"
mkdir -p "$logs"
out=$logs/screens
if ((screens)); then
  out=$root/docs/screens
  rm -f "$out"/*.png
fi
TARVO_E2E_LOGS=$logs TARVO_E2E_FAILURES=$logs \
  web/e2e/sandbox-run.sh "$bin" node web/e2e/flows.mjs "$out"
