#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine.
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# PREFIX is the build tree's own Wine prefix, never the user's; it is made
# with `wineboot -i` on first use. Exits with the program's status.
set -euo pipefail

if (($# < 2)); then
    echo "usage: $0 PREFIX PROGRAM [ARGUMENTS...]" >&2
    exit 2
fi
prefix=$1
shift

export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No desktop integration: winemenubuilder would write menu entries and file
# associations into the user's home.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
# Console programs need no display; without one Wine opens no windows.
unset WINEARCH DISPLAY WAYLAND_DISPLAY
mkdir -p "$(dirname "$prefix")"

# Debian's wine64 has no preloader to claim the address space Windows
# needs before anything else is mapped. Its loader is linked at 0x7d000000,
# and the kernel starts its heap anywhere in the next GiB: now and then
# (once in some thousands of starts here) the heap covers 0x7ffe0000, and
# the process dies before the program runs ("failed to map the shared
# user data", silent under WINEDEBUG=-all). Without address randomisation
# the heap follows the loader and never gets there. Where the personality
# cannot be set (some container profiles refuse it), Wine runs as it is.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    norandom=(setarch "$(uname -m)" -R)
fi

# Tests start in parallel, and only one of them may make the prefix or
# start the Wine session. The lock descriptor is closed for every Wine
# process, or the wineserver that outlives them would keep holding it.
(
    flock 9
    if [[ ! -f $prefix/.kro-ready ]]; then
        # No Mono or Gecko installers: console programs need neither.
        if ! WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mscoree,mshtml=" "${norandom[@]}" wineboot -i >"$prefix.log" 2>&1 9>&-; then
            cat "$prefix.log" >&2
            exit 1
        fi
        touch "$prefix/.kro-ready"
    fi
    # Every test case is a process of its own. A wineserver kept for 30 s
    # after the last program saves a session start per case; it exits by
    # itself. The session's system processes (services.exe and the like)
    # live as long as the server and inherit the descriptors of the program
    # that starts them, so they are started here with none of the caller's:
    # otherwise ctest would wait for the end of the server to see the end
    # of a test's output. A running server makes `wineserver -p` fail.
    if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
        "${norandom[@]}" wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$prefix.lock"

# The C runtime writes CR LF to a pipe; ctest and gtest_discover_tests
# expect LF, so the carriage returns are dropped on the way out.
exec > >(tr -d '\r')
exec "${norandom[@]}" wine "$@"
