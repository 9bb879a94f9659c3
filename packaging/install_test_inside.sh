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

echo "== before the guide: a server with sshd and a person's account"
# apt answers its own questions (the administrator types y); the lists and
# downloads were fetched before the boot, the network is loopback only.
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/90install-test
apt-get install -qq openssh-server sudo pamtester python3-pexpect >/qvtest/preinstall.log 2>&1 ||
  { cat /qvtest/preinstall.log; echo "FAIL  the test's own packages"; exit 1; }
# The logon module waits for the network before it asks; the container has
# loopback only, so the target a server on a network reaches is started.
systemctl start network-online.target
adduser --quiet --disabled-password --gecos "" alice
echo 'alice:Alice-pw-1' | chpasswd
dpkg-query -W -f '${Package}\n' | sort >/qvtest/packages-before
# The guide's sh blocks: the first is the quick start.
awk '/^```sh$/ {n++; on=1; next} /^```/ {on=0} on {print > ("/qvtest/block-" n ".sh")}' /qvtest/GUIDE.md
blocks=$(grep -c '^```sh$' /qvtest/GUIDE.md)
: >/qvtest/guide.sh
for n in $(seq 2 "$blocks"); do cat "/qvtest/block-$n.sh" >>/qvtest/guide.sh; done
cd /root/packages || exit 1
diagnose() {
  journalctl --no-pager -n 60 -u relaysvc -u promptsvc -u webgated -u ssh
  tail -n 20 /var/log/tavrik/events.jsonl
  ls -la /run/tavrik /var/log/tavrik /var/lib/tavrik /etc/tavrik/metabase
  if systemctl is-failed --quiet webgated.service; then
    timeout 5 runuser -u webgated -g tavrik-web -G tavrik -G tavrik-prompt -- env TAVRIK_TRACE_LEVEL=9 TAVRIK_TRACE_DEST=2 \
      /opt/tavrik/bin/webgated --config /etc/tavrik/webgated.conf 2>&1 | tail -n 30
  fi
}

echo "== the quick start"
typed=$(grep -c . /qvtest/block-1.sh)
start=$(date +%s.%N)
if ! timeout 300 bash -euxo pipefail /qvtest/block-1.sh; then
  echo "FAIL  a command of the quick start failed"
  diagnose
  exit 1
fi
# The fourth command: the person signs in over ssh (password, then the
# tokencode alone, a new PIN, then PIN and the next tokencode).
if ! timeout 300 python3 /qvtest/install_test_signin.py ssh alice Alice-pw-1 4711; then
  echo "FAIL  alice's first ssh sign-in"
  diagnose
  exit 1
fi
end=$(date +%s.%N)
echo
echo "FIGURE quick start: $((typed + 1)) commands typed ($typed of the guide, then ssh), $(awk "BEGIN {printf \"%.0f\", $end - $start}") s from the start of apt install to alice's first sign-in"
dpkg-query -W -f '${Package}\n' | sort >/qvtest/packages-after
pulled=$(comm -13 /qvtest/packages-before /qvtest/packages-after)
echo "FIGURE the server package pulled $(echo "$pulled" | grep -c .) packages: $(echo "$pulled" | tr '\n' ' ')"
check "the server package pulls no GTK" sh -c "! echo '$pulled' | grep -qiE 'gtk|gdk|libx11'"
check "sshd -t accepts the configuration with the drop-in" sshd -t
check "the drop-in is in sshd_config.d" test -f /etc/ssh/sshd_config.d/10-tavrik-auth.conf
check "common-auth names the logon module once" sh -c '[ "$(grep -c pam_logongate /etc/pam.d/common-auth)" = 1 ]'
check "a wrong passcode refuses the ssh logon" \
  timeout 200 python3 /qvtest/install_test_signin.py ssh-refused alice Alice-pw-1

echo "== the rest of the guide"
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
check "nginx with auth_request sends the protected page's visitor to the passcode page" \
  bash -c "$(declare -f page); page 8090 127.0.0.1 /secure/ | grep -qi '^Location: .*/Lantra/webgate.dll?'"
check "webgated's sockets for nginx are mode 660 in group www-data" sh -c \
  'for s in /run/webgated/nginx.sock /run/webgated/nginx-2.sock; do [ "$(stat -c "%a %G" $s)" = "660 www-data" ] || exit 1; done'

echo "== signing in through the web door in a browser"
# The browser is the test's: from the archives fetched before the boot.
if apt-get install -qq chromium chromium-driver python3-selenium >/qvtest/chromium.log 2>&1; then
  for n in 1 2 3; do
    adduser --quiet --disabled-password --gecos "" "web$n"
    keladmin add "web$n" --min 4 --max 8 --mode 1 >/dev/null && keladmin assign "web$n" >/dev/null &&
      echo 2468 | keladmin set-pin "web$n" >/dev/null
  done
  check "headless Chromium signs in through webgated, nginx with the module and nginx with auth_request" \
    timeout 400 python3 /qvtest/install_test_web.py /qvtest/shots \
      webgated http://127.0.0.1:8080/secure/ web1 2468 \
      nginx-module http://www.example.com/secure/ web2 2468 \
      nginx-auth-request http://127.0.0.1:8090/secure/ web3 2468
else
  tail -n 20 /qvtest/chromium.log
  check "apt install chromium chromium-driver python3-selenium" false
fi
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

echo "== passcode prompts per PAM service, with every logon challenged"
authpanel local on
regtool set 'SOFTWARE\Tavrik\LOGONGATE' ScreenSaver sz 1 >/dev/null
cp /usr/share/tavrik/pam/screenlocker.snippet /etc/pam.d/tavrik-locker
n=0
for service in login sshd sudo tavrik-locker; do
  n=$((n + 1))
  u=prompt$n
  adduser --quiet --disabled-password --gecos "" "$u"
  echo "$u:Pw-$u-1" | chpasswd
  adduser --quiet "$u" tavrik-users
  keladmin add "$u" --min 4 --max 8 --mode 1 >/dev/null && keladmin assign "$u" >/dev/null &&
    echo 1357 | keladmin set-pin "$u" >/dev/null
  timeout 200 python3 /qvtest/install_test_signin.py pam "$service" "$u" "Pw-$u-1" 1357 >/qvtest/pam-$service.log 2>&1
  rc=$?
  prompts=$(sed -n 's/^passcode prompts: //p' /qvtest/pam-$service.log)
  echo "FIGURE $service: ${prompts:-?} passcode prompt(s)"
  check "$service authenticates with one passcode prompt" test "$rc:$prompts" = "0:1"
  [ "$rc:$prompts" = "0:1" ] || cat /qvtest/pam-$service.log
done
authpanel local off

echo "== the desktop package on top"
cd /root/packages || exit 1
check "apt install the desktop package" apt-get install -qq ./tavrik-auth-desktop_*_amd64.deb
cd /
check "the desktop package brought GTK" sh -c 'dpkg-query -W -f "\${Status}" libgtk-3-0 | grep -q "ok installed"'
check "the prompt agent and the GTK back end installed" test -x /opt/tavrik/bin/promptagent -a -f /opt/tavrik/lib/libqvui_gtk.so
check "promptagent --help" sh -c '/opt/tavrik/bin/promptagent --help | grep -q promptagent'

echo "== removal"
check "apt remove" apt-get remove -qq libnginx-mod-http-webgate tavrik-auth-desktop tavrik-auth
check "relaysvc stopped" sh -c '! systemctl is-active --quiet relaysvc.service'
check "the module's nginx link set aside" sh -c \
  '[ -L /etc/nginx/modules-enabled/50-mod-http-webgate.conf.removed ] && [ ! -e /etc/nginx/modules-enabled/50-mod-http-webgate.conf ]'
check "the network filter's registration taken out" \
  sh -c '! grep -rqs dcfilter /etc/tavrik/registry/system/currentcontrolset/control/lsa'
check "removal keeps the settings and the token store" test -d /etc/tavrik/registry -a -d /var/lib/tavrik
check "sshd's drop-in and the PAM profile taken out" sh -c \
  '[ ! -e /etc/ssh/sshd_config.d/10-tavrik-auth.conf ] && ! grep -q pam_logongate /etc/pam.d/common-auth'
check "apt purge" apt-get purge -qq libnginx-mod-http-webgate tavrik-auth-desktop tavrik-auth
check "purge deletes the settings, the token store and the logs" \
  sh -c '[ ! -e /etc/tavrik ] && [ ! -e /var/lib/tavrik ] && [ ! -e /var/log/tavrik ]'
[ $failed = 0 ] || diagnose
exit $failed
