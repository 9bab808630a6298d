"""Measurement counts through Python: the seeded stream and how calls continue it, keys, errors, and
the memory that sampling the largest state takes."""
import math
import sys

import pytest

from simulator_statevector import QuantumCircuit, StateVecPy


def plus(seed=None):
    """One qubit in equal superposition: each shot shows one bit of its draw."""
    sv = StateVecPy(1, seed=seed)
    sv.h(0)
    return sv


def outcomes(seed, n):
    """The first n shots of the stream seeded by `seed` on `plus`, one at a time: the counts of
    k + 1 seeded shots differ from those of k shots only by shot k + 1."""
    sv = plus()
    shots, before = [], {}
    for k in range(1, n + 1):
        after = sv.measure_counts(k, seed=seed)
        shots.append(next(key for key in after if after[key] != before.get(key, 0)))
        before = after
    return shots


def tally(keys):
    counts = {}
    for key in keys:
        counts[key] = counts.get(key, 0) + 1
    return counts


def test_one_qubit_examples():
    assert plus(seed=42).measure_counts(12, seed=42) == {"1": 7, "0": 5}
    assert outcomes(42, 12) == list("111000110011")
    # Without a seed the first draw is discarded: the shots continue from the second one.
    assert plus(seed=42).measure_counts(12) == {"1": 6, "0": 6}
    qc = QuantumCircuit(1)
    qc.h(0)
    assert qc.run(12, seed=42) == {"1": 7, "0": 5}


@pytest.mark.parametrize("first_shots", [0, 1, 5, 31, 40])
def test_calls_continue_one_stream(first_shots):
    # A seeded call restarts the stream and takes one draw per shot; the next call without a seed
    # discards one draw and goes on from there, across refills of the generator.
    seed, later = 9, 40
    stream = outcomes(seed, first_shots + 1 + later)
    sv = plus(seed=123)
    assert sv.measure_counts(first_shots, seed=seed) == tally(stream[:first_shots])
    assert sv.measure_counts(later) == tally(stream[first_shots + 1:])
    # A state made with the seed starts at the same place as a seeded call, less the discard.
    assert plus(seed=seed).measure_counts(later) == tally(stream[1:later + 1])


def test_repeatable_with_a_seed_and_not_without():
    def spread():
        sv = StateVecPy(10)
        for q in range(10):
            sv.h(q)
        return sv

    sv = spread()
    assert sv.measure_counts(200, seed=5) == sv.measure_counts(200, seed=5)
    assert sv.measure_counts(200, seed=5) != sv.measure_counts(200, seed=6)
    assert spread().measure_counts(200) != spread().measure_counts(200)


@pytest.mark.parametrize("n, flips, key", [
    (1, [], "0"),
    (3, [], "000"),
    (3, [0], "001"),
    (3, [2], "100"),
    (2, [1], "10"),
    (12, [0, 11], "100000000001"),
])
def test_basis_state_takes_every_shot(n, flips, key):
    sv = StateVecPy(n, seed=1)
    for q in flips:
        sv.x(q)
    assert sv.measure_counts(10) == {key: 10}
    assert sv.measure_counts(10, seed=3) == {key: 10}


def test_counts_cover_the_outcomes_of_nonzero_probability():
    sv = StateVecPy(3, seed=2)
    sv.h(0)
    sv.h(2)  # qubit 1 stays 0
    before = sv.amplitudes().copy()
    counts = sv.measure_counts(4000)
    assert set(counts) == {"000", "001", "100", "101"}
    assert sum(counts.values()) == 4000
    assert all(900 < c < 1100 for c in counts.values())
    assert (sv.amplitudes() == before).all()  # no collapse


def test_frequencies_follow_the_weights():
    # ry(2 pi / 3) leaves weights 1/4 on "0" and 3/4 on "1".
    sv = StateVecPy(1, seed=0)
    sv.ry(0, 2 * math.pi / 3)
    counts = sv.measure_counts(8000, seed=4)
    assert abs(counts["1"] - 6000) < 200


def test_no_shots_gives_an_empty_dict():
    assert plus(seed=1).measure_counts(0) == {}
    assert plus().measure_counts(0, seed=1) == {}


@pytest.mark.parametrize("seed", [None, 3])
@pytest.mark.parametrize("shots", [0, 5])
def test_nan_amplitude(seed, shots):
    sv = StateVecPy(2, seed=1)
    sv.h(1)
    sv.rx(0, float("nan"))
    with pytest.raises(ValueError, match="^A weight is invalid in distribution$"):
        sv.measure_counts(shots, seed=seed)
    qc = QuantumCircuit(2)
    qc.rx(1, float("nan"))
    with pytest.raises(ValueError, match="^A weight is invalid in distribution$"):
        qc.run(shots, seed=seed)


@pytest.mark.parametrize("seed", [None, 3])
@pytest.mark.parametrize("shots", [0, 1000])
@pytest.mark.parametrize("n, gates, first_nan", [
    (2, [("cp", 0, 1, math.inf)], 3),
    (2, [("cp", 0, 1, math.inf), ("x", 0)], 2),
    (2, [("cp", 0, 1, math.inf), ("x", 1)], 1),
    (10, [("cp", 3, 8, math.inf)], 264),
])
def test_nan_weight_after_index_0(n, gates, first_nan, seed, shots):
    # Equal weights, then NaN amplitudes where cp by an infinite angle acts (qubits c and t both 1),
    # moved by x; every weight before the first NaN is valid.
    sv, qc = StateVecPy(n, seed=1), QuantumCircuit(n)
    for name, *args in [("h", q) for q in range(n)] + gates:
        getattr(sv, name)(*args)
        getattr(qc, name)(*args)
    nan = [i for i in range(2**n) if math.isnan(abs(complex(*sv.amplitude(i))))]
    assert nan[0] == first_nan
    with pytest.raises(ValueError, match="^A weight is invalid in distribution$"):
        sv.measure_counts(shots, seed=seed)
    with pytest.raises(ValueError, match="^A weight is invalid in distribution$"):
        qc.run(shots, seed=seed)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"shots": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"shots": 2**64}, OverflowError, "int too big to convert"),
    ({"shots": 1.5}, TypeError, "argument 'shots': 'float' object cannot be interpreted as an integer"),
    ({"shots": None}, TypeError, "argument 'shots': 'NoneType' object cannot be interpreted as an integer"),
    ({"shots": 1, "seed": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"shots": 1, "seed": 2**64}, OverflowError, "int too big to convert"),
    ({"shots": 1, "seed": "7"}, TypeError, "argument 'seed': 'str' object cannot be interpreted as an integer"),
])
def test_bad_arguments(kwargs, error, message):
    sv = StateVecPy(1, seed=0)
    qc = QuantumCircuit(1)
    for call in (sv.measure_counts, qc.run):
        with pytest.raises(error) as info:
            call(**kwargs)
        assert str(info.value) == message


def test_extreme_arguments_are_accepted():
    sv = plus(seed=0)
    assert sum(sv.measure_counts(shots=3, seed=2**64 - 1).values()) == 3
    assert sum(sv.measure_counts(True, seed=None).values()) == 1


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss in KiB is Linux's convention")
def test_largest_state_is_sampled_without_a_second_copy(python):
    # 30 qubits take 16 GiB once written. A fresh state's pages are untouched until read (they map
    # the zero page), so the peak shows only what sampling adds: a table of cumulative sums as
    # long as the state (8 GiB) would push it far beyond this bound.
    result = python("""
        import resource
        from simulator_statevector import QuantumCircuit, StateVecPy
        try:
            print(StateVecPy(30, seed=1).measure_counts(10, seed=3))
            print(QuantumCircuit(30).run(10, seed=3))
        except MemoryError as e:
            raise SystemExit(f"MemoryError: {e}")
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    """)
    if result.stderr.startswith("MemoryError"):
        pytest.skip(f"30 qubits need 16 GiB that this machine cannot give now: {result.stderr.strip()}")
    assert result.returncode == 0, result.stderr
    measured, ran, peak_kib = result.stdout.splitlines()
    assert measured == ran == str({"0" * 30: 10})
    assert int(peak_kib) < 512 * 1024
