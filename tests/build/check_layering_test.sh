#!/usr/bin/env bash
# The layering check on small source trees: each case is one include from one folder of src/ into
# another, and whether the check lets it stand.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layering.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folders="main shell app commands chat mcp interaction context config db files models serde runtime logging"

# from  target  expected (pass, upward, or app: the start-up included outside main and shell)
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
failures=0 count=0
while read -r from target expected; do
  [ -n "$from" ] || continue
  count=$((count + 1))
  tree="$work/$count"
  for f in $folders; do mkdir -p "$tree/src/$f" && echo '#pragma once' > "$tree/src/$f/$f.hpp"; done
  printf '#include <vector>\n#include "fmt/format.h"\n  #  include "%s/%s.hpp"\n' "$target" "$target" \
    > "$tree/src/$from/user.cpp"
  out=$(bash "$check" "$tree" 2>&1); status=$?
  line="src/$from/user.cpp:3:  #  include \"$target/$target.hpp\""
  ok=1
  case $expected in
    pass) [ $status -eq 0 ] && [[ $out == "layering: every include runs downward" ]] || ok=0 ;;
    *)
      [ $status -eq 1 ] || ok=0
      [[ $out == *"upward include: $line"* ]] || ok=0
      if [[ $expected == *app ]]; then
        [[ $out == *"start-up included outside src/main and src/shell: $line"* ]] || ok=0
      else
        [[ $out != *"start-up included"* ]] || ok=0
      fi
      ;;
  esac
  if [ $ok -eq 0 ]; then
    failures=$((failures + 1))
    echo "FAILED: $from includes $target, expected $expected; exit $status:"
    echo "$out"
  fi
done <<<"$cases"

# The repository itself passes.
count=$((count + 1))
if ! out=$(bash "$check" 2>&1); then
  failures=$((failures + 1))
  echo "FAILED: the repository's own sources:"
  echo "$out"
fi
echo "$((count - failures)) passed, $failures failed"
[ $failures -eq 0 ]
