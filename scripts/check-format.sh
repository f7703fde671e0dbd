#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what its .clang-format
# (clang-format 14, Debian's) makes of it; FIX=1 rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${FIX:-0}" = 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/clang-format.$$; then
  grep -E '^[^ ].*: (warning|error):' /tmp/clang-format.$$ | cut -d: -f1 | sort -u | sed 's/^/  /'
  rm -f /tmp/clang-format.$$
  echo "these files differ from .clang-format: FIX=1 scripts/check-format.sh rewrites them"
  exit 1
fi
rm -f /tmp/clang-format.$$
echo "format: ${#files[@]} files as .clang-format has them"
