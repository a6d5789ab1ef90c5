#!/usr/bin/env bash
# The package on a real gateway system: boots a minimal Debian 12 with systemd, D-Bus,
# NetworkManager, polkit, sudo and systemd-timesyncd in systemd-nspawn, installs the package
# there with apt and runs the flows of tests/system/ against the real programs.
#
#   scripts/system-test.sh [--only REGEX]     (as root; the stage "system" of scripts/test.sh)
#
# 1. Builds the package as scripts/package.sh does, a newer copy of it (same files, higher
#    version), the package in the one-unit layout of earlier releases (to upgrade from) and
#    the stand-in package tarvo-gateway (tests/system/gateway/: the sibling services as real
#    units running small stand-in programs, with the sample settings).
# 2. Makes the Debian root with mmdebstrap from Debian's registry, cached in
#    build/system/image-<key>.tar, the key being the list of packages (so a warm run does not
#    fetch anything); unpacks a fresh copy for this run and puts into it a local package
#    repository (apt-ftparchive, a file: source) holding tarvo-gateway and the newer
#    tarvo-gateway-webapp.
# 3. Runs tests/system/run.py in a network namespace of its own: it boots the root, installs
#    the packages with apt under the real systemd, gives the container a wired interface whose
#    other end (with a DHCP server) is in that namespace, and runs the flows.
#
# Logs (consoles, journal, systemd-analyze security, DHCP) land in build/system/logs/. Nothing
# else is left behind: the container is stopped, the namespace with the link goes with the
# run, the root is deleted. Exits 77 with a message when this machine cannot boot a container.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

only=()
while (($#)); do
  case $1 in
    --only) only=(--only "$2"); shift 2 ;;
    *) echo "usage: scripts/system-test.sh [--only REGEX]" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) != 0 ]]; then
  echo "system-test.sh: runs as root (mmdebstrap, systemd-nspawn, network namespaces)" >&2
  exit 2
fi

bash scripts/deps.sh mmdebstrap eatmydata systemd-container apt-utils dnsmasq-base python3
if ! unshare --net --mount true 2>/dev/null; then
  echo "system: SKIPPED: this machine cannot make network and mount namespaces (unshare)"
  echo "system: 0 passed, 0 failed, 1 skipped"
  exit 77
fi

work=$root/build/system
run=$work/run
logs=$work/logs
mkdir -p "$work"

# Whatever happens: the container stopped (run.py stops it; this is for a run.py that was
# killed), the run's root deleted.
cleanup() {
  local pid
  if [[ -f $run/nspawn.pid ]]; then
    pid=$(cat "$run/nspawn.pid")
    if kill -0 "$pid" 2>/dev/null && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == systemd-nspawn ]]; then
      # SIGTERM asks the container to power off; after 30 s its init (and so every process
      # of its PID namespace) and nspawn are killed.
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then
        pkill -KILL -P "$pid" || true
        kill -KILL "$pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      fi
    fi
  fi
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cleanup
rm -rf "$logs"
mkdir -p "$run" "$logs"

# --- 1. the packages -------------------------------------------------------------------------

bash scripts/package.sh
deb=$(ls build-release/tarvo-gateway-webapp_*.deb)
version=$(dpkg-deb -f "$deb" Version)
mkdir -p "$run/debs"
cp "$deb" "$run/debs/"
deb=$run/debs/$(basename "$deb")
# The one-unit layout of earlier releases (the service as root), an earlier version: the
# flow "upgrade: ..." installs it and then the package over it, as a gateway upgrading from
# such a release would.
TARVO_PACKAGE_VERSION=${version}~oneunit bash scripts/package.sh --one-unit
one_unit_deb=$(ls build-release/tarvo-gateway-webapp_*.deb)
cp "$one_unit_deb" "$run/debs/"
one_unit_deb=$run/debs/$(basename "$one_unit_deb")
new_version=$version+update1
gateway_version=3.1.4

repo=$run/repo
mkdir -p "$repo"
# The newer webapp: the same files under a higher version, as a release built later would be.
dpkg-deb -R "$deb" "$run/newer"
sed -i "s/^Version: .*/Version: $new_version/" "$run/newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$run/newer" "$repo/" >/dev/null

# tarvo-gateway: the sibling services' stand-ins, their units and their settings.
gw=$run/gateway
install -D -m 0755 tests/system/gateway/standin "$gw/usr/lib/tarvo-gateway/standin"
install -d "$gw/lib/systemd/system" "$gw/etc/tarvo-gateway" "$gw/DEBIAN"
install -m 0644 tests/system/gateway/units/* "$gw/lib/systemd/system/"
install -m 0644 sample/etc/tarvo-gateway/*.yaml "$gw/etc/tarvo-gateway/"
install -m 0755 tests/system/gateway/postinst "$gw/DEBIAN/postinst"
cat >"$gw/DEBIAN/control" <<EOF
Package: tarvo-gateway
Version: $gateway_version
Architecture: all
Maintainer: Tarvo gateway team <gateway@tarvo.example>
Depends: systemd
Description: gateway services (stand-ins of the system test)
EOF
dpkg-deb --root-owner-group -b "$gw" "$repo/" >/dev/null
(cd "$repo" && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release)

# --- 2. the image ------------------------------------------------------------------------------

# Debian's packages of a minimal gateway, and what the package depends on (the first of each
# set of alternatives, as apt chooses): the container has no way to Debian's registry, so
# they are in the image. Of the package's recommendations NetworkManager and ping are there
# (the name look-up and NTP probe tools would add Python and BIND's libraries).
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
  sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | grep -v '^$')
mapfile -t packages < <(printf '%s\n' systemd systemd-sysv dbus polkitd network-manager sudo \
  systemd-timesyncd iproute2 iputils-ping curl ca-certificates "${depends[@]}" | sort -u)
suite=bookworm
key=$(printf '%s\n' "$suite minbase" "${packages[@]}" | sha256sum | cut -c1-16)
image=$work/image-$key.tar
if [[ ! -f $image ]]; then
  echo "system-test.sh: making the image ${image#"$root"/} (${packages[*]})"
  rm -f "$work"/image-*.tar "$work"/image-*.tar.tmp
  start=$SECONDS
  # eatmydata: dpkg inside skips its fsyncs while the image is made (and is gone from it).
  mmdebstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" \
    --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata --format=tar "$suite" "$image.tmp" 2>&1 |
    tail -n 3
  mv "$image.tmp" "$image"
  echo "system-test.sh: image made in $((SECONDS - start))s"
fi

# --- 3. this run's root ------------------------------------------------------------------------

groot=$run/root
mkdir "$groot"
tar -C "$groot" -xf "$image"
# The host name, resolvable as Debian's installer sets it up (sudo looks it up).
echo gateway >"$groot/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tgateway\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
  >"$groot/etc/hosts"
# apt knows only the gateway's own repository.
rm -f "$groot/etc/apt/sources.list"
cp -a "$repo" "$groot/srv/tarvo-repo"
chmod -R a+rX "$groot/srv/tarvo-repo"
echo "deb [trusted=yes] file:/srv/tarvo-repo ./" >"$groot/etc/apt/sources.list.d/tarvo.list"
cp "$deb" "$one_unit_deb" "$groot/root/"
# systemd-timesyncd does not start in a container (the host's clock is not its to set); the
# gateway is a machine of its own, where it does.
mkdir -p "$groot/etc/systemd/system/systemd-timesyncd.service.d"
printf '[Unit]\nConditionVirtualization=\n' \
  >"$groot/etc/systemd/system/systemd-timesyncd.service.d/gateway.conf"
# The test's network has no name service and no way to the public pools: with no fallback
# names to look up, timesyncd is idle between flows, and a restart of it never waits for a
# lookup in flight to give up (after the network flow that took up to 7 s, longer than the
# restart's limit).
mkdir -p "$groot/etc/systemd/timesyncd.conf.d"
printf '[Time]\nFallbackNTP=\n' >"$groot/etc/systemd/timesyncd.conf.d/gateway-test.conf"
# A main sudo policy stricter than Debian's: no rule for root, a terminal required (with
# the other defaults, before the rules of /etc/sudoers.d are read). Only the package's own
# rules can then allow what the service runs through sudo.
sed -i -E 's/^(root|%sudo)([[:space:]]+ALL)/#\1\2/; s/^(Defaults[[:space:]]+env_reset)$/\1\nDefaults\trequiretty/' \
  "$groot/etc/sudoers"
if ! grep -qP '^Defaults\trequiretty$' "$groot/etc/sudoers"; then
  echo "system-test.sh: the image's sudoers does not require a terminal" >&2
  exit 1
fi
if grep -qE '^(root|%sudo)[[:space:]]' "$groot/etc/sudoers"; then
  echo "system-test.sh: the image's sudoers still has a rule for root" >&2
  exit 1
fi

# --- 4. boot, install, flows -------------------------------------------------------------------

status=0
unshare --net -- python3 tests/system/run.py --root "$groot" --logs "$logs" \
  --pid-file "$run/nspawn.pid" --deb "$(basename "$deb")" --version "$version" \
  --new-version "$new_version" --gateway-version "$gateway_version" \
  --one-unit-deb "$(basename "$one_unit_deb")" "${only[@]}" || status=$?
echo "system-test.sh: logs in ${logs#"$root"/}"
exit "$status"
