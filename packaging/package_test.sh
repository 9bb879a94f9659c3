#!/bin/sh
# Builds the Debian packages from the build tree into OUT_DIR and checks what
# they hold.   package_test.sh BUILD_DIR OUT_DIR
set -eu
build="$1"
dest="$2"
out=$(mktemp -d /tmp/qvpackage.XXXXXX)
trap 'rm -rf "$out"' EXIT
cd "$build"
cpack -G DEB -B "$out/cpack" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/cpack/tavrik-auth_*.deb)
ddeb=$(ls "$out"/cpack/tavrik-auth-desktop_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$out/files"
fail=0
for f in /opt/tavrik/bin/authpanel /opt/tavrik/bin/passprobe /opt/tavrik/bin/dialhost /opt/tavrik/bin/tavrik-selftest \
         /opt/tavrik/bin/tavrik-setup /usr/sbin/tavrik-setup /usr/sbin/authpanel /usr/share/man/man1/tavrik-setup.1 \
         /usr/share/pam-configs/logongate /usr/share/tavrik/ssh/10-tavrik-auth.conf \
         /opt/tavrik/lib/libauthcore.so /opt/tavrik/lib/libdialgate.so /opt/tavrik/lib/pam_dcfilter.so \
         /usr/libexec/tavrik/logongate-helper \
         /lib/systemd/system/relaysvc.service /lib/systemd/system/promptsvc.service \
         /lib/systemd/system/webgated.service /lib/systemd/system/dialhost.service \
         /usr/lib/systemd/user/promptsvc95.service \
         /usr/share/man/man1/authpanel.1 /usr/share/man/man1/passprobe.1 /usr/share/man/man1/dialhost.1 \
         /usr/share/man/man1/tavrik-selftest.1 /usr/share/doc/tavrik-auth/GUIDE.md \
         /etc/tavrik/dialhost.conf /usr/share/doc/tavrik-auth/examples/nginx/webgated-auth.conf \
         /usr/share/tavrik/web/newpin.htm; do
    grep -qx "$f" "$out/files" || { echo "missing from the package: $f"; fail=1; }
done
# The server package holds nothing that maps GTK and depends on none of it;
# the desktop package holds the GTK modules, the prompt agent and its
# session files, and depends on the server package of its version.
dpkg-deb -c "$ddeb" | awk '{print $6}' | sed 's|^\./|/|' >"$out/dfiles"
for f in /opt/tavrik/lib/libqvui_gtk.so /opt/tavrik/lib/libauthpanel_gtk.so /opt/tavrik/bin/promptagent \
         /usr/share/man/man1/promptagent.1 /usr/lib/systemd/user/promptagent.service \
         /etc/xdg/autostart/promptagent.desktop; do
    grep -qx "$f" "$out/dfiles" || { echo "missing from the desktop package: $f"; fail=1; }
    if grep -qx "$f" "$out/files"; then echo "in the server package too: $f"; fail=1; fi
done
if dpkg-deb -f "$deb" Depends | grep -qi gtk; then echo "tavrik-auth depends on GTK: $(dpkg-deb -f "$deb" Depends)"; fail=1; fi
dpkg-deb -f "$ddeb" Depends | grep -q "tavrik-auth (= $(dpkg-deb -f "$deb" Version))" ||
    { echo "tavrik-auth-desktop depends on '$(dpkg-deb -f "$ddeb" Depends)'"; fail=1; }
mkdir "$out/sroot"
dpkg-deb -x "$deb" "$out/sroot"
for f in $(find "$out/sroot" -type f -name '*.so*') $(find "$out/sroot/opt/tavrik/bin" -type f); do
    file -b "$f" | grep -q '^ELF' || continue
    if readelf -d "$f" | grep NEEDED | grep -qiE 'gtk|gdk'; then echo "$(basename "$f") of the server package needs GTK"; fail=1; fi
done
dpkg-deb -e "$ddeb" "$out/dcontrol"
grep -qx /etc/xdg/autostart/promptagent.desktop "$out/dcontrol/conffiles" ||
    { echo "the desktop package's autostart entry is no conffile"; fail=1; }
# Every program has its man page.
for p in $(grep '^/opt/tavrik/bin/' "$out/files" | sed 's|.*/||'); do
    [ -n "$p" ] || continue
    grep -qx "/usr/share/man/man1/$p.1" "$out/files" || { echo "no man page for $p"; fail=1; }
done
# Nothing of the tests or benchmarks, nothing of the nginx module.
if grep -E '_test$|/fuzz_|/bench_|fake_service|ngx_http_webgate_module' "$out/files"; then
    echo "test programs or the nginx module packaged"; fail=1
fi
# The logon helper is set-user-ID root; nothing else is.
dpkg-deb -c "$deb" | awk '$1 ~ /^-..s/ {print $6}' >"$out/setuid"
[ "$(cat "$out/setuid")" = "./usr/libexec/tavrik/logongate-helper" ] || {
    echo "set-user-ID files: $(cat "$out/setuid")"; fail=1; }
dpkg-deb -f "$deb" Package | grep -qx tavrik-auth || { echo "wrong package name"; fail=1; }
if dpkg-deb -f "$deb" Depends | grep -q nginx; then echo "tavrik-auth depends on nginx"; fail=1; fi
dpkg-deb -e "$deb" "$out/control"
[ -x "$out/control/postinst" ] && [ -x "$out/control/prerm" ] || { echo "maintainer scripts missing"; fail=1; }
# Every file under /etc is a conffile (an upgrade keeps the administrator's edits).
for f in $(grep '^/etc/.*[^/]$' "$out/files"); do
    grep -qx "$f" "$out/control/conffiles" 2>/dev/null || { echo "not a conffile: $f"; fail=1; }
done
# The units start the installed programs.
mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
dpkg-deb -x "$ddeb" "$out/root"
for unit in "$out"/root/lib/systemd/system/*.service "$out"/root/usr/lib/systemd/user/*.service; do
    for exe in $(sed -n 's/^Exec[A-Za-z]*=[-@+!]*\([^ ]*\).*/\1/p' "$unit"); do
        [ -x "$out/root$exe" ] || { echo "$(basename "$unit") runs $exe, which the package does not hold"; fail=1; }
    done
done
# Every installed program and library finds the libraries it needs in the
# package or on the system.
for f in "$out"/root/opt/tavrik/bin/* "$out"/root/opt/tavrik/lib/*.so; do
    file -b "$f" | grep -q '^ELF' || continue
    missing=$(env -u LD_LIBRARY_PATH ldd "$f" 2>/dev/null | awk '/not found/ {print $1}' | tr '\n' ' ')
    [ -z "$missing" ] || { echo "$(basename "$f") needs what the package does not hold: $missing"; fail=1; }
done
TAVRIK_ROOT="$out/state" "$out/root/opt/tavrik/bin/authpanel" status >/dev/null || { echo "authpanel status failed"; fail=1; }
"$out/root/opt/tavrik/bin/tavrik-selftest" --help | grep -q '^NAME' || { echo "tavrik-selftest --help"; fail=1; }

# The nginx module's package, when the module was built: the module where
# Debian's nginx looks, its load snippet, and the exact nginx ABI it was
# built against, as the installed nginx-dev names it.
abi_file=/usr/share/nginx/src/debian/libnginx-mod.abisubstvars
if [ -f "$build/lib/ngx_http_webgate_module.so" ]; then
    ndeb=$(ls "$out"/cpack/libnginx-mod-http-webgate_*.deb 2>/dev/null || true)
    if [ -z "$ndeb" ]; then
        echo "no libnginx-mod-http-webgate package"; fail=1
    else
        dpkg-deb -c "$ndeb" | awk '{print $6}' | sed 's|^\./|/|' >"$out/nfiles"
        for f in /usr/lib/nginx/modules/ngx_http_webgate_module.so \
                 /usr/share/nginx/modules-available/mod-http-webgate.conf; do
            grep -qx "$f" "$out/nfiles" || { echo "missing from the nginx module's package: $f"; fail=1; }
        done
        abi=$(sed -n 's/^nginx:abi=//p' "$abi_file")
        depends=$(dpkg-deb -f "$ndeb" Depends)
        case ", $depends," in
            *", $abi,"*) ;;
            *) echo "libnginx-mod-http-webgate depends on '$depends', not on $abi"; fail=1 ;;
        esac
        # apt takes the module only beside the nginx it was built for: an
        # installed nginx that provides another ABI leaves it uninstallable.
        mkdir -p "$out/apt/lists/partial" "$out/apt/cache/archives/partial" "$out/apt/sources.list.d"
        : >"$out/apt/sources.list"
        for case in "$abi:0" "nginx-abi-9.99.9-1:100"; do
            provides=${case%:*} want=${case##*:}
            printf '%s\n' "Package: nginx" "Status: install ok installed" "Maintainer: x <x@x>" \
                "Architecture: amd64" "Version: 9" "Provides: $provides" "Description: x" "" \
                "Package: tavrik-auth" "Status: install ok installed" "Maintainer: x <x@x>" \
                "Architecture: amd64" "Version: $(dpkg-deb -f "$deb" Version)" "Description: x" "" \
                "Package: libssl3" "Status: install ok installed" "Maintainer: x <x@x>" \
                "Architecture: amd64" "Version: 9" "Description: x" >"$out/apt/status"
            rc=0
            apt-get -s -qq install -o Dir::State::status="$out/apt/status" -o Dir::State::Lists="$out/apt/lists" \
                -o Dir::Cache="$out/apt/cache" -o Dir::Etc::SourceList="$out/apt/sources.list" \
                -o Dir::Etc::SourceParts="$out/apt/sources.list.d" -o Debug::NoLocking=1 "$ndeb" \
                >"$out/apt/log" 2>&1 || rc=$?
            [ "$rc" = "$want" ] || { echo "apt beside an nginx providing $provides: exit $rc, not $want"; cat "$out/apt/log"; fail=1; }
        done
        dpkg-deb -e "$ndeb" "$out/ncontrol"
        [ -x "$out/ncontrol/postinst" ] && [ -x "$out/ncontrol/prerm" ] && [ -x "$out/ncontrol/postrm" ] ||
            { echo "the nginx module's maintainer scripts missing"; fail=1; }
    fi
fi

# The man pages are valid roff.
if command -v man >/dev/null; then
    for page in "$out"/root/usr/share/man/man1/*.1; do
        man -l "$page" >/dev/null 2>&1 || { echo "man cannot read $(basename "$page")"; fail=1; }
    done
fi
[ $fail = 0 ] || exit 1
# The packages for the install test.
mkdir -p "$dest"
rm -f "$dest"/*.deb
cp "$out"/cpack/*.deb "$dest/"
