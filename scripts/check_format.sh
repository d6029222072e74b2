#!/usr/bin/env bash
# Checks that the C and C++ files a change touches are formatted as
# .clang-format says (clang-format --dry-run -Werror).
#
#   scripts/check_format.sh            the files changed on the branch (every
#                                      commit a push would bring: since
#                                      FORMAT_BASE, by default since the branch
#                                      left origin/main or main), and those
#                                      changed in the work tree
#   scripts/check_format.sh --all      every tracked file
#   scripts/check_format.sh FILE ...   the files named
#   scripts/check_format.sh --self-test checks the choice of files on small
#                                      repositories of its own
#
# Formatting them: clang-format -i FILE ...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
is_source() { [[ "$1" =~ \.(c|cc|cpp|h|hpp|inc)$ ]] && [ -f "$1" ]; }
if [ "${1:-}" = "--self-test" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  fail=0
  expect() { # expect STATUS WHAT: runs the copy of this script in the repository at hand
    local got=0
    "${run[@]}" >/dev/null 2>&1 || got=$?
    if [ "$got" != "$1" ]; then
      echo "check_format: self-test: $2: status $got, expected $1" >&2
      fail=1
    fi
  }
  mkdir -p "$tmp/repo/scripts"
  cp "$0" "$tmp/repo/scripts/check_format.sh"
  chmod +x "$tmp/repo/scripts/check_format.sh"
  cp "$top/.clang-format" "$tmp/repo/"
  cd "$tmp/repo"
  git init -q
  git checkout -q -b main
  git config user.email test@example.com
  git config user.name test
  printf 'int a;\n' >base.cpp
  git add -A && git commit -q -m base
  git checkout -q -b topic
  printf 'int  b ;\n' >bad.cpp
  git add bad.cpp && git commit -q -m bad
  printf 'int c;\n' >good.cpp
  git add good.cpp && git commit -q -m good
  run=(scripts/check_format.sh)
  expect 1 "a badly formatted file two commits after the branch point"
  run=(env FORMAT_BASE=HEAD~1 scripts/check_format.sh)
  expect 0 "FORMAT_BASE names the commit before the last"
  git clone -q --depth 1 --single-branch --branch topic "file://$tmp/repo" "$tmp/clone" 2>/dev/null
  cd "$tmp/clone"
  run=(scripts/check_format.sh)
  expect 0 "a shallow clone of one branch (nothing but the last commit to compare with)"
  printf 'int  d ;\n' >good.cpp
  expect 1 "a badly formatted change in the work tree of that clone"
  exit "$fail"
fi
files=()
if [ "${1:-}" = "--all" ]; then
  mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.inc')
elif [ $# -gt 0 ]; then
  files=("$@")
else
  base=${FORMAT_BASE:-}
  if [ -n "$base" ]; then
    # The branch point with the given base, when they share history.
    base=$(git merge-base HEAD "$base" 2>/dev/null || echo "$base")
  else
    # The branch point with the main line; on the main line itself (or a
    # clone with one branch or a shallow history, where none is known) the
    # last commit.
    for main in origin/main main; do
      if git rev-parse -q --verify "$main^{commit}" >/dev/null && point=$(git merge-base HEAD "$main" 2>/dev/null) &&
        [ "$point" != "$(git rev-parse HEAD)" ]; then
        base=$point
        break
      fi
    done
    if [ -z "$base" ] && git rev-parse -q --verify HEAD~1 >/dev/null; then base=HEAD~1; fi
  fi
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
