#!/usr/bin/env bash
# Renders the window with its fields filled to PNG files, without a display (Qt's offscreen
# platform), so that its look can be checked at the usual density and at twice it
# (QT_SCALE_FACTOR=2): bash scripts/render-window.sh [out-folder]
# writes out-folder/window.png and out-folder/window@2x.png (out-folder defaults to build).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build}"
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quillpost_window_snapshot
QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=1 build/app/quillpost_window_snapshot "$out/window.png" 2>/dev/null
QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 build/app/quillpost_window_snapshot "$out/window@2x.png" 2>/dev/null
echo "$out/window.png"
echo "$out/window@2x.png"
