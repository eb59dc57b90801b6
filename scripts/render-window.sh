#!/usr/bin/env bash
# Renders the window with its fields filled to a PNG, without a display (Qt's offscreen
# platform), so that its look can be checked: bash scripts/render-window.sh [out.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/window.png}"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quillpost_window_snapshot
QT_QPA_PLATFORM=offscreen build/app/quillpost_window_snapshot "$out" 2>/dev/null
echo "$out"
