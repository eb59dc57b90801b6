// QP_EXPORT marks what the shared library (libquillpost.so) makes visible: the public classes
// and functions. Everything else in the library is hidden (built with -fvisibility=hidden).
// The attribute changes nothing for the static libraries or for a program that includes this.
#pragma once

#define QP_EXPORT __attribute__((visibility("default")))
