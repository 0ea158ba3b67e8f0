#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Run as root
# it installs what is missing; otherwise it names the missing packages and
# stops. Safe to run again: it installs nothing that is already there.
set -euo pipefail

# dpkg-dev gives CPack the .deb's dependencies (dpkg-shlibdeps); unzip reads
# the Windows package.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libsqlite3-dev nlohmann-json3-dev
          libbenchmark-dev libgtest-dev doctest-dev catch2 python3 libxml2-utils pkgconf
          dpkg-dev)
if [[ "${VESH_WITH_WINDOWS:-1}" != 0 ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 unzip)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches the SQLite sources of the Windows build; any npm will do, so a
# machine that has one from elsewhere is left alone.
if [[ "${VESH_WITH_WINDOWS:-1}" != 0 ]] && ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
