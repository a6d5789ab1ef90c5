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
# BINARY is a built tarvo-webapi; web/dist must be built. In COMMAND, TARVO_URL names the
# page, TARVO_PASSWORD the admin password and TARVO_CALLS the file of recorded calls; HOME
# and TMPDIR are private. With TARVO_E2E_LOGS set to a directory, the service's log and the
# recorded calls are copied there at the end. Needs root (unshare, mounts, port 80).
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
for p in sudo systemctl reboot apt apt-get apt-cache nmcli curl ping nslookup ntpdig; do
  ln -sf .standin "$bin_dir/$p"
done
export TARVO_STANDIN_STATE=$SANDBOX_SCRATCH/standin
mkdir -p "$TARVO_STANDIN_STATE"
cp "$TARVO_E2E_BIN" "$SANDBOX_SCRATCH/tarvo-webapi"

export TARVO_CALLS=$SANDBOX_SCRATCH/calls.log
: >"$TARVO_CALLS"
export TARVO_PASSWORD=${TARVO_PASSWORD:-e2e-admin-password}
export TARVO_URL=http://127.0.0.1/
# The service, started again after each reboot the stand-in was asked for: a gateway that
# reboots is away for a while, then answers again.
(
  cd "$SANDBOX_SCRATCH"
  while :; do
    # The portal's paths without the development layout, whatever the caller's environment.
    PATH=$bin_dir:$PATH ADMIN_PASSWORD=$TARVO_PASSWORD SERVER_SECRET=e2e-secret-of-32-bytes-or-more-0 \
      TERM=dumb env -u DEVELOPMENT ./tarvo-webapi >>"$SANDBOX_SCRATCH/service.log" 2>&1 &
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
  fi
}
up=0
for _ in $(seq 100); do
  if curl -fsS -o /dev/null "${TARVO_URL}api/v2/system/ping" 2>/dev/null; then
    up=1
    break
  fi
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
if ((!up)); then
  echo "sandbox-run: the service did not come up; its log:" >&2
  cat "$SANDBOX_SCRATCH/service.log" >&2
  keep_logs
  exit 1
fi

mkdir -p "$SANDBOX_SCRATCH/home" "$SANDBOX_SCRATCH/tmp"
status=0
HOME=$SANDBOX_SCRATCH/home TMPDIR=$SANDBOX_SCRATCH/tmp "$@" || status=$?
kill "$service" 2>/dev/null || true
kill "$(cat "$TARVO_STANDIN_STATE/service.pid")" 2>/dev/null || true
wait 2>/dev/null || true
keep_logs
exit "$status"
