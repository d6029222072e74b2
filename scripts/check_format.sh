#!/usr/bin/env bash
# Checks that the C and C++ files a change touches are formatted as
# .clang-format says (clang-format --dry-run -Werror).
#
#   scripts/check_format.sh            the files changed since FORMAT_BASE
#                                      (default: the commit before HEAD), and
#                                      those changed in the work tree
#   scripts/check_format.sh --all      every tracked file
#   scripts/check_format.sh FILE ...   the files named
#
# Formatting them: clang-format -i FILE ...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
is_source() { [[ "$1" =~ \.(c|cc|cpp|h|hpp|inc)$ ]] && [ -f "$1" ]; }
files=()
if [ "${1:-}" = "--all" ]; then
  mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.inc')
elif [ $# -gt 0 ]; then
  files=("$@")
else
  base=${FORMAT_BASE:-}
  if [ -z "$base" ] && git rev-parse -q --verify HEAD~1 >/dev/null; then base=HEAD~1; fi
  changed=$( { [ -n "$base" ] && git diff --name-only --diff-filter=d "$base" HEAD; git diff --name-only --diff-filter=d HEAD; } | sort -u)
  while IFS= read -r f; do
    [ -n "$f" ] && is_source "$f" && files+=("$f")
  done <<<"$changed"
fi
[ ${#files[@]} -eq 0 ] && exit 0
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -I{} \
  sh -c 'clang-format --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' sh {} | sort)
if [ -n "$bad" ]; then
  echo "check_format: not formatted as .clang-format says (clang-format -i FILE):" >&2
  echo "$bad" >&2
  exit 1
fi
