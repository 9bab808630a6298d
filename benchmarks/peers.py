"""Times our module next to the peer simulators installed here (Qulacs, Qiskit Aer, qsimcirq,
PennyLane Lightning) on the same work, one thread each (or N each with --threads N), and reports
every figure as a ratio to ours.

Work: one gate call at 5 qubits (h(0)); every gate kind on low, middle and top qubits at 12, 20 and
24 qubits; statevector() of two families of random 200-gate circuits at 12, 20 and 24 qubits (the
project's benchmark circuit, which draws five classes of kind in turn, and one whose every gate is a
kind drawn uniformly from the twenty, so that about two thirds act on one qubit); 10^6 shots from a uniform superposition of 20 qubits. Before timing, the peers' final states
of the benchmark circuit at 12 qubits and of every gate case are compared with ours (up to a global
phase), so every ratio compares the same work. The simulators take turns within every round, so a
slow spell of the shared machine falls on all of them alike; figures are medians over the rounds.

Writes PREFIX.json (every figure with the machine and the date) and PREFIX.png (ratios, log scale)
and prints a Markdown table of ratios to our time. Install the peers with pip install ".[bench]".

Per-gate figures exist for the simulators that apply one gate per call: ours, Qulacs, PennyLane
Lightning and Qiskit Aer through its AerState, whose figures include the flush() that applies each
queued gate. qsimcirq only simulates whole circuits.

With --threads N every simulator gets N threads by its own option (ours SIMULATOR_STATEVECTOR_THREADS,
Qulacs QULACS_NUM_THREADS, Lightning OMP_NUM_THREADS, Aer max_parallel_threads, qsimcirq cpu_threads),
and the busy threads of each are counted on a 20-qubit circuit to check that it used them.

Run: python benchmarks/peers.py [--quick] [--threads N] [--repeats R] [--gate-qubits 12,20,24]
     [--circuit-qubits 12,20,24] [--shots S] [--shot-qubits N] [--peers qulacs,aer,qsim,lightning]
     [--out PREFIX]"""
import os
import sys


def _threads_asked():
    """--threads N from the command line, read before anything loads a threading runtime."""
    for i, arg in enumerate(sys.argv):
        if arg == "--threads" and i + 1 < len(sys.argv):
            return int(sys.argv[i + 1])
        if arg.startswith("--threads="):
            return int(arg.split("=", 1)[1])
    return 1


THREADS = _threads_asked()
# These must be set before NumPy or any peer loads its threading runtime. NumPy's own BLAS keeps
# one thread whatever the count: it only serves the checks.
for _var in ("OMP_NUM_THREADS", "QULACS_NUM_THREADS", "SIMULATOR_STATEVECTOR_THREADS"):
    os.environ[_var] = str(THREADS)
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import datetime
import gc
import importlib.metadata
import json
import math
import platform
import random
import resource
import statistics
import subprocess
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from random_circuit import apply, random_gates, uniform_kind_gates  # noqa: E402

FAMILIES = {"kinds in turn": random_gates, "uniform kinds": uniform_kind_gates}

PLACEMENTS = ("low", "middle", "top")
GATE_KINDS = {  # name: (number of qubits, takes an angle)
    "x": (1, False), "y": (1, False), "z": (1, False), "h": (1, False), "s": (1, False),
    "sdg": (1, False), "t": (1, False), "tdg": (1, False), "sx": (1, False), "sxdg": (1, False),
    "rx": (1, True), "ry": (1, True), "rz": (1, True), "cx": (2, False), "swap": (2, False),
    "cy": (2, False), "cz": (2, False), "ccx": (3, False), "cswap": (3, False), "cp": (2, True),
}
ANGLE = 0.3
# Largest distance from our state, after removing a global phase, that still counts as the same
# result: a few hundred roundings of the precision each simulator computes in.
TOLERANCE = {"complex128": 1e-9, "complex64": 1e-5}


def operands(n, k, placement):
    """k distinct qubits at one end or in the middle of n; the last operand (the target of a
    controlled gate) sits on qubit 0, n // 2 or n - 1."""
    if placement == "low":
        return tuple(range(k - 1, -1, -1))
    if placement == "middle":
        return tuple(range(n // 2 + k - 1, n // 2 - 1, -1))
    return tuple(range(n - k, n))


def prep_gates(n):
    """A dense state with distinct phases: the start of every per-gate case and of its check."""
    return ([("h", (q,), None) for q in range(n)] + [("rz", (q,), 0.3 + 0.1 * q) for q in range(n)]
            + [("cx", (q, q + 1), None) for q in range(n - 1)])


def version(package):
    try:
        return importlib.metadata.version(package)
    except importlib.metadata.PackageNotFoundError:
        return None


def rotation(name, theta):
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    if name == "rx":
        return np.array([[c, -1j * s], [-1j * s, c]])
    if name == "ry":
        return np.array([[c, -s], [s, c]], dtype=complex)
    return np.array([[c - 1j * s, 0], [0, c + 1j * s]])


SX = np.array([[0.5 + 0.5j, 0.5 - 0.5j], [0.5 - 0.5j, 0.5 + 0.5j]])


# Every simulator offers the same small surface. Per gate: new_state(n), gate(state, name, qubits,
# angle) -> (function, args) whose call applies one gate, amplitudes(state) in our index order,
# free(state). Whole circuits: circuit(n, gates) -> a function returning the final amplitudes.
# Sampling: sampler(n, shots) -> a function drawing shots outcomes of every qubit.

class Ours:
    key, title, dtype, fusion = "ours", "ours", "complex128", ""
    notes = ("StateVecPy methods, one call a gate; QuantumCircuit.statevector(); "
             "measure_counts(shots, seed=1) returns a dict of counts by bit string")
    per_gate = True

    def __init__(self):
        import simulator_statevector as m
        self.m = m
        self.version = version("simulator_statevector")

    def new_state(self, n):
        return self.m.StateVecPy(n, seed=0)

    def gate(self, state, name, qubits, angle):
        return getattr(state, name), qubits if angle is None else (*qubits, angle)

    def amplitudes(self, state):
        return state.amplitudes()

    def free(self, state):
        pass

    def circuit(self, n, gates):
        return apply(self.m.QuantumCircuit(n), gates).statevector

    def sampler(self, n, shots):
        sv = self.m.StateVecPy(n, seed=0)
        for q in range(n):
            sv.h(q)
        return lambda: sv.measure_counts(shots, seed=1)


class Qulacs:
    key, title, dtype, fusion = "qulacs", "Qulacs", "complex128", ""
    notes = ("prebuilt gate objects, update_quantum_state; rx/ry/rz are RotX/RotY/RotZ (its RX is "
             "exp(+i theta X/2)); cy and cp are matrix gates with a control qubit; "
             "state.sampling(shots, 1) returns a list of outcomes")
    per_gate = True

    def __init__(self):
        import qulacs
        self.q = qulacs
        self.version = version("qulacs")

    def make(self, name, qubits, angle):
        g = self.q.gate
        if name in ("cy", "cp"):
            c, t = qubits
            m = g.to_matrix_gate(g.Y(t) if name == "cy" else g.U1(t, angle))
            m.add_control_qubit(c, 1)
            return m
        table = {"x": g.X, "y": g.Y, "z": g.Z, "h": g.H, "s": g.S, "sdg": g.Sdag, "t": g.T,
                 "tdg": g.Tdag, "sx": g.sqrtX, "sxdg": g.sqrtXdag, "rx": g.RotX, "ry": g.RotY,
                 "rz": g.RotZ, "cx": g.CNOT, "swap": g.SWAP, "cz": g.CZ, "ccx": g.TOFFOLI,
                 "cswap": g.FREDKIN}
        return table[name](*qubits, *(() if angle is None else (angle,)))

    def new_state(self, n):
        return self.q.QuantumState(n)

    def gate(self, state, name, qubits, angle):
        return self.make(name, qubits, angle).update_quantum_state, (state,)

    def amplitudes(self, state):
        return state.get_vector()

    def free(self, state):
        pass

    def circuit(self, n, gates):
        qc = self.q.QuantumCircuit(n)
        for g in gates:
            qc.add_gate(self.make(*g))

        def run():
            state = self.q.QuantumState(n)
            qc.update_quantum_state(state)
            return state.get_vector()
        return run

    def sampler(self, n, shots):
        state = self.q.QuantumState(n)
        for q in range(n):
            self.q.gate.H(q).update_quantum_state(state)
        return lambda: state.sampling(shots, 1)


class Aer:
    key, title, dtype, fusion = "aer", "Qiskit Aer", "complex128", ", fused from 14 qubits"
    notes = ("AerSimulator(method='statevector', precision='double', max_parallel_threads=N) with its "
             "default gate fusion for circuits; per gate through AerState (apply_* then flush(); rx, ry, "
             "sx, sxdg as 2x2 unitaries, rz as a diagonal, s/t as phases); AerState.sample_counts returns a dict of "
             "counts")
    per_gate = True
    options = dict(method="statevector", precision="double", max_parallel_threads=THREADS)

    def __init__(self):
        import qiskit
        from qiskit_aer import AerSimulator
        from qiskit_aer.quantum_info.states.aer_state import AerState
        self.qiskit, self.AerState = qiskit, AerState
        self.simulator = AerSimulator(**self.options, max_parallel_experiments=1, max_parallel_shots=1)
        self.version = f"qiskit-aer {version('qiskit-aer')}, qiskit {version('qiskit')}"

    def new_state(self, n):
        state = self.AerState(**self.options)
        state.allocate_qubits(n)
        state.initialize()
        return state

    def gate(self, st, name, qubits, angle):
        phases = {"s": math.pi / 2, "sdg": -math.pi / 2, "t": math.pi / 4, "tdg": -math.pi / 4}
        q = qubits[-1]
        if name in ("x", "y", "z", "h"):
            f, args = getattr(st, "apply_" + name), qubits
        elif name in phases:
            f, args = st.apply_mcphase, ([], q, phases[name])
        elif name in ("sx", "sxdg"):
            f, args = st.apply_unitary, ([q], SX if name == "sx" else SX.conj().T)
        elif name in ("rx", "ry"):
            f, args = st.apply_unitary, ([q], rotation(name, angle))
        elif name == "rz":
            f, args = st.apply_diagonal, ([q], np.diag(rotation(name, angle)).copy())
        elif name in ("cx", "cy", "cz"):
            f, args = getattr(st, "apply_" + name), qubits
        elif name == "swap":
            f, args = st.apply_mcswap, ([], *qubits)
        elif name == "ccx":
            f, args = st.apply_mcx, (list(qubits[:2]), q)
        elif name == "cswap":
            f, args = st.apply_mcswap, ([qubits[0]], qubits[1], qubits[2])
        else:  # cp
            f, args = st.apply_mcphase, ([qubits[0]], q, angle)
        flush = st.flush

        def call(*a):  # AerState queues operations; flush() applies them
            f(*a)
            flush()
        return call, args

    def amplitudes(self, state):
        return np.array(state.move_to_ndarray())  # a copy: free() moves the buffer again

    def free(self, state):
        state.move_to_ndarray()  # hands the buffer to NumPy, which frees it when it is dropped
        state.close()

    def circuit(self, n, gates):
        qc = self.qiskit.QuantumCircuit(n)
        for name, qubits, angle in gates:
            getattr(qc, name)(*(() if angle is None else (angle,)), *qubits)  # angle first
        qc.save_statevector()
        return lambda: np.asarray(self.simulator.run(qc).result().get_statevector())

    def sampler(self, n, shots):
        state = self.new_state(n)
        for q in range(n):
            state.apply_h(q)
        state.flush()
        state.set_seed(1)
        return lambda: state.sample_counts(shots=shots)


class Qsim:
    key, title, dtype, fusion = "qsim", "qsimcirq", "complex64", ", fused"
    notes = ("QSimSimulator(QSimOptions(cpu_threads=N)), its own gate fusion (max_fused_gate_size=2), "
             "single precision; circuits built in Cirq on LineQubit(n-1-q); no per-gate calls; "
             "shots: run() of h on every qubit (fused, in the timing) and a terminal measurement, "
             "which returns a shots x n array")
    per_gate = False

    def __init__(self):
        import cirq
        import qsimcirq
        self.cirq = cirq
        self.simulator = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=THREADS))
        self.version = f"qsimcirq {version('qsimcirq')}, cirq {version('cirq-core')}"

    def op(self, n, name, qubits, angle):
        cirq = self.cirq
        lines = [cirq.LineQubit(n - 1 - q) for q in qubits]  # Cirq orders the state big-endian
        table = {"x": cirq.X, "y": cirq.Y, "z": cirq.Z, "h": cirq.H, "s": cirq.S, "sdg": cirq.S**-1,
                 "t": cirq.T, "tdg": cirq.T**-1, "sx": cirq.X**0.5, "sxdg": cirq.X**-0.5,
                 "cx": cirq.CNOT, "swap": cirq.SWAP, "cy": cirq.ControlledGate(cirq.Y), "cz": cirq.CZ,
                 "ccx": cirq.TOFFOLI, "cswap": cirq.FREDKIN}
        if name in ("rx", "ry", "rz"):
            gate = getattr(cirq, name)(angle)
        elif name == "cp":
            gate = cirq.CZPowGate(exponent=angle / math.pi)
        else:
            gate = table[name]
        return gate.on(*lines)

    def circuit(self, n, gates):
        circuit = self.cirq.Circuit(self.op(n, *g) for g in gates)
        order = self.cirq.LineQubit.range(n)
        return lambda: self.simulator.simulate(circuit, qubit_order=order).final_state_vector

    def sampler(self, n, shots):
        cirq = self.cirq
        lines = cirq.LineQubit.range(n)
        circuit = cirq.Circuit([cirq.H.on_each(*lines), cirq.measure(*lines, key="m")])
        return lambda: self.simulator.run(circuit, repetitions=shots)


class Lightning:
    key, title, dtype, fusion = "lightning", "PennyLane Lightning", "complex128", ""
    notes = ("lightning.qubit's StateVectorC128 driven gate by gate from Python (wire n-1-q is our "
             "qubit q); MeasurementsC128.generate_samples returns a shots x n array")
    per_gate = True
    kernels = {"x": "PauliX", "y": "PauliY", "z": "PauliZ", "h": "Hadamard", "s": "S", "sdg": "S",
               "t": "T", "tdg": "T", "sx": "SX", "sxdg": "SX", "rx": "RX", "ry": "RY", "rz": "RZ",
               "cx": "CNOT", "swap": "SWAP", "cy": "CY", "cz": "CZ", "ccx": "Toffoli", "cswap": "CSWAP",
               "cp": "ControlledPhaseShift"}

    def __init__(self):
        from pennylane_lightning import lightning_qubit_ops as ops
        self.ops = ops
        info = ops.compile_info()
        self.version = (f"pennylane-lightning {version('pennylane-lightning')} (compile_info: "
                        f"AVX2 {info.get('AVX2')}, AVX512F {info.get('AVX512F')})")

    def args(self, n, name, qubits, angle):
        wires = [n - 1 - q for q in qubits]  # wire 0 is the most significant bit
        return wires, name in ("sdg", "tdg", "sxdg"), [] if angle is None else [angle]

    def new_state(self, n):
        return self.ops.StateVectorC128(n)

    def gate(self, state, name, qubits, angle):
        return getattr(state, self.kernels[name]), self.args(state.size().bit_length() - 1, name, qubits, angle)

    def amplitudes(self, state):
        out = np.empty(state.size(), dtype=np.complex128)
        state.getState(out)
        return out

    def free(self, state):
        pass

    def circuit(self, n, gates):
        cls = self.ops.StateVectorC128
        calls = [(getattr(cls, self.kernels[g[0]]), self.args(n, *g)) for g in gates]

        def run():
            state = cls(n)
            for f, args in calls:
                f(state, *args)
            out = np.empty(2**n, dtype=np.complex128)
            state.getState(out)
            return out
        return run

    def sampler(self, n, shots):
        state = self.ops.StateVectorC128(n)
        for q in range(n):
            state.Hadamard([q], False, [])
        measurements = self.ops.MeasurementsC128(state)
        measurements.set_random_seed(1)

        def draw(state=state):  # the measurements refer to the state, which must outlive them
            return measurements.generate_samples(n, shots)
        return draw


PEERS = {"qulacs": (Qulacs, "qulacs"), "aer": (Aer, "qiskit-aer"), "qsim": (Qsim, "qsimcirq"),
         "lightning": (Lightning, "pennylane-lightning")}


def label(sim):
    return f"{sim.title} ({sim.dtype}{sim.fusion})"


# ---- timing -----------------------------------------------------------------------------------

class Entry:
    """One simulator doing one piece of work: function(*args) called inner times per sample."""

    def __init__(self, sim, function, args=()):
        self.sim, self.function, self.args = sim, function, args
        self.inner, self.samples = 1, []

    def sample(self):
        """Wall and CPU seconds of inner calls. The cycle collector is off meanwhile, as in timeit:
        with four peers' modules loaded, a full collection takes a good part of a second and would
        land on whichever simulator allocated the object that set it off. The garbage of the calls,
        all of it in the youngest generation, is collected afterwards, untimed."""
        f, args = self.function, self.args
        gc.disable()
        try:
            start_cpu, start = time.process_time(), time.perf_counter()
            for _ in range(self.inner):
                f(*args)
            wall, cpu = time.perf_counter() - start, time.process_time() - start_cpu
        finally:
            gc.collect(0)
            gc.enable()
        return wall, cpu


class Clock:
    """Interleaved rounds over many entries, with the process CPU time of each simulator beside its
    wall time: a simulator on one thread never uses more CPU time than wall time."""

    def __init__(self, repeats, long_repeats, target):
        self.repeats, self.long_repeats, self.target = repeats, long_repeats, target
        self.cpu, self.wall = {}, {}

    def run(self, tasks, target=None, cpu_from=14):
        """tasks: list of (n_qubits, {sim key: Entry}). Fills each Entry's samples with seconds per
        call. A task where some simulator takes over a second per call gets the long repeat count.
        Returns the largest number of rounds."""
        target = self.target if target is None else target
        gc.collect()
        entries = []
        for n, row in tasks:
            slowest = 0.0
            for e in row.values():  # warm-up, and enough calls per sample to outlast the clock's noise
                wall, _ = e.sample()
                slowest = max(slowest, wall)
                e.inner = max(1, min(200000, round(target / max(wall, 1e-9))))
                if e.inner > 1:
                    e.sample()
            rounds = self.long_repeats if slowest > 1.0 else self.repeats
            entries += [(n, e, rounds) for e in row.values()]
        for r in range(max(rounds for _, _, rounds in entries)):
            order = [(n, e) for n, e, rounds in entries if r < rounds]
            random.Random(r).shuffle(order)
            for n, e in order:
                wall, cpu = e.sample()
                e.samples.append(wall / e.inner)
                if n >= cpu_from:
                    self.wall[e.sim] = self.wall.get(e.sim, 0.0) + wall
                    self.cpu[e.sim] = self.cpu.get(e.sim, 0.0) + cpu
        return max(rounds for _, _, rounds in entries)


def summary(entry):
    s = entry.samples
    return {"median": statistics.median(s), "min": min(s), "max": max(s), "rounds": len(s),
            "calls_per_sample": entry.inner}


# ---- checks -----------------------------------------------------------------------------------

def thread_ticks():
    """CPU time of every thread of this process, in clock ticks."""
    ticks = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks[tid] = int(fields[11]) + int(fields[12])  # utime and stime
    return ticks


def busy_threads(call, seconds=0.5):
    """How many threads of this process worked while call() ran again and again for a while: a
    thread counts when it got at least a tenth of the CPU time of the busiest one."""
    before = thread_ticks()
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        call()
    grown = [t - before.get(tid, 0) for tid, t in thread_ticks().items()]
    return sum(1 for g in grown if g >= max(2, max(grown) / 10))


def distance(ours, theirs):
    """Largest amplitude difference after turning theirs by the global phase that best matches."""
    theirs = np.asarray(theirs, dtype=np.complex128)
    overlap = np.vdot(theirs, ours)
    phase = overlap / abs(overlap) if abs(overlap) > 0 else 1.0
    return float(np.max(np.abs(theirs * phase - ours)))


def apply_all(sim, state, gates):
    for g in gates:
        f, args = sim.gate(state, *g)
        f(*args)


def check_circuits(sims, n, gates):
    ours = sims["ours"].circuit(n, gates)()
    return {k: distance(ours, s.circuit(n, gates)()) for k, s in sims.items() if k != "ours"}


def check_gates(sims, n=6):
    """Each gate case on the same dense state in every per-gate simulator: {key: {case: distance}}."""
    prep = prep_gates(n)
    out = {k: {} for k, s in sims.items() if s.per_gate and k != "ours"}
    for name, (k, takes_angle) in GATE_KINDS.items():
        for placement in PLACEMENTS:
            g = (name, operands(n, k, placement), ANGLE if takes_angle else None)
            results = {}
            for key, sim in sims.items():
                if not sim.per_gate:
                    continue
                state = sim.new_state(n)
                apply_all(sim, state, prep + [g])
                results[key] = sim.amplitudes(state)
                sim.free(state)
            for key in out:
                out[key][f"{name} {placement}"] = distance(results["ours"], results[key])
    return out


# ---- report -----------------------------------------------------------------------------------

def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            return f"{seconds / scale:.3g} {unit}"


def count(number):
    """10^6 for a power of ten, else the digits."""
    digits = str(number)
    return f"10^{len(digits) - 1}" if digits.strip("0") == "1" and number > 1 else f"{number:,}"


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def table_rows(results, keys):
    """(work, our seconds, {key: ratio}) for the README table."""
    rows = []
    for r in results["call"]:
        rows.append((f"`h(0)` call, {r['qubits']} qubits", r["times"]["ours"]["median"],
                     {k: r["times"][k]["median"] / r["times"]["ours"]["median"] for k in r["times"]}))
    for n in sorted({r["qubits"] for r in results["gates"]}):
        cases = [r for r in results["gates"] if r["qubits"] == n]
        ratios = {k: geomean([r["times"][k]["median"] / r["times"]["ours"]["median"]
                              for r in cases if k in r["times"]]) for k in keys}
        ours = geomean([r["times"]["ours"]["median"] for r in cases])
        rows.append((f"one gate, {n} qubits (geometric mean of {len(cases)})", ours,
                     {k: v for k, v in ratios.items() if v is not None}))
    for r in results["circuits"]:
        rows.append((f"{r['gates']}-gate circuit ({r.get('family', 'kinds in turn')}) `statevector()`, {r['qubits']} qubits",
                     r["times"]["ours"]["median"],
                     {k: r["times"][k]["median"] / r["times"]["ours"]["median"] for k in r["times"]}))
    for r in results["shots"]:
        rows.append((f"{count(r['shots'])} shots, {r['qubits']} qubits",
                     r["times"]["ours"]["median"],
                     {k: r["times"][k]["median"] / r["times"]["ours"]["median"] for k in r["times"]}))
    return rows


def markdown(rows, sims):
    keys = list(sims)
    lines = ["| work | " + " | ".join(label(sims[k]) for k in keys) + " |",
             "|---" * (len(keys) + 1) + "|"]
    for work, ours, ratios in rows:
        cells = [f"1.00 ({fmt_time(ours)})" if k == "ours" else
                 (f"{ratios[k]:.2f}" if k in ratios else "—") for k in keys]
        lines.append(f"| {work} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def plot(path, rows, results, sims, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    peers = [k for k in sims if k != "ours"]
    colors = dict(zip(peers, ("tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple")))
    sizes = sorted({r["qubits"] for r in results["gates"]})
    fig, (left, right) = plt.subplots(1, 2, figsize=(15, 6), gridspec_kw={"width_ratios": [2, 1]})
    summary_rows = [row for row in rows if not row[0].startswith("one gate")]
    width = 0.8 / max(len(peers), 1)
    for i, k in enumerate(peers):
        xs = [j + (i - (len(peers) - 1) / 2) * width for j, row in enumerate(summary_rows) if k in row[2]]
        ys = [row[2][k] for row in summary_rows if k in row[2]]
        left.bar(xs, [y - 1 for y in ys], width, bottom=1, label=label(sims[k]), color=colors[k])
        for x, y in zip(xs, ys):
            left.annotate(f"{y:.0f}" if y >= 100 else f"{y:.2g}", (x, y), ha="center", va="bottom" if y >= 1 else "top", fontsize=7)
    left.set_xticks(range(len(summary_rows)))
    left.set_xticklabels([row[0].replace("`", "").replace(" qubits", "q").replace(", ", "\n")
                          for row in summary_rows], fontsize=8)
    left.set_title("whole calls: peer time / our time")
    gate_peers = [k for k in peers if sims[k].per_gate]
    for j, k in enumerate(gate_peers):
        for s_i, n in enumerate(sizes):
            ratios = [r["times"][k]["median"] / r["times"]["ours"]["median"]
                      for r in results["gates"] if r["qubits"] == n and k in r["times"]]
            if not ratios:
                continue
            x = s_i + (j - (len(gate_peers) - 1) / 2) * 0.25
            jitter = np.random.default_rng(j).uniform(-0.08, 0.08, len(ratios))
            right.scatter(x + jitter, ratios, s=6, color=colors[k], alpha=0.6)
            right.scatter([x], [geomean(ratios)], marker="_", s=300, color="black")
    right.set_xticks(range(len(sizes)))
    right.set_xticklabels([f"{n} qubits" for n in sizes])
    right.set_title("one gate (every kind, low/middle/top qubits)\npeer time / our time, bar: geometric mean",
                    fontsize=10)
    for ax in (left, right):
        ax.set_yscale("log")
        ax.axhline(1.0, color="black", linewidth=1)
        ax.grid(axis="y", which="both", alpha=0.3)
    left.set_ylabel("ratio to our time (above 1: the peer is slower)")
    left.legend(fontsize=8)
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def machine_info():
    info = {"platform": platform.platform(), "python": platform.python_version(),
            "numpy": np.__version__, "logical_cpus": os.cpu_count(),
            "load_average_start": os.getloadavg()}
    try:
        with open("/proc/cpuinfo") as f:
            text = f.read()
        info["cpu"] = next(line.split(":", 1)[1].strip() for line in text.splitlines()
                           if line.startswith("model name"))
        flags = next(line for line in text.splitlines() if line.startswith("flags")).split()
        info["vector_extensions"] = [x for x in ("avx2", "fma", "avx512f") if x in flags]
        with open("/proc/meminfo") as f:
            info["memory_gib"] = round(int(f.readline().split()[1]) / 2**20, 1)
    except (OSError, StopIteration):
        pass
    try:
        info["git_commit"] = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=os.path.dirname(os.path.abspath(__file__)),
            capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return info


def load(keys):
    """Our module and every peer that loads; a line for each one that does not."""
    sims, missing = {"ours": Ours()}, {}
    for key in keys:
        cls, package = PEERS[key]
        try:
            sims[key] = cls()
        except ImportError as e:
            missing[key] = f"not installed ({e}); pip install {package}"
            print(f"{cls.title}: not installed, dropped ({e})")
        except Exception as e:  # installed but broken: still no reason to stop the others
            missing[key] = f"does not load: {e!r}"
            print(f"{cls.title}: does not load, dropped ({e!r})")
    for s in sims.values():
        print(f"{label(s)}: {s.version}")
    return sims, missing


def run_checks(sims, gates, n_gates):
    """Compares the peers' results with ours. Returns the checks, the peers whose circuit result
    differs and, for each peer, the gate cases whose result differs."""
    checks = {"circuit_12_qubits": check_circuits(sims, 12, gates), "gates_6_qubits": check_gates(sims)}
    bad_circuit, bad_gates = set(), {}
    for key, d in checks["circuit_12_qubits"].items():
        ok = d <= TOLERANCE[sims[key].dtype]
        print(f"check {sims[key].title}: {n_gates}-gate circuit at 12 qubits, largest difference from "
              f"ours {d:.1e} {'ok' if ok else 'TOO LARGE: dropped from the circuit timings'}")
        if not ok:
            bad_circuit.add(key)
    for key, cases in checks["gates_6_qubits"].items():
        bad_gates[key] = {c for c, d in cases.items() if d > TOLERANCE[sims[key].dtype]}
        print(f"check {sims[key].title}: {len(cases)} gate cases at 6 qubits, largest difference "
              f"{max(cases.values()):.1e}" + (f"; dropped (differ): {sorted(bad_gates[key])}"
                                              if bad_gates[key] else " ok"))
    for s in sims.values():
        if not s.per_gate:
            print(f"{s.title}: no per-gate calls (it simulates whole circuits): no per-gate or per-call figures")
    return checks, bad_circuit, bad_gates


def check_threads(sims, n, gates):
    """Busy threads of every simulator on a circuit and on one gate called again and again."""
    busy = {}
    for k, s in sims.items():
        busy[k] = {"circuit": busy_threads(s.circuit(n, gates))}
        if s.per_gate:
            state = s.new_state(n)
            f, a = s.gate(state, "h", (n // 2,), None)
            busy[k]["gate"] = busy_threads(lambda: f(*a))
            s.free(state)
    print(f"busy threads at {n} qubits (circuit, one gate): " + ", ".join(
        f"{sims[k].title} {'/'.join(str(v) for v in b.values())}" for k, b in busy.items()))
    for k, b in busy.items():
        if b["circuit"] != THREADS:
            print(f"WARNING: {sims[k].title} kept {b['circuit']} threads busy on the circuit, not {THREADS}")
    return busy


def time_call(clock, sims, n, target):
    """Per-call overhead: h(0) on a small state."""
    states = {k: s.new_state(n) for k, s in sims.items()}
    row = {k: Entry(k, *s.gate(states[k], "h", (0,), None)) for k, s in sims.items()}
    clock.run([(n, row)], target=target)
    for k, s in sims.items():
        s.free(states[k])
    print(f"h(0) at {n} qubits: " + ", ".join(f"{sims[k].title} {fmt_time(summary(e)['median'])}"
                                             for k, e in row.items()))
    return {"qubits": n, "gate": "h", "operands": [0], "times": {k: summary(e) for k, e in row.items()}}


def time_gates(clock, sims, n, bad_gates):
    """Every gate kind on low, middle and top qubits of a dense state, next to one NumPy pass.
    Returns the gate results and the pass."""
    states = {}
    for k, s in sims.items():
        states[k] = s.new_state(n)
        apply_all(s, states[k], prep_gates(n))
    array = np.ones(2**n, dtype=np.complex128)
    tasks, cases = [], []
    for name, (nq, takes_angle) in GATE_KINDS.items():
        for placement in PLACEMENTS:
            qubits, angle = operands(n, nq, placement), ANGLE if takes_angle else None
            tasks.append((n, {k: Entry(k, *s.gate(states[k], name, qubits, angle)) for k, s in sims.items()
                              if f"{name} {placement}" not in bad_gates.get(k, ())}))
            cases.append({"qubits": n, "gate": name, "placement": placement, "operands": list(qubits)})
    sweep = Entry("numpy", array.__imul__, (1.0,))  # one read and one write of every element
    print(f"per gate at {n} qubits: {len(cases)} cases x {len(sims)} simulators ...", flush=True)
    clock.run(tasks + [(0, {"numpy": sweep})])
    for k, s in sims.items():
        s.free(states[k])
    numpy_pass = summary(sweep)
    for case, (_, row) in zip(cases, tasks):
        case["times"] = {k: summary(e) for k, e in row.items()}
    peers = [k for k in sims if k != "ours"]
    print(f"  {'gate':<24}{'ours':>10}{'/pass':>7}" + "".join(f"{sims[k].title[:12]:>14}" for k in peers))
    for case in cases:
        ours = case["times"]["ours"]["median"]
        cells = "".join(f"{case['times'][k]['median'] / ours:14.2f}" if k in case["times"] else f"{'—':>14}"
                        for k in peers)
        print(f"  {case['gate'] + str(tuple(case['operands'])):<24}{fmt_time(ours):>10}"
              f"{ours / numpy_pass['median']:7.2f}{cells}")
    print(f"  one NumPy pass (a *= 1.0): {fmt_time(numpy_pass['median'])}; peers as ratios to our time")
    return cases, {"qubits": n, **numpy_pass}


def time_whole(clock, sims, n, what, make):
    """One whole call per simulator: make(sim) gives the function to time."""
    row = {k: Entry(k, make(s)) for k, s in sims.items()}
    print(f"{what} at {n} qubits ...", flush=True)
    clock.run([(n, row)])
    print("  " + ", ".join(f"{sims[k].title} {fmt_time(summary(e)['median'])}" for k, e in row.items()))
    return {k: summary(e) for k, e in row.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ints = lambda text: [int(x) for x in text.split(",") if x]  # noqa: E731
    parser.add_argument("--threads", type=int, default=1,
                        help="threads for every simulator (read before the peers load; default 1)")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few rounds, for a smoke test in under a minute")
    parser.add_argument("--gate-qubits", type=ints, default=None, help="default 12,20,24")
    parser.add_argument("--circuit-qubits", type=ints, default=None, help="default 12,20,24")
    parser.add_argument("--call-qubits", type=int, default=5)
    parser.add_argument("--gates", type=int, default=200, help="gates in the random circuit")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random circuit")
    parser.add_argument("--shots", type=int, default=None, help="default 10^6")
    parser.add_argument("--shot-qubits", type=int, default=None, help="default 20")
    parser.add_argument("--repeats", type=int, default=None, help="rounds per case (default 7)")
    parser.add_argument("--long-repeats", type=int, default=None,
                        help="rounds for cases where one call takes over a second (default 3)")
    parser.add_argument("--peers", default=",".join(PEERS), help="comma-separated subset of " + ",".join(PEERS))
    parser.add_argument("--out", default="peers", help="writes OUT.json and OUT.png")
    args = parser.parse_args()
    quick = args.quick
    gate_qubits = args.gate_qubits or ([12, 16] if quick else [12, 20, 24])
    circuit_qubits = args.circuit_qubits or ([12, 16] if quick else [12, 20, 24])
    shots = args.shots or (10**5 if quick else 10**6)
    shot_qubits = args.shot_qubits or (16 if quick else 20)
    repeats = args.repeats or (3 if quick else 7)
    long_repeats = args.long_repeats or (2 if quick else 3)
    target = 1e-3 if quick else 2e-3  # seconds per timed sample of a short call
    unknown = [k for k in args.peers.split(",") if k and k not in PEERS]
    if unknown:
        parser.error(f"unknown peer {unknown[0]!r}; choose from {','.join(PEERS)}")
    circuit = lambda n: random_gates(n, args.gates, random.Random(args.seed))  # noqa: E731

    started = datetime.datetime.now(datetime.timezone.utc)
    info = machine_info()
    sims, missing = load([k for k in args.peers.split(",") if k])
    checks, bad_circuit, bad_gates = run_checks(sims, circuit(12), args.gates)
    gate_sims = {k: s for k, s in sims.items() if s.per_gate}
    thread_qubits = min(20, max(circuit_qubits))
    busy = check_threads(sims, thread_qubits, circuit(thread_qubits))

    clock = Clock(repeats, long_repeats, target)
    results = {"call": [time_call(clock, gate_sims, args.call_qubits, 20 * target)],
               "gates": [], "numpy_pass": [], "circuits": [], "shots": []}
    for n in gate_qubits:
        cases, numpy_pass = time_gates(clock, gate_sims, n, bad_gates)
        results["gates"] += cases
        results["numpy_pass"].append(numpy_pass)
    for family, make in FAMILIES.items():
        for n in circuit_qubits:
            gates = make(n, args.gates, random.Random(args.seed))
            times = time_whole(clock, {k: s for k, s in sims.items() if k not in bad_circuit}, n,
                               f"{args.gates}-gate circuit, {family}", lambda s: s.circuit(n, gates))
            results["circuits"].append({"qubits": n, "gates": args.gates, "seed": args.seed, "family": family,
                                        "times": times})
    times = time_whole(clock, sims, shot_qubits, f"{shots} shots", lambda s: s.sampler(shot_qubits, shots))
    results["shots"].append({"qubits": shot_qubits, "shots": shots, "state": "h on every qubit", "times": times})

    # CPU time over wall time of the timed calls on 14 qubits or more: well below 1 when other
    # processes shared the cores, above 1 for a simulator that ran on more than one.
    cpu_share = {k: clock.cpu[k] / clock.wall[k] for k in clock.wall if k in sims}
    print("CPU time / wall time of the timed calls (below 1: the cores were shared): "
          + ", ".join(f"{sims[k].title} {v:.2f}" for k, v in cpu_share.items()))

    info["load_average_end"] = os.getloadavg()
    info["peak_rss_mib"] = round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
    rows = table_rows(results, list(sims))
    each = "one thread each" if THREADS == 1 else f"{THREADS} threads each"
    title = (f"{info.get('cpu', platform.machine())}, {each}, {started:%Y-%m-%d}; "
             f"medians of {repeats} rounds ({long_repeats} for calls over 1 s)")
    report = {
        "date": started.isoformat(timespec="seconds"),
        "seconds_taken": round((datetime.datetime.now(datetime.timezone.utc) - started).total_seconds()),
        "machine": info,
        "options": {"repeats": repeats, "long_repeats": long_repeats, "gate_qubits": gate_qubits,
                    "circuit_qubits": circuit_qubits, "shots": shots, "shot_qubits": shot_qubits,
                    "gates": args.gates, "seed": args.seed, "quick": quick, "threads": THREADS,
                    "thread_environment": {v: os.environ[v] for v in
                                           ("OMP_NUM_THREADS", "QULACS_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                                            "SIMULATOR_STATEVECTOR_THREADS")}},
        "simulators": {k: {"label": label(s), "precision": s.dtype, "version": s.version, "how": s.notes,
                           "busy_threads": busy[k], "cpu_per_wall": cpu_share.get(k)}
                       for k, s in sims.items()},
        "missing": missing,
        "checks": checks,
        "results": results,
        "table": [{"work": w, "our_seconds": o, "ratios": r} for w, o, r in rows],
    }
    with open(args.out + ".json", "w") as f:
        json.dump(report, f, indent=1)
    plot(args.out + ".png", rows, results, sims, title)
    print(f"\nwrote {args.out}.json and {args.out}.png ({report['seconds_taken']} s)\n")
    print(f"{title}. Ratios to our time (ours = 1.00; above 1: the peer is slower):\n")
    print(markdown(rows, sims))


if __name__ == "__main__":
    main()
