#!/usr/bin/env bash
# Runs a command next to the real service with the built page, inside private mount, network
# and PID namespaces, on the sample gateway files and with stand-ins for the host programs
# that would change or probe the host (scripts/standin.sh records their calls and answers as
# a small gateway). Nothing on the host changes and nothing leaves the machine: the
# namespace has its own loopback and one wired interface, eth0, whose other end stays in
# the namespace too (so that the kernel's routing table holds a gateway's routes). A reboot
# asked of the stand-in stops the service, and it starts again a few seconds later.
#
#   web/e2e/sandbox-run.sh BINARY COMMAND...
#
# BINARY is a built tarvo-webapi; web/dist and tools/prism (npm ci) must be installed. The
# page is reached through the contract proxy (tools/prism/proxy.mjs, on loopback port 8080),
# which checks every request and answer against docs/openapi.yaml. In COMMAND, TARVO_URL
# names the page through that proxy, TARVO_SERVICE_URL the service itself (for what must be
# measured on its own wire: the proxy decodes compressed answers), TARVO_CONTRACT_REPORT the
# proxy's report of mismatches (one JSON line each), TARVO_PASSWORD the admin password (the
# service starts without an account, as a fresh install does: the first flow sets it) and
# TARVO_CALLS the file of recorded calls; HOME and TMPDIR are private. With TARVO_E2E_LOGS
# set to a directory, the service's log, the recorded calls and the proxy's log and report
# are copied there at the end. Needs root (unshare, mounts, port 80).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

if [[ ${TARVO_E2E_INSIDE:-} != 1 ]]; then
  [[ $# -ge 2 ]] || { echo "usage: $0 BINARY COMMAND..." >&2; exit 2; }
  [[ -x $1 ]] || { echo "sandbox-run: no service binary at $1" >&2; exit 2; }
  [[ -f $root/web/dist/index.html ]] || { echo "sandbox-run: build the page first (npm run build in web/)" >&2; exit 2; }
  [[ -d $root/tools/prism/node_modules ]] || { echo "sandbox-run: install the contract proxy first (npm ci in tools/prism/)" >&2; exit 2; }
  bin=$(realpath "$1")
  shift
  TARVO_E2E_INSIDE=1 TARVO_E2E_BIN=$bin exec unshare --mount --net --pid --fork --mount-proc \
    --propagation private -- bash "${BASH_SOURCE[0]}" "$@"
fi

ip link set lo up
ip link add eth0 type veth peer name eth0-peer
ip addr add 192.168.1.10/24 dev eth0
ip link set eth0-peer up
ip link set eth0 up
ip route add default via 192.168.1.1 dev eth0
# shellcheck source=../../scripts/sandbox.sh
source "$root/scripts/sandbox.sh"
sandbox_prepare "$root"
rm -rf /var/www/tarvo-gateway/dist/*
cp -a "$root/web/dist/." /var/www/tarvo-gateway/dist/

bin_dir=$SANDBOX_SCRATCH/bin
mkdir -p "$bin_dir"
cp "$root/scripts/standin.sh" "$bin_dir/.standin"
for p in sudo systemctl reboot apt apt-get apt-cache nmcli busctl curl ping nslookup ntpdig; do
  ln -sf .standin "$bin_dir/$p"
done
export TARVO_STANDIN_STATE=$SANDBOX_SCRATCH/standin
mkdir -p "$TARVO_STANDIN_STATE"
cp "$TARVO_E2E_BIN" "$SANDBOX_SCRATCH/tarvo-webapi"
# The service, started directly, starts its executor from beside itself.
executor=$(dirname "$TARVO_E2E_BIN")/tarvo-webapi-executor
[[ -x $executor ]] && cp "$executor" "$SANDBOX_SCRATCH/tarvo-webapi-executor"

export TARVO_CALLS=$SANDBOX_SCRATCH/calls.log
: >"$TARVO_CALLS"
export TARVO_PASSWORD=${TARVO_PASSWORD:-e2e-admin-password}
export TARVO_SERVICE_URL=http://127.0.0.1/
export TARVO_CONTRACT_REPORT=$SANDBOX_SCRATCH/contract.jsonl
# The service, started again after each reboot the stand-in was asked for: a gateway that
# reboots is away for a while, then answers again.
(
  cd "$SANDBOX_SCRATCH"
  while :; do
    # The portal's paths without the development layout, whatever the caller's environment.
    # Started as a fresh install is: no ADMIN_PASSWORD, so the first flow sets the
    # password TARVO_PASSWORD from the page with the setup code the service shows.
    PATH=$bin_dir:$PATH SERVER_SECRET=e2e-secret-of-32-bytes-or-more-0 \
      TERM=dumb env -u DEVELOPMENT -u ADMIN_PASSWORD ./tarvo-webapi >>"$SANDBOX_SCRATCH/service.log" 2>&1 &
    echo $! >"$TARVO_STANDIN_STATE/service.pid"
    wait $! || true
    [[ -e $TARVO_STANDIN_STATE/rebooting ]] || break
    rm -f "$TARVO_STANDIN_STATE/rebooting"
    sleep 5
  done
) &
service=$!
keep_logs() {
  if [[ -n ${TARVO_E2E_LOGS:-} ]]; then
    mkdir -p "$TARVO_E2E_LOGS"
    cp "$SANDBOX_SCRATCH/service.log" "$TARVO_E2E_LOGS/service.log"
    cp "$TARVO_CALLS" "$TARVO_E2E_LOGS/calls.log"
    cp "$SANDBOX_SCRATCH/contract.log" "$TARVO_E2E_LOGS/contract.log" 2>/dev/null || true
    cp "$TARVO_CONTRACT_REPORT" "$TARVO_E2E_LOGS/contract.jsonl" 2>/dev/null || true
  fi
}
# Waits until `url` answers while the process `pid` lives; prints `log` when it does not.
await_up() {
  local what=$1 url=$2 pid=$3 log=$4
  for _ in $(seq 300); do
    curl -fsS -o /dev/null "$url" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "sandbox-run: $what did not come up; its log:" >&2
  cat "$log" >&2
  keep_logs
  exit 1
}
await_up "the service" "${TARVO_SERVICE_URL}api/v2/system/ping" "$service" "$SANDBOX_SCRATCH/service.log"

# The contract proxy on loopback; the page is reached through it.
node "$root/tools/prism/proxy.mjs" "$root/docs/openapi.yaml" "$TARVO_SERVICE_URL" 8080 "$TARVO_CONTRACT_REPORT" \
  >"$SANDBOX_SCRATCH/contract.log" 2>&1 &
proxy=$!
export TARVO_URL=http://127.0.0.1:8080/
await_up "the contract proxy" "${TARVO_URL}api/v2/system/ping" "$proxy" "$SANDBOX_SCRATCH/contract.log"

mkdir -p "$SANDBOX_SCRATCH/home" "$SANDBOX_SCRATCH/tmp"
status=0
HOME=$SANDBOX_SCRATCH/home TMPDIR=$SANDBOX_SCRATCH/tmp "$@" || status=$?
kill "$proxy" 2>/dev/null || true
kill "$service" 2>/dev/null || true
kill "$(cat "$TARVO_STANDIN_STATE/service.pid")" 2>/dev/null || true
wait 2>/dev/null || true
keep_logs
exit "$status"
