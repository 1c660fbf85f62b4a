#!/usr/bin/env bash
# The layering check on a small source tree: each case is one file of one folder of src/ that
# includes a header of another, and whether the check lets that include stand. All cases go into
# one tree, checked in one run (a start of a process is dear on a loaded machine), then the
# allowed cases alone, then the repository itself.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layering.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folders="main shell app commands chat mcp interaction context config db files models serde runtime logging"

# from  target  expected (pass, upward, or upward+app: also the start-up included outside main and shell)
cases="
logging runtime upward
runtime serde upward
serde models upward
models context upward
db context upward
files context upward
context chat upward
chat commands upward
commands app upward+app
chat app upward+app
app shell upward
app main upward
shell app pass
main app pass
main shell pass
chat mcp pass
interaction context pass
commands chat pass
context db pass
db models pass
config files pass
models serde pass
serde runtime pass
runtime logging pass
"
# make_tree DIR [pass]: every folder with a header of its own, and one file per case (only the
# allowed ones with `pass`) that includes its target among a system and a generated header.
make_tree() {
  local tree=$1 only=${2:-} n=0 from target expected
  mkdir -p "$tree/src" && (cd "$tree/src" && mkdir $folders)
  for f in $folders; do echo '#pragma once' > "$tree/src/$f/$f.hpp"; done
  while read -r from target expected; do
    [ -n "$from" ] || continue
    n=$((n + 1))
    [ -z "$only" ] || [ "$expected" = pass ] || continue
    printf '#include <vector>\n#include "fmt/format.h"\n  #  include "%s/%s.hpp"\n' "$target" "$target" \
      > "$tree/src/$from/case_$n.cpp"
  done <<<"$cases"
}

failures=0 count=0
fail() { failures=$((failures + 1)); echo "FAILED: $*"; }

make_tree "$work/all"
out=$(bash "$check" "$work/all" 2>&1); status=$?
[ $status -eq 1 ] || fail "the tree with upward includes: exit $status"
n=0
while read -r from target expected; do
  [ -n "$from" ] || continue
  n=$((n + 1)) count=$((count + 1))
  line="src/$from/case_$n.cpp:3:  #  include \"$target/$target.hpp\""
  up=0 app=0
  [[ $out == *"upward include: $line"* ]] && up=1
  [[ $out == *"start-up included outside src/main and src/shell: $line"* ]] && app=1
  case $expected in
    pass) [ $up$app = 00 ] || fail "$from includes $target, expected to pass" ;;
    upward) [ $up$app = 10 ] || fail "$from includes $target, expected: upward only" ;;
    upward+app) [ $up$app = 11 ] || fail "$from includes $target, expected: upward and start-up" ;;
  esac
done <<<"$cases"
# Every line the check printed belongs to a case that expected it.
expected_lines=$(grep -c -E ' (upward|upward\+app)$' <<<"$cases")
expected_lines=$((expected_lines + $(grep -c 'upward+app$' <<<"$cases")))
printed=$(grep -c -E '^(upward include|start-up included)' <<<"$out")
[ "$printed" -eq "$expected_lines" ] || fail "printed $printed lines, expected $expected_lines:"$'\n'"$out"

make_tree "$work/allowed" pass
count=$((count + 1))
out=$(bash "$check" "$work/allowed" 2>&1); status=$?
[ $status -eq 0 ] && [ "$out" = "layering: every include runs downward" ] || fail "the allowed includes: exit $status: $out"

count=$((count + 1))
out=$(bash "$check" 2>&1) || fail "the repository's own sources:"$'\n'"$out"
echo "$((count - failures)) passed, $failures failed"
[ $failures -eq 0 ]
