/// \file
/// Symbol visibility for the vx5 libraries. Everything is hidden by default;
/// only what carries #VX5_EXPORT is part of a library's binary interface.
///
/// Threading and ownership: none; this header only defines a marker.
#pragma once

/// Marks a class or function as part of a vx5 library's binary interface
/// (default ELF visibility). A host never needs to use it itself.
#define VX5_EXPORT __attribute__((visibility("default")))
