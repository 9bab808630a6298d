"""Successful calls leave nothing behind: no reference to the types, the objects or the arguments,
no Python memory block, and no memory of a large state once it is dropped.

Failing calls are covered in test_protocol.py. Counts use at least 2 qubits and more than 256
shots per outcome: one-character strings and small ints are shared objects, whose leaks would
allocate nothing."""
import gc
import sys

import pytest

import simulator_statevector as m
from simulator_statevector import QuantumCircuit, StateVecPy

THETA = 0.375
SHOTS = 4000
SEED = 2**40

# Operands on 3 qubits for every gate, in parameter order.
GATE_ARGS = {
    **{name: (1,) for name in ("x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg")},
    **{name: (2, THETA) for name in ("rx", "ry", "rz")},
    **{name: (0, 2) for name in ("cx", "swap", "cy", "cz")},
    "ccx": (0, 1, 2), "cswap": (2, 0, 1), "cp": (1, 2, THETA),
}
NATIVE_ARGS = {"h_cpp": (0,), "x_cpp": (2,), "cx_cpp": (0, 1), "ccx_cpp": (0, 1, 2), "cswap_cpp": (1, 0, 2)}

# (name, call(sv, qc, recorder)): sv is a 3-qubit state in superposition, qc a circuit that
# spreads the weight over 4 outcomes, recorder a circuit that only records.
CALLS = [
    *[(f"StateVecPy.{g}", lambda sv, qc, rec, g=g: getattr(sv, g)(*GATE_ARGS[g])) for g in GATE_ARGS],
    *[(f"StateVecPy.{k}", lambda sv, qc, rec, k=k: getattr(sv, k)(*NATIVE_ARGS[k])) for k in NATIVE_ARGS],
    ("StateVecPy.amplitude", lambda sv, qc, rec: sv.amplitude(5)),
    ("StateVecPy.amplitudes", lambda sv, qc, rec: sv.amplitudes()),
    ("StateVecPy.statevector", lambda sv, qc, rec: sv.statevector()),
    ("StateVecPy.length", lambda sv, qc, rec: sv.length()),
    ("StateVecPy.check_qubit", lambda sv, qc, rec: sv.check_qubit(2)),
    ("StateVecPy.n_qubits", lambda sv, qc, rec: sv.n_qubits),
    ("StateVecPy.measure_counts", lambda sv, qc, rec: sv.measure_counts(SHOTS, seed=SEED)),
    ("StateVecPy.measure_counts unseeded", lambda sv, qc, rec: sv.measure_counts(SHOTS)),
    *[(f"QuantumCircuit.{g}", lambda sv, qc, rec, g=g: getattr(rec, g)(*GATE_ARGS[g])) for g in GATE_ARGS],
    ("QuantumCircuit.run", lambda sv, qc, rec: qc.run(SHOTS, seed=SEED)),
    ("QuantumCircuit.statevector", lambda sv, qc, rec: qc.statevector()),
    ("QuantumCircuit.apply_gates", lambda sv, qc, rec: qc.apply_gates(sv)),
    ("StateVecPy()", lambda sv, qc, rec: StateVecPy(3, seed=SEED)),
    ("StateVecPy() from entropy", lambda sv, qc, rec: StateVecPy(3)),
    ("QuantumCircuit()", lambda sv, qc, rec: QuantumCircuit(3)),
    ("QuantumCircuit() with a gate", lambda sv, qc, rec: QuantumCircuit(3).h(0)),
]

REPEATS = 300


def test_every_method_is_covered():
    listed = {name.split(".")[1].split()[0] for name, _ in CALLS if "." in name}
    public = {name for cls in (StateVecPy, QuantumCircuit) for name in dir(cls) if not name.startswith("_")}
    assert public <= listed


@pytest.mark.parametrize("name, call", CALLS, ids=[name for name, _ in CALLS])
def test_successful_calls_keep_references_and_blocks(name, call):
    sv = StateVecPy(3, seed=1)
    sv.h(0)
    sv.h(2)
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.h(1)
    rec = QuantumCircuit(3)
    watched = [StateVecPy, QuantumCircuit, m, sv, qc, rec, THETA, SHOTS, SEED]
    call(sv, qc, rec)  # first use: NumPy's import and other one-time caches
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    for _ in range(REPEATS):
        call(sv, qc, rec)
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    assert [sys.getrefcount(o) for o in watched] == refs, name
    assert grown < REPEATS // 10, f"{name}: {grown} more memory blocks after {REPEATS} calls"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_memory_of_dropped_large_states_is_returned(python):
    # Each step makes and drops 64 MiB (22 qubits) or more: its own state, touched by a gate, or
    # the temporary state of a circuit, an array, sampling tables. Eight steps that kept their
    # memory would add 512 MiB of resident and mapped memory; the bound leaves room for
    # allocator caches.
    result = python("""
        import simulator_statevector as m

        def status(field):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith(field + ":")) // 1024

        n = 22
        sv = m.StateVecPy(n, seed=1)
        sv.h(0)
        qc = m.QuantumCircuit(n)
        qc.h(n - 1)
        steps = {
            "untouched state": lambda: m.StateVecPy(n, seed=1),
            "touched state": lambda: m.StateVecPy(n, seed=1).h(0),
            "state from entropy": lambda: m.StateVecPy(n).x(n - 1),
            "amplitudes": sv.amplitudes,
            "measure_counts": lambda: sv.measure_counts(10**5, seed=1),
            "run": lambda: qc.run(10**5, seed=1),
            "circuit statevector": qc.statevector,
        }
        for name, step in steps.items():
            step()
            before = status("VmRSS"), status("VmSize")
            for _ in range(8):
                step()
            print(f"{name}: {status('VmRSS') - before[0]} {status('VmSize') - before[1]}")
    """)
    assert result.returncode == 0, result.stderr
    for line in result.stdout.splitlines():
        name, grown = line.split(": ")
        resident_mib, mapped_mib = map(int, grown.split())
        assert resident_mib < 48 and mapped_mib < 48, f"{name}: {resident_mib} MiB resident, {mapped_mib} MiB mapped"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_mapped_arrays_return_their_address_space(python):
    # From 2 MiB a circuit's state is an array in pages of the module's own mapping. Made and
    # freed 4000 times (without gates: the pages are mapped, not written), it must give back all
    # of its address space: a page kept each time would be 16 MiB.
    result = python("""
        import simulator_statevector as m

        def mapped_kib():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))

        qc = m.QuantumCircuit(17)
        qc.statevector()
        before = mapped_kib()
        for _ in range(4000):
            qc.statevector()
        print(mapped_kib() - before)
    """)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 2048
