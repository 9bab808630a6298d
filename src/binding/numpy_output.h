// Amplitude arrays handed to Python as NumPy complex128 arrays, through NumPy's C-API table
// loaded at run time from its "_ARRAY_API" capsule (no build-time NumPy).
#pragma once

#include "binding/protocol.h"
#include "engine/types.h"

namespace binding {

/// A new one-dimensional complex128 array holding a copy of `length` contiguous amplitudes.
/// Faults (panic exception) when NumPy cannot be loaded or refuses the array.
PyObject* amplitudes_to_array(const engine::Amplitude* data, std::uint64_t length);

}  // namespace binding
