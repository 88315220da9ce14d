#!/usr/bin/env bash
# The Windows release of a cross build: the .zip's contents and that it is made again
# byte for byte; zel.dll exporting the C calls of zel.h and nothing else, needing only
# what every Windows has; a C program built by MinGW from the unpacked .zip alone
# against zel.dll, run under Wine on the known answers (tests/consumer/consumer.c),
# and one that frees zel.dll after its threads started and loads it again
# (dll_unload.c); and, where the build made one, the per-user installer: made again
# byte for byte, a silent install, the installed zelkit.exe run from the user's new
# PATH, the Send To entry's target run on a file, and a silent uninstall that leaves
# the files and the registry as they were.
# Usage: release_cases.sh BUILD_DIR MINGW_TRIPLET DATA_DIR. WINEPREFIX must name a
# prefix made ready with `wineboot -i`. Prints each failure and then "N passed, N
# failed"; the exit status is nonzero when any case failed.
set -uo pipefail

: "${WINEPREFIX:?WINEPREFIX must name a prefix made ready with wineboot -i}"
build=$(realpath "$1")
triplet=$2
data=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
wineserver -p
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
# Wine would mirror the installer's Start menu entries into this machine's own menus
# (in the home folder, outside the prefix).
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"
source "$here/common.sh"
# The commands of its cases carry whole listings: a failure names the command alone.
check_words=1

same_text() { [ "$1" = "$2" ] || { printf 'got:\n%s\nexpected:\n%s\n' "$1" "$2"; return 1; }; }

version=$(sed -n 's/^project(zel VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
case $triplet in
    x86_64-*) width=x64 ;;
    *) width=x86 ;;
esac
name=zel-$version-windows-$width

# --- the archive ---
(cd "$build" && cpack -G ZIP >"$work/cpack.log" 2>&1)
check "cpack -G ZIP" [ -s "$build/$name.zip" ]
cp "$build/$name.zip" "$work/first.zip"
expected_names="$name/LICENSE.txt
$name/doc/
$name/doc/zel.1.html
$name/doc/zel.3.html
$name/doc/zelkit.1.html
$name/include/
$name/include/zel/
$name/include/zel/zel.h
$name/lib/
$name/lib/libzel.dll.a
$name/lib/zel.def
$name/zel.dll
$name/zel.exe
$name/zelkit.exe"
check "the archive's files" same_text "$(zipinfo -1 "$build/$name.zip" | sort)" "$(sort <<<"$expected_names" | sed '/^$/d')"
# Every entry at the source's time, whenever it was built or packed.
epoch=$(sed -n 's/^set(CPACK_ZEL_SOURCE_DATE_EPOCH "\([0-9]*\)")$/\1/p' "$build/CPackConfig.cmake")
check "the source's time is known ($epoch)" [ -n "$epoch" ]
times=$(TZ=UTC0 zipinfo -T "$build/$name.zip" | awk '$1 ~ /^[-d]/ {print $7}' | sort -u)
check "every entry has the source's time" same_text "$times" "$(date -u -d "@$epoch" +%Y%m%d.%H%M%S)"
# In another time zone: the same bytes.
(cd "$build" && TZ=Asia/Tokyo cpack -G ZIP >"$work/cpack.log" 2>&1)
check "the archive made again is the same" cmp -s "$work/first.zip" "$build/$name.zip"
check "the manuals are HTML" grep -qi '<html' "$build/_CPack_Packages/win"*/ZIP/"$name/doc/zelkit.1.html"

mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$build/$name.zip")
release=$work/unpacked/$name

# --- the DLL ---
objdump=$triplet-objdump
exports=$("$objdump" -p "$release/zel.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    awk '$1 ~ /^\[/ && $NF ~ /^[A-Za-z_]/ && NF >= 2 {print $NF}' | grep -v '^Table$' | sort)
declared=$(grep -o 'ZEL_API [^(]*(' "$release/include/zel/zel.h" | grep -o 'zel_[a-z_0-9]*' | sort)
check "zel.dll exports the calls of zel.h, and only them" same_text "$exports" "$declared"
check "zel.def lists the same calls" same_text "$(awk '$1 ~ /^zel_/ {print $1}' "$release/lib/zel.def" | sort)" "$declared"
check "zel.def names the DLL" grep -qx 'LIBRARY zel.dll' "$release/lib/zel.def"
for file in zel.dll zel.exe zelkit.exe; do
    imports=$("$objdump" -p "$release/$file" | awk '/DLL Name:/ {print $3}' | sort -f)
    check "$file needs only system DLLs ($(echo $imports))" \
        same_text "$(grep -Eivx 'kernel32.dll|msvcrt.dll|advapi32.dll' <<<"$imports")" ""
done

# --- a C program from the unpacked archive ---
mkdir "$work/scratch"
"$triplet-gcc" -std=c99 -Wall -Wextra -Werror -DZEL_EXPECTED_VERSION="\"$version\"" "$source_dir/tests/consumer/consumer.c" \
    -I"$release/include" -L"$release/lib" -lzel -o "$work/consumer.exe" 2>"$work/gcc.log"
check "the consumer builds against the archive" [ -s "$work/consumer.exe" ]
check "the consumer links zel.dll" grep -q 'DLL Name: zel.dll' <("$objdump" -p "$work/consumer.exe")
# zel.dll found through PATH, as a user who unpacked the archive would set it.
(cd "$work" && WINEPATH="$(winepath -w "$release")" "${wine[@]}" consumer.exe "$(winepath -w "$data/files.txt")" scratch \
    >"$work/consumer.out" 2>&1)
consumer_status=$?
check "the consumer passes (status $consumer_status): $(tr -d '\r' <"$work/consumer.out" | tail -n 3)" \
    [ "$consumer_status" = 0 ]

# Loaded for a while only: freed after its helper threads started, and loaded again.
"$triplet-gcc" -std=c99 -Wall -Wextra -Werror "$here/dll_unload.c" -o "$work/dll_unload.exe" 2>"$work/gcc.log"
check "dll_unload builds" [ -s "$work/dll_unload.exe" ]
# A hang is the fault looked for: the deadline only ends it.
(cd "$work" && WINEPATH="$(winepath -w "$release")" timeout 300 "${wine[@]}" dll_unload.exe >"$work/unload.out" 2>&1)
unload_status=$?
check "zel.dll freed and loaded again (status $unload_status): $(tr -d '\r' <"$work/unload.out" | tail -n 1)" \
    [ "$unload_status" = 0 ]

# --- the installer ---
if ! grep -q '^set(CPACK_GENERATOR "[^"]*NSIS' "$build/CPackConfig.cmake"; then
    echo "not run: the installer (the build found no makensis)"
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
    exit
fi
(cd "$build" && cpack -G NSIS >"$work/cpack.log" 2>&1)
installer=$build/$name.exe
check "cpack -G NSIS" [ -s "$installer" ]
cp "$installer" "$work/first.exe"
(cd "$build" && TZ=Asia/Tokyo cpack -G NSIS >"$work/cpack.log" 2>&1)
check "the installer made again is the same" cmp -s "$work/first.exe" "$installer"
drive_c=$(winepath -u 'C:\' 2>/dev/null)
# What the user's files and registry hold. The temporary folder is apart: the
# uninstaller runs from a copy of itself there, which Windows deletes at the next
# start.
snapshot() {
    (cd "$drive_c" && find . -path './users/*/Temp' -prune -o -print | LC_ALL=C sort) >"$work/$1.files"
    "${wine[@]}" reg export HKCU "$work/$1.reg" >/dev/null 2>&1
    iconv -f UTF-16LE -t UTF-8 "$work/$1.reg" | tr -d '\r' >"$work/$1.hkcu"
}
# The server's own end, so that every process the installer or the uninstaller
# started has ended (the uninstaller's copy outlives the process started here).
wine_settled() { wineserver -w; }
wineserver -k 2>/dev/null
snapshot before
(cd "$work" && "${wine[@]}" "$(winepath -w "$installer")" /S)
check "silent install: status 0" [ $? = 0 ]
wine_settled
local_appdata=$(cd "$work" && "${wine[@]}" cmd /c echo %LOCALAPPDATA% | tr -d '\r')
install_dir="$local_appdata\Programs\zel"
unix_install=$(winepath -u "$install_dir")
for file in zel.exe zelkit.exe zel.dll LICENSE.txt Uninstall.exe doc/zel.1.html doc/zelkit.1.html doc/zel.3.html \
    include/zel/zel.h lib/libzel.dll.a lib/zel.def; do
    check "installed: $file" [ -s "$unix_install/$file" ]
done
check "installed: the same zelkit.exe as the archive's" cmp -s "$release/zelkit.exe" "$unix_install/zelkit.exe"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\zel'
"${wine[@]}" reg query "$uninstall_key" 2>/dev/null | tr -d '\r' >"$work/uninstall_key"
check "Add/Remove Programs: the uninstaller" grep -qF "\"$install_dir\\Uninstall.exe\"" "$work/uninstall_key"
check "Add/Remove Programs: the version" grep -qE "DisplayVersion +REG_SZ +$version\$" "$work/uninstall_key"
check "nothing in HKLM's Add/Remove Programs" bash -c '! "$@" reg query "HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\zel" >/dev/null 2>&1' _ "${wine[@]}"

# The installed zelkit.exe found through the user's new PATH, by a new console.
mkdir "$work/via path"
printf 'from the PATH' >"$work/via path/note"
(cd "$work/via path" && ZEL_KEY=0011223344556677 "${wine[@]}" cmd /c "zelkit.exe note" >"$work/path.out" 2>&1)
check "from PATH: zelkit.exe encodes a file beside itself" [ -s "$work/via path/note.zel" ]
(cd "$work/via path" && ZEL_KEY=0011223344556677 "${wine[@]}" cmd /c "zelkit.exe note.zel" >/dev/null 2>&1)
check "from PATH: and decodes it back (an existing output kept)" grep -q 'from the PATH' "$work/via path/note"

# Send To: the shortcut's target (its link information's local path) is the installed
# zelkit.exe; run on a file as Explorer would, it encodes it beside itself.
appdata=$(cd "$work" && "${wine[@]}" cmd /c echo %APPDATA% | tr -d '\r')
send_to=$(winepath -u "$appdata\Microsoft\Windows\SendTo\zelkit.lnk")
check "Send To: the shortcut is there" [ -s "$send_to" ]
target=$(/usr/bin/python3 - "$send_to" <<'PYTHON'
import struct, sys
data = open(sys.argv[1], "rb").read()
flags = struct.unpack_from("<I", data, 0x14)[0]
at = 0x4C
if flags & 1:  # a target ID list comes first
    at += 2 + struct.unpack_from("<H", data, at)[0]
if flags & 2:  # the link information, with the target's local base path
    base = struct.unpack_from("<I", data, at + 16)[0]
    end = data.index(b"\0", at + base)
    print(data[at + base:end].decode("latin-1"))
PYTHON
)
check "Send To: the target is the installed zelkit.exe ($target)" [ "$target" = "$install_dir\zelkit.exe" ]
printf 'sent to zelkit' >"$work/sent"
(cd "$work" && ZEL_KEY=0011223344556677 "${wine[@]}" "$target" "$(winepath -w "$work/sent")" </dev/null >/dev/null 2>&1)
check "Send To: the target encodes the file sent" [ -s "$work/sent.zel" ]
for link in "zel manual" "zelkit manual" "libzel manual" "Uninstall zel"; do
    check "Start menu: $link" [ -s "$(winepath -u "$appdata\Microsoft\Windows\Start Menu\Programs\zel")/$link.lnk" ]
done

(cd "$work" && "${wine[@]}" "$install_dir\Uninstall.exe" /S)
check "silent uninstall: status 0" [ $? = 0 ]
wine_settled
snapshot after
check "uninstall: the files as before" diff "$work/before.files" "$work/after.files"
check "uninstall: the user's registry as before" diff "$work/before.hkcu" "$work/after.hkcu"

finish
