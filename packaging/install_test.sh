#!/bin/bash
# Installs the built packages into a fresh Debian 12 booted with systemd under
# systemd-nspawn, follows the guide there (the quick start timed, then signed
# in over ssh), signs in through the web door in headless Chromium (webgated,
# nginx with the module, nginx with auth_request; the screenshots go to
# BUILD_DIR/web-screenshots/install), runs the package's self-test, counts the
# passcode prompts of login, sshd, sudo and a screen locker's stack, and
# installs the desktop package on top. The figures are the lines starting
# with FIGURE.
#   install_test.sh BUILD_DIR PACKAGE_DIR
# The debootstrap tree and apt's lists and downloads are kept under
# BUILD_DIR/package-install, so a rerun only boots and installs. Exits 77
# (skipped) with the reason when it cannot run here: not root, a tool
# missing, or the package registry out of reach.
set -euo pipefail
build=$(cd "$1" && pwd)
packages=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
suite=bookworm
mirror=http://deb.debian.org/debian
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root (debootstrap, systemd-nspawn)"
for tool in debootstrap systemd-nspawn flock timeout python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps)"
done
ls "$packages"/tavrik-auth_*.deb >/dev/null 2>&1 || { echo "no tavrik-auth package in $packages"; exit 1; }

cache=$build/package-install
mkdir -p "$cache/apt-archives/partial" "$cache/apt-lists/partial"
# One run at a time per build tree: they share the cached tree.
exec 9>"$cache/lock"
flock -w 600 9 || { echo "another install test holds $cache/lock"; exit 1; }

reachable() {
  python3 - "$mirror/dists/$suite/Release" <<'PY'
import sys, urllib.request
try:
    urllib.request.urlopen(sys.argv[1], timeout=15).read(64)
except Exception as e:
    print(e)
    sys.exit(1)
PY
}
why=$(reachable) || skip "the package registry $mirror cannot be reached: $why"

# A minimal Debian 12 with systemd, made once.
base=$cache/base
# Remade once a month, so that the upgrades apt would pull stay few.
if [ -d "$base" ] && [ -n "$(find "$base" -maxdepth 0 -mtime +30)" ]; then
  rm -rf "$base"
fi
if [ ! -x "$base/lib/systemd/systemd" ]; then
  rm -rf "$base" "$cache/base.new"
  echo "debootstrap $suite into $base"
  if ! timeout 600 debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus \
      "$suite" "$cache/base.new" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log"
    rm -rf "$cache/base.new"
    echo "debootstrap failed"
    exit 1
  fi
  # apt's downloads and lists live outside the tree (bound in).
  rm -rf "$cache/base.new/var/cache/apt/archives"/*.deb
  mv "$cache/base.new" "$base"
fi

run=$(mktemp -d /tmp/qvinstall.XXXXXX)
machine=qvpkg-$$-$RANDOM
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "/run/systemd/nspawn/propagate/$machine"
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs nspawn in the background so that a signal to this script still ends
# it (and with it the container: its processes live in its PID namespace).
# --register=no --keep-unit: the container is neither registered with
# systemd-machined nor given a scope of its own, so it needs no systemd on
# the host (CI machines and sandboxes often run without one); it boots in
# this process's cgroup. --volatile=overlay: the cached tree stays pristine,
# every change lands in a tmpfs that goes with the container.
nspawn() {  # nspawn SECONDS ARGS...
  local limit=$1 rc=0
  shift
  timeout -k 20 "$limit" systemd-nspawn --quiet --register=no --keep-unit --volatile=overlay \
    -D "$base" --bind="$cache/apt-archives:/var/cache/apt/archives" \
    --bind="$cache/apt-lists:/var/lib/apt/lists" --bind-ro="$packages:/root/packages" "$@" &
  nspawn_pid=$!
  wait "$nspawn_pid" || rc=$?
  nspawn_pid=
  return $rc
}

# 1. With the host's network: the current package lists, and every package
#    the installation will need, resolved from the registry and downloaded.
echo "resolving and downloading the packages' dependencies"
rc=0
nspawn 300 -M "$machine-dl" /bin/sh -c '
  apt-get update -qq &&
  apt-get install -y -qq --download-only /root/packages/*.deb openssh-server sudo pamtester python3-pexpect \
    chromium chromium-driver python3-selenium &&
  apt-get autoclean -qq' >"$run/download.log" 2>&1 || rc=$?
if [ $rc != 0 ]; then
  cat "$run/download.log"
  if grep -qE "Temporary failure resolving|Could not connect|Failed to fetch" "$run/download.log"; then
    skip "the package registry could not be used"
  fi
  echo "resolving the dependencies failed (exit $rc)"
  exit 1
fi

# 2. Booted with systemd and a private network (loopback only): the guide's
#    commands, then the self-test, by a unit that ends the container with
#    the result as its exit status.
cp "$here/GUIDE.md" "$here/install_test_inside.sh" "$here/install_test_signin.py" "$here/install_test_web.py" "$run/"
chmod 755 "$run/install_test_inside.sh" "$run/install_test_signin.py" "$run/install_test_web.py"
cat >"$run/qvtest.service" <<'UNIT'
[Unit]
Description=tavrik-auth install test
After=multi-user.target
Wants=multi-user.target

[Service]
Type=oneshot
StandardOutput=append:/qvtest/inside.log
StandardError=append:/qvtest/inside.log
ExecStart=/bin/sh -c 'rc=0; /qvtest/install_test_inside.sh || rc=$?; echo $rc >/qvtest/result; systemctl exit $rc'
UNIT
echo "booting $machine"
rc=0
nspawn 1200 -M "$machine" --boot --private-network --bind="$run:/qvtest" \
  --bind-ro="$run/qvtest.service:/etc/systemd/system/qvtest.service" \
  systemd.wants=qvtest.service >"$run/console.log" 2>&1 </dev/null || rc=$?
cat "$run/inside.log" 2>/dev/null || true
# The browser's screenshots, kept with the build's other test output.
shots=$build/web-screenshots/install
rm -rf "$shots"
mkdir -p "$shots"
cp -r "$run/shots/." "$shots/" 2>/dev/null || true
grep '^FIGURE' "$run/inside.log" 2>/dev/null || true
result=$(cat "$run/result" 2>/dev/null || echo none)
if [ "$result" != 0 ]; then
  echo "--- container console (last lines)"
  tail -n 40 "$run/console.log"
  echo "install test failed (result $result, systemd-nspawn exit $rc)"
  exit 1
fi
echo "install test passed"
