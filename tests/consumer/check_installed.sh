#!/bin/sh
# Builds the C consumer against installed files only, through pkg-config and through
# find_package (shared and static), and runs each on the known answers.
#   check_installed.sh PREFIX FILES_TXT VERSION [BUILD_TO_INSTALL]
# With BUILD_TO_INSTALL, that build is first installed into PREFIX.
set -eu
prefix=$1 answers=$2 version=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 4 ]; then
  cmake --install "$4" --prefix "$prefix" >/dev/null
fi
mkdir "$work/scratch"

PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir zel)
[ "$(pkg-config --modversion zel)" = "$version" ] || { echo "zel.pc is not version $version"; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -DZEL_EXPECTED_VERSION="\"$version\"" "$here/consumer.c" \
  $(pkg-config --cflags --libs zel) -o "$work/consumer_pkgconfig"
LD_LIBRARY_PATH="$libdir" "$work/consumer_pkgconfig" "$answers" "$work/scratch"

cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DZEL_EXPECTED_VERSION="$version" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake/consumer_shared" "$answers" "$work/scratch"
"$work/cmake/consumer_static" "$answers" "$work/scratch"
if readelf -d "$work/cmake/consumer_static" | grep -q 'libzel'; then
  echo "consumer_static needs libzel.so"; exit 1
fi
