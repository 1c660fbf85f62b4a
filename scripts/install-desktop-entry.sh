#!/usr/bin/env bash
# Installs the program's .desktop file for the current user and makes it the quillora:// handler.
set -euo pipefail
entry=${1:?usage: install-desktop-entry.sh FILE.desktop}
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
install -m 0644 "$entry" "$apps/quillora-tallisen.desktop"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$apps" 2>/dev/null || true
command -v xdg-mime >/dev/null 2>&1 && xdg-mime default quillora-tallisen.desktop x-scheme-handler/quillora || true
echo "Installed $apps/quillora-tallisen.desktop"
