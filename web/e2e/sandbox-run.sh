#!/usr/bin/env bash
# Runs a command next to the real service with the built page, inside private mount, network
# and PID namespaces, on the sample gateway files and with stand-ins for the host programs
# that would change the host (e2e/standin.sh records their calls). Nothing on the host
# changes and nothing leaves the machine: the namespace has only its own loopback.
#
#   web/e2e/sandbox-run.sh BINARY COMMAND...
#
# BINARY is a built tarvo-webapi; web/dist must be built. In COMMAND, TARVO_URL names the
# page, TARVO_PASSWORD the admin password and TARVO_CALLS the file of recorded calls.
# Needs root (unshare, mounts, port 80).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

if [[ ${TARVO_E2E_INSIDE:-} != 1 ]]; then
  [[ $# -ge 2 ]] || { echo "usage: $0 BINARY COMMAND..." >&2; exit 2; }
  [[ -x $1 ]] || { echo "sandbox-run: no service binary at $1" >&2; exit 2; }
  [[ -f $root/web/dist/index.html ]] || { echo "sandbox-run: build the page first (npm run build in web/)" >&2; exit 2; }
  bin=$(realpath "$1")
  shift
  TARVO_E2E_INSIDE=1 TARVO_E2E_BIN=$bin exec unshare --mount --net --pid --fork --mount-proc \
    --propagation private -- bash "${BASH_SOURCE[0]}" "$@"
fi

ip link set lo up
# shellcheck source=../../scripts/sandbox.sh
source "$root/scripts/sandbox.sh"
sandbox_prepare "$root"
rm -rf /var/www/tarvo-gateway/dist/*
cp -a "$root/web/dist/." /var/www/tarvo-gateway/dist/

bin_dir=$SANDBOX_SCRATCH/bin
mkdir -p "$bin_dir"
cp "$root/web/e2e/standin.sh" "$bin_dir/.standin"
for p in sudo systemctl reboot apt apt-get apt-cache nmcli curl; do
  ln -sf .standin "$bin_dir/$p"
done
cp "$TARVO_E2E_BIN" "$SANDBOX_SCRATCH/tarvo-webapi"

export TARVO_CALLS=$SANDBOX_SCRATCH/calls.log
: >"$TARVO_CALLS"
export TARVO_PASSWORD=${TARVO_PASSWORD:-e2e-admin-password}
export TARVO_URL=http://127.0.0.1/
(
  cd "$SANDBOX_SCRATCH"
  PATH=$bin_dir:$PATH ADMIN_PASSWORD=$TARVO_PASSWORD SERVER_SECRET=e2e-secret TERM=dumb \
    exec ./tarvo-webapi >"$SANDBOX_SCRATCH/service.log" 2>&1
) &
service=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "${TARVO_URL}api/v2/system/ping" 2>/dev/null && break
  sleep 0.1
done

status=0
"$@" || status=$?
kill "$service" 2>/dev/null || true
wait "$service" 2>/dev/null || true
exit "$status"
