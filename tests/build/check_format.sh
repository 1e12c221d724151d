#!/usr/bin/env bash
# Every C++ file of ours stands as clang-format makes it with the tree's .clang-format. Only
# clang-format 14 is asked (what our machines carry): another version formats some lines otherwise.
#   check_format.sh <source root> <clang-format 14: a path, or a name looked up on PATH>
set -euo pipefail
root=$1
clang_format=$2
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check_format.sh: clang-format 14 is missing ('$clang_format' cannot be run); scripts/setup installs it" \
    "(the Debian package clang-format-14)" >&2
  exit 1
fi
if ! command -v git >/dev/null 2>&1; then
  echo "check_format.sh: git is missing; the files checked are those git lists in the checkout" >&2
  exit 1
fi
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^tests/build/broken_tree/')
"$clang_format" --dry-run --Werror --style=file "${files[@]}"
