"""Worker threads on request: SIMULATOR_STATEVECTOR_THREADS. Every result is the same bits for any
thread count, on states below and above the sizes from which work is shared out; no thread is
started unless asked for; a malformed setting is refused before anything changes."""
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import simulator_statevector as m
from test_limits import PROMPT, interrupt

SETTING = "SIMULATOR_STATEVECTOR_THREADS"
COUNTS = ["1", "2", "3", "4", "7"]
ONE = ["x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg"]
# 12 qubits: below every threshold; 17: two workers for the replay, none for gates; 20: up to seven
# for the replay and shots, two for gates.
SIZES = [12, 17, 20]


@pytest.fixture
def setting(monkeypatch):
    """Sets the thread count for the calls that follow."""
    def put(value):
        if value is None:
            monkeypatch.delenv(SETTING, raising=False)
        else:
            monkeypatch.setenv(SETTING, value)
    return put


def for_each_count(setting, make):
    """make() under every thread count; all results must equal the one-thread result."""
    results = []
    for count in COUNTS:
        setting(count)
        results.append(make())
    setting(None)
    for count, result in zip(COUNTS[1:], results[1:]):
        assert result == results[0], f"{count} threads differ from one"
    return results[0]


def random_gates(n, count, rng):
    """Gates of all twenty kinds with random operands, some repeated and some out of range where the
    gate accepts them (cz and cp select nothing then; cy with an out-of-range control too)."""
    gates = []
    for _ in range(count):
        a, b, c = rng.sample(range(n), 3)
        kind = rng.randrange(8)
        if kind == 0:
            gates.append((rng.choice(ONE), (a,)))
        elif kind == 1:
            gates.append((rng.choice(["rx", "ry", "rz"]), (a, rng.uniform(-4, 4))))
        elif kind == 2:
            gates.append((rng.choice(["cx", "swap", "cy", "cz"]), (a, b)))
        elif kind == 3:
            gates.append((rng.choice(["ccx", "cswap"]), (a, b, c)))
        elif kind == 4:
            gates.append(("cp", (a, b, rng.uniform(-4, 4))))
        elif kind == 5:  # repeated operands
            gates.append((rng.choice(["cx", "swap", "cz"]), (a, a)))
        elif kind == 6:
            gates.append((rng.choice(["ccx", "cswap"]), (a, a, b)))
        else:  # out of range where accepted
            gates.append(rng.choice([("cz", (a, n + 3)), ("cp", (n + 1, a, 0.5)), ("cy", (n + 2, a))]))
    return gates


def apply(target, gates):
    for name, args in gates:
        getattr(target, name)(*args)
    return target


def spread_state(n, seed=1):
    """A state with every amplitude different, so that a misplaced amplitude shows."""
    sv = m.StateVecPy(n, seed=seed)
    for q in range(n):
        sv.h(q)
    apply(sv, random_gates(n, 30, random.Random(seed)))
    return sv


@pytest.mark.parametrize("n", SIZES)
def test_replay_and_gate_by_gate_give_the_same_bits_on_any_thread_count(setting, n):
    gates = random_gates(n, 120, random.Random(n))
    circuit = apply(m.QuantumCircuit(n), [("h", (q,)) for q in range(n)] + gates)

    def replayed():
        return circuit.statevector().tobytes()

    def gate_by_gate():
        sv = m.StateVecPy(n, seed=0)
        apply(sv, [("h", (q,)) for q in range(n)] + gates)
        return sv.amplitudes().tobytes()

    replay = for_each_count(setting, replayed)
    assert for_each_count(setting, gate_by_gate) == replay


@pytest.mark.parametrize("n", [12, 21])  # 21 qubits: up to four workers per gate
def test_every_gate_and_native_kernel_on_every_qubit_class(setting, n):
    top, mid = n - 1, n // 2
    calls = [(name, (q,)) for name in ONE + ["h_cpp", "x_cpp"] for q in (0, 1, 2, mid, top)]
    calls += [(name, (q, 0.7)) for name in ("rx", "ry", "rz") for q in (0, 2, top)]
    pairs = [(0, 1), (1, 2), (2, 3), (0, top), (top, 1), (mid, top)]
    calls += [(name, p) for name in ("cx", "swap", "cy", "cz", "cx_cpp") for p in pairs]
    calls += [("cp", p + (1.1,)) for p in pairs]
    triples = [(0, 1, 2), (top, 0, mid), (1, top, 3)]
    calls += [(name, t) for name in ("ccx", "cswap", "ccx_cpp", "cswap_cpp") for t in triples]

    def each_call():
        # One state through every call in turn; the state after each call, so that a difference
        # names the call that made it.
        sv = spread_state(n)
        out = []
        for name, args in calls:
            getattr(sv, name)(*args)
            out.append((name, args, hash(sv.amplitudes().tobytes())))
        return out

    for_each_count(setting, each_call)


@pytest.mark.parametrize("n, shots", [(12, 1000), (17, 200_000), (20, 150_000), (20, 3_000_000)])
def test_counts_are_the_same_on_any_thread_count(setting, n, shots):
    sv = spread_state(n)

    def counted():
        seeded = sv.measure_counts(shots, seed=11)
        following = sv.measure_counts(shots // 10 + 1)  # the generator moved on by exactly `shots` draws
        return seeded, following

    seeded, _ = for_each_count(setting, counted)
    assert sum(seeded.values()) == shots
    circuit = apply(m.QuantumCircuit(n), [("h", (q,)) for q in range(n)] + random_gates(n, 30, random.Random(1)))
    assert for_each_count(setting, lambda: circuit.run(shots, seed=5)) == circuit.run(shots, seed=5)


@pytest.mark.parametrize("value, threads", [(None, 1), ("", 1), ("1", 1), ("2", 2), ("04", 4), ("1024", 1024)])
def test_accepted_settings(setting, value, threads):
    # The result is the same for every count; a huge count runs with as many as the work allows.
    setting(value)
    assert np.array_equal(spread_state(17).amplitudes(), spread_state(17).amplitudes())


@pytest.mark.parametrize("value", ["0", "1025", "-2", " 2", "2 ", "two", "Auto", "1.5", "3\xe9", "9" * 40])
def test_a_malformed_setting_is_refused_before_anything_changes(setting, value):
    # Large enough for every call to share its work, so that every call reads the setting.
    sv = spread_state(21)
    before = sv.amplitudes()
    circuit = apply(m.QuantumCircuit(21), [("h", (0,)), ("cx", (0, 20))])
    setting(value)
    shown = value.encode("utf-8", "surrogateescape")
    for call in (lambda: sv.h(3), lambda: sv.x_cpp(2), lambda: circuit.apply_gates(sv), sv.amplitudes,
                 lambda: sv.measure_counts(10, seed=1), circuit.statevector, lambda: circuit.run(5, seed=1)):
        with pytest.raises(ValueError, match=SETTING) as raised:
            call()
        assert "1 to 1024 or 'auto'" in str(raised.value)
        if shown.isascii() and shown.decode().isprintable():
            assert f"'{value}'" in str(raised.value)
    setting(None)
    assert np.array_equal(sv.amplitudes(), before)
    # The generator was not touched either: the next unseeded draw is the one it would have been.
    fresh = spread_state(21)
    assert sv.measure_counts(50) == fresh.measure_counts(50)
    # Small calls never read the setting.
    setting(value)
    small = m.StateVecPy(3, seed=1)
    small.h(0)
    small.measure_counts(10)


def run_child(code, env_value=None, timeout=120):
    env = {k: v for k, v in os.environ.items() if k != SETTING}
    if env_value is not None:
        env[SETTING] = env_value
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                            timeout=timeout)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


THREADS_NOW = """
    def threads_now():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts threads in /proc/self/status")
@pytest.mark.parametrize("value, extra", [(None, 0), ("1", 0), ("3", 2), ("auto", None)])
def test_threads_start_only_when_asked_for(value, extra):
    before, after, later, processors = map(int, run_child(textwrap.dedent(THREADS_NOW) + textwrap.dedent("""
        import os
        import numpy  # its BLAS starts threads of its own on import
        import simulator_statevector as m
        before = threads_now()
        qc = m.QuantumCircuit(20)
        for q in range(20):
            qc.h(q)
        qc.run(200000, seed=1)
        sv = m.StateVecPy(20)
        sv.h(19)
        sv.amplitudes()
        after = threads_now()
        sv.h(3)
        print(before, after, threads_now(), len(os.sched_getaffinity(0)))
    """), value))
    assert after == later, "the pool is kept between calls"
    assert after - before == (min(processors, 1024) - 1 if extra is None else extra)


def test_a_forked_child_makes_its_own_workers():
    # The parent's pool exists when it forks; the child must neither wait for the parent's threads
    # nor deadlock on their locks, and gets the same bits.
    out = run_child("""
        import os, sys
        import simulator_statevector as m
        def state():
            qc = m.QuantumCircuit(18)
            for q in range(18):
                qc.h(q); qc.rx(q, 0.3 + q); qc.cx(q, (q + 5) % 18)
            return qc.statevector().tobytes()
        parent = state()
        pid = os.fork()
        if pid == 0:
            ok = state() == parent and m.StateVecPy(18, seed=1).measure_counts(100000, seed=2) is not None
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8)
    """, "2", timeout=60)
    assert out == ["0"]


@pytest.mark.parametrize("call", [
    "qc.apply_gates(sv)",
    "sv.measure_counts(2**62, seed=1)",
])
def test_ctrl_c_ends_threaded_work_promptly(monkeypatch, call):
    monkeypatch.setenv(SETTING, "2")
    elapsed, lines = interrupt(f"""
        sv = m.StateVecPy(20, seed=3)
        sv.h(0); sv.h(19)
        qc = m.QuantumCircuit(20)
        for i in range(200000):
            qc.h(i % 20); qc.cx(i % 20, (i + 7) % 20)
        {call}
    """, """
        norm = float((abs(sv.amplitudes()) ** 2).sum())
        print(abs(norm - 1) < 1e-9)
    """)
    assert elapsed < PROMPT
    assert lines == ["True"]


@pytest.mark.parametrize("angle", [float("nan"), float("inf")])
def test_invalid_weights_fail_alike_on_any_thread_count(setting, angle):
    # A NaN (or an infinity, which the gates turn into NaNs) in the middle of a large state.
    sv = spread_state(20)
    sv.rx(19, angle)

    def failure():
        with pytest.raises(ValueError) as raised:
            sv.measure_counts(300_000, seed=1)
        return str(raised.value)

    assert for_each_count(setting, failure) == "A weight is invalid in distribution"
