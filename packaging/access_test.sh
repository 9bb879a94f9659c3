#!/bin/bash
# Who may read and write what, in the layout the package makes: the
# directories from its tmpfiles.d file, the accounts and groups as its
# postinst and GUIDE.md add them, the secrets written by the programs that
# write them. Each account (the web door, nginx's workers, a desktop user
# running promptsvc95, nobody) tries every path; the table must match.
# Runs in a private mount namespace whose /etc/passwd and /etc/group hold the
# test's accounts, on a private root: the system's own are never touched.
# Usage: access_test.sh BUILD_DIR SOURCE_DIR. Exit 77: cannot run here.
set -euo pipefail
build=$1 src=$2
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root"; exit 77; fi
for t in unshare setpriv systemd-tmpfiles; do
  command -v $t >/dev/null || { echo "SKIP: no $t"; exit 77; }
done

if [ "${ACCESS_TEST_INSIDE:-}" != 1 ]; then
  root=$(mktemp -d /tmp/tavrik-access.XXXXXX)
  trap 'rm -rf "$root"' EXIT
  chmod 0755 "$root"
  mkdir -p "$root/etc" "$root/nss"
  # The accounts (ids above the system's ranges, checked free).
  for id in 64101 64102 64103 64104 64110 64111; do
    if getent passwd $id >/dev/null || getent group $id >/dev/null; then
      echo "SKIP: id $id is taken here"; exit 77
    fi
  done
  cp /etc/passwd "$root/nss/passwd"; cp /etc/group "$root/nss/group"
  getent passwd www-data >/dev/null || echo "www-data:x:33:33::/var/www:/usr/sbin/nologin" >>"$root/nss/passwd"
  getent group www-data >/dev/null || echo "www-data:x:33:" >>"$root/nss/group"
  cat >>"$root/nss/passwd" <<'ACCOUNTS'
webgated:x:64110:64102:Tavrik web door:/nonexistent:/usr/sbin/nologin
desk:x:64111:64104:A desktop user:/nonexistent:/bin/sh
ACCOUNTS
  # postinst: webgated in all three; GUIDE.md: nginx's user in tavrik-web,
  # promptsvc95's user in tavrik-prompt.
  cat >>"$root/nss/group" <<'GROUPS'
tavrik:x:64101:webgated
tavrik-web:x:64102:webgated,www-data
tavrik-prompt:x:64103:webgated,desk
desk:x:64104:
GROUPS
  cp "$root/nss/passwd" "$root/nss/group" "$root/etc/"
  status=0
  unshare --mount --propagation private env ACCESS_TEST_INSIDE=1 ACCESS_ROOT="$root" \
    bash -c 'mount --bind "$ACCESS_ROOT/nss/passwd" /etc/passwd &&
             mount --bind "$ACCESS_ROOT/nss/group" /etc/group && exec "$0" "$@"' "$0" "$@" ||
    status=$?
  exit $status
fi

root=$ACCESS_ROOT
bin=$build/bin
export TAVRIK_ROOT=$root TAVRIK_EVENT_SYSLOG=0
# The directories as at installation and boot.
systemd-tmpfiles --root="$root" --create "$src/packaging/tmpfiles/tavrik.conf"
# The secrets, written by their own programs as root.
"$bin/keladmin" init >/dev/null
"$bin/keladmin" add alice --min 4 --max 8 --mode 1 >/dev/null
"$bin/keladmin" assign alice >/dev/null
echo letmein | "$bin/logongate-admin" reserve-password set --option on
"$bin/logongate-admin" reserve-password reset
"$bin/propload" 0 >/dev/null
# A site's cookie secret, as the web agent stores it (key material: the
# store's secret file).
"$bin/mbtool" create /LM/W3SVC/1/Root >/dev/null
"$bin/mbtool" set /LM/W3SVC/1/Root DomainData binary "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  --secure >/dev/null
# The socket for nginx, as webgated makes it under its unit's umask.
setpriv --reuid=64110 --regid=64102 --groups=64101,64102,64103 /usr/bin/python3 -c '
import os, socket, sys
os.umask(0o077)
socket.socket(socket.AF_UNIX).bind(sys.argv[1])
os.chmod(sys.argv[1], 0o660)' "$root/run/webgated/nginx.sock"
reserve_key=$(grep -rl ReservePassword "$root/etc/tavrik/registry" | head -1)
[ -n "$reserve_key" ] || { echo "FAIL: no reserve password key written"; exit 1; }

paths=(
  "state-dir var/lib/tavrik"
  "token-store var/lib/tavrik/tokens/tokens.db"
  "token-dir var/lib/tavrik/tokens"
  "reserve-key ${reserve_key#"$root/"}"
  "reserve-count var/lib/tavrik/logongate/reserve-failures"
  "metabase etc/tavrik/metabase"
  "site-secret etc/tavrik/metabase/secret.mb"
  "run-dir run/tavrik"
  "objects run/tavrik/kobj"
  "log-dir var/log/tavrik"
  "nginx-dir run/webgated"
  "nginx-sock run/webgated/nginx.sock"
)
accounts=(
  "webgated 64110 64102 64101,64102,64103"
  "www-data 33 33 33,64102"
  "desk 64111 64104 64103"
  "nobody 65534 65534 65534"
)
probe() {  # name uid gid groups path: "r", "w", "rw" or "-"
  local p=$root/$5
  [ -e "$p" ] || { echo missing; return; }
  setpriv --reuid="$2" --regid="$3" --groups="$4" bash -c '
    p=$0; r=; w=
    if [ -d "$p" ]; then
      [ -r "$p" ] && [ -x "$p" ] && r=r
      [ -w "$p" ] && [ -x "$p" ] && w=w
    else
      [ -r "$p" ] && r=r
      [ -w "$p" ] && w=w
    fi
    echo "${r}${w:-}" | sed "s/^$/-/"' "$p"
}
table=$(for a in "${accounts[@]}"; do
  read -r name uid gid groups <<<"$a"
  for entry in "${paths[@]}"; do
    read -r label rel <<<"$entry"
    printf '%-9s %-13s %s\n' "$name" "$label" "$(probe "$name" "$uid" "$gid" "$groups" "$rel")"
  done
done)
expected=$(cat <<'TABLE'
webgated  state-dir     r
webgated  token-store   rw
webgated  token-dir     rw
webgated  reserve-key   -
webgated  reserve-count -
webgated  metabase      rw
webgated  site-secret   r
webgated  run-dir       rw
webgated  objects       rw
webgated  log-dir       rw
webgated  nginx-dir     rw
webgated  nginx-sock    rw
www-data  state-dir     r
www-data  token-store   -
www-data  token-dir     -
www-data  reserve-key   -
www-data  reserve-count -
www-data  metabase      r
www-data  site-secret   r
www-data  run-dir       r
www-data  objects       r
www-data  log-dir       -
www-data  nginx-dir     r
www-data  nginx-sock    rw
desk      state-dir     r
desk      token-store   -
desk      token-dir     -
desk      reserve-key   -
desk      reserve-count -
desk      metabase      -
desk      site-secret   -
desk      run-dir       rw
desk      objects       rw
desk      log-dir       -
desk      nginx-dir     -
desk      nginx-sock    -
nobody    state-dir     r
nobody    token-store   -
nobody    token-dir     -
nobody    reserve-key   -
nobody    reserve-count -
nobody    metabase      -
nobody    site-secret   -
nobody    run-dir       r
nobody    objects       r
nobody    log-dir       -
nobody    nginx-dir     -
nobody    nginx-sock    -
TABLE
)
echo "$table"
if [ "$table" != "$expected" ]; then
  echo "FAIL: the access table differs from the expected one:"
  diff <(echo "$expected") <(echo "$table") || true
  exit 1
fi
echo "PASS"
