#!/usr/bin/env bash
# The Windows program run under Wine from this side: the known answers (whole encoded
# files both ways, progress texts with their CR LF) and the command-line cases that
# apply on Windows. Usage: wine_cases.sh ZEL_EXE DATA_DIR. WINEPREFIX must name a
# prefix made ready with `wineboot -i`. Prints each failure and then "N passed, N failed";
# the exit status is nonzero when any case failed.
set -uo pipefail

exe=$(realpath "$1")
data=$(realpath "$2")
work=$(mktemp -d)
# One wine server for every run (its start is most of a run's cost); ended at the exit.
wineserver -p
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
export WINEDEBUG=-all

passed=0
failed=0
dir=
status=
case_name=

fail() {
    echo "FAIL: $case_name: $*"
    failed=$((failed + 1))
}

# Bytes from hex digits; "-" is no bytes.
from_hex() { [ "$1" = - ] || perl -e 'print pack("H*", $ARGV[0])' "$1"; }

# A fresh folder for a case.
begin() {
    case_name=$1
    dir=$work/$((passed + failed))
    mkdir -p "$dir"
}

# zel ENV... -- ARGS...: runs the program in the case's folder with only the given
# key variables; standard output goes to $dir.stdout, the status to $status.
zel() {
    local envs=()
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    (cd "$dir" && env -u ZEL_KEY -u ZEL_KEY_FILE "${envs[@]}" wine "$exe" "$@" >"$dir.stdout" 2>/dev/null)
    status=$?
}

# expect STATUS STDOUT_BYTES [FILE CONTENT_FILE|absent]...: ends the case.
expect() {
    local want_status=$1 want_out=$2 before=$failed
    shift 2
    [ "$status" = "$want_status" ] || fail "status $status, expected $want_status"
    if [ "$want_out" != '*' ] && ! cmp -s "$dir.stdout" <(printf '%s' "$want_out"); then
        fail "standard output $(od -An -c "$dir.stdout" | tr -s ' ' | head -c 200)"
    fi
    while [ $# -gt 0 ]; do
        if [ "$2" = absent ]; then
            [ ! -e "$dir/$1" ] || fail "$1 exists"
        else
            cmp -s "$dir/$1" "$2" || fail "$1 differs from $2"
        fi
        shift 2
    done
    [ "$failed" = "$before" ] && passed=$((passed + 1))
}

KEY=ZEL_KEY=0011223344556677
USAGE=$'ZEL [e-encode|d-decode] <in_file> <out_file>\r\n'
ONE_BLOCK=$'   0%\b\b\b\b\b   0%\b\b\b\b\b 100%\r\n'
samples=$work/samples
mkdir -p "$samples"
from_hex a8 >"$samples/one.plain"
from_hex 0100000045223a25b8def72d >"$samples/one.coded"
printf keep >"$samples/keep"

# -- The known answers: every file of files.txt encoded and decoded back.
n=0
while read -r key plain coded; do
    case $key in '#'* | '') continue ;; esac
    n=$((n + 1))
    begin "files.txt line $n: encode"
    from_hex "$plain" >"$dir/plain"
    from_hex "$coded" >"$dir/expected"
    zel ZEL_KEY="$key" -- e plain coded
    expect 0 '*' coded "$dir/expected"
    encoded=$dir/expected
    begin "files.txt line $n: decode"
    cp "$encoded" "$dir/coded"
    from_hex "$plain" >"$dir/expected"
    zel ZEL_KEY="$key" -- d coded plain
    expect 0 '*' plain "$dir/expected"
done <"$data/files.txt"

# -- Progress texts of whole runs: the bytes as on Linux, but the line ends in CR LF.
while IFS= read -r line; do
    case $line in '#'* | '') continue ;; esac
    mode=${line%% *} rest=${line#* }
    size=${rest%% *} text=${rest#* }
    begin "progress.txt: $mode $size"
    head -c "$size" /dev/urandom >"$dir/plain"
    want=$(printf '%bX' "${text//\\n/\\r\\n}")
    want=${want%X}
    if [ "$mode" = d ]; then
        zel "$KEY" -- e plain coded
        zel "$KEY" -- d coded back
        expect 0 "$want" back "$dir/plain"
    else
        zel "$KEY" -- e plain coded
        expect 0 "$want"
    fi
done <"$data/progress.txt"

# -- Usage and modes.
for args in "" "e" "e in"; do
    begin "usage with arguments '$args'"
    cp "$samples/one.plain" "$dir/in"
    # shellcheck disable=SC2086
    zel "$KEY" -- $args
    expect 0 "$USAGE" in "$samples/one.plain"
done
for mode in x "" E -e; do
    begin "mode '$mode' does nothing"
    cp "$samples/one.plain" "$dir/in"
    zel "$KEY" -- "$mode" in out
    expect 0 "" out absent
done
begin "only the first character counts; extra arguments ignored"
cp "$samples/one.plain" "$dir/in"
zel "$KEY" -- encode in out more args
expect 0 "$ONE_BLOCK" out "$samples/one.coded"
begin "decode"
cp "$samples/one.coded" "$dir/in"
zel "$KEY" -- d in out
expect 0 "$ONE_BLOCK" out "$samples/one.plain"
begin "a longer output is replaced whole"
cp "$samples/one.plain" "$dir/in"
head -c 5000 /dev/zero >"$dir/out"
zel "$KEY" -- e in out
expect 0 "$ONE_BLOCK" out "$samples/one.coded"

# -- The key setting.
for env in "" "ZEL_KEY=" "ZEL_KEY=001122334455667" "ZEL_KEY=001122334455667g" \
    "ZEL_KEY_FILE=nokey" "ZEL_KEY=0011223344556677 ZEL_KEY_FILE=key"; do
    begin "key setting '$env' refused"
    cp "$samples/one.plain" "$dir/in"
    printf 0011223344556677 >"$dir/key"
    # shellcheck disable=SC2086
    zel $env -- e in out
    expect 4 "" out absent
done
begin "key checked before the input is opened"
zel -- e missing out
expect 4 "" out absent
begin "key file with CR LF"
cp "$samples/one.plain" "$dir/in"
printf '0011223344556677\r\n' >"$dir/key"
zel ZEL_KEY_FILE=key -- e in out
expect 0 "$ONE_BLOCK" out "$samples/one.coded"

# -- Files that cannot be opened or created, or are one file under two names.
begin "missing input keeps the output"
cp "$samples/keep" "$dir/out"
zel "$KEY" -- e missing out
expect 1 "" out "$samples/keep"
begin "output in a missing folder"
cp "$samples/one.plain" "$dir/in"
zel "$KEY" -- e in 'no\such\out'
expect 1 ""
for spelling in in '.\in' IN; do
    begin "same file for both, named '$spelling'"
    cp "$samples/one.plain" "$dir/in"
    zel "$KEY" -- e in "$spelling"
    expect 1 "" in "$samples/one.plain"
done
begin "same file by a hard link"
cp "$samples/one.plain" "$dir/in"
ln "$dir/in" "$dir/link"
zel "$KEY" -- e in link
expect 1 "" in "$samples/one.plain" link "$samples/one.plain"
begin "output is the key file"
cp "$samples/one.plain" "$dir/in"
printf '0011223344556677\r\n' >"$dir/key"
cp "$dir/key" "$dir/key.before"
zel ZEL_KEY_FILE=key -- e in key
expect 1 "" key "$dir/key.before"
begin "output is being written by another run"
truncate -s 300M "$dir/in"
cp "$samples/keep" "$dir/out"
mkfifo "$dir/progress"
(sleep 60 <"$dir/progress") &
reader=$!
(cd "$dir" && ZEL_KEY=0011223344556677 wine "$exe" e in out >"$dir/progress" 2>/dev/null) &
runner=$!
# Written in place: the run has it once its size moves.
for _ in $(seq 200); do
    [ "$(stat -c %s "$dir/out")" != 4 ] && break
    sleep 0.1
done
cp "$samples/one.plain" "$dir/small"
zel "$KEY" -- e small out
kill "$reader" 2>/dev/null
wait "$runner" "$reader" 2>/dev/null
expect 1 ""
begin "output is a folder"
cp "$samples/one.plain" "$dir/in"
mkdir "$dir/sub"
zel "$KEY" -- e in sub
expect 1 ""
begin "input is a folder"
mkdir "$dir/sub"
zel "$KEY" -- e sub out
expect 1 "" out absent
begin "input is a device"
zel "$KEY" -- e NUL out
expect 2 "" out absent
for name in NUL nul: '\\.\NUL'; do
    begin "output is a device by its own name $name"
    cp "$samples/one.plain" "$dir/in"
    zel "$KEY" -- e in "$name"
    expect 0 "$ONE_BLOCK"
done
for name in nul.zel aux.zel com1.zel 'nul .zel' 'NUL.txt' 'sub\lpt1.zel'; do
    begin "output named like a device, $name, is refused"
    cp "$samples/one.plain" "$dir/in"
    mkdir -p "$dir/sub"
    zel "$KEY" -- e in "$name"
    expect 1 ""
done
for mode in e d; do
    begin "a failing write ($mode, Linux's full device through Wine's Z: drive)"
    cp "$samples/one.plain" "$dir/in"
    [ $mode = d ] && cp "$samples/one.coded" "$dir/in"
    zel "$KEY" -- $mode in 'Z:\dev\full'
    expect 3 '*'
done
begin "no wildcard expansion"
cp "$samples/one.plain" "$dir/in.txt"
zel "$KEY" -- e '*.txt' out
expect 1 "" out absent

# -- Names the ANSI functions could not open, and long paths.
begin "wide-character names"
cp "$samples/one.plain" "$dir/plain ünï€ 😀.txt"
zel "$KEY" -- e "plain ünï€ 😀.txt" "coded ✓.zel"
expect 0 "$ONE_BLOCK" "coded ✓.zel" "$samples/one.coded"
begin "a path longer than 260 characters"
deep=$(printf 'folder-%060d/' 1 2 3 4 5)
mkdir -p "$dir/$deep"
cp "$samples/one.plain" "$dir/${deep}in"
zel "$KEY" -- e "${deep//\//\\}in" "${deep//\//\\}out"
expect 0 "$ONE_BLOCK" "${deep}out" "$samples/one.coded"

# -- Encoded files that are not well formed: refused, the output untouched.
for bad in 0100000045223a25b8def7 0100000045223a25b8def72dff 0800000045223a25b8def72d \
    0000000045223a25b8def72d45223a25b8def72d; do
    begin "malformed encoding $bad"
    from_hex "$bad" >"$dir/in"
    cp "$samples/keep" "$dir/out"
    zel "$KEY" -- d in out
    expect 2 "" out "$samples/keep"
done

# -- Ctrl+C in mid-run. Wine turns SIGINT into the console's Ctrl+C event. Standard
# output is a FIFO that is never read, so the run blocks part-way, where the event
# finds it (the process shows as zel.exe, by a Windows or a Unix path). The exit
# status reaches this side as the low byte of STATUS_CONTROL_C_EXIT.
begin "Ctrl+C in mid-run removes the output"
truncate -s 300M "$dir/in"
cp "$samples/keep" "$dir/out-$$"
mkfifo "$dir/progress"
(sleep 60 <"$dir/progress") &
reader=$!
(cd "$dir" && ZEL_KEY=0011223344556677 wine "$exe" e in "out-$$" >"$dir/progress" 2>/dev/null
    echo $? >"$dir.status") &
runner=$!
pid=
for _ in $(seq 200); do
    pid=$(pgrep -f "^[^ ]*zel\.exe e in out-$$" | tail -n 1)
    [ -n "$pid" ] && [ -s "$dir/out-$$" ] && break
    sleep 0.1
done
# As the Linux tests do: 300 ms after the output has begun, well inside the run.
sleep 0.3
kill -INT "$pid" 2>/dev/null
wait "$runner"
kill "$reader" 2>/dev/null
wait "$reader" 2>/dev/null
status=$(cat "$dir.status")
: >"$dir.stdout"
expect $((0xC000013A & 0xFF)) '*' "out-$$" absent

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
