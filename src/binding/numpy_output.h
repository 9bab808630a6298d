// Amplitude arrays handed to Python as NumPy complex128 arrays, through NumPy's C-API table
// loaded at run time from its "_ARRAY_API" capsule (no build-time NumPy).
#pragma once

#include "binding/protocol.h"
#include "engine/types.h"

namespace binding {

/// A new one-dimensional complex128 array holding a copy of `length` contiguous amplitudes.
/// MemoryError before NumPy is asked when the array would not fit (engine::memory); the copy
/// stops with the pending exception when a signal handler raises. Faults (panic exception) when
/// NumPy cannot be loaded or refuses the array.
PyObject* amplitudes_to_array(const engine::Amplitude* data, std::uint64_t length);

/// A new one-dimensional complex128 array of `length` zeros, which owns its buffer. NumPy's
/// zeroed allocation leaves large buffers to the kernel's zero pages, so nothing is written
/// until the caller writes. The same checks and faults as amplitudes_to_array.
Ref zeroed_amplitude_array(std::uint64_t length);

/// The first element of an array made by the functions above.
engine::Amplitude* array_amplitudes(PyObject* array);

}  // namespace binding
