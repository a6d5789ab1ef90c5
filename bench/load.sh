#!/usr/bin/env bash
# Load bench of the service over loopback: requests per second and 99th-percentile latency
# of the ping answer and of a 200 KiB front-end file, and the service's memory idle and after
# the load. Runs in private mount, network and PID namespaces on the sample files, so it
# touches neither the host's files nor its network.
#
#   bash bench/load.sh            # 10 s per target
#   BENCH_SECONDS=3 bash bench/load.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${BENCH_SECONDS:-10}
threads=2
connections=64

if [[ ${TARVO_BENCH_SANDBOXED:-} != 1 ]]; then
  bash "$root/scripts/deps.sh"
  if [[ ! -f $root/build/build.ninja ]]; then
    cmake -S "$root" -B "$root/build" -G Ninja -DTARVO_TEST_HOOKS=OFF >/dev/null
  fi
  ninja -C "$root/build" -j2 tarvo-webapi
  if [[ $(id -u) != 0 ]]; then
    echo "load.sh: needs root (private namespaces)" >&2
    exit 1
  fi
  TARVO_BENCH_SANDBOXED=1 exec unshare --mount --net --pid --fork --mount-proc --kill-child \
    --propagation private -- bash "$root/bench/load.sh" "$@"
fi

# Inside the namespaces: every process left at the end dies with the PID namespace.
source "$root/scripts/sandbox.sh"
sandbox_prepare "$root"
ip link set lo up

asset=bench-200k.bin
head -c $((200 * 1024)) /dev/urandom >"/var/www/tarvo-gateway/dist/assets/$asset"

cd "$SANDBOX_SCRATCH"
SERVER_SECRET=bench-signing-key ADMIN_PASSWORD=bench-admin-pw \
  "$root/build/tarvo-webapi" >/dev/null 2>"$SANDBOX_SCRATCH/stderr" &
pid=$!

for _ in $(seq 300); do
  if (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "load.sh: the service ended at start:" >&2
    cat "$SANDBOX_SCRATCH/stderr" >&2
    exit 1
  fi
  sleep 0.05
done

memory() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$pid/status"; }

# load URL: prints "requests/s p99" from one wrk run.
load() {
  local out
  out=$(timeout $((seconds + 30)) wrk --latency -t"$threads" -c"$connections" -d"${seconds}s" "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  echo "${rps:-?} ${p99:-?}"
}

sleep 0.5
idle_rss=$(memory VmRSS)
idle_hwm=$(memory VmHWM)
read -r ping_rps ping_p99 < <(load http://127.0.0.1/api/v2/system/ping)
read -r file_rps file_p99 < <(load "http://127.0.0.1/assets/$asset")
sleep 0.5
after_rss=$(memory VmRSS)
after_hwm=$(memory VmHWM)
kill -TERM "$pid" 2>/dev/null || true

echo
echo "wrk: ${seconds}s per target, $threads threads, $connections connections, 127.0.0.1:80"
printf '%-38s %12s %12s\n' target requests/s p99
printf '%-38s %12s %12s\n' "GET /api/v2/system/ping" "$ping_rps" "$ping_p99"
printf '%-38s %12s %12s\n' "GET /assets/$asset (200 KiB)" "$file_rps" "$file_p99"
echo
printf '%-38s %12s %12s\n' "service memory (KiB)" VmRSS VmHWM
printf '%-38s %12s %12s\n' idle "$idle_rss" "$idle_hwm"
printf '%-38s %12s %12s\n' "after load" "$after_rss" "$after_hwm"
