#!/bin/sh
# Stand-in for a host program in the page's test runs: records the call, one line with the
# arguments separated by tabs, in $TARVO_CALLS, and prints what the real program would on
# a small gateway with one wired connection. Nothing on the host changes.
name=$(basename "$0")
if [ -n "$TARVO_CALLS" ]; then
  { printf '%s' "$name"; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >>"$TARVO_CALLS"
fi
[ "$name" = sudo ] && { name=$1; shift; }
case "$name $*" in
"nmcli -t -f UUID,TYPE con show")
  printf '7d0e2f8a-1c1b-4d1e-9a51-3f3c2d7e9b10:802-3-ethernet\n0a1b2c3d-0000-4000-8000-000000000001:loopback\n' ;;
"nmcli con show 7d0e2f8a-1c1b-4d1e-9a51-3f3c2d7e9b10")
  cat <<'OUT'
connection.id:                          Wired connection 1
connection.type:                        802-3-ethernet
ipv4.method:                            auto
ipv4.dns:                               --
GENERAL.STATE:                          activated
IP4.ADDRESS[1]:                         192.168.1.10/24
IP4.GATEWAY:                            192.168.1.1
IP4.DNS[1]:                             192.168.1.1
OUT
  ;;
"nmcli -t -f DEVICE device") printf 'lo\n' ;;
"apt-cache policy tarvo-gateway") printf 'tarvo-gateway:\n  Installed: 1.4.2\n  Candidate: 1.5.0\n' ;;
"apt-cache policy tarvo-gateway-webapp") printf 'tarvo-gateway-webapp:\n  Installed: 1.4.2\n  Candidate: 1.5.0\n' ;;
"systemctl is-active"*) echo active ;;
"ping -c 4 "*)
  cat <<OUT
PING $3 ($3) 56(84) bytes of data.
64 bytes from $3: icmp_seq=1 ttl=64 time=0.412 ms
64 bytes from $3: icmp_seq=2 ttl=64 time=0.398 ms
64 bytes from $3: icmp_seq=3 ttl=64 time=0.405 ms
64 bytes from $3: icmp_seq=4 ttl=64 time=0.401 ms

--- $3 ping statistics ---
4 packets transmitted, 4 received, 0% packet loss, time 3004ms
rtt min/avg/max/mdev = 0.398/0.404/0.412/0.005 ms
OUT
  ;;
"systemctl list-unit-files"*) echo "systemd-timesyncd.service enabled enabled" ;;
esac
exit 0
