// The window lives in a module of its own (Qt Widgets), loaded by the program only when a
// display is available. The module exports one C entry point.
#pragma once

// Runs the program with its window: start-up, event loop; returns the exit status.
using WindowMainFunction = int(int argc, char** argv);

inline constexpr const char* WindowMainSymbol = "QuillpostWindowMain";
inline constexpr const char* WindowModuleFileName = "quillpost-window.so";
