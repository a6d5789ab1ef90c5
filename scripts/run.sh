#!/usr/bin/env bash
# Builds and runs the service.
#
# On a gateway (/etc/tarvo-gateway/amqpConfig.yaml exists) the service runs as it is, on the
# real files. Anywhere else it runs on the sample files in a private mount namespace, so
# nothing on the host changes: the page is at http://localhost/ and Ctrl-C stops it. In that
# sample run the programs through which the service would change the host (sudo, systemctl,
# reboot, apt, apt-get, nmcli, curl) are replaced by stand-ins that only report the call.
#
# The admin's initial password is ADMIN_PASSWORD; a sample run without it gets a random one,
# printed once. SERVER_SECRET likewise defaults to a random key in a sample run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ ${TARVO_RUN_SANDBOXED:-} != 1 ]]; then
  bash "$root/scripts/deps.sh"
  cmake -S "$root" -B "$root/build" -G Ninja -DTARVO_TEST_HOOKS=OFF >/dev/null
  ninja -C "$root/build" -j2 tarvo-webapi
  bash "$root/scripts/web.sh" --build

  if [[ -f /etc/tarvo-gateway/amqpConfig.yaml ]]; then
    exec "$root/build/tarvo-webapi"
  fi

  if [[ $(id -u) != 0 ]]; then
    echo "run.sh: the sample run needs root (port 80 and a private mount namespace)" >&2
    exit 1
  fi
  random() { head -c 18 /dev/urandom | base64 | tr '+/' '-_'; }
  if [[ -z ${ADMIN_PASSWORD:-} ]]; then
    ADMIN_PASSWORD=$(random)
    echo "admin password for this sample run: $ADMIN_PASSWORD"
  fi
  SERVER_SECRET=${SERVER_SECRET:-$(random)}
  export ADMIN_PASSWORD SERVER_SECRET
  echo "serving the sample gateway at http://localhost/ (Ctrl-C stops it)"
  # No --fork: unshare, this script and then the service are one process, so Ctrl-C reaches
  # the service directly.
  TARVO_RUN_SANDBOXED=1 exec unshare --mount --propagation private -- bash "$root/scripts/run.sh" "$@"
fi

# Inside the private mount namespace.
source "$root/scripts/sandbox.sh"
sandbox_prepare "$root"
# The page as built from web/, in place of the sample's placeholder.
rm -rf /var/www/tarvo-gateway/dist/*
cp -a "$root/web/dist/." /var/www/tarvo-gateway/dist/

standins=$SANDBOX_SCRATCH/bin
mkdir -p "$standins"
cat >"$standins/.standin" <<'EOF'
#!/bin/sh
# Sample run: report the call instead of changing the host.
name=$(basename "$0")
echo "sample run: skipped $name $*" >&2
if [ "$name" = systemctl ] && [ "$1" = is-active ]; then
  echo inactive
  exit 3
fi
exit 0
EOF
chmod 755 "$standins/.standin"
for p in sudo systemctl reboot apt apt-get nmcli curl; do
  ln -s .standin "$standins/$p"
done
export PATH=$standins:$PATH

exec "$root/build/tarvo-webapi"
