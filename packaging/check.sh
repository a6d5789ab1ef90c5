#!/usr/bin/env bash
# Checks a built tarvo-gateway-webapp package:
#   - its fields and dependencies (dpkg-deb -I) and its files with owners and modes (dpkg-deb -c);
#   - lintian reports no error;
#   - the units pass systemd-analyze verify, with their executables where the package puts them;
#   - the two-unit layout's front and executor are rated at most 2.0 and 2.5 by
#     systemd-analyze security --offline=true;
#   - the sudo rules pass visudo -c and allow exactly the service's command lines (a table of
#     allowed and refused lines, asked of sudo with the rules alone);
#   - a real dpkg installation, reinstallation over an edited settings file, and purge, with
#     what the maintainer scripts do.
# The last two run inside a private mount namespace over private layers of /etc, /var, /usr
# and /run, so nothing on this machine changes. Runs as root.
#
#   packaging/check.sh PACKAGE.deb
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pkg=tarvo-gateway-webapp
unit=tarvo-webapi.service

# Every check also leaves one line on descriptor 3, which the namespaced parts inherit; the
# closing line counts them.
failures=0
fail() {
  echo "check: FAILED: $*" >&2
  echo failed >&3
  failures=$((failures + 1))
}
pass() {
  echo "check: ok: $*"
  echo passed >&3
}
expect() { # expect DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# --- inside the private mount namespace -------------------------------------------------

# The sudo rules alone, for the account "nobody": sudo -l answers whether a line is allowed.
inside_sudoers() {
  local rules=$1 dir
  dir=$(mktemp -d)
  sed 's/^User_Alias TARVO_WEBAPI = root$/User_Alias TARVO_WEBAPI = nobody/' "$rules" >"$dir/rules"
  grep -q '^User_Alias TARVO_WEBAPI = nobody$' "$dir/rules" || fail "sudoers: the account is set in one User_Alias line"
  printf 'Defaults env_reset\n@include %s\n' "$dir/rules" >"$dir/sudoers"
  chmod 0440 "$dir/sudoers" "$dir/rules"
  mount --bind "$dir/sudoers" /etc/sudoers

  local line verdict
  local tmpfile=/tmp/tarvo-install.Ab12Cd/script.Xy34Zw
  local curl_ok="curl --fail --silent --show-error --location --output $tmpfile --url"
  while IFS='|' read -r verdict line; do
    [[ -z $verdict || $verdict == \#* ]] && continue
    local -a argv
    read -r -a argv <<<"$line"
    # "_SP_" stands for a blank inside one argument.
    argv=("${argv[@]//_SP_/ }")
    if sudo -n -l -U nobody "${argv[@]}" >/dev/null 2>&1; then
      [[ $verdict == allow ]] && pass "sudoers allows: $line" || fail "sudoers allows: $line"
    else
      [[ $verdict == deny ]] && pass "sudoers refuses: $line" || fail "sudoers refuses: $line"
    fi
  done <<EOF
allow|systemctl restart tarvo-amqp.service
allow|systemctl restart tarvo-buffer.service
allow|systemctl restart tarvo-influx.service
allow|systemctl restart tarvo-webapi.service
allow|systemctl restart tarvo-opcua@1
allow|systemctl restart tarvo-opcua@line_2.a-b@c
deny|systemctl restart tarvo-opcua@-1
deny|systemctl restart tarvo-opcua@*
deny|systemctl restart tarvo-opcua@1 tarvo-opcua@2
deny|systemctl restart tarvo-opcua@1_SP_x
deny|systemctl restart ssh.service
deny|systemctl stop tarvo-webapi.service
deny|systemctl enable tarvo-opcua@1
allow|systemctl disable tarvo-buffer.service
allow|systemctl stop tarvo-buffer.service
allow|systemctl disable tarvo-amqp.service
allow|systemctl stop tarvo-amqp.service
allow|systemctl enable tarvo-influx.service
allow|systemctl start tarvo-influx.service
allow|systemctl disable tarvo-influx.service
allow|systemctl stop tarvo-influx.service
allow|systemctl enable tarvo-buffer.service
allow|systemctl start tarvo-buffer.service
allow|systemctl enable tarvo-amqp.service
allow|systemctl start tarvo-amqp.service
deny|systemctl enable --now tarvo-amqp.service
allow|apt update
allow|apt install -y tarvo-gateway
allow|apt install -y tarvo-gateway-webapp
deny|apt install -y tarvo-gateway-webapp other
deny|apt install tarvo-gateway
deny|apt remove -y tarvo-gateway
allow|$curl_ok https://downloads.tarvo.example/install_influx.sh
allow|$curl_ok http://10.0.0.2:8080/mirror/install_influx.sh
deny|$curl_ok file:///etc/install_influx.sh
deny|$curl_ok https://downloads.tarvo.example/other.sh
deny|$curl_ok https://downloads.tarvo.example/install_influx.sh --output /etc/cron.d/x
deny|curl --fail --silent --show-error --location --output /etc/shadow --url https://h/install_influx.sh
deny|curl https://downloads.tarvo.example/install_influx.sh
allow|rm -r /var/log/syslog
allow|rm -r /var/log/syslog.2.gz
allow|rm -r /var/log/daemon.log.1
allow|rm -r /var/log/opcuaLogs_3.log
allow|rm -r /var/log/amqpLogs.log
allow|rm -r /var/log/alarmLogs-2024.log
allow|rm -r /var/log/bufferLogs.log
allow|rm -r /var/log/old/.x/syslog.1
deny|rm -r /var/log/../etc/syslog
deny|rm -r /var/log/./syslog
deny|rm -r /var/log/sub/../../syslog
deny|rm -r /var/log/syslog /etc
deny|rm -r /var/log/syslog_SP_/etc
deny|rm -r /var/log/auth.log
deny|rm -r /var/log
deny|rm -rf /var/log/syslog
deny|rm /var/log/syslog
deny|sh -c id
EOF
}

# Installs, reinstalls and purges the package with dpkg over private layers.
inside_install() {
  local deb=$1
  # shellcheck source=../scripts/sandbox.sh
  source "$root/scripts/sandbox.sh"
  sandbox_prepare "$root"
  local layers=$SANDBOX_SCRATCH/usr
  mkdir -p "$layers/upper" "$layers/work"
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$layers/upper,workdir=$layers/work" /usr
  # A running systemd, as far as the maintainer scripts can tell.
  mount -t tmpfs tmpfs /run
  mkdir -p /run/systemd/system

  # deb-systemd-invoke and systemctl only report what they were asked to do, except for
  # systemctl's offline work on the files below --root (deb-systemd-helper enables units so).
  local bin=$SANDBOX_SCRATCH/bin calls=$SANDBOX_SCRATCH/calls systemctl
  systemctl=$(command -v systemctl)
  mkdir -p "$bin"
  for p in systemctl deb-systemd-invoke; do
    {
      echo '#!/bin/sh'
      [[ $p == systemctl ]] && echo "case \"\$*\" in *--root=*) exec $systemctl \"\$@\" ;; esac"
      echo "echo \"$p \$*\" >>$calls"
    } >"$bin/$p"
    chmod +x "$bin/$p"
  done
  export PATH=$bin:$PATH

  local env_file=/etc/tarvo-gateway/webapi.env env_link=/var/lib/tarvo-gateway/.env
  local wants=/etc/systemd/system/multi-user.target.wants/$unit
  if grep -q '\./lib/systemd/system/tarvo-webapi\.socket$' <<<"$(dpkg-deb -c "$deb")"; then
    inside_install_split "$deb" "$env_file" "$env_link" "$wants"
    return
  fi

  : >"$calls"
  expect "dpkg installs the package" dpkg -i "$deb"
  expect "the settings file is made from the template" \
    cmp -s /usr/share/tarvo-webapi/webapi.env "$env_file"
  expect "the settings file is root's, mode 0600" \
    test "$(stat -c '%U:%G %a' "$env_file")" = "root:root 600"
  expect ".env in the working directory links to it" \
    test "$(readlink "$env_link")" = "$env_file"
  expect "the unit is enabled" test -L "$wants"
  expect "the sudo rules are in place, mode 0440" \
    test "$(stat -c '%U:%G %a' /etc/sudoers.d/tarvo-webapi)" = "root:root 440"
  expect "the first installation starts the service" grep -qx "deb-systemd-invoke start $unit" "$calls"
  expect "the package passes dpkg's own audit" test -z "$(dpkg --audit $pkg)"

  echo "ADMIN_PASSWORD=chosen" >>"$env_file"
  : >"$calls"
  expect "dpkg installs the package over itself" dpkg -i "$deb"
  expect "the administrator's settings stay" grep -qx "ADMIN_PASSWORD=chosen" "$env_file"
  expect "an upgrade from outside the service restarts it" \
    grep -qx "deb-systemd-invoke restart $unit" "$calls"

  : >"$calls"
  expect "dpkg purges the package" dpkg --purge "$pkg"
  expect "the removal stops the service" grep -qx "deb-systemd-invoke stop $unit" "$calls"
  expect "the purge removes the settings and the link" test ! -e "$env_file" -a ! -L "$env_link"
  expect "the purge removes the unit's enablement" test ! -L "$wants"
  expect "the purge removes the executable" test ! -e /usr/lib/tarvo-webapi/tarvo-webapi
  expect "the sibling services' settings stay" test -e /etc/tarvo-gateway/amqpConfig.yaml
}

# The two-unit layout: the front's account made, an earlier root installation's files
# handed over to it, the sockets and the front enabled and started, an upgrade stopping
# the running units before the sockets take the port, the purge giving the state
# directory back to root.
inside_install_split() {
  local deb=$1 env_file=$2 env_link=$3 wants=$4 state=/var/lib/tarvo-gateway
  local sockets=/etc/systemd/system/sockets.target.wants
  # What an installation of the one-unit layout left: files of root.
  install -d -m 0700 "$state/userdb"
  echo data >"$state/userdb/data.mdb"
  install -m 0600 /dev/null "$state/session.key"
  install -m 0600 /dev/null "$env_file"
  echo "ADMIN_PASSWORD=kept" >"$env_file"

  : >"$calls"
  expect "dpkg installs the two-unit package over an earlier installation" dpkg -i "$deb"
  expect "the front's account exists" getent passwd tarvo-webapi
  expect "the settings stay and are the front group's, mode 0640" \
    test "$(stat -c '%U:%G %a' "$env_file"):$(cat "$env_file")" = "root:tarvo-webapi 640:ADMIN_PASSWORD=kept"
  expect "the account store becomes the front's" \
    test "$(stat -c '%U:%G' "$state/userdb" "$state/userdb/data.mdb" | sort -u)" = "tarvo-webapi:tarvo-webapi"
  expect "the signing key becomes the front's, mode 0600" \
    test "$(stat -c '%U:%G %a' "$state/session.key")" = "tarvo-webapi:tarvo-webapi 600"
  expect "the state directory is the front group's, sticky" \
    test "$(stat -c '%U:%G %a' "$state")" = "root:tarvo-webapi 1775"
  local gid ping_conf=/etc/sysctl.d/60-tarvo-webapi-ping.conf
  gid=$(getent group tarvo-webapi | cut -d: -f3)
  expect "the front's group may open ICMP echo sockets, now and after a boot" \
    test "$(cat /proc/sys/net/ipv4/ping_group_range | tr '\t' ' '):$(cat "$ping_conf")" = \
    "$gid $gid:net.ipv4.ping_group_range = $gid $gid"
  expect ".env in the working directory links to the settings" \
    test "$(readlink "$env_link")" = "$env_file"
  expect "the front is enabled" test -L "$wants"
  expect "the sockets are enabled" \
    test -L "$sockets/tarvo-webapi.socket" -a -L "$sockets/tarvo-webapi-https.socket" -a -L "$sockets/tarvo-webapi-executor.socket" \
    -a -L "$sockets/tarvo-webapi-system.socket"
  local starts="deb-systemd-invoke start tarvo-webapi.socket tarvo-webapi-https.socket tarvo-webapi-executor.socket tarvo-webapi-system.socket
deb-systemd-invoke start tarvo-webapi.service"
  expect "the sockets, then the front start" test "$(grep start "$calls")" = "$starts"
  expect "the package passes dpkg's own audit" test -z "$(dpkg --audit $pkg)"

  # An upgrade from outside the service: whatever ran (the one root unit holding port 80,
  # or the two units) stops before the sockets and the front start again.
  : >"$calls"
  expect "dpkg installs the package over itself" dpkg -i "$deb"
  expect "an upgrade stops the running units first, then starts the sockets and the front" \
    test "$(grep deb-systemd-invoke "$calls")" = "deb-systemd-invoke stop tarvo-webapi.service tarvo-webapi-executor.service tarvo-webapi-system.service
$starts"

  # What the service makes while it runs: the HTTPS pair and a setup code.
  install -m 0644 /dev/null /etc/tarvo-gateway/webapi-tls.crt
  install -m 0600 /dev/null /etc/tarvo-gateway/webapi-tls.key
  install -m 0600 /dev/null "$state/setup.code"
  : >"$calls"
  expect "dpkg purges the package" dpkg --purge "$pkg"
  expect "the removal stops every unit" \
    grep -qx "deb-systemd-invoke stop tarvo-webapi.service tarvo-webapi.socket tarvo-webapi-https.socket tarvo-webapi-executor.service tarvo-webapi-executor.socket tarvo-webapi-system.service tarvo-webapi-system.socket" "$calls"
  expect "the purge removes the settings, the keys, the certificate, the store, the link, the setup code and the ping range" \
    test ! -e "$env_file" -a ! -L "$env_link" -a ! -e "$state/session.key" -a ! -e "$state/userdb" \
    -a ! -e /etc/sysctl.d/60-tarvo-webapi-ping.conf -a ! -e /etc/tarvo-gateway/webapi-tls.crt \
    -a ! -e /etc/tarvo-gateway/webapi-tls.key -a ! -e "$state/setup.code"
  expect "the purge removes the enablements" \
    test ! -L "$wants" -a ! -L "$sockets/tarvo-webapi.socket" -a ! -L "$sockets/tarvo-webapi-https.socket" \
    -a ! -L "$sockets/tarvo-webapi-executor.socket" -a ! -L "$sockets/tarvo-webapi-system.socket"
  if [[ -d $state ]]; then
    expect "the state directory is root's again" test "$(stat -c '%U:%G %a' "$state")" = "root:root 755"
  fi
  expect "the purge removes the executables" test ! -e /usr/lib/tarvo-webapi
}

if [[ ${1:-} == --inside ]]; then
  mode=$2
  shift 2
  "inside_$mode" "$@"
  exit $((failures > 0))
fi

# --- outside ---------------------------------------------------------------------------

if [[ $# -ne 1 || ! -f $1 ]]; then
  echo "usage: packaging/check.sh PACKAGE.deb" >&2
  exit 2
fi
deb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exec 3>"$work/tally"

dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
expect "package name" test "$(field Package)" = "$pkg"
depends=" $(field Depends),"
# depends_on NAME: the package is named in Depends, with or without a version.
depends_on() { [[ $depends == *" $1,"* || $depends == *" $1 ("* ]]; }
for dep in "sudo (>= 1.9.10)" systemd curl libcurl4; do
  expect "depends on $dep" depends_on "$dep"
done

dpkg-deb -c "$deb" >"$work/contents"
cat "$work/contents"
split=0
grep -q '\./lib/systemd/system/tarvo-webapi\.socket$' "$work/contents" && split=1
if ((split)); then
  units=(tarvo-webapi.service tarvo-webapi.socket tarvo-webapi-executor.service tarvo-webapi-executor.socket
    tarvo-webapi-system.service tarvo-webapi-system.socket)
  for u in "${units[@]:1}"; do
    expect "contains /lib/systemd/system/$u" \
      grep -qE "^-rw-r--r-- root/root +[0-9]+ [0-9-]+ [0-9:]+ \./lib/systemd/system/$u\$" "$work/contents"
  done
  expect "contains the front's account (sysusers.d)" \
    grep -qE '^-rw-r--r-- root/root .* \./usr/lib/sysusers\.d/tarvo-webapi\.conf$' "$work/contents"
else
  units=("$unit")
fi
# mode owner path
while read -r mode owner path; do
  expect "contains $path ($mode $owner)" \
    grep -qE "^$mode $owner +[0-9]+ [0-9-]+ [0-9:]+ \\./${path#/}\$" "$work/contents"
done <<'EOF'
-rwxr-xr-x root/root /usr/lib/tarvo-webapi/tarvo-webapi
-rwxr-xr-x root/root /usr/lib/tarvo-webapi/tarvo-webapi-executor
-rw-r--r-- root/root /lib/systemd/system/tarvo-webapi.service
-r--r----- root/root /etc/sudoers.d/tarvo-webapi
-rw-r--r-- root/root /usr/share/tarvo-webapi/webapi.env
drwxr-xr-x root/root /etc/tarvo-gateway/
drwxr-xr-x root/root /var/lib/tarvo-gateway/
drwxr-xr-x root/root /etc/issue.d/
-rw-r--r-- root/root /usr/lib/tmpfiles.d/tarvo-webapi.conf
-rw-r--r-- root/root /var/www/tarvo-gateway/dist/index.html
-rw-r--r-- root/root /usr/share/doc/tarvo-gateway-webapp/copyright
-rw-r--r-- root/root /usr/share/doc/tarvo-gateway-webapp/changelog.gz
-rw-r--r-- root/root /usr/share/doc/tarvo-gateway-webapp/openapi.yaml.gz
-rw-r--r-- root/root /usr/share/lintian/overrides/tarvo-gateway-webapp
EOF
expect "every file is root's" test -z "$(awk '$2 != "root/root"' "$work/contents")"
expect "every file is below /etc, /lib, /usr or /var" \
  test -z "$(awk '$6 !~ /^\.\/((etc|lib|usr|var)\/|$)/' "$work/contents")"
expect "the settings file itself is not shipped" \
  test -z "$(grep -E '\./etc/tarvo-gateway/.+' "$work/contents" || true)"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  expect "$script is an executable sh script" \
    test -x "$work/control/$script" -a "$(head -n 1 "$work/control/$script")" = "#!/bin/sh"
  expect "$script parses" sh -n "$work/control/$script"
done
expect "conffiles names the sudo rules alone" \
  test "$(cat "$work/control/conffiles")" = /etc/sudoers.d/tarvo-webapi

dpkg-deb -x "$deb" "$work/root"
# Every library the executable needs is a dependency, as dpkg-shlibdeps found it.
mapfile -t needed < <(for exe in tarvo-webapi tarvo-webapi-executor; do
  readelf -d "$work/root/usr/lib/tarvo-webapi/$exe"; done |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
expect "the executable needs libraries" test "${#needed[@]}" -gt 0
# The owner of the copy for this architecture (another one's, as libc6-i386's
# /lib32/libm.so.6, is no dependency).
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for lib in "${needed[@]}"; do
  owner=$(dpkg -S "*/$multiarch/$lib" 2>/dev/null | head -n 1 | sed 's/[:,].*//')
  expect "depends on $owner, which holds $lib" depends_on "$owner"
done
for setting in SERVER_SECRET ADMIN_PASSWORD DEVELOPMENT TARVO_PORTAL_URL INFLUX_INSTALL_ORIGIN \
  INFLUX_INSTALL_SHA256 NTP_PROBE_HOST; do
  expect "the settings template names $setting" \
    grep -qE "^#?$setting=" "$work/root/usr/share/tarvo-webapi/webapi.env"
done

# The unit, verified with the executable where the package puts it and the host's units
# (the targets it refers to) beside it. systemd-analyze warns without failing: any output fails.
cp -an /lib/systemd/system/. "$work/root/lib/systemd/system/"
for u in "${units[@]}"; do
  if out=$(systemd-analyze --root="$work/root" verify --man=no \
    "$work/root/lib/systemd/system/$u" 2>&1) && [[ -z $out ]]; then
    pass "systemd-analyze verify $u"
  else
    fail "systemd-analyze verify $u: $out"
  fi
done

# The two-unit layout's exposure as systemd rates it from the unit files alone, whichever
# layout this package holds: the front at most 2.0, the executor at most 2.5. The unit of
# whole-system changes (apt, dpkg, the install script; reached by the executor alone) is
# rated and shown, as the one-unit layout's service was.
for entry in tarvo-webapi.service:2.0 tarvo-webapi-executor.service:2.5 tarvo-webapi-system.service:10; do
  u=${entry%%:*} most=${entry##*:}
  out=$(cd "$root/packaging/split" && systemd-analyze security --offline=true --no-pager "$u" 2>&1 || true)
  level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
  echo "check: systemd-analyze security --offline=true $u: ${level:-none}"
  expect "$u rated at most $most (${level:-no rating})" \
    awk -v l="${level:-99}" -v m="$most" 'BEGIN { exit !(l <= m) }'
done

expect "visudo -c accepts the sudo rules" visudo -c -f "$work/root/etc/sudoers.d/tarvo-webapi"
unshare --mount --propagation private -- \
  bash "$root/packaging/check.sh" --inside sudoers "$work/root/etc/sudoers.d/tarvo-webapi" ||
  fail "the sudo rules' table"

# Errors fail; the remaining tags are shown.
if lintian --allow-root --fail-on error --display-info --info "$deb"; then
  pass "lintian reports no error"
else
  fail "lintian reports errors"
fi

# A network namespace of its own too: the postinst sets a network setting of the kernel
# (net.ipv4.ping_group_range), which is the namespace's.
unshare --mount --net --propagation private -- bash "$root/packaging/check.sh" --inside install "$deb" ||
  fail "the installation"

exec 3>&-
passed=$(grep -c '^passed$' "$work/tally" || true)
failed=$(grep -c '^failed$' "$work/tally" || true)
echo "package: $passed passed, $failed failed"
((failed == 0 && failures == 0))
