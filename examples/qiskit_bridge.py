"""Qiskit circuits and OpenQASM 2 text as simulator_statevector circuits.

One file with no state of its own: copy it beside your code, or put this folder on sys.path.
It needs Qiskit (`pip install qiskit`); simulator_statevector itself does not.

    from qiskit_bridge import from_qiskit
    circuit, phase = from_qiskit(qiskit_circuit)
    amplitudes = circuit.statevector() * cmath.exp(1j * phase)   # Qiskit's state, phase included
"""
import simulator_statevector

# The twenty gates of simulator_statevector. Qiskit knows each under the same name, with the same
# matrix and the same operand order; only the angle moves, from first (Qiskit) to last (here).
GATES = ("x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg", "rx", "ry", "rz",
         "cx", "swap", "cy", "cz", "ccx", "cswap", "cp")
MEASURE_HINT = ("; drop_final_measurements=True removes the measurements and barriers that end the circuit, "
                "and QuantumCircuit.run samples every qubit")


def gate_list(circuit, drop_final_measurements=False):
    """Transpiles `circuit` to the twenty gates; returns ([(name, qubits, angles), ...], global_phase).

    Plain data: names from GATES, qubit indices as ints, angles as floats. Transpiling runs at
    optimization level 0: nothing is merged or cancelled, every qubit keeps its index, and the gates
    on each qubit keep their order (gates on disjoint qubits may trade places).
    Measurements, barriers, resets and anything else outside the twenty gates raise ValueError
    naming the instruction; with drop_final_measurements=True, measurements (and barriers) that
    end the circuit are removed first. Counts from QuantumCircuit.run then read like Qiskit's
    when qubit i was measured into clbit i.
    """
    from qiskit import transpile

    if circuit.parameters:
        names = ", ".join(sorted(p.name for p in circuit.parameters))
        raise ValueError(f"the circuit has unbound parameters ({names}); bind them with assign_parameters")
    if drop_final_measurements:
        circuit = circuit.remove_final_measurements(inplace=False)
    translated = transpile(circuit, basis_gates=list(GATES), optimization_level=0)
    gates = []
    for instruction in translated.data:
        name = instruction.operation.name
        if name not in GATES:
            hint = MEASURE_HINT if name in ("measure", "barrier") else ""
            raise ValueError(f"cannot simulate instruction '{name}': only the gates {' '.join(GATES)} are "
                             f"simulated{hint}")
        qubits = tuple(translated.find_bit(q).index for q in instruction.qubits)
        angles = tuple(float(p) for p in instruction.operation.params)
        gates.append((name, qubits, angles))
    return gates, float(translated.global_phase)


def build(n_qubits, gates):
    """A simulator_statevector.QuantumCircuit recording `gates`, (name, qubits, angles) triples."""
    circuit = simulator_statevector.QuantumCircuit(n_qubits)
    for name, qubits, angles in gates:
        getattr(circuit, name)(*qubits, *angles)
    return circuit


def from_qiskit(circuit, drop_final_measurements=False):
    """A Qiskit QuantumCircuit as (simulator_statevector.QuantumCircuit, global_phase).

    Qiskit's state is ours times exp(1j * global_phase); counts are unaffected by the phase.
    Errors as for gate_list.
    """
    gates, phase = gate_list(circuit, drop_final_measurements)
    return build(circuit.num_qubits, gates), phase


def from_qasm2(text, drop_final_measurements=False):
    """OpenQASM 2 source text, read by Qiskit's own reader, as from_qiskit returns it."""
    from qiskit import qasm2

    return from_qiskit(qasm2.loads(text), drop_final_measurements)
