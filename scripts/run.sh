#!/usr/bin/env bash
# Builds and runs the service.
#
# On a gateway (/etc/tarvo-gateway/amqpConfig.yaml exists) the service runs as it is, on the
# real files. Anywhere else it runs on the sample files in a private mount namespace, so
# nothing on the host changes: the page is at http://localhost/ and Ctrl-C stops it. In that
# sample run the programs through which the service would change or probe the host (sudo,
# systemctl, reboot, apt, apt-get, apt-cache, nmcli, busctl, curl, ping, nslookup, ntpdig) are
# replaced by scripts/standin.sh, which records each call in build/sample-run-calls.log and
# answers as a small gateway would (the end-to-end run uses the same stand-ins).
#
# The admin's initial password is ADMIN_PASSWORD; a sample run without it gets a random one,
# printed once. SERVER_SECRET likewise defaults to a random key in a sample run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ ${TARVO_RUN_SANDBOXED:-} != 1 ]]; then
  bash "$root/scripts/deps.sh"
  cmake -S "$root" -B "$root/build" -G Ninja -DTARVO_TEST_HOOKS=OFF >/dev/null
  ninja -C "$root/build" -j"$(nproc)" tarvo-webapi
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
cp "$root/scripts/standin.sh" "$standins/.standin"
for p in sudo systemctl reboot apt apt-get apt-cache nmcli busctl curl ping nslookup ntpdig; do
  ln -s .standin "$standins/$p"
done
export PATH=$standins:$PATH
# Not standard error: the service collects the programs' output, standard error included.
export TARVO_CALLS=$root/build/sample-run-calls.log TARVO_STANDIN_STATE=$SANDBOX_SCRATCH/standin
: >"$TARVO_CALLS"
echo "the stand-ins record the host programs' calls in $TARVO_CALLS"

exec "$root/build/tarvo-webapi"
