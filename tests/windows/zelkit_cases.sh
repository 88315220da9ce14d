#!/usr/bin/env bash
# zelkit.exe under Wine on a small tree: names with blanks and non-ASCII letters, a
# read-only file, nested folders; encoded (the known answers of files.txt), decoded
# back, verified, resumed, a batch with a failure in the middle that goes on, and one
# stopped by Ctrl+C and resumed.
# Usage: zelkit_cases.sh ZELKIT_EXE DATA_DIR. WINEPREFIX must name a prefix made ready
# with `wineboot -i`. Prints each failure and then "N passed, N failed"; the exit status
# is nonzero when any case failed.
set -uo pipefail

exe=$(realpath "$1")
data=$(realpath "$2")
work=$(mktemp -d)
wineserver -p
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "$0")/common.sh"


# zelkit ARGS...: in $work with the key set; standard error to $work/err.
zelkit() {
    (cd "$work" && env -u ZEL_KEY_FILE ZEL_KEY=0011223344556677 "${wine[@]}" "$exe" "$@" >"$work/out" 2>"$work/err")
    status=$?
}

# The tree: each known answer of the key a file, in folders with awkward names.
deja=$(printf 'd\xc3\xa9j\xc3\xa0')
mkdir -p "$work/src/sub folder/$deja" "$work/expected"
n=0
while read -r key plain coded; do
    case $key in '#'* | '') continue ;; esac
    [ "$key" = 0011223344556677 ] || continue
    case $((n % 3)) in
        0) name="file $n.txt" ;;
        1) name="sub folder/r$(printf '\xc3\xa9')sum$(printf '\xc3\xa9') $n" ;;
        2) name="sub folder/$deja/$n" ;;
    esac
    from_hex "$plain" >"$work/src/$name"
    mkdir -p "$(dirname "$work/expected/$name")"
    from_hex "$coded" >"$work/expected/$name.zel"
    n=$((n + 1))
done <"$data/files.txt"
chmod 444 "$work/src/file 0.txt"

zelkit encode src -o enc --suffix .zel -j 3
check "encode: status 0" [ "$status" = 0 ]
while IFS= read -r -d '' f; do
    check "encode: $f" cmp -s "$work/expected/$f" "$work/enc/$f"
done < <(cd "$work/expected" && find . -type f -print0)
check "encode: the read-only file stays read-only" [ "$(stat -c %a "$work/enc/file 0.txt.zel" | cut -c1)" -lt 6 ]
check "encode: no hidden names left" [ -z "$(find "$work/enc" -name '.*.zel-??????')" ]
check "encode: done, DST holds its outputs alone" [ ! -e "$work/enc/.zelkit-journal" ]

zelkit decode enc -o dec --suffix .zel
check "decode: status 0" [ "$status" = 0 ]
check "decode: the tree back" diff -r -x .zelkit-journal "$work/src" "$work/dec"

zelkit verify src enc --suffix .zel
check "verify: status 0" [ "$status" = 0 ]

zelkit encode src -o enc --suffix .zel --resume
check "resume: status 0" [ "$status" = 0 ]
# A finished batch took its journal from DST: a resume has nothing to do, and says so.
check "resume: nothing to resume, said so" grep -q "nothing to resume" "$work/err"

zelkit encode src -o enc --suffix .zel
check "again: outputs that exist are refused" [ "$status" = 6 ]
check "again: and reported" grep -q "the output exists" "$work/err"

# A failure in the middle: one file of the tree is no encoding; the rest is decoded.
cp -r "$work/enc" "$work/enc2"
printf 'not an encoding' >"$work/enc2/sub folder/r$(printf '\xc3\xa9')sum$(printf '\xc3\xa9') 1.zel"
zelkit decode enc2 -o dec2 --suffix .zel
check "failure: status 6" [ "$status" = 6 ]
check "failure: reported" grep -q "not a well-formed encoding" "$work/err"
check "failure: no output for it" [ ! -e "$work/dec2/sub folder/r$(printf '\xc3\xa9')sum$(printf '\xc3\xa9') 1" ]
check "failure: the rest done" cmp -s "$work/src/file 3.txt" "$work/dec2/file 3.txt"
check "failure: journalled" grep -q "^failed" "$work/dec2/.zelkit-journal"

# A resume on a journal of several runs: the journal read back by folders spills all
# but the first to a scratch file, marked to go when closed, that leaves nothing in the
# journal's folder; the folders' names are journalled with backslashes.
mkdir "$work/kept"
zelkit encode src -o enc3 --suffix .zel --journal kept/journal
check "a journal of many runs: the first run" [ "$status" = 0 ]
rm "$work/enc3/file 3.txt.zel"
for i in $(seq 40000); do printf 'claim\tpad\\\\n%d\n' "$i"; done >>"$work/kept/journal"
zelkit encode src -o enc3 --suffix .zel --journal kept/journal --resume
check "a journal of many runs: resumed" [ "$status" = 0 ]
check "a journal of many runs: one done, the rest skipped" grep -q "1 done, $((n - 1)) skipped, 0 failed" "$work/err"
check "a journal of many runs: the file again" cmp -s "$work/expected/file 3.txt.zel" "$work/enc3/file 3.txt.zel"
check "a journal of many runs: nothing left beside the journal" [ "$(ls -A "$work/kept")" = journal ]

zelkit cat "enc/file 3.txt.zel"
check "cat: the plain bytes" cmp -s "$work/src/file 3.txt" "$work/out"

# Ctrl+C in mid-batch (Wine makes the console event of SIGINT): a big file under way on
# one thread while the other settles the small ones. The batch stops, leaves no hidden
# name, journals only what is whole under its name, and ends with Ctrl+C's status (its
# low byte here); --resume does the rest. The signal goes once the big file's output
# is being written (its hidden name is there), which on a loaded machine may come
# before or after the small files' first journal lines; the file is big enough to be
# still under way when the signal lands.
cp -r "$work/src" "$work/isrc"
truncate -s 1G "$work/isrc/0 big"
(cd "$work" && env -u ZEL_KEY_FILE ZEL_KEY=0011223344556677 "${wine[@]}" "$exe" encode isrc -o int --suffix .zel -j 2 \
    >/dev/null 2>"$work/err"
    echo $? >"$work/int.status") &
runner=$!
pid=
for _ in $(seq 300); do
    pid=$(pgrep -f "zelkit\.exe encode isrc" | tail -n 1)
    [ -n "$pid" ] && [ -n "$(find "$work/int" -maxdepth 1 -name '.0 big.zel.zel-*' 2>/dev/null)" ] && break
    sleep 0.05
done
kill -INT "$pid" 2>/dev/null
wait "$runner"
sleep 0.5 # the wine server closes the process's handles in its own time
check "Ctrl+C: Ctrl+C's status" [ "$(cat "$work/int.status")" = $((0xC000013A & 0xFF)) ]
check "Ctrl+C: said so" grep -q "zelkit: interrupted" "$work/err"
check "Ctrl+C: no hidden names left" [ -z "$(find "$work/int" -name '.*.zel-??????')" ]
check "Ctrl+C: the big file stopped" [ ! -e "$work/int/0 big.zel" ]
while IFS=$'\t' read -r what _ _ _ output size _; do
    [ "$what" = done ] || continue
    # The journal writes a backslash as two, and names outputs by their paths below DST.
    output=$(printf '%s' "$output" | sed 's|\\\\|/|g')
    check "Ctrl+C: journalled done, there whole: $output" [ "$(stat -c %s "$work/int/$output")" = "$size" ]
done <"$work/int/.zelkit-journal"
zelkit encode isrc -o int --suffix .zel -j 2 --resume
check "Ctrl+C: resume: status 0" [ "$status" = 0 ]
check "Ctrl+C: resume: the big file whole" [ "$(stat -c %s "$work/int/0 big.zel")" = $((1024 * 1048576 + 12)) ]
while IFS= read -r -d '' f; do
    check "Ctrl+C: resume: $f" cmp -s "$work/expected/$f" "$work/int/$f"
done < <(cd "$work/expected" && find . -type f -print0)

finish
