#!/usr/bin/env bash
# Load bench of the service over loopback, against peers measured in the same run: requests per
# second and 99th-percentile latency of the ping answer (peer: a gin server built from Debian's
# packages) and of a 200 KiB front-end file (peer: Debian's nginx with sendfile), the same over
# TLS with the service's own certificate and key (peer: nginx with the same pair and suites:
# keep-alive ping, a new connection with a full handshake per request, the file), the service's
# memory idle, at its peak under that load and with 10,000 idle connections open. Runs in private
# mount, network and PID namespaces on the sample files, so it touches neither the host's files
# nor its network. The request log stays on (written to /dev/null), as are the peers' logs.
#
#   bash bench/load.sh                       # 10 s per target
#   BENCH_SECONDS=3 bash bench/load.sh
#   TARVO_BENCH_BINARY=/path/to/tarvo-webapi bash bench/load.sh   # another build of the service
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${BENCH_SECONDS:-10}
threads=2
connections=32
idle_connections=10000
binary=${TARVO_BENCH_BINARY:-$root/build/tarvo-webapi}
peers=$root/build/bench-peers

if [[ ${TARVO_BENCH_SANDBOXED:-} != 1 ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "load.sh: needs root (packages, private namespaces)" >&2
    exit 1
  fi
  bash "$root/scripts/deps.sh"
  # The peers are the bench's own business, not the service's or the tests'.
  missing=()
  for p in golang-go golang-github-gin-gonic-gin-dev nginx; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    # Installing nginx must not start it on the host.
    added_policy=""
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
      chmod +x /usr/sbin/policy-rc.d
      added_policy=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
    [[ -n $added_policy ]] && rm -f /usr/sbin/policy-rc.d
  fi
  if [[ -z ${TARVO_BENCH_BINARY:-} ]]; then
    if [[ ! -f $root/build/build.ninja ]]; then
      cmake -S "$root" -B "$root/build" -G Ninja -DTARVO_TEST_HOOKS=OFF >/dev/null
    fi
    ninja -C "$root/build" -j"$(nproc)" tarvo-webapi
  fi
  # The peers and the client tool, built offline from the packaged sources (GOPATH mode).
  mkdir -p "$peers"
  for tool in gin_ping idle_clients; do
    if [[ ! -x $peers/$tool || $root/bench/peers/$tool.go -nt $peers/$tool ]]; then
      (cd "$root/bench/peers" && GOPATH=/usr/share/gocode GO111MODULE=off GOPROXY=off GOFLAGS= \
        GOCACHE="$peers/gocache" go build -o "$peers/$tool" "$tool.go")
    fi
  done
  TARVO_BENCH_SANDBOXED=1 exec unshare --mount --net --pid --fork --mount-proc --kill-child \
    --propagation private -- bash "$root/bench/load.sh" "$@"
fi

# Inside the namespaces: every process left at the end dies with the PID namespace.
source "$root/scripts/sandbox.sh"
sandbox_prepare "$root"
ip link set lo up
# Room for the idle connections (client and server ends); the service raises its own soft limit.
ulimit -Hn 65536 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)"

dist=/var/www/tarvo-gateway/dist
asset=bench-200k.bin
head -c $((200 * 1024)) /dev/urandom >"$dist/assets/$asset"
cd "$SANDBOX_SCRATCH"

SERVER_SECRET=bench-signing-key-0123456789abcdef ADMIN_PASSWORD=bench-admin-pw \
  "$binary" >/dev/null 2>"$SANDBOX_SCRATCH/stderr" &
pid=$!
"$peers/gin_ping" >/dev/null 2>&1 &
gin=$!

wait_port() {
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "load.sh: the service ended at start:" >&2
      cat "$SANDBOX_SCRATCH/stderr" >&2
      exit 1
    fi
    sleep 0.05
  done
}
# The service has made its certificate once it listens; nginx serves the same pair.
wait_port 80
mkdir -p "$SANDBOX_SCRATCH/nginx" /var/log/nginx
cat >"$SANDBOX_SCRATCH/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $SANDBOX_SCRATCH/nginx/nginx.pid;
error_log stderr;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log /dev/null;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:8081; root $dist; }
  # The service's TLS settings: TLS 1.2 and 1.3, the same suites in the same order, a session
  # cache without tickets.
  server {
    listen 127.0.0.1:8443 ssl;
    root $dist;
    ssl_certificate /etc/tarvo-gateway/webapi-tls.crt;
    ssl_certificate_key /etc/tarvo-gateway/webapi-tls.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve X25519:prime256v1:secp384r1;
    ssl_session_cache shared:TLS:10m;
    ssl_session_tickets off;
    ssl_conf_command Options KTLS;
    location = /api/v2/system/ping { default_type text/plain; return 200 "200"; }
  }
}
EOF
nginx -c "$SANDBOX_SCRATCH/nginx/nginx.conf" -p "$SANDBOX_SCRATCH/nginx" -e stderr

for port in 443 8080 8081 8443; do
  wait_port "$port"
done

kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# load URL [wrk options]: prints "requests/s p99" from one wrk run.
load() {
  local out rps p99
  out=$(timeout $((seconds + 30)) wrk --latency -t"$threads" -c"$connections" -d"${seconds}s" "$@")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  echo "${rps:-0} ${p99:-?}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }

sleep 1
idle_rss=$(kib "$pid" VmRSS)
gin_idle=$(kib "$gin" VmRSS)
# The peak from here on is the load's, not the start's (the account's first hash takes 19 MiB).
echo 5 >"/proc/$pid/clear_refs"
echo 5 >"/proc/$gin/clear_refs"
read -r ping_rps ping_p99 < <(load http://127.0.0.1/api/v2/system/ping)
read -r gin_rps gin_p99 < <(load http://127.0.0.1:8080/api/v2/system/ping)
read -r file_rps file_p99 < <(load "http://127.0.0.1/assets/$asset")
read -r nginx_rps nginx_p99 < <(load "http://127.0.0.1:8081/assets/$asset")
# TLS: wrk makes every new connection with a full handshake (it resumes no session).
read -r tping_rps tping_p99 < <(load https://127.0.0.1/api/v2/system/ping)
read -r nping_rps nping_p99 < <(load https://127.0.0.1:8443/api/v2/system/ping)
read -r thand_rps thand_p99 < <(load https://127.0.0.1/api/v2/system/ping -H "Connection: close")
read -r nhand_rps nhand_p99 < <(load https://127.0.0.1:8443/api/v2/system/ping -H "Connection: close")
read -r tfile_rps tfile_p99 < <(load "https://127.0.0.1/assets/$asset")
read -r nfile_rps nfile_p99 < <(load "https://127.0.0.1:8443/assets/$asset")
sleep 1
peak=$(kib "$pid" VmHWM)
after_rss=$(kib "$pid" VmRSS)
gin_peak=$(kib "$gin" VmHWM)

# Idle connections from many source addresses (the per-address limit holds them otherwise), and
# a ping answered while they are open.
coproc IDLE { "$peers/idle_clients" -n "$idle_connections" -per 200 -target 127.0.0.1:80; }
opened=""
read -r -t 60 opened <&"${IDLE[0]}" || true
sleep 1
idle_many=$(kib "$pid" VmRSS)
ping_during=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 5 \
  http://127.0.0.1/api/v2/system/ping || true)
exec {IDLE[1]}>&-
wait "$IDLE_PID" 2>/dev/null || true

kill -TERM "$pid" "$gin" 2>/dev/null || true

echo
echo "wrk: ${seconds}s per target, $threads threads, $connections connections, loopback," \
  "request logs on; $(nproc) cores"
printf '%-34s %12s %10s   %-6s %12s %10s %7s\n' target requests/s p99 peer requests/s p99 ratio
printf '%-34s %12s %10s   %-6s %12s %10s %7s\n' "GET /api/v2/system/ping" "$ping_rps" "$ping_p99" \
  gin "$gin_rps" "$gin_p99" "$(ratio "$ping_rps" "$gin_rps")"
printf '%-34s %12s %10s   %-6s %12s %10s %7s\n' "GET /assets/$asset (200 KiB)" "$file_rps" \
  "$file_p99" nginx "$nginx_rps" "$nginx_p99" "$(ratio "$file_rps" "$nginx_rps")"
printf '%-34s %12s %10s   %-6s %12s %10s %7s\n' "TLS: ping, keep-alive" "$tping_rps" "$tping_p99" \
  nginx "$nping_rps" "$nping_p99" "$(ratio "$tping_rps" "$nping_rps")"
printf '%-34s %12s %10s   %-6s %12s %10s %7s\n' "TLS: ping, full handshake each" "$thand_rps" \
  "$thand_p99" nginx "$nhand_rps" "$nhand_p99" "$(ratio "$thand_rps" "$nhand_rps")"
printf '%-34s %12s %10s   %-6s %12s %10s %7s\n' "TLS: GET the 200 KiB file" "$tfile_rps" \
  "$tfile_p99" nginx "$nfile_rps" "$nfile_p99" "$(ratio "$tfile_rps" "$nfile_rps")"
echo "kernel TLS: $(grep -qw tls /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null && echo offered || echo 'not offered by this kernel (files are read and encrypted in user space)')"
echo
printf '%-44s %10s %10s\n' "resident memory (MiB)" service gin
printf '%-44s %10s %10s\n' "idle (VmRSS)" "$(mib "$idle_rss")" "$(mib "$gin_idle")"
printf '%-44s %10s %10s\n' "peak during the load (VmHWM)" "$(mib "$peak")" "$(mib "$gin_peak")"
printf '%-44s %10s\n' "after the load (VmRSS)" "$(mib "$after_rss")"
printf '%-44s %10s\n' "with ${opened#open } idle connections (VmRSS)" "$(mib "$idle_many")"
echo "ping while they are open: ${ping_during:-no answer} (status, seconds)"
