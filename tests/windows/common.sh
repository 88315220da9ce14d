# Sourced by the scripts of Windows cases: Wine quiet and started the one way
# (wine_command.sh, as the array `wine`), the counts of passed and failed cases, and
# the helpers each script would otherwise keep a copy of.
export WINEDEBUG=-all
read -ra wine <<<"$(bash "$(dirname "${BASH_SOURCE[0]}")/wine_command.sh")"
# winepath is a 64-bit Wine program too, so it starts as the programs under test do:
# with address randomization one start in thousands fails (wine_command.sh says why),
# and a path that comes back empty becomes a wrong argument ("" is an unknown command).
winepath_program=$(type -P winepath)
winepath() { "${wine[@]:0:${#wine[@]}-1}" "$winepath_program" "$@"; }

passed=0
failed=0
case_name=
status=

fail() {
    echo "FAIL: $case_name: $*"
    failed=$((failed + 1))
}

# check NAME COMMAND...: a case that passes when COMMAND succeeds. A failure shows the
# command's first $check_words words, all of them unless the script says fewer (a
# command that carries whole listings).
check_words=
check() {
    local before=$failed
    case_name=$1
    shift
    "$@" || fail "${*:1:${check_words:-$#}}"
    [ "$failed" = "$before" ] && passed=$((passed + 1))
}

from_hex() { [ "$1" = - ] || perl -e 'print pack("H*", $ARGV[0])' "$1"; }

# The script's last word: the counts, and a status that is nonzero when a case failed.
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
}
