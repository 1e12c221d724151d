#!/usr/bin/env bash
# Every C++ file of ours stands as clang-format makes it with the tree's .clang-format. Only
# clang-format 14 is asked (what our machines carry): another version formats some lines otherwise.
set -euo pipefail
cd "$1"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^tests/build/broken_tree/')
clang-format-14 --dry-run --Werror --style=file "${files[@]}"
