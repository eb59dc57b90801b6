// The window's font: a small sans-serif face whose 8-point size fits the controls' fixed
// places, like the small dialog font the window was laid out for.
#pragma once

#include <QFont>

QFont WindowFont();
