#!/usr/bin/env bash
# Dependencies run downward only. A folder of src/ may include its own headers and those of the
# layers below it, never one above; folders of one layer may include each other. From the top:
#
#   10  main, shell      the process entry and the windows
#    9  app              the shared start-up (included only by main and shell)
#    8  commands         the dispatcher and the command adapters
#    7  the services     account, chat, interaction, llm, mcp, ... (every folder not named here)
#    6  context          the application handle the services receive
#    5  config, db, files, models
#                        the environment configuration, the database, checked file reading,
#                        the shared records
#    4  serde            typed JSON readers
#    3  runtime          async runtime, HTTP, JSON, paths, processes, settings, time
#    2  logging          the log facade, its line helpers and the UTF-8 check under them
#
# Fails, naming each line, when a file includes something above its own layer. One pass: the file
# names go to one awk program, which reads every file once.
#
# Usage: check-layering.sh [ROOT]   (ROOT: the folder holding src/, default the repository)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

find src -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.in' \) | LC_ALL=C sort | awk '
function layer(dir) {
  if (dir == "main" || dir == "shell") return 10
  if (dir == "app") return 9
  if (dir == "commands") return 8
  if (dir == "context") return 6
  if (dir == "config" || dir == "db" || dir == "files" || dir == "models") return 5
  if (dir == "serde") return 4
  if (dir == "runtime") return 3
  if (dir == "logging") return 2
  return 7  # a service
}
# The folders of src/ (an include of another name is a system or a generated header).
BEGIN {
  while (("find src -mindepth 1 -maxdepth 1 -type d" | getline d) > 0) { sub(/^src\//, "", d); folder[d] = 1 }
  status = 0
}
{
  file = $0
  from = file; sub(/^src\//, "", from); sub(/\/.*/, "", from)
  n = 0
  while ((getline line < file) > 0) {
    ++n
    if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
    target = line; sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", target)
    slash = index(target, "/")
    if (slash == 0) continue
    target = substr(target, 1, slash - 1)
    if (!(target in folder) || target == from) continue
    where = file ":" n ":" line
    if (layer(target) > layer(from)) { print "upward include: " where; status = 1 }
    # Only the process entry and the windows may use the start-up layer.
    if (target == "app" && from != "main" && from != "shell") {
      print "start-up included outside src/main and src/shell: " where
      status = 1
    }
  }
  close(file)
}
END {
  if (status == 0) print "layering: every include runs downward"
  exit status
}'
