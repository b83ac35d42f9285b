#!/usr/bin/env bash
# Builds the Debian package from a finished build directory and checks it as an operator would meet
# it: its contents and dependencies, its maintainer scripts, an installation into a scratch root
# (dpkg runs the scripts there without chroot), the installed binary and configuration, a purge,
# and the service unit through systemd-analyze verify.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cd "$build"
rm -f relvane_*_amd64.deb
cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/relvane_*_amd64.deb)
[[ $(basename "$deb") =~ ^relvane_[0-9]+\.[0-9]+\.[0-9]+_amd64\.deb$ ]] || fail "package name $(basename "$deb")"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/relvane ./usr/lib/systemd/system/relvane.service ./usr/share/man/man8/relvane.8 \
            ./usr/share/doc/relvane/zelt.conf.sample ./usr/share/doc/relvane/README.md \
            ./usr/share/doc/relvane/openapi.yaml; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the package"
done
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4' || fail "no libcurl4 dependency"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "$script missing or not executable"
  sh -n "$scratch/control/$script" || fail "$script is not valid sh"
done

# A scratch root with a user database and an empty dpkg database.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/etc"
touch "$root/var/lib/dpkg/status"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
echo 'root:*:19000:0:99999:7:::' >"$root/etc/shadow"
echo 'root:*::' >"$root/etc/gshadow"
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
dpkg_root -i "$deb" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "install"; }

grep -q '^relvane:x:[0-9]*:[0-9]*:.*:/var/lib/relvane:/usr/sbin/nologin$' "$root/etc/passwd" || fail "no relvane user"
uid=$(awk -F: '$1 == "relvane" { print $3 }' "$root/etc/passwd")
[ "$(stat -c %u "$root/var/lib/relvane")" = "$uid" ] || fail "working directory not owned by the service user"
[ "$(stat -c %a "$root/var/lib/relvane")" = 750 ] || fail "working directory mode"
[ "$(stat -c %u "$root/var/lib/relvane/zelt.conf")" = "$uid" ] || fail "zelt.conf not owned by the service user"
"$root/usr/bin/relvane" version | grep -q 'Relvane' || fail "installed binary does not run"
(cd "$root/var/lib/relvane" && "$root/usr/bin/relvane" check-config) | grep -q '^zelt.conf: OK: ' ||
  fail "installed configuration does not pass check-config"

# A reinstall keeps the operator's configuration.
echo '{"hosts": ["192.0.2.1"], "accounts": [{"systemId": "kept"}]}' >"$root/var/lib/relvane/zelt.conf"
dpkg_root -i "$deb" >"$scratch/reinstall.log" 2>&1 || { cat "$scratch/reinstall.log"; fail "reinstall"; }
grep -q kept "$root/var/lib/relvane/zelt.conf" || fail "reinstall replaced zelt.conf"

# The unit, against the host's own unit files (targets it refers to) with the package's binary.
mkdir -p "$scratch/unitroot/usr/lib/systemd/system" "$scratch/unitroot/usr/bin"
cp -a /usr/lib/systemd/system/. "$scratch/unitroot/usr/lib/systemd/system/"
cp "$root/usr/lib/systemd/system/relvane.service" "$scratch/unitroot/usr/lib/systemd/system/"
cp "$root/usr/bin/relvane" "$scratch/unitroot/usr/bin/"
verify=$(systemd-analyze verify --root="$scratch/unitroot" /usr/lib/systemd/system/relvane.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"

dpkg_root --purge relvane >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; fail "purge"; }
[ ! -e "$root/var/lib/relvane" ] || fail "purge left /var/lib/relvane"
[ ! -e "$root/usr/bin/relvane" ] || fail "purge left the binary"
! grep -q '^relvane:' "$root/etc/passwd" || fail "purge left the user"
echo "package checks passed: $(basename "$deb")"
