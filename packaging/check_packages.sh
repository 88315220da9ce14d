#!/usr/bin/env bash
# The packages as a user gets them, from a build that has passed its tests:
#   packaging/check_packages.sh BUILD_DIR
# The program is static; cpack makes the same bytes twice; the .deb is free of
# lintian errors, installs, round-trips a file, shows its man pages and serves the C
# consumer through pkg-config and find_package; then it is removed again. Installing
# needs root; elsewhere that part is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
work=$(mktemp -d)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then dpkg -r zel >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- the static program"
file "$build/zel" | grep 'statically linked' >/dev/null || { file "$build/zel"; echo "zel is not static"; exit 1; }
if readelf -d "$build/zel" | grep NEEDED; then echo "zel has dynamic dependencies"; exit 1; fi
if ldd "$build/zel" >/dev/null 2>&1; then echo "ldd finds zel dynamic"; exit 1; fi

echo "-- cpack, twice: the same bytes"
(cd "$build" && rm -f zel*.deb zel*.rpm zel*.tar.gz && cpack >/dev/null)
(cd "$build" && sha256sum zel*.deb zel*.rpm zel*.tar.gz) > "$work/first"
(cd "$build" && cpack >/dev/null && sha256sum zel*.deb zel*.rpm zel*.tar.gz) > "$work/second"
cat "$work/first"
diff "$work/first" "$work/second" || { echo "cpack is not reproducible"; exit 1; }
deb=$(ls "$build"/zel_*_amd64.deb)
version=$(dpkg-deb -f "$deb" Version)
rpm -qip "$build"/zel-*.rpm 2>/dev/null | grep '^License *: MIT' >/dev/null || { echo "the rpm names no MIT licence"; exit 1; }
tar -tzf "$build"/zel-*.tar.gz | grep '/share/doc/zel/LICENSE$' >/dev/null || { echo "the archive has no LICENSE"; exit 1; }
tar -xzf "$build"/zel-*.tar.gz -C "$work" --wildcards '*/bin/zel'
file "$work"/zel-*/bin/zel | grep 'statically linked' >/dev/null || { echo "the archive's zel is not static"; exit 1; }

echo "-- lintian (errors fail)"
lintian --allow-root --fail-on error "$deb"

echo "-- install, use, remove"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the .deb needs root (CI runs it as root)"
  echo "-- packages good, not installed: zel $version"
  exit 0
fi
dpkg -i "$deb" >/dev/null
installed=yes
[ "$(command -v zel)" = /usr/bin/zel ] || { echo "zel is not on the PATH from /usr/bin"; exit 1; }
head -c 300000 /dev/urandom > "$work/plain"
ZEL_KEY=0011223344556677 zel e "$work/plain" "$work/coded" >/dev/null
ZEL_KEY=0011223344556677 zel d "$work/coded" "$work/back" >/dev/null
cmp "$work/plain" "$work/back"
MANPAGER=cat man zel 2>/dev/null | grep "zel $version" >/dev/null || { echo "man zel does not show version $version"; exit 1; }
MANPAGER=cat man 3 zel 2>/dev/null | grep zel_encode_buffer >/dev/null || { echo "man 3 zel is missing"; exit 1; }
[ -f /usr/share/doc/zel/copyright ] && [ -f /usr/share/doc/zel/changelog.gz ]
readelf -d /usr/lib/libzel.so | grep 'SONAME.*\[libzel\.so\.1\]' >/dev/null || { echo "libzel.so has no SONAME libzel.so.1"; exit 1; }
others=$(nm -D --defined-only /usr/lib/libzel.so | awk '$3 !~ /^zel_/ {print $3}')
[ -z "$others" ] || { echo "libzel.so exports more than zel_ calls: $others"; exit 1; }
sh tests/consumer/check_installed.sh /usr tests/data/files.txt "$version"
dpkg -r zel >/dev/null
installed=no
if [ -e /usr/bin/zel ] || [ -e /usr/include/zel/zel.h ]; then echo "dpkg -r left files behind"; exit 1; fi
echo "-- packages good: zel $version"
