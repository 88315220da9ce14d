#!/usr/bin/env bash
# The cases of the Windows program that only Windows has, run under Wine: its own
# spellings of one file, its device names, the SSE2 kernel of the 32-bit program, and
# Ctrl+C. The command-line table
# (tests/cli_test.cpp) runs under Wine too, through ZEL_TEST_PROGRAM and
# ZEL_TEST_EMULATOR. Usage: wine_cases.sh ZEL_EXE. WINEPREFIX must name a prefix made
# ready with `wineboot -i`. Prints each failure and then "N passed, N failed"; the exit
# status is nonzero when any case failed.
set -uo pipefail

exe=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/common.sh"

dir=

# A fresh folder for a case.
begin() {
    case_name=$1
    dir=$work/$((passed + failed))
    mkdir -p "$dir"
}

# zel ARGS...: runs the program in the case's folder with the key set; standard
# output goes to $dir.stdout, the status to $status.
zel() {
    (cd "$dir" && ZEL_KEY=0011223344556677 "${wine[@]}" "$exe" "$@" >"$dir.stdout" 2>/dev/null)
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

ONE_BLOCK=$'   0%\b\b\b\b\b   0%\b\b\b\b\b 100%\r\n'
samples=$work/samples
mkdir -p "$samples"
printf '\250' >"$samples/one.plain"
printf keep >"$samples/keep"

# -- One file under the names Windows gives it: a backslash path, another case.
for spelling in '.\in' IN; do
    begin "same file for both, named '$spelling'"
    cp "$samples/one.plain" "$dir/in"
    zel e in "$spelling"
    expect 1 "" in "$samples/one.plain"
done

# -- Devices by their own names: refused as the input, written to as the output; a
# file named like one (in any folder, with any extension) is refused as the output.
begin "input is the NUL device"
zel e NUL out
expect 2 "" out absent
for name in NUL nul: '\\.\NUL'; do
    begin "output is a device by its own name $name"
    cp "$samples/one.plain" "$dir/in"
    zel e in "$name"
    expect 0 "$ONE_BLOCK"
done
for name in nul.zel aux.zel com1.zel 'nul .zel' 'NUL.txt' 'sub\lpt1.zel'; do
    begin "output named like a device, $name, is refused"
    cp "$samples/one.plain" "$dir/in"
    mkdir -p "$dir/sub"
    zel e in "$name"
    expect 1 ""
done

# -- The SSE2 kernel, which the 32-bit program reaches through a run-time check (its
# baseline has no SSE2): 1 MiB, many batches, to the bytes the tables give, and back.
begin "ZEL_KERNEL=simd128: 1 MiB as the tables give it, and back"
head -c 1048576 /dev/urandom >"$dir/plain"
ZEL_KERNEL=table zel e plain table.coded
ZEL_KERNEL=simd128 zel e plain coded
ZEL_KERNEL=simd128 zel d coded back
expect 0 '*' coded "$dir/table.coded" back "$dir/plain"

# -- Stopped in mid-run: Ctrl+C, which Wine makes of SIGINT, over an existing output,
# and the end of the process without warning (TerminateProcess; SIGKILL here) over a
# new one, whose hidden file goes with its handle. Standard output is a FIFO that is
# never read, so the run blocks part-way, where the event finds it (the process shows
# as zel.exe, by a Windows or a Unix path). Ctrl+C's status reaches this side as the
# low byte of STATUS_CONTROL_C_EXIT.
for stop in "INT existing $((0xC000013A & 0xFF))" "KILL new any"; do
    read -r sig which want <<<"$stop"
    begin "SIG$sig in mid-run over a $which output leaves nothing of the run"
    truncate -s 300M "$dir/in"
    [ "$which" = existing ] && cp "$samples/keep" "$dir/out-$$"
    mkfifo "$dir/progress"
    (sleep 60 <"$dir/progress") &
    reader=$!
    (cd "$dir" && ZEL_KEY=0011223344556677 "${wine[@]}" "$exe" e in "out-$$" >"$dir/progress" 2>/dev/null
        echo $? >"$dir.status") &
    runner=$!
    pid=
    for _ in $(seq 200); do
        pid=$(pgrep -f "^[^ ]*zel\.exe e in out-$$" | tail -n 1)
        [ -n "$pid" ] && [ -n "$(ls -A "$dir" | grep "out-$$")" ] && break
        sleep 0.1
    done
    # Where the machine allows it, the program's own process (for a 64-bit program the
    # one start.exe starts) runs without address randomization (wine_command.sh).
    personality=$(cat "/proc/$pid/personality" 2>/dev/null)
    if setarch -R true 2>/dev/null && ! (( 0x${personality:-0} & 0x0040000 )); then
        fail "the program runs with address randomization (personality ${personality:-unknown})"
    fi
    # As the Linux tests do: 300 ms after the output has begun, well inside the run.
    sleep 0.3
    kill -"$sig" "$pid" 2>/dev/null
    wait "$runner"
    kill "$reader" 2>/dev/null
    wait "$reader" 2>/dev/null
    sleep 0.5  # the wine server closes a killed process's handles in its own time
    status=$(cat "$dir.status")
    # What Wine reports for a process ended outright is its own affair; the files are
    # the point.
    [ "$want" = any ] && want=$status
    : >"$dir.stdout"
    # An existing output is replaced only by a whole one: it keeps what it had.
    if [ "$which" = existing ]; then
        expect "$want" '*' "out-$$" "$samples/keep"
    else
        expect "$want" '*' "out-$$" absent
    fi
    hidden=$(find "$dir" -name ".out-$$.zel-*")
    [ -z "$hidden" ] || fail "left behind: $hidden"
done

begin "no case left a hidden file of a new output behind"
status=$(find "$work" -name '.*.zel-*' | wc -l)
expect 0 '*'

finish
