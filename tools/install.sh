#!/usr/bin/env bash
# Installs the package into a private library from a copy of the tree, so the
# work tree never holds object files and parallel builds do not collide.
# Usage: tools/install.sh LIBDIR [extra R CMD INSTALL args]
set -euo pipefail
lib=$1; shift
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$lib" "$tmp/morvex"
tar -C "$root" --exclude=./.git --exclude='./.lib*' --exclude=./build \
    --exclude='*.o' --exclude='*.so' --exclude=./tests/cpp -cf - . | tar -C "$tmp/morvex" -xf -
R CMD INSTALL --no-multiarch -l "$lib" "$@" "$tmp/morvex" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log" >&2; exit 1; }
grep -iE 'warning' "$tmp/install.log" >&2 || true
