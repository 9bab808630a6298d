// The twenty engine gates as a table the C++ tests iterate over: name, operand count, whether an
// angle follows, and one call that applies any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/engine.h"

namespace gate_calls {

enum class G { x, y, z, h, s, sdg, t, tdg, sx, sxdg, rx, ry, rz, cx, swap, cy, cz, ccx, cswap, cp };

struct GateInfo {
    G gate;
    const char* name;
    int operands;
    bool angle;
};

inline constexpr GateInfo kGates[] = {
    {G::x, "x", 1, false},       {G::y, "y", 1, false},         {G::z, "z", 1, false},
    {G::h, "h", 1, false},       {G::s, "s", 1, false},         {G::sdg, "sdg", 1, false},
    {G::t, "t", 1, false},       {G::tdg, "tdg", 1, false},     {G::sx, "sx", 1, false},
    {G::sxdg, "sxdg", 1, false}, {G::rx, "rx", 1, true},        {G::ry, "ry", 1, true},
    {G::rz, "rz", 1, true},      {G::cx, "cx", 2, false},       {G::swap, "swap", 2, false},
    {G::cy, "cy", 2, false},     {G::cz, "cz", 2, false},       {G::ccx, "ccx", 3, false},
    {G::cswap, "cswap", 3, false}, {G::cp, "cp", 2, true},
};

inline engine::Status apply(G g, engine::StateVector& sv, const std::uint64_t* o, double theta) {
    switch (g) {
        case G::x: return engine::x(sv, o[0]);
        case G::y: return engine::y(sv, o[0]);
        case G::z: return engine::z(sv, o[0]);
        case G::h: return engine::h(sv, o[0]);
        case G::s: return engine::s(sv, o[0]);
        case G::sdg: return engine::sdg(sv, o[0]);
        case G::t: return engine::t(sv, o[0]);
        case G::tdg: return engine::tdg(sv, o[0]);
        case G::sx: return engine::sx(sv, o[0]);
        case G::sxdg: return engine::sxdg(sv, o[0]);
        case G::rx: return engine::rx(sv, o[0], theta);
        case G::ry: return engine::ry(sv, o[0], theta);
        case G::rz: return engine::rz(sv, o[0], theta);
        case G::cx: return engine::cx(sv, o[0], o[1]);
        case G::swap: return engine::swap(sv, o[0], o[1]);
        case G::cy: return engine::cy(sv, o[0], o[1]);
        case G::cz: return engine::cz(sv, o[0], o[1]);
        case G::ccx: return engine::ccx(sv, o[0], o[1], o[2]);
        case G::cswap: return engine::cswap(sv, o[0], o[1], o[2]);
        case G::cp: return engine::cp(sv, o[0], o[1], theta);
    }
    return engine::Status::ok();
}

// Calls call(info, operands, theta) for every gate, every choice of its operands from `pool`
// (repeats included) and, for the gates that take one, every angle of `angles` (else 0.0).
template <class Call>
void for_each_call(const std::vector<std::uint64_t>& pool, const std::vector<double>& angles, const Call& call) {
    for (const GateInfo& info : kGates) {
        const std::vector<double> thetas = info.angle ? angles : std::vector<double>{0.0};
        const std::size_t p = pool.size();
        const std::size_t combos = info.operands == 1 ? p : info.operands == 2 ? p * p : p * p * p;
        for (std::size_t c = 0; c < combos; ++c) {
            const std::uint64_t o[3] = {pool[c % p], pool[c / p % p], pool[c / (p * p) % p]};
            for (const double theta : thetas) call(info, o, theta);
        }
    }
}

}  // namespace gate_calls
