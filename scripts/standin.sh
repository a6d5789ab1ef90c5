#!/bin/sh
# Stand-in for the host programs through which the service changes or probes the host, in
# the sample run (scripts/run.sh) and the page's end-to-end run (web/e2e/sandbox-run.sh).
# It records each call as one line with the arguments separated by tabs in $TARVO_CALLS (if
# set), and answers as a small gateway in online mode would: one wired connection, the
# gateway's units (the buffer, the uplink and every connector with a settings file running),
# package versions with an update available, and ping, name look-up and time probe that
# work. Calls change that state as the real programs would: a unit started or stopped, the
# connection's IPv4 settings, so that what the page reads back is what it asked for. The
# state lives in $TARVO_STANDIN_STATE. Nothing on the host changes; nothing leaves it.
name=$(basename "$0")
if [ -n "$TARVO_CALLS" ]; then
  { printf '%s' "$name"; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >>"$TARVO_CALLS"
fi
[ "$name" = sudo ] && { name=$(basename "$1"); shift; }
state=${TARVO_STANDIN_STATE:-${TMPDIR:-/tmp}/tarvo-standin}
mkdir -p "$state"

# A unit's state: what the last start, stop or restart left, else what a gateway in
# online mode has.
unit_state() {
  if [ -f "$state/unit.$1" ]; then
    cat "$state/unit.$1"
    return
  fi
  case $1 in
  tarvo-buffer.service | tarvo-amqp.service) echo active ;;
  tarvo-opcua@*)
    if [ -f "/etc/tarvo-gateway/opcuaConfig_${1#tarvo-opcua@}.yaml" ]; then echo active; else echo inactive; fi
    ;;
  *) echo inactive ;;
  esac
}

# The connection's IPv4 settings: method, address, gateway, name server.
con() {
  if [ -f "$state/con" ]; then cat "$state/con"; else printf 'auto\n192.168.1.10/24\n192.168.1.1\n192.168.1.1\n'; fi
}
con_field() { con | sed -n "${1}p"; }

# NetworkManager's checkpoints (busctl): one a line in $state/checkpoints as "<path>
# <deadline>", each with the connection's settings as they were in $state/cp.<n>. A
# checkpoint whose deadline has passed puts them back, as NetworkManager does by itself;
# here at the next call of nmcli or busctl.
checkpoints=$state/checkpoints
expire_checkpoints() {
  touch "$checkpoints"
  now=$(date +%s)
  while read -r path deadline; do
    [ "$deadline" -le "$now" ] && cp "$state/cp.${path##*/}" "$state/con"
  done <"$checkpoints"
  # A file of this call's own: calls run side by side (a page reads several routes at
  # once), and a shared one could be cut short by another call and lose every checkpoint.
  awk -v now="$now" '$2 > now' "$checkpoints" >"$checkpoints.$$"
  mv "$checkpoints.$$" "$checkpoints"
}

case $name in
systemctl)
  case $1 in
  is-active)
    s=$(unit_state "$2")
    echo "$s"
    [ "$s" = active ] || exit 3
    ;;
  start | restart) echo active >"$state/unit.$2" ;;
  stop) echo inactive >"$state/unit.$2" ;;
  list-unit-files) echo "systemd-timesyncd.service enabled enabled" ;;
  show)
    # The units' state at a glance, one block per unit named, as systemd prints
    # the properties the service asks for.
    shift
    for u in "$@"; do
      case $u in --*) continue ;; esac
      s=$(unit_state "${u%.service}")
      [ "$s" = inactive ] && s=$(unit_state "$u")
      sub=dead
      [ "$s" = active ] && sub=running
      printf 'Id=%s\nLoadState=loaded\nActiveState=%s\nSubState=%s\nUnitFileState=enabled\n' "$u" "$s" "$sub"
      # Since the last start or stop, else since the stand-in's first call.
      [ -f "$state/since" ] || date +%s >"$state/since"
      since=$(cat "$state/since")
      for f in "$state/unit.$u" "$state/unit.${u%.service}"; do
        [ -f "$f" ] && since=$(stat -c %Y "$f")
      done
      printf 'StateChangeTimestamp=@%s\nResult=success\nExecMainCode=0\nExecMainStatus=0\n' "$since"
      printf 'ExecMainExitTimestamp=\nNRestarts=0\n\n'
    done
    ;;
  esac
  ;;
nmcli)
  expire_checkpoints
  case "$*" in
  "-g GENERAL.DEVICES con show Wired connection 1") echo eth0 ;;
  "-g IP4.ADDRESS con show Wired connection 1") con_field 2 ;;
  "-t -f UUID,TYPE con show")
    printf '7d0e2f8a-1c1b-4d1e-9a51-3f3c2d7e9b10:802-3-ethernet\n0a1b2c3d-0000-4000-8000-000000000001:loopback\n' ;;
  "con show 7d0e2f8a-1c1b-4d1e-9a51-3f3c2d7e9b10")
    cat <<OUT
connection.id:                          Wired connection 1
connection.type:                        802-3-ethernet
ipv4.method:                            $(con_field 1)
ipv4.dns:                               $(con_field 4)
GENERAL.STATE:                          activated
IP4.ADDRESS[1]:                         $(con_field 2)
IP4.GATEWAY:                            $(con_field 3)
IP4.DNS[1]:                             $(con_field 4)
OUT
    ;;
  "-t -f DEVICE device") ls /sys/class/net ;;
  "con mod Wired connection 1 "*)
    method=$(con_field 1) address=$(con_field 2) gateway=$(con_field 3) dns=$(con_field 4)
    shift 3
    while [ $# -ge 2 ]; do
      case $1 in
      ipv4.method) method=$2 ;;
      ipv4.addresses) address=$2 ;;
      ipv4.gateway) gateway=$2 ;;
      ipv4.dns) dns=$2 ;;
      esac
      shift 2
    done
    # Automatic addressing: the DHCP server gives the address back.
    [ "$method" = auto ] && [ -z "$address" ] && address=192.168.1.10/24 gateway=192.168.1.1
    printf '%s\n%s\n%s\n%s\n' "$method" "$address" "$gateway" "${dns:---}" >"$state/con"
    ;;
  esac
  ;;
busctl)
  # --json=short call|get-property org.freedesktop.NetworkManager <path> <interface> ...
  expire_checkpoints
  if [ "$2" = get-property ]; then
    printf '{"type":"ao","data":[%s]}\n' "$(awk '{printf "%s\"%s\"", (NR > 1 ? "," : ""), $1}' "$checkpoints")"
    exit 0
  fi
  method=$6
  shift 6
  case $method in
  GetDeviceByIpIface) printf '{"type":"o","data":["/org/freedesktop/NetworkManager/Devices/%s"]}\n' "$2" ;;
  CheckpointCreate)
    # aouu <count> <device>... <timeout> <flags>
    n=$(($(cat "$state/cp.count" 2>/dev/null || echo 0) + 1))
    echo "$n" >"$state/cp.count"
    shift $(($2 + 2))
    con >"$state/cp.$n"
    echo "/org/freedesktop/NetworkManager/Checkpoint/$n $((now + $1))" >>"$checkpoints"
    printf '{"type":"o","data":["/org/freedesktop/NetworkManager/Checkpoint/%s"]}\n' "$n"
    ;;
  CheckpointDestroy | CheckpointRollback)
    grep -q "^$2 " "$checkpoints" || { echo "Error: no such checkpoint" >&2; exit 1; }
    [ "$method" = CheckpointRollback ] && cp "$state/cp.${2##*/}" "$state/con"
    grep -v "^$2 " "$checkpoints" >"$checkpoints.$$"
    mv "$checkpoints.$$" "$checkpoints"
    [ "$method" = CheckpointRollback ] && echo '{"type":"a{su}","data":[{}]}'
    ;;
  esac
  ;;
apt-cache)
  [ "$1" = policy ] && printf '%s:\n  Installed: 1.4.2\n  Candidate: 1.5.0\n  Version table:\n     1.5.0 500\n' "$2"
  ;;
ping)
  host=$3
  cat <<OUT
PING $host ($host) 56(84) bytes of data.
64 bytes from $host: icmp_seq=1 ttl=64 time=0.412 ms
64 bytes from $host: icmp_seq=2 ttl=64 time=0.398 ms
64 bytes from $host: icmp_seq=3 ttl=64 time=0.405 ms
64 bytes from $host: icmp_seq=4 ttl=64 time=0.401 ms

--- $host ping statistics ---
4 packets transmitted, 4 received, 0% packet loss, time 3004ms
rtt min/avg/max/mdev = 0.398/0.404/0.412/0.005 ms
OUT
  ;;
nslookup)
  printf 'Server:\t\t192.168.1.1\nAddress:\t192.168.1.1#53\n\nNon-authoritative answer:\nName:\t%s\nAddress: 192.0.2.10\n' "$1"
  ;;
ntpdig)
  printf '%s (+0000) +0.001234 +/- 0.000420 %s 192.0.2.123 s2 no-leap\n' "$(date -u '+%Y-%m-%d %H:%M:%S.000000')" "$2"
  ;;
curl)
  # The time-series database's install script: downloaded to the file named by --output. It
  # only says what a real one would do; its SHA-256 is the one the runs configure.
  out=
  while [ $# -gt 0 ]; do
    case $1 in --output) out=$2; shift ;; esac
    shift
  done
  [ -n "$out" ] && printf '#!/bin/sh\necho "time-series database installed"\n' >"$out"
  ;;
reboot)
  # In the end-to-end run the service goes away and comes back as after a reboot: it is
  # stopped once it has answered, and the run starts it again (see sandbox-run.sh).
  if [ -f "$state/service.pid" ]; then
    : >"$state/rebooting"
    (sleep 1 && kill -TERM "$(cat "$state/service.pid")") </dev/null >/dev/null 2>&1 &
  fi
  ;;
esac
exit 0
