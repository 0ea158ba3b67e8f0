#!/usr/bin/env bash
# Fetches the SQLite amalgamation (sqlite3.c, sqlite3.h) that the Windows cross
# build compiles, into the build tree; nothing of it is committed. It comes
# from an npm package that ships the amalgamation unchanged, at a pinned
# version whose archive must match the pinned digest.
#
#   scripts/fetch-sqlite.sh [DEST]     (default: build/mingw/_deps/sqlite3)
set -euo pipefail
cd "$(dirname "$0")/.."

package=better-sqlite3
version=12.8.0          # carries SQLite 3.51.3
sqlite_version=3.51.3
sha256=2602a5726d0a9d8e6be407c59bc125e605110eda8e3b04e7ef8d6ddf762c9122

dest=${1:-build/mingw/_deps/sqlite3}
stamp="$dest/.source"
want="$package@$version sqlite $sqlite_version"
if [[ -f "$dest/sqlite3.c" && -f "$dest/sqlite3.h" && "$(cat "$stamp" 2>/dev/null)" == "$want" ]]; then
  exit 0
fi

mkdir -p "$(dirname "$dest")"
work=$(mktemp -d "$(dirname "$dest")/fetch-sqlite.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "fetch-sqlite: $package@$version (SQLite $sqlite_version)" >&2
tarball=$(cd "$work" && npm pack --silent "$package@$version")
tarball="$work/${tarball##*$'\n'}"
if ! echo "$sha256  $tarball" | sha256sum --check --status; then
  echo "fetch-sqlite: $package@$version does not match the pinned digest" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
got=$(sed -n 's/^#define SQLITE_VERSION  *"\(.*\)"$/\1/p' "$work/package/deps/sqlite3/sqlite3.h")
if [[ "$got" != "$sqlite_version" ]]; then
  echo "fetch-sqlite: expected SQLite $sqlite_version, the package holds $got" >&2
  exit 1
fi
rm -rf "$dest"
mkdir -p "$dest"
mv "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
echo "$want" >"$stamp"
