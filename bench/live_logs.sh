#!/usr/bin/env bash
# Bench of the logs that follow live: 200 followers of one log (server-sent
# events over loopback) while 1,000 lines a second are written to it, for
# BENCH_SECONDS (10). Reports the service's CPU time and memory over that
# window, and the same for the peer measured in the same run: 200 `tail -F`
# processes following the same file. Runs in private mount, network and PID
# namespaces on the sample files, touching neither the host's files nor its
# network.
#
#   bash bench/live_logs.sh
#   TARVO_BENCH_BINARY=/path/to/tarvo-webapi bash bench/live_logs.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${BENCH_SECONDS:-10}
followers=200
rate=1000
binary=${TARVO_BENCH_BINARY:-$root/build/tarvo-webapi}

if [[ ${TARVO_BENCH_SANDBOXED:-} != 1 ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "live_logs.sh: needs root (private namespaces)" >&2
    exit 1
  fi
  TARVO_BENCH_SANDBOXED=1 exec unshare --mount --net --pid --fork --mount-proc --kill-child \
    --propagation private -- bash "$root/bench/live_logs.sh" "$@"
fi

source "$root/scripts/sandbox.sh"
sandbox_prepare "$root"
ip link set lo up
ulimit -Sn "$(ulimit -Hn)"
cd "$SANDBOX_SCRATCH"
log=/var/log/amqpLogs.log
: >"$log"

SERVER_SECRET=bench-signing-key-0123456789abcdef ADMIN_PASSWORD=bench-admin-pw \
  "$binary" >/dev/null 2>"$SANDBOX_SCRATCH/stderr" &
pid=$!
for _ in $(seq 300); do
  if (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$SANDBOX_SCRATCH/stderr" >&2; exit 1; }
  sleep 0.05
done

exec python3 "$root/bench/live_logs.py" "$pid" "$log" "$followers" "$rate" "$seconds"
