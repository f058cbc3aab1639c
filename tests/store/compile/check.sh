#!/usr/bin/env bash
# check.sh CXX SRC_DIR GEN_DIR: the read handle compiles a read and refuses a write.
set -u
cxx=$1 src=$2 gen=$3
file=$(dirname "$0")/write_in_read.cpp
flags=(-std=c++2b -fsyntax-only -I"$src" -I"$gen" -isystem /usr/include/postgresql)
if ! "$cxx" "${flags[@]}" -DREAD "$file"; then
  echo "a read inside a tenant read did not compile"
  exit 1
fi
if out=$("$cxx" "${flags[@]}" "$file" 2>&1); then
  echo "a write inside a tenant read compiled"
  exit 1
fi
if ! grep -q "CreateAssetFolder.*inaccessible" <<<"$out"; then
  printf 'the write was refused for another reason:\n%s\n' "$out"
  exit 1
fi
echo "the read handle refuses a write"
