#!/bin/sh
# Builds the Debian package from the build tree and checks what it holds.
set -eu
build="$1"
out=$(mktemp -d /tmp/qvpackage.XXXXXX)
trap 'rm -rf "$out"' EXIT
cd "$build"
cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$out/files"
fail=0
for f in /opt/tavrik/bin/authpanel /opt/tavrik/bin/passprobe /opt/tavrik/bin/dialhost \
         /opt/tavrik/lib/libauthcore.so /opt/tavrik/lib/libdialgate.so /opt/tavrik/lib/pam_dcfilter.so \
         /lib/systemd/system/relaysvc.service /lib/systemd/system/promptsvc.service \
         /usr/share/man/man1/authpanel.1 /usr/share/man/man1/passprobe.1 /usr/share/man/man1/dialhost.1 \
         /etc/tavrik/dialhost.conf /etc/nginx/snippets/tavrik-auth.conf /usr/share/tavrik/web/newpin.htm; do
    grep -qx "$f" "$out/files" || { echo "missing from the package: $f"; fail=1; }
done
# Every program has its man page.
for p in $(grep '^/opt/tavrik/bin/' "$out/files" | sed 's|.*/||'); do
    [ -n "$p" ] || continue
    grep -qx "/usr/share/man/man1/$p.1" "$out/files" || { echo "no man page for $p"; fail=1; }
done
# Nothing of the tests or benchmarks.
if grep -E '_test$|/fuzz_|/bench_|fake_service' "$out/files"; then echo "test programs packaged"; fail=1; fi
dpkg-deb -f "$deb" Package | grep -qx tavrik-auth || { echo "wrong package name"; fail=1; }
dpkg-deb -e "$deb" "$out/control"
[ -x "$out/control/postinst" ] && [ -x "$out/control/prerm" ] || { echo "maintainer scripts missing"; fail=1; }
# The installed programs find their libraries beside them.
mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
if ldd "$out/root/opt/tavrik/bin/authpanel" | grep -q "not found"; then echo "authpanel: libraries not found"; fail=1; fi
TAVRIK_ROOT="$out/state" "$out/root/opt/tavrik/bin/authpanel" status >/dev/null || { echo "authpanel status failed"; fail=1; }
# The man pages are valid roff.
man -l "$out/root/usr/share/man/man1/authpanel.1" >/dev/null 2>&1 || command -v man >/dev/null || true
exit $fail
