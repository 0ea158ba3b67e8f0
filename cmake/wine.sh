#!/bin/sh
# Usage: wine.sh PROGRAM.exe ARG...
# Runs a Windows program under Wine, as `wine` does, with the address space
# laid out the same at every start: the mingw-w64 build's CTest emulator.
#
# Debian's Wine starts without its preloader: its loader is an executable
# at a fixed address (0x7d000000) and the kernel starts the loader's heap a
# random distance above it. Now and then (here about one start in 1,700,
# more often under load) the heap reaches 0x7ffe0000, the page that Wine
# must map for the Windows program's shared user data; Wine then ends at
# once with status 1, before the program runs, printing nothing where its
# error channel is off (WINEDEBUG=-all). With the randomisation off
# (setarch -R, which the processes that Wine starts inherit) the heap begins
# right above the loader. Where the system refuses that (a container's
# seccomp filter may), Wine runs as it is.
#
# A prefix that does not exist yet is made by the first start, and starts
# that come at once race in it (a build lists the checks of many programs
# side by side): each may pick a server directory of its own before the
# first has recorded one, and ends with status 1 ("chdir to .../server-...:
# No such file or directory"; here 5 of 12 starts in one of 5 new prefixes).
# So while the prefix is unfinished (Wine writes .update-timestamp last), one
# start at a time makes it, under a lock beside it, with the lock's
# descriptor closed for Wine, so that the server it starts holds no lock and
# none of our output.
for wine in wine64 wine /usr/lib/wine/wine64 /usr/lib/wine/wine; do
  command -v "$wine" >/dev/null 2>&1 && break
done
arch=$(uname -m)
launch=""
if setarch "$arch" -R true 2>/dev/null; then
  launch="setarch $arch -R"
fi
prefix=${WINEPREFIX:-$HOME/.wine}
if [ ! -e "$prefix/.update-timestamp" ] && command -v flock >/dev/null 2>&1; then
  mkdir -p "$(dirname "$prefix")"
  flock -o "$prefix.lock" sh -c \
    '[ -e "$1/.update-timestamp" ] || exec $2 "$3" wineboot --init' \
    sh "$prefix" "$launch" "$wine" </dev/null >/dev/null 2>&1 || true
fi
exec $launch "$wine" "$@"
