# Sourced by scripts/run.sh and bench/load.sh: gives the service its fixed directories, seeded
# from sample/, without changing anything on the host.
#
# sandbox_prepare SOURCE_DIR must run as root inside a fresh mount namespace (unshare --mount).
# It puts a tmpfs over a directory the run does not need (/tmp, or /media, /srv, /opt) as
# scratch, overlays /etc, /var and /run with their upper layers on that scratch (so that missing
# directories can be made), puts back the mounts that lived below them (bind-mounted
# files such as resolv.conf in containers), mounts a fresh tmpfs on each of
#   /etc/tarvo-gateway /var/log /var/lib/tarvo-gateway /var/www/tarvo-gateway/dist
#   /run/tarvo-webapi
# and copies the sample files in. Afterwards SANDBOX_SCRATCH names a private scratch directory.

# The stand-in curl (scripts/standin.sh) hands out a harmless install script with this
# SHA-256, so that the switch to local mode runs all its steps against the stand-ins.
export INFLUX_INSTALL_ORIGIN=http://install.gateway.test
export INFLUX_INSTALL_SHA256=8e33d5a709375bb4d09276069ce8d415bee1a542e2ec64d170bbb76e15c52a3d

sandbox_prepare() {
  local src=$1 scratch="" d
  mount --make-rprivate /
  for d in /tmp /media /srv /opt; do
    [[ -d $d ]] || continue
    case "$src/" in "$d"/*) continue ;; esac
    case "$PWD/" in "$d"/*) continue ;; esac
    scratch=$d
    break
  done
  if [[ -z $scratch ]]; then
    echo "sandbox: no directory free for the scratch tmpfs" >&2
    return 1
  fi
  mount -t tmpfs -o mode=1777 tmpfs "$scratch"

  # Mounts below /etc and /var, parents first; the overlays would hide them.
  local -a subs=()
  local t i
  mapfile -t subs < <(findmnt -rn -o TARGET | grep -E '^/(etc|var|run)/' || true)
  local keep=$scratch/.sandbox-keep
  mkdir -p "$keep"
  for i in "${!subs[@]}"; do
    t=${subs[$i]}
    if [[ -d $t ]]; then mkdir "$keep/$i"; else touch "$keep/$i"; fi
    mount --bind "$t" "$keep/$i"
  done

  local top layers=$scratch/.sandbox-layers
  # /run too: the service shows its setup code in /run/motd.d when it has no account.
  for top in /etc /var /run; do
    mkdir -p "$layers$top/upper" "$layers$top/work"
    mount -t overlay overlay \
      -o "lowerdir=$top,upperdir=$layers$top/upper,workdir=$layers$top/work" "$top"
  done
  for i in "${!subs[@]}"; do
    mount --bind "$keep/$i" "${subs[$i]}" 2>/dev/null || true
  done

  # /run/tarvo-webapi: where the executor keeps a pending network change (on the host at
  # most an empty directory is left, on its tmpfs /run).
  for d in /etc/tarvo-gateway /var/log /var/lib/tarvo-gateway /var/www/tarvo-gateway/dist \
    /run/tarvo-webapi; do
    mkdir -p "$d"
    mount -t tmpfs -o mode=0755 tmpfs "$d"
  done
  cp -a "$src/sample/etc/tarvo-gateway/." /etc/tarvo-gateway/
  cp -a "$src/sample/log/." /var/log/
  cp -a "$src/sample/www/dist/." /var/www/tarvo-gateway/dist/

  SANDBOX_SCRATCH=$scratch/.sandbox
  mkdir -p "$SANDBOX_SCRATCH"
}
