#!/usr/bin/env bash
# Prints the command that starts a Windows program under Wine for the tests, as words
# separated by blanks (what ZEL_TEST_EMULATOR takes): `setarch -R wine` where this
# machine lets a process turn off address randomization, else `wine`.
#
# Why: the Debian 64-bit Wine loader has no preloader, so nothing reserves the low
# address space before the C library's heap is placed, and with randomization that heap
# starts anywhere in the gigabyte above the loader. Now and then (about one start in
# 3,500 here) it covers 0x7ffe0000, the page Wine must map for the shared user data;
# the 64-bit process then never starts ("failed to map the shared user data:
# c0000018"), and `wine` run on a 64-bit program reports it through start.exe:
# "Application could not be started", status 1, which looks just like the program's
# own status for an input or output it cannot open. Without randomization the heap
# sits right after the loader, far below that page. The personality is inherited, so
# the 64-bit process that start.exe starts has it too. Where it cannot be set (a
# container's seccomp rules may refuse it) the tests run as before.
if setarch -R true 2>/dev/null; then
    echo "setarch -R wine"
else
    echo wine
fi
