#!/usr/bin/env bash
# The packages as a user gets them, from a build that has passed its tests:
#   packaging/check_packages.sh BUILD_DIR
# The program is static; cpack makes the same bytes twice; each package holds what
# its kind should (the .debs split as Debian does, the library in the multiarch
# folder; lib64 in the .rpm, which cpack makes only where rpmbuild is installed; no
# Debian-only file in the .rpm or the .tar.gz); the
# .debs are lintian clean, install, round-trip a file, show their man pages, give
# only their own names to a program and serve the C consumer through pkg-config (a
# cross build's too) and find_package; then they are removed again. Installing needs
# root; elsewhere that part is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
work=$(mktemp -d)
installed=no
python_installed=no
zelfs_installed=no
cleanup() {
  if [ "$zelfs_installed" = yes ]; then dpkg -r zelfs >/dev/null || true; fi
  if [ "$installed" = yes ]; then dpkg -r libzel-dev libzel1 zel >/dev/null || true; fi
  if [ "$python_installed" = yes ]; then dpkg -r python3-zel >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- the static program"
file "$build/zel" | grep 'statically linked' >/dev/null || { file "$build/zel"; echo "zel is not static"; exit 1; }
if readelf -d "$build/zel" | grep NEEDED; then echo "zel has dynamic dependencies"; exit 1; fi
if ldd "$build/zel" >/dev/null 2>&1; then echo "ldd finds zel dynamic"; exit 1; fi

echo "-- cpack, twice: the same bytes"
(cd "$build" && rm -f ./*.deb ./*.rpm ./*.tar.gz && cpack >/dev/null)
made() (cd "$build" && shopt -s nullglob && sha256sum ./*.deb ./*.rpm ./*.tar.gz)
made > "$work/first"
(cd "$build" && cpack >/dev/null) && made > "$work/second"
cat "$work/first"
diff "$work/first" "$work/second" || { echo "cpack is not reproducible"; exit 1; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb=$(ls "$build"/zel_*_"$arch".deb)
version=$(dpkg-deb -f "$deb" Version)
debs=("$deb" "$build/libzel1_${version}_$arch.deb" "$build/libzel-dev_${version}_$arch.deb")
# The Python module's package, when the build made one.
python_deb=$(ls "$build"/python3-zel_*_"$arch".deb 2>/dev/null || true)
# zelfs's package, when the build made zelfs (libfuse3's headers were there).
zelfs_deb=$(ls "$build"/zelfs_*_"$arch".deb 2>/dev/null || true)
rpm=$(ls "$build"/zel-*.rpm 2>/dev/null || true)
if [ -z "$rpm" ]; then
  if command -v rpmbuild >/dev/null; then echo "cpack made no .rpm"; exit 1; fi
  echo "-- no .rpm: rpmbuild (Debian's rpm) is not installed, so its checks are left out"
fi
archive=$(ls "$build"/zel-*.tar.gz)

echo "-- what each package holds"
# Each listing: one path a line, without the leading "." or "/".
contents() { case $1 in
  *.deb) dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||' ;;
  *.rpm) rpm -qlp "$1" 2>/dev/null | sed 's|^/||' ;;
  *.tar.gz) tar -tzf "$1" | sed 's|^[^/]*/||' ;;
esac; }
holds() { contents "$1" | grep -qx "$2" || { echo "$(basename "$1") lacks $2"; exit 1; }; }
lacks() { if contents "$1" | grep -E "$2"; then echo "$(basename "$1") should not hold the above"; exit 1; fi; }
lib=usr/lib/$multiarch
holds "${debs[0]}" usr/bin/zel
holds "${debs[0]}" usr/bin/zelkit
holds "${debs[0]}" usr/share/man/man1/zelkit.1.gz
holds "${debs[0]}" usr/share/lintian/overrides/zel
lacks "${debs[0]}" '(libzel|include/)'
holds "${debs[1]}" "$lib/libzel.so.1.0.0"
holds "${debs[1]}" "$lib/libzel.so.1"
lacks "${debs[1]}" '(bin/|include/|pkgconfig|libzel\.so$|libzel\.a$)'
for f in "$lib/libzel.so" "$lib/libzel.a" "$lib/pkgconfig/zel.pc" "$lib/cmake/zel/zelConfig.cmake" \
    usr/include/zel/zel.h usr/share/man/man3/zel.3.gz; do
  holds "${debs[2]}" "$f"
done
lacks "${debs[2]}" '(bin/|libzel\.so\.1)'
for d in "${debs[@]}"; do
  name=$(dpkg-deb -f "$d" Package)
  holds "$d" "usr/share/doc/$name/copyright"
  holds "$d" "usr/share/doc/$name/changelog.gz"
done
if [ -n "$python_deb" ]; then
  holds "$python_deb" usr/lib/python3/dist-packages/zel/__init__.py
  holds "$python_deb" usr/lib/python3/dist-packages/zel/py.typed
  holds "$python_deb" usr/share/doc/python3-zel/copyright
  holds "$python_deb" usr/share/doc/python3-zel/changelog.gz
  contents "$python_deb" | grep -q '^usr/lib/python3/dist-packages/zel/_zel\.cpython-.*\.so$' ||
    { echo "python3-zel lacks the module's C half"; exit 1; }
  lacks "$python_deb" '(bin/|include/|libzel\.so)'
  # The .tar.gz is the plain install, which holds the module too.
  for p in "${debs[@]}" $rpm; do lacks "$p" 'dist-packages'; done
fi
if [ -n "$zelfs_deb" ]; then
  for f in usr/bin/zelfs usr/share/man/man1/zelfs.1.gz usr/share/doc/zelfs/copyright usr/share/doc/zelfs/changelog.gz; do
    holds "$zelfs_deb" "$f"
  done
  lacks "$zelfs_deb" '(bin/zel$|bin/zelkit|libzel|include/)'
  dpkg-deb -f "$zelfs_deb" Depends | grep -q '\bfuse3\b' || { echo "zelfs does not depend on fuse3"; exit 1; }
  if [ -n "$rpm" ]; then lacks "$rpm" 'bin/zelfs'; fi
  holds "$archive" bin/zelfs
fi
dpkg-deb -f "${debs[2]}" Depends | grep -qx "libzel1 (= $version)" || { echo "libzel-dev does not depend on libzel1 $version"; exit 1; }
# An RPM distribution keeps 64-bit libraries in lib64.
if [ -n "$rpm" ]; then
  rpm_lib=usr/lib; [ "$(getconf LONG_BIT)" = 64 ] && rpm_lib=usr/lib64
  for f in usr/bin/zel usr/bin/zelkit "$rpm_lib/libzel.so.1.0.0" "$rpm_lib/pkgconfig/zel.pc" usr/share/doc/zel/LICENSE; do
    holds "$rpm" "$f"
  done
  rpm -qip "$rpm" 2>/dev/null | grep '^License *: MIT' >/dev/null || { echo "the rpm names no MIT licence"; exit 1; }
fi
# Debian's own files stay in the .debs.
for p in $rpm "$archive"; do lacks "$p" '(lintian|/copyright$)'; done
holds "$archive" share/doc/zel/LICENSE
tar -xzf "$archive" -C "$work" --wildcards '*/bin/zel'
file "$work"/zel-*/bin/zel | grep 'statically linked' >/dev/null || { echo "the archive's zel is not static"; exit 1; }

echo "-- lintian (errors and warnings fail)"
lintian --allow-root --fail-on error,warning "${debs[@]}" $python_deb $zelfs_deb

echo "-- install, use, remove"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the .debs needs root (CI runs it as root)"
  echo "-- packages good, not installed: zel $version"
  exit 0
fi
dpkg -i "${debs[@]}" >/dev/null
installed=yes
[ "$(command -v zel)" = /usr/bin/zel ] || { echo "zel is not on the PATH from /usr/bin"; exit 1; }
head -c 300000 /dev/urandom > "$work/plain"
ZEL_KEY=0011223344556677 zel e "$work/plain" "$work/coded" >/dev/null
ZEL_KEY=0011223344556677 zel d "$work/coded" "$work/back" >/dev/null
cmp "$work/plain" "$work/back"
[ "$(command -v zelkit)" = /usr/bin/zelkit ] || { echo "zelkit is not on the PATH from /usr/bin"; exit 1; }
mkdir "$work/tree"
cp "$work/plain" "$work/tree/a"
ZEL_KEY=0011223344556677 zelkit encode "$work/tree" -o "$work/tree.zel" --quiet
ZEL_KEY=0011223344556677 zelkit verify "$work/tree" "$work/tree.zel" --quiet
cmp "$work/coded" "$work/tree.zel/a"
MANPAGER=cat man zelkit 2>/dev/null | grep "zel $version" >/dev/null || { echo "man zelkit does not show version $version"; exit 1; }
MANPAGER=cat man zel 2>/dev/null | grep "zel $version" >/dev/null || { echo "man zel does not show version $version"; exit 1; }
MANPAGER=cat man 3 zel 2>/dev/null | grep zel_encode_buffer >/dev/null || { echo "man 3 zel is missing"; exit 1; }
readelf -d "/$lib/libzel.so" | grep 'SONAME.*\[libzel\.so\.1\]' >/dev/null || { echo "libzel.so has no SONAME libzel.so.1"; exit 1; }
sh tests/library_exports.sh nm "/$lib/libzel.so" "/$lib/libzel.a"
# A cross build's pkg-config looks in the multiarch folder only.
cross_pkg_config=$(dpkg-architecture -qDEB_HOST_GNU_TYPE)-pkg-config
if command -v "$cross_pkg_config" >/dev/null; then
  [ "$("$cross_pkg_config" --modversion zel)" = "$version" ] || { echo "$cross_pkg_config does not find zel.pc"; exit 1; }
fi
sh tests/consumer/check_installed.sh /usr tests/data/files.txt "$version"
dpkg -r libzel-dev libzel1 zel >/dev/null
installed=no
for f in /usr/bin/zel /usr/bin/zelkit /usr/include/zel/zel.h "/$lib/libzel.so.1" /usr/share/doc/libzel1; do
  if [ -e "$f" ]; then echo "dpkg -r left $f behind"; exit 1; fi
done
# The Python module as Debian's python3 imports it from its installed place.
if [ -n "$python_deb" ]; then
  dpkg -i "$python_deb" >/dev/null
  python_installed=yes
  (cd "$work" && PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import sys, zel
assert zel.__file__ == "/usr/lib/python3/dist-packages/zel/__init__.py", zel.__file__
assert zel.encode(bytes.fromhex("a8"), "0011223344556677").hex() == "0100000045223a25b8def72d"
assert zel.__version__ == sys.argv[1]
' "$version")
  dpkg -r python3-zel >/dev/null
  python_installed=no
  [ ! -e /usr/lib/python3/dist-packages/zel ] || { echo "dpkg -r python3-zel left files behind"; exit 1; }
  echo "-- python3-zel good"
fi
# zelfs as installed: on the PATH, its usage, its man page, removed whole.
if [ -n "$zelfs_deb" ]; then
  dpkg -i "$zelfs_deb" >/dev/null
  zelfs_installed=yes
  [ "$(command -v zelfs)" = /usr/bin/zelfs ] || { echo "zelfs is not on the PATH from /usr/bin"; exit 1; }
  zelfs --help | grep -q '^usage: zelfs' || { echo "zelfs --help shows no usage"; exit 1; }
  MANPAGER=cat man zelfs 2>/dev/null | grep "zel $version" >/dev/null || { echo "man zelfs does not show version $version"; exit 1; }
  dpkg -r zelfs >/dev/null
  zelfs_installed=no
  [ ! -e /usr/bin/zelfs ] || { echo "dpkg -r zelfs left /usr/bin/zelfs behind"; exit 1; }
  echo "-- zelfs good"
fi
echo "-- packages good: zel, libzel1 and libzel-dev $version"
