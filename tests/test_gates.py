"""The twenty gates of StateVecPy, bit for bit.

Each gate runs on prepared states and is compared with a reference written with plain Python
floats: one rounding per operation, each amplitude computed part by part as the gate defines it,
over every index of a copy of the old amplitudes. Amplitudes are compared as bit patterns, so
signed zeros and NaN placement count."""
import itertools
import math
import random
import struct
import subprocess
import sys
import textwrap

import pytest

from simulator_statevector import StateVecPy

K_H = 1.0 / math.sqrt(2.0)  # 0x3FE6A09E667F3BCC, one ulp below 1/sqrt(2)
K_T = 0.7071067811865476    # 0x3FE6A09E667F3BCD, 1/sqrt(2) correctly rounded
TOP = 2**64 - 1

# name -> (number of qubit operands, takes an angle)
GATES = {
    "x": (1, False), "y": (1, False), "z": (1, False), "h": (1, False), "s": (1, False),
    "sdg": (1, False), "t": (1, False), "tdg": (1, False), "sx": (1, False), "sxdg": (1, False),
    "rx": (1, True), "ry": (1, True), "rz": (1, True),
    "cx": (2, False), "swap": (2, False), "cy": (2, False), "cz": (2, False),
    "ccx": (3, False), "cswap": (3, False), "cp": (2, True),
}
UNCHECKED = {"cy", "cz", "cp"}


# ---- reference ----------------------------------------------------------------------------

def bit(i, x):
    """Bit x of index i; a qubit at or above 64 has no bit in any index."""
    return x < 64 and (i >> x) & 1 == 1


def mask(x):
    return 1 << x if x < 64 else 0


# New (bit-0, bit-1) amplitudes of a pair from the old ones a, b; c, s are cos and sin of the half angle.
def pair_y(a, b, c, s):
    return ((-0.0) * b[0] + b[1], (-0.0) * b[1] - b[0]), (0.0 * a[0] - a[1], 0.0 * a[1] + a[0])


def pair_h(a, b, c, s):
    return ((a[0] + b[0]) * K_H, (a[1] + b[1]) * K_H), ((a[0] - b[0]) * K_H, (a[1] - b[1]) * K_H)


def pair_sx(a, b, c, s):
    return (((0.5 * a[0] - 0.5 * a[1]) + (0.5 * b[0] + 0.5 * b[1]),
             (0.5 * a[1] + 0.5 * a[0]) + (0.5 * b[1] - 0.5 * b[0])),
            ((0.5 * a[0] + 0.5 * a[1]) + (0.5 * b[0] - 0.5 * b[1]),
             (0.5 * a[1] - 0.5 * a[0]) + (0.5 * b[1] + 0.5 * b[0])))


def pair_sxdg(a, b, c, s):
    return pair_sx(a, b, c, s)[::-1]


def pair_rx(a, b, c, s):
    def side(u, v):  # C·u + (0.0 - S·i)·v
        return (0.0 * v[0] + s * v[1]) + c * u[0], (0.0 * v[1] - s * v[0]) + c * u[1]
    return side(a, b), side(b, a)


def pair_ry(a, b, c, s):
    return (c * a[0] - s * b[0], c * a[1] - s * b[1]), (c * b[0] + s * a[0], c * b[1] + s * a[1])


PAIRS = {"y": pair_y, "h": pair_h, "sx": pair_sx, "sxdg": pair_sxdg, "rx": pair_rx, "ry": pair_ry}

# New amplitude of a diagonal gate where it acts.
PHASES = {
    "z": lambda v: (-v[0], -v[1]),
    "s": lambda v: (0.0 * v[0] - v[1], 0.0 * v[1] + v[0]),
    "sdg": lambda v: (0.0 * v[0] + v[1], 0.0 * v[1] - v[0]),
    "t": lambda v: (K_T * v[0] - K_T * v[1], K_T * v[1] + K_T * v[0]),
    "tdg": lambda v: (K_T * v[0] + K_T * v[1], K_T * v[1] - K_T * v[0]),
}


def cos_sin(angle):
    if not math.isfinite(angle):
        return math.nan, math.nan  # math.sin refuses infinities; the result is NaN either way
    return math.cos(angle), math.sin(angle)


def times(c, s, v):
    """(c + s·i)·v."""
    return c * v[0] - s * v[1], c * v[1] + s * v[0]


def reference(name, old, n, ops, theta=0.0):
    """The amplitudes after the gate: checks first, then one ascending pass over every index."""
    new = list(old)
    size = len(old)

    def require(message, *qubits):
        if any(q >= n for q in qubits):
            raise IndexError(message)

    def exchange_where(select, partner):
        for i in range(size):
            if select(i):
                j = partner(i)
                new[i], new[j] = new[j], new[i]

    if GATES[name][0] == 1:
        (q,) = ops
        require("qubit index out of range", q)
        c, s = cos_sin(theta * 0.5)
        for i in range(size):
            if name == "x":
                new[i] = old[i ^ mask(q)]
            elif name == "rz":
                new[i] = times(c, s if bit(i, q) else -s, old[i])
            elif name in PHASES:
                if bit(i, q):
                    new[i] = PHASES[name](old[i])
            elif not bit(i, q):
                j = i | mask(q)
                new[i], new[j] = PAIRS[name](old[i], old[j], c, s)
    elif name == "cx":
        require("control/target index out of range", *ops)
        ctl, tgt = ops
        exchange_where(lambda i: bit(i, ctl) and not bit(i, tgt), lambda i: i | mask(tgt))
    elif name == "swap":
        require("swap index out of range", *ops)
        q1, q2 = ops
        exchange_where(lambda i: bit(i, q1) and not bit(i, q2), lambda i: i ^ (mask(q1) | mask(q2)))
    elif name == "ccx":
        require("index out of range", *ops)
        k, t = mask(ops[0]) | mask(ops[1]), mask(ops[2])
        exchange_where(lambda i: (k ^ t) & i == k, lambda i: i ^ t)
    elif name == "cswap":
        require("qubit index out of range", *ops)
        ctl, t1, t2 = ops
        exchange_where(lambda i: bit(i, ctl) and bit(i, t1) and not bit(i, t2), lambda i: i ^ (mask(t1) | mask(t2)))
    elif name == "cy":
        ctl, tgt = ops
        if ctl < n:
            require("control/target index out of range", tgt)
        for i in range(size):
            if bit(i, ctl) and not bit(i, tgt):
                j = i | mask(tgt)
                new[i], new[j] = pair_y(old[i], old[j], 0.0, 0.0)
    else:  # cz, cp: unchecked, act where both bits are 1
        ctl, tgt = ops
        c, s = cos_sin(theta)
        for i in range(size):
            if bit(i, ctl) and bit(i, tgt):
                new[i] = (-old[i][0], -old[i][1]) if name == "cz" else times(c, s, old[i])
    return new


# ---- states and comparison ----------------------------------------------------------------

def prepare(kind, n, seed):
    """A state vector on n qubits. "rotations": generic values from random rotations and cx.
    "zeros": real or imaginary rotations below the top qubit, then phase flips and exchanges,
    leaving zeros of both signs in many parts. "nan": "zeros", then NaN amplitudes where qubits
    0 and n - 1 are both 1 (cp by an infinite angle)."""
    rng = random.Random(seed)
    sv = StateVecPy(n, seed=0)
    if kind == "rotations":
        for _ in range(4 * n):
            q = rng.randrange(n)
            getattr(sv, rng.choice(["rx", "ry", "rz"]))(q, rng.uniform(-math.pi, math.pi))
            if n > 1:
                sv.cx(q, (q + 1 + rng.randrange(n - 1)) % n)
        return sv
    for q in range(max(1, n - 1)):
        getattr(sv, rng.choice(["rx", "ry"]))(q, rng.uniform(-math.pi, math.pi))
    for _ in range(3 * n):
        q = rng.randrange(n)
        getattr(sv, rng.choice(["x", "y", "z", "s", "sdg"]))(q)
        if n > 1:
            getattr(sv, rng.choice(["cz", "cy"]))(q, (q + 1 + rng.randrange(n - 1)) % n)
    if kind == "nan":
        sv.cp(0, n - 1, math.inf)
    return sv


def read(sv):
    return [sv.amplitude(i) for i in range(sv.length())]


def pattern(amps, loose_nan=False):
    """Bit patterns of all parts; with loose_nan every NaN counts as the same value."""
    def one(x):
        return "nan" if loose_nan and math.isnan(x) else struct.pack("<d", x).hex()
    return [(one(re), one(im)) for re, im in amps]


def outcome(call):
    try:
        call()
        return None
    except IndexError as e:
        return str(e)


def operand_tuples(name, n):
    pool = list(range(n))
    if name in UNCHECKED:
        pool += [n, 63, 64, TOP]
    return list(itertools.product(pool, repeat=GATES[name][0]))


# ---- tests ---------------------------------------------------------------------------------

ANGLES = [0.3, -2.9, math.pi, 0.0, -0.0, 1e300]


@pytest.mark.parametrize("kind", ["rotations", "zeros", "nan"])
@pytest.mark.parametrize("name", list(GATES))
def test_gate_matches_reference(name, kind):
    """Every operand combination on 1 and 3 qubits, including repeated operands and, for the
    unchecked gates, operands at and beyond n_qubits and 64."""
    angles = ANGLES + [math.inf, math.nan] if GATES[name][1] else [None]
    failures = []
    for n, seed in ((1, 1), (1, 2), (3, 1), (3, 2)):
        start = read(prepare(kind, n, seed))
        for ops in operand_tuples(name, n):
            for theta in angles:
                args = ops if theta is None else ops + (theta,)
                sv = prepare(kind, n, seed)
                got_error = outcome(lambda: getattr(sv, name)(*args))
                try:
                    expected, want_error = reference(name, start, n, ops, 0.0 if theta is None else theta), None
                except IndexError as e:
                    expected, want_error = start, str(e)
                loose = theta is not None and not math.isfinite(theta)
                if got_error != want_error:
                    failures.append(f"{name}{args} on {n} qubits: error {got_error!r}, wanted {want_error!r}")
                elif pattern(read(sv), loose) != pattern(expected, loose):
                    failures.append(f"{name}{args} on {n} qubits ({kind} state {seed}): amplitudes differ")
    assert not failures, "\n".join(failures[:10])


def amp(re, im=0.0):
    return (re, im)


# (qubits, gate calls, {index: expected amplitude}); the other amplitudes are checked to be +0.0.
KNOWN_VALUES = [
    (1, [("h", 0)], {0: amp(0.7071067811865475), 1: amp(0.7071067811865475)}),
    (1, [("h", 0), ("h", 0)], {0: amp(0.9999999999999998)}),
    (1, [("x", 0), ("t", 0)], {1: amp(0.7071067811865476, 0.7071067811865476)}),
    (1, [("y", 0)], {0: amp(0.0, -0.0), 1: amp(0.0, 1.0)}),
    (1, [("z", 0)], {0: amp(1.0), 1: amp(-0.0, -0.0)}),
    (1, [("sx", 0)], {0: amp(0.5, 0.5), 1: amp(0.5, -0.5)}),
    (1, [("sx", 0), ("sxdg", 0)], {0: amp(1.0)}),
    (1, [("rx", 0, math.pi)], {0: amp(6.123233995736766e-17), 1: amp(0.0, -1.0)}),
    (1, [("rz", 0, 0.8)], {0: amp(math.cos(0.4), -math.sin(0.4))}),
    (3, [("x", 1)], {2: amp(1.0)}),
    (2, [("x", 0), ("cx", 0, 1)], {3: amp(1.0)}),
    (2, [("x", 0), ("swap", 0, 1)], {2: amp(1.0)}),
    (2, [("x", 0), ("cx", 1, 0)], {1: amp(1.0)}),
    (2, [("x", 0), ("cy", 0, 1)], {3: amp(0.0, 1.0), 1: amp(0.0, -0.0)}),
    (3, [("x", 0), ("x", 1), ("ccx", 0, 1, 2)], {7: amp(1.0)}),
    (3, [("x", 0), ("x", 1), ("cswap", 0, 1, 2)], {5: amp(1.0)}),
    (3, [("x", 0), ("x", 1), ("cz", 0, 1)], {3: amp(-1.0, -0.0), 7: amp(-0.0, -0.0)}),
    (3, [("x", 0), ("x", 1), ("cp", 0, 1, math.pi)], {3: amp(-1.0, 1.2246467991473532e-16), 7: amp(-0.0, 0.0)}),
]


@pytest.mark.parametrize("n, calls, values", KNOWN_VALUES, ids=lambda v: repr(v) if isinstance(v, list) else None)
def test_known_values(n, calls, values):
    sv = StateVecPy(n, seed=0)
    for name, *args in calls:
        assert getattr(sv, name)(*args) is None
    expected = [values.get(i, amp(0.0)) for i in range(2**n)]
    assert pattern(read(sv)) == pattern(expected)


# Textbook identities, which say nothing of how a gate computes: a gate and its inverse give any
# state back, and gates map basis states to known multiples of basis states. Exact where the
# arithmetic is (multiples of i exchange and negate parts), within a few roundings where it is not.
INVERSES = [pytest.param(gate, inverse, exact, id=f"{gate}.{inverse}")
            for gate, inverse, exact in [("s", "sdg", True), ("sdg", "s", True), ("t", "tdg", False),
                                         ("tdg", "t", False), ("sx", "sxdg", False), ("sxdg", "sx", False)]]


@pytest.mark.parametrize("gate, inverse, exact", INVERSES)
@pytest.mark.parametrize("q", [0, 2])
def test_gate_then_inverse_is_identity(gate, inverse, exact, q):
    sv = prepare("rotations", 3, 1)
    before = [complex(*a) for a in read(sv)]
    getattr(sv, gate)(q)
    assert [complex(*a) for a in read(sv)] != before
    getattr(sv, inverse)(q)
    after = [complex(*a) for a in read(sv)]
    if exact:
        assert after == before
    else:
        assert max(abs(a - b) for a, b in zip(after, before)) < 1e-15


# (gate calls on one qubit from |0>, expected amplitudes of |0> and |1>, exact)
BASIS_MAPS = [
    pytest.param([("x", 0), ("sdg", 0)], (0, -1j), True, id="sdg|1>=-i|1>"),
    pytest.param([("ry", 0, math.pi)], (0, 1), False, id="ry(pi)|0>=|1>"),
    pytest.param([("rx", 0, math.pi)], (0, -1j), False, id="rx(pi)|0>=-i|1>"),
]


@pytest.mark.parametrize("calls, expected, exact", BASIS_MAPS)
def test_gate_maps_basis_state(calls, expected, exact):
    sv = StateVecPy(1, seed=0)
    for name, *args in calls:
        getattr(sv, name)(*args)
    got = [complex(*a) for a in read(sv)]
    if exact:
        assert got == list(expected)
    else:
        assert max(abs(a - b) for a, b in zip(got, expected)) < 1e-15


# Repeated operands: each call acts as its twin (None: changes nothing).
SAME_AS = [
    (("ccx", 0, 0, 2), ("cx", 0, 2)),
    (("cswap", 0, 0, 2), ("swap", 0, 2)),
    (("cswap", 2, 2, 1), ("swap", 2, 1)),
    (("cz", 1, 1), ("z", 1)),
    (("cx", 1, 1), None),
    (("swap", 2, 2), None),
    (("cy", 0, 0), None),
    (("ccx", 0, 1, 1), None),
    (("ccx", 2, 2, 2), None),
    (("cswap", 0, 1, 1), None),
    (("cswap", 0, 1, 0), None),
    (("cz", 0, 3), None),
    (("cp", 3, 0, 1.0), None),
    (("cy", 3, 0), None),
    (("cy", TOP, TOP), None),
    (("cz", 64, 64), None),
]


@pytest.mark.parametrize("call, twin", SAME_AS, ids=lambda v: repr(v))
def test_repeated_and_unchecked_operands(call, twin):
    a, b = prepare("rotations", 3, 1), prepare("rotations", 3, 1)
    before = pattern(read(a))
    getattr(a, call[0])(*call[1:])
    if twin is not None:
        getattr(b, twin[0])(*twin[1:])
        assert pattern(read(a)) != before
    assert pattern(read(a)) == pattern(read(b))


# (call on 3 qubits, exact IndexError message)
ERRORS = [
    *[((name, 3) + ((0.5,) if GATES[name][1] else ()), "qubit index out of range")
      for name, (arity, _) in GATES.items() if arity == 1],
    (("x", TOP), "qubit index out of range"),
    (("rz", 64, 0.5), "qubit index out of range"),
    (("cx", 0, 3), "control/target index out of range"),
    (("cx", 3, 0), "control/target index out of range"),
    (("cy", 0, 3), "control/target index out of range"),
    (("cy", 2, TOP), "control/target index out of range"),
    (("swap", 3, 0), "swap index out of range"),
    (("swap", 0, 64), "swap index out of range"),
    (("ccx", 0, 1, 3), "index out of range"),
    (("ccx", 3, 0, 1), "index out of range"),
    (("ccx", 0, TOP, 1), "index out of range"),
    (("cswap", 3, 0, 1), "qubit index out of range"),
    (("cswap", 0, 1, 3), "qubit index out of range"),
    (("cswap", 0, 64, 1), "qubit index out of range"),
]


@pytest.mark.parametrize("call, message", ERRORS, ids=lambda v: repr(v))
def test_out_of_range_operand_changes_nothing(call, message):
    sv = prepare("nan", 3, 1)
    before = pattern(read(sv))
    with pytest.raises(IndexError) as info:
        getattr(sv, call[0])(*call[1:])
    assert str(info.value) == message
    assert pattern(read(sv)) == before


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss in KiB is Linux's convention")
def test_gates_work_in_place_on_a_large_state():
    """A 26-qubit state is 1 GiB. Gates that built the new amplitudes in a second array would push
    the peak resident size to two states; in place it stays near one."""
    code = textwrap.dedent("""
        import resource
        from simulator_statevector import StateVecPy
        sv = StateVecPy(26, seed=0)
        sv.h(0); sv.y(25); sv.sx(3); sv.rx(12, 0.4); sv.cy(25, 0)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    peak_kib, state_kib = int(run.stdout), 16 * 2**26 // 1024
    assert 0.9 * state_kib < peak_kib < 1.3 * state_kib
