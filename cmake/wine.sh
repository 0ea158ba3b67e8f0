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
for wine in wine64 wine /usr/lib/wine/wine64 /usr/lib/wine/wine; do
  command -v "$wine" >/dev/null 2>&1 && break
done
arch=$(uname -m)
if setarch "$arch" -R true 2>/dev/null; then
  exec setarch "$arch" -R "$wine" "$@"
fi
exec "$wine" "$@"
