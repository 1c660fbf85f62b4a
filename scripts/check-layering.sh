#!/usr/bin/env bash
# Dependencies run downward only: the process entry and the windows sit on the start-up, the
# start-up on the commands, the commands on the services, the services on the shared base.
# Fails, naming the line, when a file includes something above its own layer.
set -euo pipefail
cd "$(dirname "$0")/.."

layer_of() {  # a folder of src/ -> its layer (higher includes lower)
  case "$1" in
    main|shell) echo 4 ;;
    app) echo 3 ;;
    commands) echo 2 ;;
    *) echo 1 ;;  # the services and the shared base
  esac
}

status=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}; rest=${rest#*:}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)\/.*/\1/' <<<"$rest")
  [ -d "src/$target" ] || continue
  from=$(cut -d/ -f2 <<<"$file")
  [ "$from" = "$target" ] && continue
  if [ "$(layer_of "$target")" -gt "$(layer_of "$from")" ]; then
    echo "upward include: $line"
    status=1
  fi
  # Only the process entry and the windows may use the start-up layer.
  if [ "$target" = app ] && [ "$from" != main ] && [ "$from" != shell ]; then
    echo "start-up included outside src/main and src/shell: $line"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.in')
[ "$status" -eq 0 ] && echo "layering: every include runs downward"
exit "$status"
