#!/bin/bash
# Runs inside the booted container of install_test.sh: the guide's commands
# as an administrator would type them, then checks of what they set up.
set -uo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive
failed=0
check() {  # check TEXT COMMAND...
  local text=$1
  shift
  if "$@"; then echo "ok    $text"; else echo "FAIL  $text"; failed=1; fi
}

# What the Debian installer writes and debootstrap does not: the proxy
# service names its workstations by their addresses.
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' "$(hostname)" >/etc/hosts

echo "== the guide's commands"
# apt answers its own questions (the administrator types y); the lists and
# downloads were fetched before the boot, the network is loopback only.
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/90install-test
awk '/^```sh$/ {on=1; next} /^```/ {on=0} on' /qvtest/GUIDE.md >/qvtest/guide.sh
cd /root/packages
diagnose() {
  journalctl --no-pager -n 60 -u relaysvc -u promptsvc -u webgated
  tail -n 20 /var/log/tavrik/events.jsonl
  ls -la /run/tavrik /var/log/tavrik /var/lib/tavrik /etc/tavrik/metabase
  if systemctl is-failed --quiet webgated.service; then
    timeout 5 runuser -u webgated -g tavrik-web -G tavrik -G tavrik-prompt -- env TAVRIK_TRACE_LEVEL=9 TAVRIK_TRACE_DEST=2 \
      /opt/tavrik/bin/webgated --config /etc/tavrik/webgated.conf 2>&1 | tail -n 30
  fi
}
if ! timeout 300 bash -euxo pipefail /qvtest/guide.sh; then
  echo "FAIL  a command of the guide failed"
  diagnose
  exit 1
fi
cd /

echo "== checks"
export PATH=$PATH:/opt/tavrik/bin
for u in relaysvc promptsvc webgated dialhost; do
  check "$u.service active" systemctl is-active --quiet "$u.service"
done
units=$(dpkg -L tavrik-auth | grep '^/lib/systemd/system/.*\.service$' | tr '\n' ' ')
# shellcheck disable=SC2086
check "systemd-analyze verify $units" systemd-analyze verify --man=no $units
check "dpkg resolved the nginx ABI" sh -c 'dpkg -s libnginx-mod-http-webgate | grep -q "^Depends:.*nginx-abi-"'
check "nginx loads the module" sh -c 'nginx -T 2>/dev/null | grep -q "load_module modules/ngx_http_webgate_module.so"'
page() {  # page PORT HOST PATH: the answer to a GET on loopback
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: %s\r\n\r\n' "$3" "$2" >&3
  timeout 10 cat <&3
  exec 3<&-
}
check "webgated asks for the passcode on the protected page" \
  bash -c "$(declare -f page); page 8080 127.0.0.1 /secure/ | grep -qi 'passcode'"
check "nginx with the module asks for the passcode on the protected page" \
  bash -c "$(declare -f page); page 80 www.example.com /secure/ | grep -qi 'passcode'"
check "nginx with the module serves the unprotected page" \
  bash -c "$(declare -f page); page 80 www.example.com /healthz | grep -q '^HTTP/1.1 204'"
dial() {  # true once dialhost's telnet line asks for the user name
  local seen= c
  exec 3<>/dev/tcp/127.0.0.1/2323 || return 1
  while IFS= read -r -t 10 -n 1 c <&3; do
    seen+=$c
    [[ $seen == *"Username: "* ]] && { exec 3<&-; return 0; }
    [ ${#seen} -lt 4096 ] || break
  done
  exec 3<&-
  return 1
}
check "dialhost asks a caller for the user name" bash -c "$(declare -f dial); dial"
check "the self-test, with every service of the guide running" tavrik-selftest

echo "== the user units"
# A user's own service manager, as a logged-on user has one.
adduser --quiet --disabled-password --gecos "" tester >/dev/null
tuid=$(id -u tester)
check "promptsvc95 outside the run directory's group says why it cannot start" sh -c \
  "runuser -u tester -- /opt/tavrik/bin/promptsvc95 2>&1 | grep -q 'must be in the group'"
usermod -aG tavrik-prompt tester
systemctl start "user@$tuid.service"
as_tester() { runuser -u tester -- env XDG_RUNTIME_DIR="/run/user/$tuid" "$@"; }
user_units=$(dpkg -L tavrik-auth | grep '^/usr/lib/systemd/user/.*\.service$' | tr '\n' ' ')
# shellcheck disable=SC2086
check "systemd-analyze --user verify $user_units" as_tester systemd-analyze --user verify --man=no $user_units
# This machine is also a domain controller: the product key holds the
# controller's private key and is root's, so the session variant, which reads
# the key's CACertPath, cannot run as a user here and says so.
check "the user's promptsvc95 is refused the controller's key and ends" sh -c "$(declare -f as_tester); tuid=$tuid; \
  as_tester systemctl --user start promptsvc95.service; sleep 1; \
  ! as_tester systemctl --user is-active --quiet promptsvc95.service && \
  journalctl --no-pager _UID=$tuid | grep -q '0xC0002782'"
systemctl stop "user@$tuid.service"

echo "== removal"
check "apt remove" apt-get remove -qq libnginx-mod-http-webgate tavrik-auth
check "relaysvc stopped" sh -c '! systemctl is-active --quiet relaysvc.service'
check "the module's nginx link set aside" sh -c \
  '[ -L /etc/nginx/modules-enabled/50-mod-http-webgate.conf.removed ] && [ ! -e /etc/nginx/modules-enabled/50-mod-http-webgate.conf ]'
check "the network filter's registration taken out" \
  sh -c '! grep -rqs dcfilter /etc/tavrik/registry/system/currentcontrolset/control/lsa'
check "removal keeps the settings and the token store" test -d /etc/tavrik/registry -a -d /var/lib/tavrik
check "apt purge" apt-get purge -qq libnginx-mod-http-webgate tavrik-auth
check "purge deletes the settings, the token store and the logs" \
  sh -c '[ ! -e /etc/tavrik ] && [ ! -e /var/lib/tavrik ] && [ ! -e /var/log/tavrik ]'
[ $failed = 0 ] || diagnose
exit $failed
