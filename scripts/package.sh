#!/usr/bin/env bash
# Builds the Debian package tarvo-gateway-webapp: the service (Release, with Debian's
# hardening flags), its units, its sudo rules, the settings template and the page.
#
#   scripts/package.sh             build build-release/tarvo-gateway-webapp_<version>_<arch>.deb
#   scripts/package.sh --check     the same, then check the package (packaging/check.sh)
#   scripts/package.sh --one-unit  the layout of earlier releases (one root unit) instead
#                                  of the two-unit one; the system stage upgrades from it
#
# Runs as root on Debian 12 and installs what is missing first. TARVO_PACKAGE_VERSION sets
# the package's version (default: the project's version).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

check=0
split=ON
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    --one-unit) split=OFF ;;
    *) echo "usage: scripts/package.sh [--check] [--one-unit]" >&2; exit 2 ;;
  esac
done

tools=(dpkg-dev fakeroot lintian)
# The checks run visudo, systemd-analyze and a dpkg installation in a private mount namespace.
((check)) && tools+=(sudo systemd util-linux)
bash scripts/deps.sh "${tools[@]}"
bash scripts/web.sh --build

dir=build-release
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# Without TARVO_PACKAGE_VERSION the project's version, not one cached by an earlier run.
version_opt=(-UTARVO_PACKAGE_VERSION)
[[ -n ${TARVO_PACKAGE_VERSION:-} ]] && version_opt=(-DTARVO_PACKAGE_VERSION="$TARVO_PACKAGE_VERSION")
# Only the service is built: installing must not build the tests and benchmarks first.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BENCH=OFF \
  -DTARVO_TEST_HOOKS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DTARVO_SPLIT_UNITS=$split \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "${version_opt[@]}"
ninja -C "$dir" -j"$(nproc)" tarvo-webapi tarvo-webapi-executor package_docs

rm -f "$dir"/*.deb
(cd "$dir" && fakeroot cpack -G DEB)
deb=$(ls "$dir"/*.deb)
echo "package.sh: built $deb"

if ((check)); then
  bash packaging/check.sh "$deb"
fi
