#!/usr/bin/env bash
# zelkit.exe under Wine started as Explorer starts it for files dropped onto it: the
# full Windows paths of files and folders and no command. Files and a folder with
# blanks and non-ASCII letters in their names, encoded beside themselves (the known
# answers of files.txt) and decoded back; an output that exists, kept and reported; a
# folder that cannot be written; no key anywhere (status 4, the default key file
# named); the default key file in %APPDATA%\zel\key; and the console rule: the program
# waits for a key only when its console is its alone. That wait is seen without any
# clock: the key comes from a file whose open description the test shares, and the
# file's offset tells whether the program read it.
# Usage: drop_cases.sh ZELKIT_EXE DATA_DIR. WINEPREFIX must name a prefix made ready
# with `wineboot -i`. Prints each failure and then "N passed, N failed"; the exit status
# is nonzero when any case failed.
set -uo pipefail

: "${WINEPREFIX:?WINEPREFIX must name a prefix made ready with wineboot -i}"
exe=$(realpath "$1")
data=$(realpath "$2")
work=$(mktemp -d)
wineserver -p
key_file=
as=()
ro_prefix=$WINEPREFIX
trap 'wineserver -k 2>/dev/null; [ "$ro_prefix" = "$WINEPREFIX" ] || "${as[@]}" wineserver -k 2>/dev/null
      [ -z "$key_file" ] || rm -rf "$(dirname "$key_file")"; rm -rf "$work"' EXIT
source "$(dirname "$0")/common.sh"

windows_path() { winepath -w "$1" 2>/dev/null; }

# drop PATH...: zelkit.exe started with the Windows paths of PATH..., in $work, the
# key setting from $key_env, standard input from descriptor 3 (the key presses);
# standard error to $work/err.
key_env=(ZEL_KEY=0011223344556677)
drop() {
    local args=() p
    for p in "$@"; do args+=("$(windows_path "$p")"); done
    (cd "$work" && env -u ZEL_KEY -u ZEL_KEY_FILE "${key_env[@]}" "${wine[@]}" "$exe" "${args[@]}" \
        <&3 >"$work/out" 2>"$work/err")
    status=$?
}
presses() { printf 'k' >"$work/presses"; exec 3<"$work/presses"; }
presses_read() { sed -n 's/^pos:\t*//p' /proc/self/fdinfo/3; }

# The files: each known answer of the key a file, some in a folder.
deja=$(printf 'd\xc3\xa9j\xc3\xa0')
folder="$work/src/my $deja folder"
mkdir -p "$folder/sub" "$work/expected/my $deja folder.zel/sub"
n=0
loose=()
while read -r key plain coded; do
    case $key in '#'* | '') continue ;; esac
    [ "$key" = 0011223344556677 ] || continue
    case $((n % 3)) in
        0) name="src/file $n $(printf '\xce\xb1\xce\xb2').txt"; loose+=("$work/$name") ;;
        1) name="src/my $deja folder/r$(printf '\xc3\xa9')sum$(printf '\xc3\xa9') $n" ;;
        2) name="src/my $deja folder/sub/$n" ;;
    esac
    from_hex "$plain" >"$work/$name"
    case $((n % 3)) in
        0) from_hex "$coded" >"$work/expected/${name#src/}.zel" ;;
        *) from_hex "$coded" >"$work/expected/my $deja folder.zel/${name#src/my $deja folder/}.zel" ;;
    esac
    n=$((n + 1))
done <"$data/files.txt"
# One already encoded, decoded in the same drop; and one named in capitals, as
# Windows' older systems name files (its names are the same in any case).
cp "$work/expected/${loose[0]#"$work"/src/}.zel" "$work/src/coded copy.zel"
cp "${loose[0]}" "$work/expected/coded copy"
cp "$work/expected/${loose[1]#"$work"/src/}.zel" "$work/src/CAPITALS.ZEL"
cp "${loose[1]}" "$work/expected/CAPITALS"

presses
drop "${loose[@]}" "$folder" "$work/src/coded copy.zel" "$work/src/CAPITALS.ZEL"
check "drop: status 0 ($(tr -d '\r' <"$work/err" | tail -n 1))" [ "$status" = 0 ]
for f in "${loose[@]}"; do
    check "drop: ${f#"$work"/} encoded beside itself" cmp -s "$work/expected/${f#"$work"/src/}.zel" "$f.zel"
done
while IFS= read -r -d '' f; do
    check "drop: the folder's $f" cmp -s "$work/expected/my $deja folder.zel/$f" "$folder.zel/$f"
done < <(cd "$work/expected/my $deja folder.zel" && find . -type f -print0)
check "drop: the encoded file decoded beside itself" cmp -s "$work/expected/coded copy" "$work/src/coded copy"
check "drop: NAME.ZEL decoded too" cmp -s "$work/expected/CAPITALS" "$work/src/CAPITALS"
check "drop: no hidden names left" [ -z "$(find "$work/src" -name '.*.zel-??????')" ]
check "drop: the finished tree keeps no journal" [ ! -e "$folder.zel/.zelkit-journal" ]
check "drop: no key read, as the console is not its alone" [ "$(presses_read)" = 0 ]

mkdir "$work/back"
mv "$folder.zel" "$work/back/tree.zel"
presses
drop "$work/back/tree.zel"
check "drop the tree back: status 0" [ "$status" = 0 ]
check "drop the tree back: the tree it was" diff -r "$folder" "$work/back/tree"

# An output that exists is kept, the rest done.
printf 'keep me' >"$work/src/kept.zel"
printf 'kept' >"$work/src/kept"
printf 'other' >"$work/src/other"
presses
drop "$work/src/kept" "$work/src/other"
check "an existing output: status 6" [ "$status" = 6 ]
check "an existing output: kept" [ "$(cat "$work/src/kept.zel")" = "keep me" ]
check "an existing output: reported" grep -q 'kept: the output exists' "$work/err"
check "an existing output: the rest done" [ -s "$work/src/other.zel" ]

# No key anywhere, then the default key file.
appdata=$(cd "$work" && "${wine[@]}" cmd /c echo %APPDATA% | tr -d '\r')
key_file="$(winepath -u "$appdata")/zel/key"
check "no default key file in a new prefix" [ ! -e "$key_file" ]
key_env=()
rm -f "$work/src/other.zel"
presses
drop "$work/src/other"
check "no key: status 4" [ "$status" = 4 ]
check "no key: says where the key may be put" grep -qF "$appdata\\zel\\key" "$work/err"
check "no key: nothing written" [ ! -e "$work/src/other.zel" ]
check "no key: the key file not made" [ ! -e "$key_file" ]
mkdir -p "$(dirname "$key_file")"
printf '0011223344556677\r\n' >"$key_file"
rm -f "${loose[1]}.zel"
presses
drop "${loose[1]}"
check "the default key file: status 0" [ "$status" = 0 ]
check "the default key file: the known encoding" cmp -s "$work/expected/${loose[1]#"$work"/src/}.zel" "${loose[1]}.zel"
rm -rf "$(dirname "$key_file")"
key_file=
key_env=(ZEL_KEY=0011223344556677)

# The console rule: a key is waited for when the console is the program's alone, and
# only then; under Wine the console is never that (standard input here is a file).
for setting in alone shared system; do
    rm -f "$work/src/other.zel"
    presses
    if [ "$setting" = system ]; then
        drop "$work/src/other"
    else
        key_env=(ZEL_KEY=0011223344556677 ZELKIT_CONSOLE=$setting)
        drop "$work/src/other"
        key_env=(ZEL_KEY=0011223344556677)
    fi
    expected=0
    [ "$setting" = alone ] && expected=1
    check "console $setting: status 0" [ "$status" = 0 ]
    check "console $setting: key presses read: $expected" [ "$(presses_read)" = "$expected" ]
    if [ "$expected" = 1 ]; then
        check "console $setting: asks for a key" grep -q 'press a key to close this window' "$work/err"
    else
        check "console $setting: does not ask" bash -c '! grep -q "press a key" "$1"' _ "$work/err"
    fi
done
exec 3<&-

# A folder that cannot be written: its file is reported, the rest done. Root writes
# anywhere, so as root this runs as nobody, in a prefix of nobody's own.
mkdir -p "$work/ro/locked" "$work/ro/open"
printf 'locked in' >"$work/ro/locked/f"
printf 'free' >"$work/ro/open/g"
chmod 755 "$work" "$work/ro"
chmod 644 "$work/ro/locked/f" "$work/ro/open/g"
chmod 555 "$work/ro/locked"
if [ "$(id -u)" = 0 ]; then
    if command -v setpriv >/dev/null; then
        mkdir "$work/nobody"
        chown 65534:65534 "$work/nobody" "$work/ro/open"
        as=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/nobody" WINEPREFIX="$work/nobody/wine")
        ro_prefix=$work/nobody/wine
        # The checkout may lie below a folder only root may enter (a private temporary
        # folder): the program runs from a copy of its own.
        cp "$exe" "$work/nobody/zelkit.exe"
        chown 65534:65534 "$work/nobody/zelkit.exe"
        ro_exe=$work/nobody/zelkit.exe
        "${as[@]}" wineboot -i >/dev/null 2>&1
    else
        as=(skip)
    fi
fi
if [ "${as[*]}" = skip ]; then
    echo "not run: a folder that cannot be written (root writes anywhere, and there is no setpriv to run as nobody)"
else
    (cd "$work/ro" && env -u ZEL_KEY_FILE "${as[@]}" ZEL_KEY=0011223344556677 "${wine[@]}" "$ro_exe" \
        "$(windows_path "$work/ro/locked/f")" "$(windows_path "$work/ro/open/g")" </dev/null >"$work/out" 2>"$work/err")
    status=$?
    check "a folder that cannot be written: status 6" [ "$status" = 6 ]
    check "a folder that cannot be written: reported" grep -q 'locked.f: cannot create the output' "$work/err"
    check "a folder that cannot be written: nothing in it" [ ! -e "$work/ro/locked/f.zel" ]
    check "a folder that cannot be written: the rest done" [ -s "$work/ro/open/g.zel" ]
fi
chmod 755 "$work/ro/locked"
finish
