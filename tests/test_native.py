"""The _cpp methods: the separately compiled in-place kernels, beside the engine gates of the same name."""
import itertools
import math
import random
import struct

import pytest

from simulator_statevector import StateVecPy

N = 3  # qubits for the operand sweeps: every ordered choice of operands, repeats included


def bits(sv):
    """Every amplitude as its two binary64 bit patterns, so signed zeros and NaN payloads count."""
    return [struct.pack("<dd", *sv.amplitude(i)) for i in range(sv.length())]


def prepared(seed, n=N):
    """A state made by engine gates whose amplitudes are all different (so any misplaced exchange
    shows), of both signs, and none NaN."""
    rng = random.Random(seed)
    sv = StateVecPy(n, seed=0)
    for _ in range(12):
        q = rng.randrange(n)
        getattr(sv, rng.choice(["rx", "ry", "rz"]))(q, rng.uniform(-7, 7))
        getattr(sv, rng.choice(["y", "z", "t", "sx", "h"]))(rng.randrange(n))
        c, t = rng.sample(range(n), 2)
        sv.cp(c, t, rng.uniform(-7, 7))
    amps = [sv.amplitude(i) for i in range(sv.length())]
    assert len(set(amps)) == len(amps) and not any(math.isnan(x) for a in amps for x in a)
    return sv


def permutation(method, args, n=N):
    """Where `method` sends each basis state, found by preparing it with x_cpp: [image of 0, image of 1, ...]."""
    images = []
    for b in range(2**n):
        sv = StateVecPy(n, seed=0)
        for q in range(n):
            if b >> q & 1:
                sv.x_cpp(q)
        getattr(sv, method)(*args)
        amps = [sv.amplitude(i) for i in range(2**n)]
        moved = [i for i, a in enumerate(amps) if a != (0.0, 0.0)]
        assert len(moved) == 1 and amps[moved[0]] == (1.0, 0.0), (method, args, b, amps)
        images.append(moved[0])
    return images


def swapped(a, b, n=N):
    """The permutation of an uncontrolled swap of qubits a and b."""
    def image(i):
        if (i >> a & 1) != (i >> b & 1):
            i ^= (1 << a) | (1 << b)
        return i
    return [image(i) for i in range(2**n)]


IDENTITY = list(range(2**N))


@pytest.mark.parametrize("method", ["h_cpp", "h"])
def test_hadamard_twice_on_one_qubit(method):
    # The factor is the binary64 quotient 1.0 / sqrt(2.0): 0x3FE6A09E667F3BCC, so two Hadamards
    # on |0> leave 0.9999999999999998, not 1.0.
    sv = StateVecPy(1, seed=0)
    getattr(sv, method)(0)
    assert bits(sv) == [struct.pack("<dd", 0.7071067811865475, 0.0)] * 2
    assert struct.pack("<d", sv.amplitude(0)[0]) == bytes.fromhex("cc3b7f669ea0e63f")
    getattr(sv, method)(0)
    assert bits(sv) == [struct.pack("<dd", 0.9999999999999998, 0.0), struct.pack("<dd", 0.0, 0.0)]


BAD_INDEX = [
    ("h_cpp", (3,)),
    ("x_cpp", (2**64 - 1,)),
    ("cx_cpp", (0, 3)),
    ("cx_cpp", (3, 0)),
    ("cx_cpp", (3, 3)),
    ("ccx_cpp", (0, 1, 3)),
    ("ccx_cpp", (0, 3, 1)),
    ("ccx_cpp", (3, 0, 1)),
    ("cswap_cpp", (0, 1, 3)),
    ("cswap_cpp", (0, 3, 1)),
    ("cswap_cpp", (3, 0, 1)),
    ("cswap_cpp", (0, 2**64 - 1, 2**64 - 1)),
]


@pytest.mark.parametrize("method, args", BAD_INDEX)
def test_bad_index_raises_and_changes_nothing(method, args):
    sv = StateVecPy(N, seed=0)
    sv.x_cpp(1)
    sv.h_cpp(0)
    sv.h_cpp(2)
    before = bits(sv)
    with pytest.raises(IndexError) as info:
        getattr(sv, method)(*args)
    assert str(info.value) == "qubit index out of range"
    assert bits(sv) == before


# Where the two sets differ only in wording: one message for every _cpp method.
@pytest.mark.parametrize("call, message", [
    (lambda sv: sv.cx_cpp(0, 2), "qubit index out of range"),
    (lambda sv: sv.cx(0, 2), "control/target index out of range"),
    (lambda sv: sv.ccx_cpp(0, 1, 2), "qubit index out of range"),
    (lambda sv: sv.ccx(0, 1, 2), "index out of range"),
], ids=["cx_cpp", "cx", "ccx_cpp", "ccx"])
def test_messages_of_the_two_sets(call, message):
    sv = StateVecPy(2, seed=0)
    with pytest.raises(IndexError) as info:
        call(sv)
    assert str(info.value) == message
    assert bits(sv) == [struct.pack("<dd", 1.0, 0.0)] + [struct.pack("<dd", 0.0, 0.0)] * 3


def twin_calls():
    """(native, engine, operands) for which both sets give the same amplitudes, bit for bit:
    every operand choice on N qubits except a cswap whose control is one of two different targets."""
    for q in range(N):
        yield "h_cpp", "h", (q,)
        yield "x_cpp", "x", (q,)
    for ops in itertools.product(range(N), repeat=2):
        yield "cx_cpp", "cx", ops
    for c, t1, t2 in itertools.product(range(N), repeat=3):
        yield "ccx_cpp", "ccx", (c, t1, t2)
        if c not in (t1, t2) or t1 == t2:
            yield "cswap_cpp", "cswap", (c, t1, t2)


@pytest.mark.parametrize("native, engine, ops", list(twin_calls()))
def test_native_matches_engine(native, engine, ops):
    a, b = prepared(seed=f"{native}{ops}"), prepared(seed=f"{native}{ops}")
    getattr(a, native)(*ops)
    getattr(b, engine)(*ops)
    assert bits(a) == bits(b), f"{native}{ops}"


@pytest.mark.parametrize("q", range(N))
def test_x_cpp_undone_by_x(q):
    sv = prepared(seed=q)
    before = bits(sv)
    sv.x_cpp(q)
    assert bits(sv) != before
    sv.x(q)
    assert bits(sv) == before


@pytest.mark.parametrize("method, args", [
    ("cx_cpp", (0, 0)), ("cx_cpp", (2, 2)),
    ("ccx_cpp", (0, 1, 0)), ("ccx_cpp", (0, 1, 1)), ("ccx_cpp", (2, 2, 2)),
    ("cswap_cpp", (0, 1, 1)), ("cswap_cpp", (2, 0, 0)), ("cswap_cpp", (1, 1, 1)),
])
def test_repeated_operands_change_nothing(method, args):
    assert permutation(method, args) == IDENTITY


@pytest.mark.parametrize("c, t", [(c, t) for c in range(N) for t in range(N) if c != t])
def test_ccx_cpp_with_equal_controls_is_cx_cpp(c, t):
    assert permutation("ccx_cpp", (c, c, t)) == permutation("cx_cpp", (c, t))


def cswap_control_is_target():
    """Every (method, operands, expected permutation) of a cswap whose control is one of two different targets.
    The native kernel swaps exactly when the control is the lower of the two qubits, wherever it stands;
    the engine swaps exactly when the control stands first among the targets."""
    for c, other in itertools.permutations(range(N), 2):
        for ops, engine_swaps in (((c, c, other), True), ((c, other, c), False)):
            native_swaps = c < other
            yield "cswap_cpp", ops, swapped(c, other) if native_swaps else IDENTITY
            yield "cswap", ops, swapped(c, other) if engine_swaps else IDENTITY


@pytest.mark.parametrize("method, ops, expected", list(cswap_control_is_target()))
def test_cswap_with_control_as_target(method, ops, expected):
    assert permutation(method, ops) == expected
