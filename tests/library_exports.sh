#!/bin/sh
# The names the two libraries give a program that links them: the shared library
# exports only the zel_ calls, and every external name of the static archive is a
# zel_ call or lies in the zel namespace, so that neither can clash with a name of the
# program (a static link fails on a second definition).
#   library_exports.sh NM SHARED_LIBRARY STATIC_ARCHIVE
set -eu
nm=$1 shared=$2 archive=$3

others=$("$nm" -D --defined-only "$shared" | awk 'NF >= 3 && $3 !~ /^zel_/ {print $3}')
[ -z "$others" ] || { echo "$shared exports more than zel_ calls:"; echo "$others"; exit 1; }
[ -n "$("$nm" -D --defined-only "$shared" | awk '$3 ~ /^zel_/')" ] || { echo "$shared exports no zel_ call"; exit 1; }

# Mangled, a C++ name of ours is nested in zel (_ZN3zel, _ZNK3zel for a const member),
# also behind the prefixes of a vtable, typeinfo, guard variable or local static. The
# compiler's weak copies of C++ templates and type information (std::, typeinfo of
# a function type) merge with the program's own and cannot clash.
others=$("$nm" -g --defined-only "$archive" | awk 'NF >= 3 && !($2 ~ /^[WVu]$/ && $3 ~ /^_Z/) {print $3}' |
  grep -Ev '^(zel_|_Z(Z|T[VTIS]|GV|GR|TH|TW)?N[rVKRO]*3zel)' || true)
[ -z "$others" ] || { echo "$archive defines names outside zel_ and zel:: for the program:"; echo "$others"; exit 1; }
[ -n "$("$nm" -g --defined-only "$archive" | awk '$3 ~ /^zel_/')" ] || { echo "$archive defines no zel_ call"; exit 1; }
echo "exports good: $shared, $archive"
