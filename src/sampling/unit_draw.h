// The map from a 64-bit draw to a unit double, shared by the generator and its tests.
#pragma once

#include <bit>
#include <cstdint>

namespace sampling {

// The top 52 bits of x become the fraction of a double in [1, 2) (exponent bits 0x3FF);
// subtracting 1 leaves (x >> 12) * 2^-52 exactly, a value from 0 to 1 - 2^-52.
inline double unit_from_bits(std::uint64_t x) {
    return std::bit_cast<double>((x >> 12) | 0x3FF0000000000000u) - 1.0;
}

}  // namespace sampling
