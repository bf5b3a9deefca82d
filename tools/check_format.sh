#!/usr/bin/env bash
# Checks that the C++ files of the product folders follow the repository's
# .clang-format; lists the ones that do not and exits 1. With --fix, formats
# them in place instead. Every file is checked: one run takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
FOLDERS='^(runtime|platform|resources|kit|rollback|launcher_config|engine|wizard|gtk2|gtk4|tools)/'
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -E "$FOLDERS")
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -ne 0 ]; then
  printf 'Not formatted as .clang-format says (tools/check_format.sh --fix formats them):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format says"
