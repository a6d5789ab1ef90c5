#!/usr/bin/env bash
# Builds and tests the administration page in web/: installs Node.js and npm from Debian
# when node is missing, installs the locked dependencies, builds web/dist with its
# compressed copies (failing when the first load is over its size limit), then lints the
# sources (the rules of hooks) and runs the unit tests once. First of all it checks that
# the page's API types (web/src/api/schema.d.ts) are those generated from
# docs/openapi.yaml.
#
#   scripts/web.sh            install, build, test
#   scripts/web.sh --build    install and build only (what the service serves)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
web=$root/web

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "web.sh: installing Node.js and npm from Debian"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends nodejs npm
fi

major=$(node -p 'process.versions.node.split(".")[0]')
if ((major < 18)); then
  echo "web.sh: Node.js $(node --version) is too old; the page's tools need 18 or later" >&2
  exit 1
fi

cd "$web"
# Install only when the lockfile changed since the last install.
stamp=node_modules/.package-lock.json
if [[ ! -f $stamp || package-lock.json -nt $stamp ]]; then
  npm ci --no-audit --no-fund
fi
if ! npm run --silent api-types:check; then
  echo "web.sh: web/src/api/schema.d.ts differs from what docs/openapi.yaml generates;" \
    "regenerate it: npm run api-types (in web/)" >&2
  exit 1
fi
npm run build

if [[ ${1:-} != --build ]]; then
  npm run lint
  result=node_modules/.cache/vitest-result.json
  mkdir -p "$(dirname "$result")"
  rm -f "$result"
  status=0
  npm test -- --reporter=default --reporter=json --outputFile.json="$result" || status=$?
  # One closing line in the plain form, for the test command's tally.
  if [[ -f $result ]]; then
    node -e 'const r = require(process.argv[1]);
      console.log(`web: ${r.numPassedTests} passed, ${r.numFailedTests} failed` +
        (r.numPendingTests ? `, ${r.numPendingTests} skipped` : ""))' "$web/$result"
  fi
  exit "$status"
fi
