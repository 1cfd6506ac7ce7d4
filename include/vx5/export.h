// Symbol visibility for the vx5 libraries. Everything is hidden by default;
// only what carries VX5_EXPORT is part of a library's binary interface.
#pragma once

#define VX5_EXPORT __attribute__((visibility("default")))
